// The agent's test plug-in: proves that a plug-in loads, that its autorun
// runs with the agent's globals at hand, and that what it registers takes
// part in the agent.
//
//   - logs "testplugin: autorun <its own path>";
//   - registers the source "testsrc" (subscribe/unsubscribe are logged);
//   - with VO_SNMP_TEST_ECHO set in the environment, answers requests
//     itself: every GetRequest, GetNextRequest, SetRequest or GetBulk
//     gets a Response with the same request id whose variables all hold
//     "echo <sender>" ("echo raw" for a raw PDU of the bus);
//   - with VO_SNMP_TEST_MIB set, registers under 1.3.6.1.4.1.99999: a
//     constant scalar .1 (INTEGER 42), a writable string scalar .2 and a
//     table .3.1 of rows kept in the plug-in (ids 1, 2, 7; columns 1 id,
//     2 name, 3 level writable, 4 read-only), and a table .4.1 whose rows
//     are the objects of [24,7] (the system stand-in): columns 1 id,
//     2 text field 1, 3 number field 2 (Gauge32).
#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "mib.h"
#include "provider.h"
#include "snmplooper.h"
#include "vo/bus/ids.h"
#include "vo/testing/mibrows.h"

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

using Row = vo::test::MibRow;
using Rows = vo::test::MibRows;
using Text = vo::test::MibText;

struct Note : vo::test::TextScalar {
    Note() : TextScalar("unset") {}
};

struct Remote : Data {
    vo::u32 id = 0;
    std::string text;
    vo::u32 number = 0;
    static Data* build(const vo::message& m) {
        auto* r = new Remote;
        r->id = m.get<vo::u32>(vo::OBJ_ID);
        r->text = m.get<std::string>(1);
        r->number = m.get<vo::u32>(2);
        return r;
    }
};

void registerTestMib() {
    OID ro("1.3.6.1.4.1.99999.1");
    ro.access = MIB_GET | MIB_NEXT | MIB_READ;
    addScalarLeaf(ro, new ConstNumPacker(42, 2), nullptr);
    addScalarLeaf(OID("1.3.6.1.4.1.99999.2"), new DataStringPacker<Text>(&Text::text, 4, 0), new Note);
    auto* rows = new Rows;
    for (vo::u32 id : {1u, 2u, 7u}) {
        Row r;
        r.id = id;
        r.name = "row" + std::to_string(id);
        r.level = id * 10;
        r.fixed = 100 + id;
        rows->rows[id] = r;
    }
    auto* table = new MapTable(rows);
    table->addIndex(new DataNumPacker<Row>(&Row::id, 2), vo::OBJ_ID);
    addColumnarBranch(OID("1.3.6.1.4.1.99999.3.1"), table)
        ->addLeaf(1, new DataNumPacker<Row>(&Row::id, 2), true)
        ->addLeaf(2, new DataStringPacker<Row>(&Row::name, 4, 0))
        ->addLeaf(3, new DataNumPacker<Row>(&Row::level, 0x42))
        ->addLeaf(4, new DataNumPacker<Row>(&Row::fixed, 2), true);
    auto* remote = new MapTable(new GetAllProvider({24, 7}, &Remote::build));
    remote->addIndex(new DataNumPacker<Remote>(&Remote::id, 2), vo::OBJ_ID);
    addColumnarBranch(OID("1.3.6.1.4.1.99999.4.1"), remote)
        ->addLeaf(1, new DataNumPacker<Remote>(&Remote::id, 2), true)
        ->addLeaf(2, new DataStringPacker<Remote>(&Remote::text, 4, 0), true)
        ->addLeaf(3, new DataNumPacker<Remote>(&Remote::number, 0x42), true);
}

}  // namespace

extern "C" void autorun() {
    errLine("testplugin: autorun " + ownPath());
    if (getenv("VO_SNMP_TEST_ECHO")) loop->setReplyMaker(&echo);
    if (getenv("VO_SNMP_TEST_MIB")) registerTestMib();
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
