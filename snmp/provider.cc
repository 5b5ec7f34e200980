// Bus-fed data providers.
#include "provider.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "snmplog.h"
#include "snmplooper.h"
#include "vo/bus/error.h"
#include "vo/bus/ids.h"

namespace {

// Batches stop growing here (a surplus that doubles while a walk skips
// objects must not overflow).
constexpr unsigned MAX_SURPLUS = 0x4000;
// A walk never takes more batches than this, whatever the server answers.
constexpr int MAX_BATCHES = 100000;

bool debugging() { return !dlog.isMuted(); }

// The argument is built before the mute test runs, so callers whose text costs a to_string test
// debugging() themselves and call outLine directly.
void debugLine(const std::string& text) {
    if (debugging()) outLine(text);
}

// Starts a request with its command and address; callers add their own fields afterwards.
vo::message baseRequest(const std::vector<vo::u32>& path, vo::u32 cmd) {
    vo::message m;
    m.insert<vo::u32>(vo::SYS_COMMAND, cmd);
    m.insert_vector<vo::u32>(vo::SYS_TO, path);
    return m;
}

// A read through the reply cache; a fresh get-all reply releases the
// server's continuation.
vo::message cachedGetAll(const vo::message& req) {
    bool hit = false;
    vo::message reply = loop->cachedExchangeMessage(req, false, &hit);
    // On a cache hit the continuation was already released when the reply was fresh; without this
    // test each hit would post another stop for it.
    if (!hit) abandonGetAll(req, reply);
    return reply;
}

}  // namespace

// The stop goes to the request's own SYS_TO path. A reply without OBJ_CONTINUE left nothing open
// and sends nothing. As the message is posted, a failure shows up only in the log and does not
// reach the caller.
void abandonGetAll(const vo::message& request, const vo::message& reply) {
    if (!reply.has<vo::u32>(vo::OBJ_CONTINUE)) return;
    vo::message stop = baseRequest(request.getVector<vo::u32>(vo::SYS_TO), vo::CMD_STOPGETALL);
    stop.insert<vo::u32>(vo::OBJ_CONTINUE, reply.get<vo::u32>(vo::OBJ_CONTINUE));
    loop->postMessage(
        stop,
        [](const vo::message& answer) {
            if (vo::isError(answer)) outLine("stop get-all failed:\n" + answer.dump("  "));
        },
        PROVIDER_TIMEOUT_TICKS);
}

// ---------------------------------------------------------------- scalars

GetProvider::GetProvider(GetBuilder b, std::vector<vo::u32> p, vo::u32 getCmd, vo::u32 setCmd,
                         vo::u32 f)
    : path(std::move(p)), getCommand(getCmd), setCommand(setCmd), builder(std::move(b)),
      flags(f) {}

Data* GetProvider::getData() {
    vo::message req = baseRequest(path, getCommand);
    req.insert<vo::u32>(vo::OBJ_FLAGS, flags);
    vo::message reply = loop->cachedExchangeMessage(req);
    // An error still goes through the builder, as an empty message, so the builder decides what an
    // unreadable scalar looks like. GetFirstProvider answers null instead.
    if (vo::isError(reply)) return builder(vo::message());
    return builder(reply);
}

bool GetProvider::setData(Data* row) {
    vo::message req = baseRequest(path, setCommand);
    // The row adds its own fields to a request that already holds command and address. The
    // exchange bypasses the reply cache, since a write has to reach the owner.
    row->reverseBuild(req);
    return !vo::isError(loop->exchangeMessage(req, PROVIDER_TIMEOUT_TICKS));
}

GetFirstProvider::GetFirstProvider(GetBuilder b, std::vector<vo::u32> p, vo::u32 key,
                                   vo::u32 value)
    : path(std::move(p)), filterKey(key), filterValue(value), builder(std::move(b)) {}

