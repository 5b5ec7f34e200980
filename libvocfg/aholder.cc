/*
 * Keeps one configuration object in step with its applied state and with record 0 of an optional
 * store. init loads the record and applies it; cmdSet loads a request into the object, applies it,
 * stores it and sends an undo record, going back to a copy when a step refuses. Writes pass
 * through storeObj, which with auto store off just sets dirty_ for a later flushConfig. init must
 * run first, since cmdGet and cmdSet use obj_ without a null check.
 */
#include "vo/cfg/aholder.h"

#include <iostream>

#include "vo/cfg/container.h"
#include "vo/bus/error.h"

namespace vo {

AHolder::AHolder(const std::string& path) {
    container::requireWriteBit(policies_);
    if (!path.empty()) store_ = std::make_unique<Store>(path);
}

AHolder::~AHolder() {
    // Writes still put off are not flushed (see the header).
    store_.reset();
    delete obj_;
}

message AHolder::getDefaultCfg() { return container::defaultFieldsOf(newObject()); }

// A refused record leaves the object with default values that are not applied, and the record
// stays in the store.
void AHolder::init() {
    delete obj_;
    obj_ = newObject();
    if (!store_) return;
    Object* defaults = newObject();
    message record;
    if (store_->get(0, record)) obj_->loadFrom(record, FLAGS_STORE);
    message r = apply(nullptr, obj_);
    u32 code = 0;
    std::string text;
    if (isError(r, &code, &text)) {
        std::cout << "error: while loading config from store: " << text << " (" << code << ")"
                  << std::endl;
        copyObject(obj_, defaults);
    }
    delete defaults;
}

message AHolder::cmdGet(const message& req) {
    u32 flags = req.get<u32>(OBJ_FLAGS, FLAGS_DEFAULT);
    message reply;
    if (flags & FLAG_DEFAULTS) reply.insert<message>(OBJ_DEFAULTS, getDefaultCfg());
    obj_->saveTo(reply, flags & ~FLAG_STORE);
    return reply;
}

message AHolder::cmdSet(const message& req) {
    message undo;
    undo.insert<u32>(SYS_COMMAND, CMD_SET);
    obj_->saveTo(undo, FLAGS_DEFAULT);

    // Taken before loadFrom overwrites obj_: the backup is the old side for apply and the way back
    // after a refusal.
    Object* backup = newObject();
    copyObject(backup, obj_);
    obj_->loadFrom(req, FLAGS_DEFAULT);
    message r = checkSize();
    if (!isError(r)) r = apply(backup, obj_);
    if (isError(r)) {
        copyObject(obj_, backup);
        delete backup;
        return r;
    }
    if (obj_->isStorable() && !storeObj()) {
        // The change is not kept: the old configuration is put back into
        // effect.
        Object* refused = newObject();
        copyObject(refused, obj_);
        copyObject(obj_, backup);
        // The roles are swapped here: after a set from 1 to 2 that could not be stored, apply gets
        // 2 as old and 1 as new.
        message back = apply(refused, obj_);
        u32 code = 0;
        std::string text;
        if (isError(back, &code, &text))
            std::cout << "error: while putting back the stored config: " << text << " (" << code
                      << ")" << std::endl;
        delete refused;
        delete backup;
        return container::writeFailed();
    }
    delete backup;
    if (obj_->isNotifiable()) notifyChange(ID_NONE, false, nullptr);
    sendUndo(req, undo, obj_->objName() + " changed");
    return r;
}

// Measures the values just loaded, before apply sees them. The defaults count too, because cmdGet
// with FLAG_DEFAULTS puts both in one reply.
message AHolder::checkSize() {
    message d;
    d.insert<message>(OBJ_DEFAULTS, getDefaultCfg());
    message m;
    obj_->saveTo(m, FLAGS_DEFAULT);
    return container::fitsReply(m.max_length(), d.max_length()) ? message() : container::tooLarge();
}

message AHolder::getObject(u32, u32 flags) {
    message m;
    if (obj_) obj_->saveTo(m, flags);
    return m;
}

bool AHolder::changed(bool store) {
    bool ok = !(store && obj_->isStorable()) || storeObj();
    if (!ok) {
        // Written again with the next write of the holder.
        dirty_ = true;
        std::cout << "error: config not written; it is written again with the next change"
                  << std::endl;
    }
    if (obj_->isNotifiable()) notifyChange(ID_NONE, false, nullptr);
    return ok;
}

// Needs store_; storeObj and flushConfig test it before they call.
bool AHolder::writeRecord() {
    message record;
    obj_->saveTo(record, FLAGS_STORE);
    return store_->set(0, record);
}

bool AHolder::storeObj() {
    if (!store_) return true;
    if (!autoStore_) {
        dirty_ = true;
        return true;
    }
    if (!writeRecord()) return false;
    dirty_ = false;  // a write put off after a failure is made too
    return true;
}

// After a failed write dirty_ stays set, so a later flush or store tries again.
bool AHolder::flushConfig() {
    if (store_ && dirty_ && !writeRecord()) return false;
    dirty_ = false;
    return true;
}

void AHolder::setAutoStore(bool on) {
    autoStore_ = on;
    if (on) flushConfig();
}

}  // namespace vo
