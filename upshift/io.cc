/*
 * Redirects the progress output and carries out the store writes. A write goes through
 * openBatch(), which finds or creates the handle and, inside a group, begins its batch; wrote()
 * then counts it and calls the hook. beginGroup() has to precede the writes to be grouped, and
 * commitAll() ends the group.
 */
#include "io.h"

#include <fstream>
#include <iostream>

#include "vo/core/lstream.h"
#include "vo/core/sys.h"

namespace upshift {

namespace {
std::ostream* g_out = nullptr;
std::ostream* g_err = nullptr;
constexpr char POSTLOG[] = "/flash/postlog";  // sysPath() at use
}  // namespace

std::ostream& out() { return g_out ? *g_out : std::cout; }
std::ostream& err() { return g_err ? *g_err : std::cerr; }

void setStreams(std::ostream* o, std::ostream* e) {
    g_out = o;
    g_err = e;
}

void appendPostlog(const std::string& text) {
    std::ofstream f(vo::sysPath(POSTLOG), std::ios::app);
    f << text;
    f.close();
    // Tested after close(), so that a failure while flushing is reported too.
    if (!f) err() << "cannot append to " << POSTLOG << std::endl;
}

vo::Store& Db::store(const std::string& name) {
    // Resolved first, so that different spellings of one store share a handle and see each other's
    // pending writes.
    std::string path = vo::Store::resolve(name);
    auto it = stores_.find(path);
    if (it == stores_.end()) it = stores_.emplace(path, std::make_unique<vo::Store>(path)).first;
    return *it->second;
}

vo::Store& Db::openBatch(const std::string& name) {
    vo::Store& s = store(name);
    if (grouping_ && !s.inBatch()) {
        s.begin();
        batchOrder_.push_back(s.path());
    }
    return s;
}

void Db::wrote(const std::string& path) {
    written_.insert(path);
    // Failed writes are counted too, as the callers ignore the result here.
    writes_++;
    if (hook_) hook_(writes_);
}

bool Db::set(const std::string& name, u32 id, const message& rec) {
    vo::Store& s = openBatch(name);
    bool ok = s.set(id, rec);
    wrote(s.path());
    return ok;
}

bool Db::remove(const std::string& name, u32 id) {
    vo::Store& s = openBatch(name);
    bool ok = s.remove(id);
    wrote(s.path());
    return ok;
}

bool Db::removeAll(const std::string& name) {
    vo::Store& s = openBatch(name);
    bool ok = s.removeAll();
    wrote(s.path());
    return ok;
}

void Db::beginGroup() { grouping_ = true; }

bool Db::commitAll() {
    bool ok = true;
    grouping_ = false;
    for (const std::string& path : batchOrder_) {
        auto it = stores_.find(path);
        // Skips a store closed since its batch began, and the second entry of one that was closed
        // and reopened within the group.
        if (it == stores_.end() || !it->second->inBatch()) continue;
        if (!it->second->commit()) {
            vo::lstream(0, vo::LOG_ERROR) << "upshift: writing " << path << " failed";
            ok = false;
        }
        writes_++;
        if (hook_) hook_(writes_);
    }
    batchOrder_.clear();
    return ok;
}

void Db::close(const std::string& name) { stores_.erase(vo::Store::resolve(name)); }

void Db::closeAll() {
    stores_.clear();
    batchOrder_.clear();
    grouping_ = false;
}

Db& db() {
    // Never deleted, so it stays usable while other static objects are destroyed.
    static Db* d = new Db();
    return *d;
}

}  // namespace upshift
