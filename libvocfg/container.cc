/*
 * Builds the small messages that object containers share (default fields, id-stamped entries, undo
 * stamps, failure replies) and gathers list entries for one reply up to a byte limit.
 */
#include "vo/cfg/container.h"

namespace vo {

namespace container {

void requireWriteBit(policies& p) {
    for (u32 cmd : {CMD_SET, CMD_SETOBJ, CMD_ADDOBJ, CMD_REMOVEOBJ, CMD_MOVEOBJ})
        p.add_policy(cmd, POLICY_WRITE);
}

// Takes ownership of `fresh`, which is deleted once its fields are saved.
message defaultFieldsOf(Object* fresh) {
    message m;
    fresh->saveTo(m, FLAGS_DEFAULT);
    delete fresh;
    return m;
}

message objectEntry(u32 id, const Object& o, u32 flags) {
    message m;
    m.insert<u32>(OBJ_ID, id);
    o.saveTo(m, flags);
    return m;
}

void stampUndo(message& undo, u32 cmd, u32 id) {
    undo.insert<u32>(SYS_COMMAND, cmd);
    undo.insert<u32>(OBJ_ID, id);
}

message writeFailed() { return failedMsg("store write failed"); }

message tooLarge() { return failedMsg("object too large"); }

}  // namespace container

// ---- GetAllBatch ----

bool GetAllBatch::add(message&& entry) {
    size_t len = entry.max_length();
    // The first entry is taken whatever its size, so one above the limit still goes out alone; on
    // false `entry` has not been moved from.
    if (!list_.empty() && bytes_ + len > MAX_BYTES) return false;
    bytes_ += len;
    list_.push_back(std::move(entry));
    return true;
}

void GetAllBatch::putInto(message& reply) {
    reply.insert_vector<message>(OBJ_LIST, std::move(list_));
    list_.clear();
}

}  // namespace vo
