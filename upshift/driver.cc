#include "driver.h"

#include <unistd.h>

#include "bgp.h"
#include "filters.h"
#include "mpls.h"
#include "ospf.h"
#include "rip.h"
#include "snapshot.h"
#include "state.h"
#include "tables.h"
#include "vo/core/sys.h"

namespace upshift {

using namespace vo;

namespace path {
// System paths; sysPath() at use.
const char kVersion[] = "/vorn/store/r5/version";  // sysPath() by the store
const char kForce[] = "/rw/FORCE_UPSHIFT";  // sysPath() at use
}  // namespace path

Conversion convertAll() {
    Db& d = db();
    State& s = state();
    if (d.get(path::kVersion, 1).get<u32>(1, 0) != 0) {
        err() << "v7 configuration detected, not upgrading" << std::endl;
        return Conversion::NotNeeded;
    }
    appendPostlog("upshift will upgrade version 6 configuration\n");
    bool saved = snapshotComplete() ? restoreSnapshot() : takeSnapshot();
    if (!saved) {
        appendPostlog("upshift could not save the version 6 configuration before converting it; "
                      "nothing was converted\n");
        return Conversion::Failed;
    }
    d.beginGroup();
    for (const std::string& p : clearedStores()) d.removeAll(p);
    s.routingVrfs.loadStore(path::kV6Vrf, 51);
    s.bgpVrfs.loadStore(path::kV6BgpVrf, 51);
    collectMarks();
    loadInterfaceLists();
    convertVrfs();
    convertRoutes();
    convertFilters();
    convertBgp();
    convertRules();
    writeNewTables();
    size_t tables = s.newTables.size();
    for (const char* fw : path::kFirewall) rewriteFirewallMarks(fw);
    convertMpls();
    convertRip();
    convertOspf();
    convertBfd();
    // Tables made by the later conversions are written too.
    writeNewTables(tables);
    return Conversion::Converted;
}

int runUpshift() {
    resetState();
    Db& d = db();
    if (fileExists(path::kForce)) {
        // The record first: a cut between the two leaves the marker, and
        // the forced conversion happens on the next start.
        d.remove(path::kVersion, 1);
        unlink(sysPath(path::kForce).c_str());
    }
    message version = d.get(path::kVersion, 1);
    Conversion c = convertAll();
    if (c != Conversion::Failed) {
        d.beginGroup();
        renumberTables();
        bool committed = d.commitAll();
        if (c == Conversion::Converted && committed) {
            version.insert<u32>(1, 1);
            d.set(path::kVersion, 1, version);
        }
    }
    d.closeAll();
    return 0;
}

}  // namespace upshift