// Asks for one object at a time until the builder accepts one. With objects 3, 4 and 7 of which
// the builder refuses the first two, the requests carry no position, then 4, then 7. The caller
// owns the row; null means an error, the end of the list, or MAX_BATCHES rounds without a match.
Data* GetFirstProvider::getData() {
    vo::message base = baseRequest(path, vo::CMD_GETALL);
    // Part of base, so the filter is repeated when later rounds start from base again.
    if (filterKey) base.insert<vo::u32>(filterKey, filterValue);
    base.insert<vo::u32>(vo::OBJ_MAX_COUNT, 1);
    vo::message req = base;
    for (int round = 0; round < MAX_BATCHES; ++round) {
        vo::message reply = cachedGetAll(req);
        if (vo::isError(reply)) return nullptr;
        for (const vo::message& obj : reply.getVector<vo::message>(vo::OBJ_LIST)) {
            if (Data* row = builder(obj)) {
                // Remembered for getFirstObjId(); NO_KEY if the object carries no id. A failed
                // read leaves the previous value in place.
                lastId = obj.get<vo::u32>(vo::OBJ_ID, NO_KEY);
                return row;
            }
        }
        if (!reply.has<vo::u32>(vo::OBJ_CONTINUE)) return nullptr;
        vo::u32 next = reply.get<vo::u32>(vo::OBJ_CONTINUE);
        // A server that names the same object again would never end.
        if (req.has<vo::u32>(vo::OBJ_CONTINUE) && req.get<vo::u32>(vo::OBJ_CONTINUE) == next)
            return nullptr;
        // Rebuilt from base so that the request holds a single OBJ_CONTINUE, the new one.
        req = base;
        req.insert<vo::u32>(vo::OBJ_CONTINUE, next);
    }
    return nullptr;
}

// Builds the row just to learn its id, then deletes it. The row is tested first because lastId may
// still hold the id of an earlier successful read.
vo::u32 GetFirstProvider::getFirstObjId() {
    std::unique_ptr<Data> row(getData());
    return row ? lastId : NO_KEY;
}

Data* CountProvider::get() {
    auto* d = new CountData;
    d->count = table->count();
    return d;
}

bool CountProvider::set(Data*) {
    errLine("CountProvider::set");
    return false;
}

// ---------------------------------------------------------------- one source

namespace {

// Clears both builders so that the caller can set exactly one, and replaces extra as a whole:
// filter fields put there earlier are lost and must be added after this call. skipMask is left as
// it was.
void resetSource(GetAllProvider::Source& s, std::vector<vo::u32> path, vo::u32 flags) {
    s.path = std::move(path);
    s.voidBuilder = nullptr;
    s.keyBuilder = nullptr;
    s.extra = vo::message();
    s.extra.insert<vo::u32>(vo::OBJ_FLAGS, flags);
}

}  // namespace

void GetAllProvider::setSource(VoidBuilder b, std::vector<vo::u32> p, vo::u32 flags) {
    resetSource(source, std::move(p), flags);
    source.voidBuilder = b;
}

void GetAllProvider::setSource(KeyBuilder b, std::vector<vo::u32> p, vo::u32 flags) {
    resetSource(source, std::move(p), flags);
    source.keyBuilder = b;
}

VData* GetAllProvider::getData(const Key& key, const MapTable* table, unsigned count) {
    return getData(key, table, source, count, nullptr);
}

// Null for the list makes the walk create one, which the caller then owns.
VData* GetAllProvider::getFirst(unsigned count, const MapTable* table) {
    return getFirst(count, table, source, nullptr);
}

// An empty key means no position: the first request carries none, and an error reply ends the walk
// with the rows so far instead of null.
VData* GetAllProvider::getFirst(unsigned count, const MapTable* table, Source& src, VData* rows) {
    if (debugging()) outLine("get first: " + std::to_string(count));
    return getData(Key(), table, src, count, rows);
}

bool GetAllProvider::setData(Data* row, MapTable*) {
    vo::message req = baseRequest(source.path, vo::CMD_SETOBJ);
    row->reverseBuild(req);
    return !vo::isError(loop->exchangeMessage(req, PROVIDER_TIMEOUT_TICKS));
}

