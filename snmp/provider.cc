// Bus-fed table providers.
#include "provider.h"

#include <memory>

#include "snmplooper.h"
#include "vo/bus/error.h"
#include "vo/bus/ids.h"

namespace {

// Objects of one batch asked for at most: a walk asks for what it owes.
constexpr unsigned MAX_BATCH = 64;

}  // namespace

VData* GetAllProvider::walk(vo::u32 start, unsigned count, vo::u32 skipUpTo, bool* gone) {
    auto rows = std::make_unique<VData>();
    vo::u32 next = start;
    // A server that ignores the count still ends the walk once enough rows
    // are in; each batch must move forward.
    for (int batches = 0; batches < 1000; ++batches) {
        vo::message req;
        req.insert_vector<vo::u32>(vo::SYS_TO, path_);
        req.insert<vo::u32>(vo::SYS_COMMAND, vo::CMD_GETALL);
        if (next != NO_KEY) req.insert<vo::u32>(vo::OBJ_CONTINUE, next);
        unsigned owed = count ? count - static_cast<unsigned>(rows->size()) : MAX_BATCH;
        req.insert<vo::u32>(vo::OBJ_MAX_COUNT, std::min(owed + 1, MAX_BATCH));
        vo::message reply = loop->cachedExchangeMessage(req);
        vo::u32 code = 0;
        if (vo::isError(reply, &code)) {
            if (code == vo::ERR_NO_OBJECT && gone) *gone = true;
            return nullptr;
        }
        for (const vo::message& obj : reply.getVector<vo::message>(vo::OBJ_LIST)) {
            vo::u32 id = obj.get<vo::u32>(vo::OBJ_ID, NO_KEY);
            if (skipUpTo != NO_KEY && id <= skipUpTo) continue;
            Data* row = build_(obj);
            if (!row) continue;
            rows->push_back(row);
            if (count && rows->size() >= count) return rows.release();
        }
        if (!reply.has<vo::u32>(vo::OBJ_CONTINUE)) break;
        vo::u32 cont = reply.get<vo::u32>(vo::OBJ_CONTINUE);
        if (next != NO_KEY && cont <= next) break;
        next = cont;
    }
    return rows.release();
}

VData* GetAllProvider::getData(const Key& key, const MapTable*, unsigned count) {
    if (key.stdKey == NO_KEY) return count ? walk(NO_KEY, count, NO_KEY, nullptr) : nullptr;
    if (count == 0) {
        std::unique_ptr<VData> one(walk(key.stdKey, 1, NO_KEY, nullptr));
        if (!one || one->empty()) return nullptr;
        // The walk starts at the key itself (OBJ_CONTINUE is inclusive).
        return one.release();
    }
    bool gone = false;
    VData* rows = walk(key.stdKey, count, key.skipFirst ? key.stdKey : NO_KEY, &gone);
    // The row at the position went away between two requests: go on from
    // the table's start after it.
    if (!rows && gone) rows = walk(NO_KEY, count, key.stdKey, nullptr);
    return rows;
}

VData* GetAllProvider::getFirst(unsigned count, const MapTable*) {
    return walk(NO_KEY, count, NO_KEY, nullptr);
}

bool GetAllProvider::setData(Data* row, MapTable*) {
    vo::message req;
    req.insert_vector<vo::u32>(vo::SYS_TO, path_);
    req.insert<vo::u32>(vo::SYS_COMMAND, vo::CMD_SETOBJ);
    row->reverseBuild(req);
    return !vo::isError(loop->exchangeMessage(req));
}

bool GetAllProvider::getCountCMD(unsigned& n) {
    std::unique_ptr<VData> all(walk(NO_KEY, 0, NO_KEY, nullptr));
    if (!all) return false;
    n = static_cast<unsigned>(all->size());
    return true;
}
