// The converter's output and its access to stores.
//
// Progress lines go to out() (standard output) and err() (standard error),
// which tests may replace.  Every store access goes through Db, which keeps
// one vo::Store handle per store (relative names resolved under
// /vorn/store), counts the writes, and groups writes into one batch per
// store while a group is open: the first write to a store opens its batch,
// commitAll() commits them in the order they were opened.  Reads through
// the same handles see the pending writes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "vo/bus/message.h"
#include "vo/store/store.h"

namespace upshift {

using vo::message;
using vo::u32;
using vo::u64;

std::ostream& out();
std::ostream& err();
// Null restores standard output / error.
void setStreams(std::ostream* o, std::ostream* e);

// Appends the text to /flash/postlog: opened for appending, written as
// given, closed again.
void appendPostlog(const std::string& text);

class Db {
public:
    vo::Store& store(const std::string& name);

    message get(const std::string& name, u32 id) { return store(name).get(id); }
    bool get(const std::string& name, u32 id, message& outRec) { return store(name).get(id, outRec); }
    bool has(const std::string& name, u32 id) { return store(name).has(id); }
    std::vector<u32> ids(const std::string& name) { return store(name).ids(); }
    void forEach(const std::string& name, const std::function<void(u32, const message&)>& fn) {
        store(name).forEach(fn);
    }
    // Whether the store holds records (a missing store holds none).
    bool exists(const std::string& name) { return !store(name).isEmpty(); }

    bool set(const std::string& name, u32 id, const message& rec);
    bool remove(const std::string& name, u32 id);
    bool removeAll(const std::string& name);

    void beginGroup();
    // Commits every open batch; false when one failed (logged).
    bool commitAll();
    // Drops the handle of a store (a pending batch is rolled back).
    void close(const std::string& name);
    void closeAll();

    // Writes and commits since the start of the process.
    u64 writes() const { return writes_; }
    // System paths of the stores written since the last clearWritten().
    const std::set<std::string>& written() const { return written_; }
    void clearWritten() { written_.clear(); }

    // Test seam: called after every write and every commit with the count
    // so far.
    using Hook = std::function<void(u64)>;
    void setWriteHook(Hook h) { hook_ = std::move(h); }

    // Counts a change made to a store outside these calls (a removed file).
    void noteWrite(const std::string& path) { wrote(path); }

private:
    void wrote(const std::string& path);
    vo::Store& openBatch(const std::string& name);

    std::map<std::string, std::unique_ptr<vo::Store>> stores_;
    std::vector<std::string> batchOrder_;
    bool grouping_ = false;
    u64 writes_ = 0;
    std::set<std::string> written_;
    Hook hook_;
};

// The process's store access.
Db& db();

}  // namespace upshift