bool GetAllProvider::getCountCMD(unsigned& n) {
    vo::message reply = loop->cachedExchangeMessage(baseRequest(source.path, vo::CMD_GETCOUNT));
    std::string text;
    // A reply without OBJ_COUNT fails too, and n is then left untouched.
    if (vo::isError(reply, nullptr, &text) || !reply.has<vo::u32>(vo::OBJ_COUNT)) {
        errLine("getCount err: " + text);
        return false;
    }
    n = reply.get<vo::u32>(vo::OBJ_COUNT);
    return true;
}

// The table walk.  Every batch starts at the walk's own position (the last
// object seen, which the server lists again and the walk skips); a batch
// asks for what is still wanted plus a surplus that doubles while batches
// give no position.
VData* GetAllProvider::getData(const Key& K, const MapTable* table, Source& src, unsigned n,
                               VData* given) {
    // Owns a list created here until a successful return releases it; a given list stays the
    // caller's.
    std::unique_ptr<VData> made;
    VData* R = given;
    if (!R) {
        made = std::make_unique<VData>();
        R = made.get();
    }
    // A given list may already hold rows of other sources; fail() must not delete those.
    const size_t before = R->size();
    // Drops what this walk added; null.
    auto fail = [&]() -> VData* {
        while (R->size() > before) {
            delete R->back();
            R->pop_back();
        }
        return nullptr;
    };

    // An exact get (n of 0) still has to look at one object.
    const unsigned target = n ? n : 1;
    // Without a table the object id is the position. Code that runs when this is false may
    // therefore use table unchecked.
    const bool stdKey = !table || table->hasStdKey();
    const bool keyedStart = table && table->keyedStart;
    // Script objects are chained by OBJ_NEXT and need not come in ascending id order, for example
    // 3, 1, 4, 2, so id comparisons cannot position them.
    const bool scripts = !src.path.empty() && src.path[0] == vo::ID_SCRIPTS;
    Key cur = K;
    // The surplus of 1 makes room for the object at the position, which is listed again and
    // skipped: one wanted row asks for 2 objects, an exact get for 1.
    unsigned added = 0, surplus = 1, prevSize = 1;
    bool allowance = true, prevFailed = true;
    // After a position that vanished: ids up to here are not listed again.
    vo::u32 skipUpTo = NO_KEY;

    vo::message base = src.extra;
    base.insert<vo::u32>(vo::SYS_COMMAND, vo::CMD_GETALL);
    base.insert_vector<vo::u32>(vo::SYS_TO, src.path);

    for (int batches = 0; batches < MAX_BATCHES; ++batches) {
        // With objects 3, 7, 9, 12, a server page of 2 and n of 3, the first batch asks for 4 and
        // gets 3 and 7. The second asks for 3 - 2 + 1 = 2 from 7, gets 7 and 9, skips 7 and is
        // done.
        unsigned batch = n - std::min(n, added) + surplus;
        // Kept below the batch size so that a completely filled batch counts as growth in the
        // allowance test further down.
        prevSize = std::min(prevSize, batch - 1);
        const Key start = cur;
        vo::message req = base;
        req.insert<vo::u32>(vo::OBJ_MAX_COUNT, batch);
        vo::u32 pos = NO_KEY;
        if (!stdKey) {
            if (!cur.fields.empty()) req.insert<vo::message>(vo::OBJ_START_KEY, cur.fields);
        } else {
            // A known successor is the better start: it has not been seen yet, so nothing needs
            // skipping. At the end of a chain nextId is NO_KEY and the last object itself is used.
            pos = cur.nextId != NO_KEY ? cur.nextId : cur.stdKey;
            if (pos != NO_KEY) {
                if (keyedStart) {
                    vo::message at;
                    at.insert<vo::u32>(vo::OBJ_CONTINUE, pos);
                    req.insert<vo::message>(vo::OBJ_START_KEY, at);
                } else {
                    req.insert<vo::u32>(vo::OBJ_CONTINUE, pos);
                }
            }
        }
        // After a successful batch cur is an object already handled, and the server lists it
        // again. For the first batch, and after a restart, prevFailed leaves the choice to the
        // key.
        if (!prevFailed && prevSize != 0 && cur.nextId == NO_KEY) cur.skipFirst = true;

        vo::message reply = cachedGetAll(req);
        vo::u32 code = 0;
        if (vo::isError(reply, &code)) {
            // Errors other than ERR_NO_OBJECT, and errors of a walk without a position, end the
            // walk with the rows so far; the caller sees a short list, not null.
            if (code != vo::ERR_NO_OBJECT || K.empty()) return made ? made.release() : R;
            // The row at a walk's position went away (between two requests
            // or two batches): go on from the table's start after it.
            if (n && stdKey && !scripts && pos != NO_KEY &&
                (skipUpTo == NO_KEY || pos > skipUpTo)) {
                // With 7 deleted from 3, 7, 9, 12, a walk from 7 restarts at the beginning, passes
                // over 3 and adds 9 and 12. A further restart needs a position above this one, so
                // restarts cannot repeat for the same id.
                skipUpTo = pos;
                cur = Key();
                cur.sourceMask = K.sourceMask;
                prevFailed = true;
                prevSize = 1;
                surplus = 1;
                allowance = true;
                continue;
            }
            // The same for a position of index fields: the rows after it.
            if (n && !stdKey && !cur.fields.empty() && !cur.fields.get<bool>(vo::OBJ_DYNAMIC)) {
                // Asks for the first row at or after the fields: index 80 between rows 70 and 90
                // continues at 90. The flag also stops a second attempt with the same fields, and
                // goes away once a new position replaces them.
                cur.fields.insert<bool>(vo::OBJ_DYNAMIC, true);
                // The row at the position is gone, so the first one listed is new and must be
                // kept.
                cur.skipFirst = false;
                prevFailed = true;
                continue;
            }
            // Reached, among others, by an exact get whose key names nothing.
            outLine("bad key");
            return fail();
        }
        prevFailed = false;

        std::vector<vo::message> list = reply.getVector<vo::message>(vo::OBJ_LIST);
        size_t i = 0;
        bool gavePosition = false;
        // The row at the position is skipped, when the server listed it (a
        // server filtering its objects lists the next one it keeps).
        const bool listedAtPos = list.empty() || list[0].get<vo::u32>(vo::OBJ_ID, NO_KEY) == pos;
        // If the server filters out position 7 and lists 9 first, the ids differ and 9 is kept as
        // a new row. Script and index-field walks skip without comparing ids.
        if (!list.empty() && cur.skipFirst && (scripts || !stdKey || pos == NO_KEY || listedAtPos)) {
            cur.skipFirst = false;
            debugLine("skip first");
            if (stdKey && scripts) {
                // The skipped object still tells its successor, so the walk can move on even if
                // the batch held nothing else.
                cur.nextId = list[0].get<vo::u32>(vo::OBJ_NEXT, NO_KEY);
                cur.stdKey = list[0].get<vo::u32>(vo::OBJ_ID, NO_KEY);
            }
            i = 1;
        }
        // Objects left over once the target is met are dropped; the position stays at the last one
        // handled.
        for (; i < list.size() && added < target; ++i) {
            const vo::message& obj = list[i];
            const vo::u32 id = obj.get<vo::u32>(vo::OBJ_ID, NO_KEY);
            const bool passed = stdKey && skipUpTo != NO_KEY && id != NO_KEY && id <= skipUpTo;
            const bool aliased = src.skipMask && id != NO_KEY && (id & src.skipMask);
            if (aliased) outLine("id overlaps source tag: " + std::to_string(id));
            const size_t had = R->size();
            std::unique_ptr<Data> keyOnly;
            if (!passed && !aliased) {
                if (src.voidBuilder) {
                    src.voidBuilder(obj, R);
                } else if (src.keyBuilder) {
                    // A key-only object is held just for this round, long enough to read its index
                    // fields.
                    keyOnly.reset(src.keyBuilder(obj, R));
                    if (keyOnly && R->size() != had) {
                        outLine("build multiple returned key and added " + reply.dump());
                        std::abort();
                    }
                }
            }
            const unsigned got = static_cast<unsigned>(R->size() - had);
            added += got;
            // Used by tables with their own index fields: the key-only object, else the last row
            // added. An object that yields neither leaves the position where it was.
            const Data* positioning = keyOnly ? keyOnly.get() : (got ? R->back() : nullptr);
            if (stdKey) {
                // Moves on even when the object gave no row, so passed, aliased or refused objects
                // do not hold up the walk.
                cur.stdKey = id;
                if (scripts) cur.nextId = obj.get<vo::u32>(vo::OBJ_NEXT, NO_KEY);
                // Objects passed over after a vanished position move the
                // walk but let the batches grow.
                if (!passed) gavePosition = true;
            } else if (positioning) {
                cur.fields = vo::message();
                // Starts from an empty message, so fields of the former position, OBJ_DYNAMIC
                // included, do not linger.
                table->addKeyToMessage(positioning, cur.fields);
                gavePosition = true;
            }
            // An exact get accepts no neighbour: asked for 8, a server that lists 9 gets null. If
            // the key matches but the builder adds no row, the result is an empty list.
            if (n == 0 && !(cur == K)) return fail();
            if (debugging()) outLine("added: " + std::to_string(got));
            // A batch that began at the caller's own key is exempt, since an exact get rightly
            // finds its row there.
            if (got && cur == start && !(start == K)) {
                // The server listed the batch's start again: data already
                // returned.
                debugLine("no more data");
                for (unsigned k = 0; k < got; ++k) {
                    delete R->back();
                    R->pop_back();
                }
                added -= got;
                break;
            }
        }

        // Objects that gave no position would fill the same batch again; a larger one reaches past
        // them.
        if (!gavePosition) surplus = std::min(surplus * 2, MAX_SURPLUS);
        if (list.size() > std::min(prevSize, batch)) allowance = true;
        prevSize = static_cast<unsigned>(list.size());
        // The position stood still. If an object did set it, the server is repeating itself and
        // the walk ends. Otherwise one more try with the larger surplus is granted, and a further
        // one only after a batch that listed more than prevSize.
        if (cur == start) {
            if (gavePosition || !allowance) break;
            allowance = false;
        }
        if (added >= target) break;
    }
    return made ? made.release() : R;
}

