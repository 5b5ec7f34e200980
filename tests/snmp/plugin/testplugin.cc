// The agent's test plug-in: proves that a plug-in loads, that its autorun
// runs with the agent's globals at hand, and that what it registers takes
// part in the agent.
//
//   - logs "testplugin: autorun <its own path>";
//   - registers the source "testsrc" (subscribe/unsubscribe are logged);
//   - with VO_SNMP_TEST_ECHO set in the environment, answers requests
//     itself: every GetRequest, GetNextRequest, SetRequest or GetBulk
//     gets a Response with the same request id whose variables all hold
//     "echo <sender>" ("echo raw" for a raw PDU of the bus).
#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "snmplooper.h"

namespace {

std::string ownPath() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&ownPath), &info) && info.dli_fname) return info.dli_fname;
    return "?";
}

bool echo(const unsigned char* data, size_t len, const vo::IPAddr6& peer,
          const vo::message* busRequest, OutStream& out) {
    InStream in(data, len);
    int version = in.getVersion();
    std::string community;
    if (version < 0 || !in.getString(&community)) return false;
    unsigned char pduTag = in.getType();
    if (pduTag < 0xa0 || pduTag > 0xa5 || pduTag == 0xa2 || in.enterSeq() <= 0) return false;
    unsigned requestId, status, index;
    if (!in.getInt(&requestId) || !in.getInt(&status) || !in.getInt(&index)) return false;
    if (in.getType() != 0x30) return false;
    in.enterSeq();
    std::vector<OID> names;
    while (!in.atEnd()) {
        if (in.getType() != 0x30 || in.enterSeq() <= 0) return false;
        OID name;
        if (!in.getOID(&name)) return false;
        in.exitSeq();
        names.push_back(name);
    }
    std::string value = busRequest ? "echo raw" : "echo " + peer.str();
    out.startSeq(0x30);
    out.add(unsigned(version), 2);
    out.add(community, 4);
    out.startSeq(0xa2);
    out.add(requestId, 2);
    out.addErrorStatus(0);
    out.addErrorIndex(0);
    out.startSeq(0x30);
    for (const OID& name : names) {
        out.startSeq(0x30);
        out.addOID(name, 6);
        out.add(value, 4);
        out.endSeq();
    }
    out.endSeq();
    out.endSeq();
    out.endSeq();
    return true;
}

bool subscribed = false;

}  // namespace

extern "C" void autorun() {
    errLine("testplugin: autorun " + ownPath());
    if (getenv("VO_SNMP_TEST_ECHO")) loop->setReplyMaker(&echo);
    scribers.push_back({"testsrc",
                        [] {
                            subscribed = true;
                            errLine("testsrc: subscribe");
                        },
                        [] {
                            bool was = subscribed;
                            subscribed = false;
                            errLine("testsrc: unsubscribe");
                            return was;
                        }});
}
