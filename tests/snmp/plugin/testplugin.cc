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
//     2 text field 1, 3 number field 2 (Gauge32); with VO_SNMP_TEST_MULTI
//     set as well, a table .5.1 over two sources: rows 1 and 2 made by the plug-in itself (tag 0), then
//     the objects of [24,8] tagged 0x10000 (columns 1 id, 2 text); with
//     VO_SNMP_TEST_BUSFED set as well, a read-only scalar .6 (TimeTicks)
//     from field 1 of [24,2] (CMD_GET through the reply cache);
//     with VO_SNMP_TEST_KEYED set as well, three more tables over objects
//     of the system stand-in, columns
//     1 id, 2 text field 1 unless said otherwise: .7.1 over [24,9], a
//     table that starts by key (OBJ_START_KEY {OBJ_CONTINUE id}), with a
//     writable column 3 (number field 2, written with CMD_SETOBJ); .8.1
//     over [24,10], indexed by the fields themselves (number field 3, then text
//     field 1 with its length), columns 1 field 3, 2 field 1, 3 field 2;
//     .9.1 over [24,11], only the objects whose field 5 is 1 (a filter field
//     of every get-all).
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
    static void append(const vo::message& m, std::vector<Data*>* rows) {
        auto* r = new Remote;
        r->id = m.get<vo::u32>(vo::OBJ_ID);
        r->text = m.get<std::string>(1);
        r->number = m.get<vo::u32>(2);
        rows->push_back(r);
    }
    void reverseBuild(vo::message& m) const override {
        m.insert<vo::u32>(vo::OBJ_ID, id);
        m.insert<std::string>(1, text);
        m.insert<vo::u32>(2, number);
    }
};

// Rows of the plug-in's own source: ids 1 and 2.
VData* localRows(Key* key, unsigned count, VData* rows, Data*) {
    if (!rows) return nullptr;
    for (vo::u32 id : {1u, 2u}) {
        if (key && key->stdKey != NO_KEY) {
            if (count == 0 ? id != key->stdKey : (key->skipFirst ? id <= key->stdKey : id < key->stdKey))
                continue;
        }
        if (count && rows->size() >= count) break;
        auto* r = new Remote;
        r->id = id;
        r->text = "local" + std::to_string(id);
        rows->push_back(r);
        if (count == 0) break;
    }
    return rows;
}

void appendTagged(const vo::message& m, std::vector<Data*>* rows) {
    Remote::append(m, rows);
    static_cast<Remote*>(rows->back())->id |= 0x10000;
}

// A row indexed by its fields: (group, name).
struct Named : Data {
    vo::u32 group = 0;
    std::string name;
    vo::u32 number = 0;
    static void append(const vo::message& m, std::vector<Data*>* rows) {
        auto* r = new Named;
        r->group = m.get<vo::u32>(3);
        r->name = m.get<std::string>(1);
        r->number = m.get<vo::u32>(2);
        rows->push_back(r);
    }
};

// Columns 1 id and 2 text over the objects of [24,h].
ColumnarBranch* idTextTable(const OID& at, GetAllProvider* provider) {
    auto* t = new MapTable(provider);
    t->addIndex(new DataNumPacker<Remote>(&Remote::id, 2), vo::OBJ_ID);
    return addColumnarBranch(at, t)
        ->addLeaf(1, new DataNumPacker<Remote>(&Remote::id, 2), true)
        ->addLeaf(2, new DataStringPacker<Remote>(&Remote::text, 4, 0), true);
}

void registerStandinTables() {
    ColumnarBranch* keyed =
        idTextTable(OID("1.3.6.1.4.1.99999.7.1"), new GetAllProvider(&Remote::append, {24, 9}, 5));
    keyed->table->keyedStart = true;
    keyed->addLeaf(3, new DataNumPacker<Remote>(&Remote::number, 2));

    auto* named = new MapTable(new GetAllProvider(&Named::append, {24, 10}, 5));
    named->addIndex(new DataNumPacker<Named>(&Named::group, 2), 3);
    named->addIndex(new DataStringPacker<Named>(&Named::name, 4, 0), 1);
    addColumnarBranch(OID("1.3.6.1.4.1.99999.8.1"), named)
        ->addLeaf(1, new DataNumPacker<Named>(&Named::group, 2), true)
        ->addLeaf(2, new DataStringPacker<Named>(&Named::name, 4, 0), true)
        ->addLeaf(3, new DataNumPacker<Named>(&Named::number, 2), true);

    GetAllProvider::Source only;
    only.path = {24, 11};
    only.voidBuilder = &Remote::append;
    only.extra.insert<vo::u32>(vo::OBJ_FLAGS, 5);
    only.extra.insert<vo::u32>(5, 1);
    idTextTable(OID("1.3.6.1.4.1.99999.9.1"), new GetAllProvider(only));
}

struct Ticks : Data {
    vo::u32 ticks = 0;
};

void registerBusFed() {
    OID up("1.3.6.1.4.1.99999.6");
    up.access = MIB_GET | MIB_NEXT | MIB_READ;
    addScalarLeaf(up, new DataNumPacker<Ticks>(&Ticks::ticks, 0x43),
                  new GetProvider(
                      [](const vo::message& m) -> Data* {
                          if (!m.has<vo::u32>(1)) return nullptr;
                          auto* t = new Ticks;
                          t->ticks = m.get<vo::u32>(1);
                          return t;
                      },
                      {24, 2}, vo::CMD_GET, vo::CMD_SET, 5));
}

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
    vo::test::addMibRowsTable(OID("1.3.6.1.4.1.99999.3.1"), rows, true);
    auto* remote = new MapTable(new GetAllProvider(&Remote::append, {24, 7}, 5));
    remote->addIndex(new DataNumPacker<Remote>(&Remote::id, 2), vo::OBJ_ID);
    addColumnarBranch(OID("1.3.6.1.4.1.99999.4.1"), remote)
        ->addLeaf(1, new DataNumPacker<Remote>(&Remote::id, 2), true)
        ->addLeaf(2, new DataStringPacker<Remote>(&Remote::text, 4, 0), true)
        ->addLeaf(3, new DataNumPacker<Remote>(&Remote::number, 0x42), true);
    if (getenv("VO_SNMP_TEST_KEYED")) registerStandinTables();
    if (getenv("VO_SNMP_TEST_BUSFED")) registerBusFed();
    if (!getenv("VO_SNMP_TEST_MULTI")) return;
    auto* multi = new GetAllMultiProvider;
    multi->addSource(&appendTagged, {24, 8}, 5, 0x10000);
    multi->addSource(&localRows, 0);
    auto* merged = new MapTable(multi);
    merged->addIndex(new DataNumPacker<Remote>(&Remote::id, 2), vo::OBJ_ID);
    addColumnarBranch(OID("1.3.6.1.4.1.99999.5.1"), merged)
        ->addLeaf(1, new DataNumPacker<Remote>(&Remote::id, 2), true)
        ->addLeaf(2, new DataStringPacker<Remote>(&Remote::text, 4, 0), true);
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