// ---------------------------------------------------------------- several sources

void GetAllMultiProvider::insert(MultiSource s) {
    // upper_bound places a new source behind those with the same mask, which keeps equal masks in
    // the order added.
    auto at = std::upper_bound(sources.begin(), sources.end(), s.idMask,
                               [](vo::u32 m, const MultiSource& o) { return m < o.idMask; });
    sources.insert(at, std::move(s));
    vo::u32 tags = 0;
    for (const MultiSource& m : sources) tags |= m.idMask;
    // Recomputed for the whole list, because a new mask also concerns sources added before. With
    // masks 0x10000 and 0x20000 both get 0x30000, so an object with id 0x10005 is not listed by
    // either.
    for (MultiSource& m : sources) m.src.skipMask = tags;
}

void GetAllMultiProvider::addSource(VoidBuilder b, std::vector<vo::u32> path, vo::u32 flags,
                                    vo::u32 idMask) {
    MultiSource s;
    resetSource(s.src, std::move(path), flags);
    s.src.voidBuilder = b;
    s.idMask = idMask;
    insert(std::move(s));
}

void GetAllMultiProvider::addSource(SourceFunction fn, vo::u32 idMask) {
    MultiSource s;
    s.idMask = idMask;
    s.function = std::move(fn);
    insert(std::move(s));
}

