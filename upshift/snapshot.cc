#include "snapshot.h"

#include <unistd.h>

#include <cerrno>

#include "bgp.h"
#include "filters.h"
#include "mpls.h"
#include "rip.h"
#include "tables.h"
#include "vo/core/sys.h"

namespace upshift {

using namespace vo;

namespace path {
const char kSnapshot[] = "/vorn/store/upshift-snapshot";  // sysPath() by the store
}  // namespace path

const std::vector<std::string>& snapshotStores() {
    static const std::vector<std::string> v = {
        path::kDevlist, path::kDevlistMember, path::kRoute, path::kRule, path::kCopy,
        path::kFirewall[0], path::kFirewall[1], path::kFirewall[2], path::kFirewall[3], path::kFirewall[4],
        Store::resolve("net/ipt6-nat"),
        path::kAddrList, path::kAddrList6, path::kV6Devices, path::kBfd,
    };
    static const std::vector<std::string> all = [] {
        std::vector<std::string> r = v;
        r.insert(r.end(), mplsTargets().begin(), mplsTargets().end());
        return r;
    }();
    return all;
}

const std::vector<std::string>& clearedStores() {
    static const std::vector<std::string> v = {
        path::kVrf,
        "/vorn/store/r5/routing/bgp/instance",  // sysPath() by the store
        "/vorn/store/r5/ip/route/rule",  // sysPath() by the store
        path::kTable,
        "/vorn/store/r5/routing/ubgp/cfg",  // sysPath() by the store
        "/vorn/store/r5/routing/ubgp/conn",  // sysPath() by the store
        path::kFrule,
        "/vorn/store/r5/routing/rip/inst",  // sysPath() by the store
        "/vorn/store/r5/routing/rip/ifc-tmpl",  // sysPath() by the store
        "/vorn/store/r5/routing/rip/auth",  // sysPath() by the store
        "/vorn/store/r5/routing/rip/neighbor",  // sysPath() by the store
        "/vorn/store/r5/routing/ospf/instance",  // sysPath() by the store
        "/vorn/store/r5/routing/ospf/area",  // sysPath() by the store
        "/vorn/store/r5/routing/ospf/range",  // sysPath() by the store
        "/vorn/store/r5/routing/ospf/iface",  // sysPath() by the store
        "/vorn/store/r5/routing/ospf/neighbor",  // sysPath() by the store
    };  // system paths; sysPath() by the store
    return v;
}

namespace {

void put32(bytes& b, u32 v) {
    for (int i = 0; i < 4; i++) b.push_back(u8(v >> (8 * i)));
}

u32 get32(const bytes& b, size_t at) {
    u32 v = 0;
    for (int i = 0; i < 4; i++) v |= u32(b[at + i]) << (8 * i);
    return v;
}

// Removes a store's file (after letting SQLite roll back any transaction
// a cut run left behind, so that no journal outlives its database).
bool removeStoreFile(const std::string& p) {
    Db& d = db();
    d.store(p).count();
    d.close(p);
    std::string file = sysPath(p);
    if (unlink(file.c_str()) != 0 && errno != ENOENT) return false;
    unlink((file + "-journal").c_str());
    d.noteWrite(Store::resolve(p));
    return true;
}

}  // namespace

bool snapshotComplete() {
    message m;
    return db().get(path::kSnapshot, 0, m) && m.has<u32>(1);
}

bool takeSnapshot() {
    Db& d = db();
    d.beginGroup();
    bool ok = d.removeAll(path::kSnapshot);
    u32 k = 0;
    for (const std::string& p : snapshotStores()) {
        message rec;
        rec.insert<std::string>(1, p);
        bool present = fileExists(p);
        rec.insert<bool>(2, present);
        bytes packed;
        if (present) {
            d.forEach(p, [&](u32 id, const message& r) {
                bytes flat = r.flatten();
                put32(packed, id);
                put32(packed, u32(flat.size()));
                packed.insert(packed.end(), flat.begin(), flat.end());
            });
        }
        rec.insert<bytes>(3, packed);
        ok = d.set(path::kSnapshot, ++k, rec) && ok;
    }
    ok = d.commitAll() && ok;
    if (ok) {
        message done;
        done.insert<u32>(1, k);
        ok = d.set(path::kSnapshot, 0, done);
    }
    if (!ok) err() << "upshift: cannot save the stores it converts in " << path::kSnapshot << std::endl;
    return ok;
}

bool restoreSnapshot() {
    Db& d = db();
    u32 n = d.get(path::kSnapshot, 0).get<u32>(1, 0);
    bool ok = true;
    for (u32 k = 1; k <= n; k++) {
        message rec;
        if (!d.get(path::kSnapshot, k, rec)) {
            ok = false;
            continue;
        }
        std::string p = rec.get<std::string>(1);
        if (!rec.get<bool>(2, false)) {
            if (fileExists(p) && !removeStoreFile(p)) ok = false;
            continue;
        }
        bytes packed = rec.get<bytes>(3);
        d.beginGroup();
        bool sok = d.removeAll(p);
        for (size_t at = 0; at + 8 <= packed.size();) {
            u32 id = get32(packed, at), len = get32(packed, at + 4);
            at += 8;
            message r;
            if (len > packed.size() - at || !r.unflatten(packed.data() + at, len)) {
                sok = false;
                break;
            }
            at += len;
            sok = d.set(p, id, r) && sok;
        }
        if (sok) {
            sok = d.commitAll();
        } else {
            d.close(p);  // drops the batch
            d.commitAll();
        }
        ok = ok && sok;
    }
    if (!ok) err() << "upshift: cannot restore the stores saved in " << path::kSnapshot << std::endl;
    return ok;
}

}  // namespace upshift