// The row is offered to each source in turn, and one bus source without an error makes the Set
// succeed. Function sources are called too, but do not affect the result.
bool GetAllMultiProvider::setData(Data* row, MapTable*) {
    bool accepted = false;
    for (MultiSource& s : sources) {
        if (s.function) {
            // The null key and list together with a row mark a Set; a list returned here is
            // deleted.
            std::unique_ptr<VData> ignored(s.function(nullptr, 0, nullptr, row));
            continue;
        }
        vo::message req = baseRequest(s.src.path, vo::CMD_SETOBJ);
        row->reverseBuild(req);
        if (!vo::isError(loop->exchangeMessage(req, PROVIDER_TIMEOUT_TICKS))) accepted = true;
    }
    return accepted;
}

bool GetAllMultiProvider::getCountCMD(unsigned& n) {
    unsigned total = 0;
    for (MultiSource& s : sources) {
        // Function sources have no count command and add nothing to the sum.
        if (s.function) continue;
        vo::message reply =
            loop->exchangeMessage(baseRequest(s.src.path, vo::CMD_GETCOUNT), PROVIDER_TIMEOUT_TICKS);
        std::string text;
        if (vo::isError(reply, nullptr, &text) || !reply.has<vo::u32>(vo::OBJ_COUNT)) {
            errLine("getCount err: " + text);
            // One failing source fails the whole count; n is not given a partial sum.
            return false;
        }
        total += reply.get<vo::u32>(vo::OBJ_COUNT);
    }
    n = total;
    return true;
}

// Finds the source that owns the position, reads the rest of it, then fills up from the following
// sources. With masks 0x10000 and 0x20000, two rows after 0x10001 are asked of the first source as
// rows after 1; what it lacks comes from the start of the second.
VData* GetAllMultiProvider::getData(const Key& key, const MapTable* table, unsigned count) {
    auto rows = std::make_unique<VData>();
    Key k = key;
    // A position belongs to the source with the largest mask whose bits it
    // has: the sources before that one hold only rows before it.
    vo::u32 owner = 0;
    bool tagged = !k.empty() && k.stdKey != NO_KEY;
    if (tagged)
        for (const MultiSource& s : sources)
            if ((k.stdKey & s.idMask) == s.idMask) owner = std::max(owner, s.idMask);
    const unsigned wanted = count ? count : 1;
    for (MultiSource& s : sources) {
        // Holds until the owner has been read; after that tagged is false and the remaining
        // sources all take part.
        if (tagged && s.idMask != owner) continue;
        Key mine = k;
        // The source knows its objects by their plain ids: 0x20005 becomes 5 for mask 0x20000.
        if (!mine.empty() && mine.stdKey != NO_KEY) mine.stdKey &= ~s.idMask;
        mine.sourceMask = s.idMask;
        const unsigned still = wanted - std::min<unsigned>(wanted, static_cast<unsigned>(rows->size()));
        const unsigned ask = count ? still : 0;
        if (s.function) {
            VData* r = s.function(&mine, ask, rows.get(), nullptr);
            // A function may return another list, which replaces this one; rows it does not carry
            // over are missing from the result. Null keeps the current list.
            if (r && r != rows.get()) rows.reset(r);
        } else if (!GetAllProvider::getData(mine, table, s.src, ask, rows.get())) {
            // The key names nothing in the source it belongs to.
            if (!k.empty()) return nullptr;
        }
        // Later sources are read from their beginning.
        k = Key();
        tagged = false;
        // An exact get ends with the first source read, whether it gave a row or not.
        if (count == 0 || rows->size() >= count) break;
    }
    return rows.release();
}

VData* GetAllMultiProvider::getFirst(unsigned count, const MapTable* table) {
    auto rows = std::make_unique<VData>();
    for (MultiSource& s : sources) {
        const unsigned still = count - std::min<unsigned>(count, static_cast<unsigned>(rows->size()));
        if (count && still == 0) break;
        Key k;
        k.sourceMask = s.idMask;
        if (s.function) {
            // The key is null here although this is a read, so a function has to recognise a Set
            // by its row argument.
            VData* r = s.function(nullptr, still, rows.get(), nullptr);
            if (r && r != rows.get()) rows.reset(r);
        } else {
            if (!dlog.isMuted()) outLine("get first: " + std::to_string(still));
            // The result is not needed: the rows are appended to the given list, and a source that
            // answers with an error leaves the others' rows in place.
            GetAllProvider::getData(k, table, s.src, still, rows.get());
        }
    }
    return rows.release();
}
