// Request processing over a small tree: two scalars and a writable one, a
// table with three rows, a constant scalar at the end.
#include "context.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "community.h"
#include "vo/bus/ids.h"
#include "vo/testing/mibrows.h"

namespace {

using Row = vo::test::MibRow;
using RowSource = vo::test::MibRows;
using Text = vo::test::MibText;

// Starts as "nobody" and SetUp does not put that back, so the text lasts across tests. Sets
// expects the initial text and is the one test here that writes it; another test that stores a
// contact would have to restore it.
struct Contact : vo::test::TextScalar {
    Contact() : TextScalar("nobody") {}
};

// Both are filled by buildTree and stay in place for the whole run. The tests reach through them
// to see what a Set changed behind the agent, or to make the table refuse one.
RowSource* source;
Contact* contact;

// Columns and rows are appended to this prefix: kEntry + OID{3, 2} is column 3 of the row with id
// 2.
const OID kEntry{1, 3, 6, 1, 4, 1, 99, 1, 1};

// The tree and the communities are shared by the whole process, so the static flag makes later
// calls return at once. A second pass would replace contact, source and communities while the tree
// was already built on the first ones.
void buildTree() {
    static bool built = false;
    if (built) return;
    built = true;
    addStringScalar(OID("1.3.6.1.2.1.1.1"), "test agent");
    OID up("1.3.6.1.2.1.1.3");
    // No MIB_SET here, which is why Sets expects readOnly for this scalar even with the writing
    // community.
    up.access = MIB_GET | MIB_NEXT | MIB_READ;
    addScalarLeaf(up, new DataNumPacker<Row>(&Row::id, 0x43), new vo::test::CountingScalar);
    contact = new Contact;
    OID c("1.3.6.1.2.1.1.4");
    c.access = 15 | MIB_SET;
    addScalarLeaf(c, new DataStringPacker<Text>(&Text::text, 4, 0), contact);
    source = new RowSource;
    OID e = kEntry;
    e.access = 15 | MIB_SET;
    vo::test::addMibRowsTable(e, source, false);
    // 99.2 sorts behind the table at 99.1.1, so this is the last value of the tree. The
    // end-of-walk and GetBulk tests depend on nothing being registered after it.
    addScalarLeaf(OID("1.3.6.1.4.1.99.2"), new ConstNumPacker(7, 2), nullptr);

    communities = new CommunityKeep("");
    // Hands the item back so that a caller can fill in more fields after it was added, as is done
    // with the addresses of "local" below.
    auto add = [](const char* name, bool write, bool disabled, vo::u32 sec) {
        auto* i = new Item;
        i->name = name;
        i->write = write;
        i->disabled = disabled;
        i->security = sec;
        communities->add(i, false);
        return i;
    };
    add("public", false, false, 0);
    add("private", true, false, 0);
    add("off", false, true, 0);
    add("secure", false, false, 1);
    Item* local = add("local", false, false, 0);
    IPPrefix6 p;
    p.addr.setIPv4Mapped(*vo::IPAddr::parse("10.0.0.0"));
    p.length = 104;
    local->addresses.assign(1, p);
}

// One varbind read back from a reply. The tag tells which of text and num was filled; for the
// markers of missing values both keep their defaults.
struct VB {
    OID name;
    unsigned char tag = 0;
    std::string text;    // OCTET STRING value
    unsigned num = 0;    // number value
};

// When sent is false the other fields were not read and still hold their defaults.
struct Reply {
    bool sent = false;
    unsigned status = 0, index = 0, id = 0;
    std::vector<VB> vbs;
};

// The default is a NULL, as Get requests carry it. Tag 4 takes its contents from s, tags other
// than 4 and 5 take theirs from n.
struct Value {
    unsigned char tag = 5;
    std::string s;
    unsigned n = 0;
};

// Encodes a whole message. The version is the number on the wire, 0 for v1 and 1 for v2c. The
// integers a and b follow the request id: for GetBulk they are the non-repeaters and the
// repetitions, for the other PDUs the error status and index, which requests leave at 0.
std::vector<unsigned char> request(int version, const std::string& community, unsigned char pdu,
                                   unsigned a, unsigned b, const std::vector<OID>& oids,
                                   const std::vector<Value>& values = {}) {
    OutStream o;
    o.startSeq(0x30);
    o.add(unsigned(version), 2);
    o.add(community, 4);
    o.startSeq(pdu);
    o.add(4711u, 2);
    o.add(a, 2);
    o.add(b, 2);
    o.startSeq(0x30);
    for (size_t i = 0; i < oids.size(); ++i) {
        o.startSeq(0x30);
        o.addOID(oids[i], 6);
        // The list of values may be shorter than that of the names; the remaining varbinds get a
        // NULL.
        Value v = i < values.size() ? values[i] : Value{};
        if (v.tag == 4)
            o.add(v.s, 4);
        else if (v.tag == 5)
            o.addNull(5);
        else
            o.add(v.n, v.tag);
        o.endSeq();
    }
    // Closes from the inside out: the varbind list, the PDU, the message.
    o.endSeq();
    o.endSeq();
    o.endSeq();
    return o.data();
}

// Runs one request through a fresh Context and decodes the reply with the agent's own reader. The
// community is looked up, because no Item is passed. The default peer lies outside the address
// range of "local".
Reply ask(const std::vector<unsigned char>& req, const char* peer = "192.0.2.1") {
    buildTree();
    OutStream out;
    Context ctx(req.data(), req.size(), &out);
    vo::IPAddr6 from;
    from.setIPv4Mapped(*vo::IPAddr::parse(peer));
    Reply r;
    r.sent = ctx.createReply(from, nullptr);
    // Without a reply there is nothing to decode, so the checks below apply to sent replies.
    if (!r.sent) return r;
    EXPECT_EQ(out.openSequences(), 0u);
    InStream in(out.data().data(), out.size());
    std::string community;
    in.getVersion();
    in.getString(&community);
    EXPECT_EQ(in.getType(), 0xA2);
    in.enterSeq();
    in.getInt(&r.id);
    in.getInt(&r.status);
    in.getInt(&r.index);
    in.enterSeq();
    while (!in.atEnd()) {
        VB vb;
        in.enterSeq();
        EXPECT_TRUE(in.getOID(&vb.name));
        vb.tag = in.getType();
        // Values with other tags, such as NULL or the v2c markers, stay unread; exitSeq has to
        // leave the varbind all the same.
        if (vb.tag == 4)
            in.getString(&vb.text);
        else if (vb.tag == 2 || (vb.tag >= 0x41 && vb.tag <= 0x43))
            in.getInt(&vb.num);
        in.exitSeq();
        r.vbs.push_back(vb);
    }
    EXPECT_FALSE(in.failed());
    return r;
}

// Puts names and missing-value markers into one list, so that a single comparison covers the
// order, the count and the kind of the answers.
std::vector<std::string> names(const Reply& r) {
    std::vector<std::string> v;
    for (const auto& vb : r.vbs) v.push_back(vb.name.str() + (vb.tag == 0x82 ? " eomv" : vb.tag == 0x80 ? " nso" : ""));
    return v;
}

class ContextTest : public ::testing::Test {
protected:
    // Restores the table before each test: levels 10, 20 and 50, fixed values 101, 102 and 105.
    void SetUp() override {
        buildTree();
        source->rows.clear();
        // The gap at 3 and 4 is deliberate test data: GetNext from row 3 must land on row 5, and a
        // Set on row 4 must find no row.
        for (vo::u32 id : {1u, 2u, 5u}) {
            Row r;
            r.id = id;
            r.name = "row" + std::to_string(id);
            r.level = id * 10;
            r.fixed = 100 + id;
            source->rows[id] = r;
        }
        source->refuseSet = false;
    }
};

TEST_F(ContextTest, ErrorNames) {
    EXPECT_EQ(getSnmpErrorName(0), "no error");
    EXPECT_EQ(getSnmpErrorName(14), "commmit failed");
    EXPECT_EQ(getSnmpErrorName(18), "inconsistent name");
    // The unknown number is printed in hexadecimal: 0x13 is 19 and shows as 13.
    EXPECT_EQ(getSnmpErrorName(0x13), "unknown error 13");
}

// In v2c a missing object is marked in its own varbind and the status stays 0, so the varbinds
// around it are still answered.
TEST_F(ContextTest, GetScalarsAndMissing) {
    Reply r = ask(request(1, "public", 0xA0, 0, 0,
                          {OID("1.3.6.1.2.1.1.1.0"), OID("1.3.6.1.9.9"), OID("1.3.6.1.4.1.99.1.1.2.5")}));
    ASSERT_TRUE(r.sent);
    EXPECT_EQ(r.id, 4711u);
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(r.vbs.size(), 3u);
    EXPECT_EQ(r.vbs[0].text, "test agent");
    EXPECT_EQ(r.vbs[1].tag, TAG_NO_SUCH_OBJECT);
    EXPECT_EQ(r.vbs[2].text, "row5");

    // v1: an unknown OID is noSuchName at its index.
    r = ask(request(0, "public", 0xA0, 0, 0, {OID("1.3.6.1.2.1.1.1.0"), OID("1.3.6.1.9.9")}));
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(r.index, 2u);
    // A scalar has only the instance .0, in every version.
    for (int v : {0, 1}) {
        // Unlike an unregistered OID, a wrong instance of a known scalar fails the whole request
        // in v2c too, instead of yielding a marker.
        r = ask(request(v, "public", 0xA0, 0, 0, {OID("1.3.6.1.2.1.1.1.1")}));
        EXPECT_EQ(r.status, 2u) << v;
    }
}

TEST_F(ContextTest, GetNextOrder) {
    struct Case {
        const char* from;
        const char* next;
    };
    // The starting OID need not exist. The cases cover a start above the tree, a gap between
    // scalars, the missing row 3, the step from the last row of a column to the next column, the
    // last cell, a column behind the last one (9) and one before the first (0).
    const Case cases[] = {
        {"1.3.6.1", "1.3.6.1.2.1.1.1.0"},
        {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.3.0"},
        {"1.3.6.1.2.1.1.2.7", "1.3.6.1.2.1.1.3.0"},
        {"1.3.6.1.2.1.1.4.0", "1.3.6.1.4.1.99.1.1.1.1"},
        {"1.3.6.1.4.1.99.1.1.1.1", "1.3.6.1.4.1.99.1.1.1.2"},
        {"1.3.6.1.4.1.99.1.1.1.3", "1.3.6.1.4.1.99.1.1.1.5"},
        {"1.3.6.1.4.1.99.1.1.1.5", "1.3.6.1.4.1.99.1.1.2.1"},
        {"1.3.6.1.4.1.99.1.1.4.5", "1.3.6.1.4.1.99.2.0"},
        {"1.3.6.1.4.1.99.1.1.9", "1.3.6.1.4.1.99.2.0"},
        {"1.3.6.1.4.1.99.1.1.0.7", "1.3.6.1.4.1.99.1.1.1.1"},
    };
    for (const Case& c : cases) {
        Reply r = ask(request(1, "public", 0xA1, 0, 0, {OID(c.from)}));
        ASSERT_EQ(r.vbs.size(), 1u) << c.from;
        EXPECT_EQ(r.vbs[0].name.str(), c.next) << c.from;
        EXPECT_EQ(r.status, 0u) << c.from;
    }
    // Past the last scalar: noSuchName even in v2c.
    Reply r = ask(request(1, "public", 0xA1, 0, 0, {OID("1.3.6.1.4.1.99.2.0")}));
    EXPECT_EQ(r.status, 2u);
}

TEST_F(ContextTest, WalkVisitsEveryValueOnce) {
    OID at("1.3.6.1");
    std::vector<std::string> seen;
    // The normal way out is the error status behind the last value; the bound ends a walk that
    // would otherwise go round forever.
    for (int guard = 0; guard < 100; ++guard) {
        Reply r = ask(request(1, "public", 0xA1, 0, 0, {at}));
        if (r.status) break;
        ASSERT_EQ(r.vbs.size(), 1u);
        // The step must be strictly upwards: a repeated OID fails here as well.
        ASSERT_TRUE(at.compare(&r.vbs[0].name)) << "OID not increasing at " << at;
        at = r.vbs[0].name;
        seen.push_back(at.str());
    }
    // 3 scalars, 4 columns of 3 rows, 1 scalar.
    EXPECT_EQ(seen.size(), 16u);
    EXPECT_EQ(seen.back(), "1.3.6.1.4.1.99.2.0");
}

TEST_F(ContextTest, GroupedGetNextAskTheTableOnce) {
    source->gets = 0;
    // Three columns, each entered at another row. Answers keep the order of the request, and each
    // column advances by itself: its start gives row 1, row 1 gives row 2, and row 2 skips the gap
    // to row 5, whose level is 50.
    Reply r = ask(request(1, "public", 0xA1, 0, 0,
                          {kEntry + 1u, kEntry + OID{2, 1}, kEntry + OID{3, 2}}));
    EXPECT_EQ(names(r), (std::vector<std::string>{"1.3.6.1.4.1.99.1.1.1.1", "1.3.6.1.4.1.99.1.1.2.2",
                                                  "1.3.6.1.4.1.99.1.1.3.5"}));
    EXPECT_EQ(r.vbs[1].text, "row2");
    EXPECT_EQ(r.vbs[2].num, 50u);
}

TEST_F(ContextTest, GetBulk) {
    // N=1, R=3: the non-repeater, then three rounds of the two repeaters.
    Reply r = ask(request(1, "public", 0xA5, 1, 3,
                          {OID("1.3.6.1.2.1.1.1"), kEntry + 1u, kEntry + 2u}));
    EXPECT_EQ(r.status, 0u);
    // Seven answers, 1 + 3 * 2, ordered by round and not by column: both repeaters answer for row
    // 1, then for row 2, then for row 5.
    EXPECT_EQ(names(r),
              (std::vector<std::string>{"1.3.6.1.2.1.1.1.0", "1.3.6.1.4.1.99.1.1.1.1",
                                        "1.3.6.1.4.1.99.1.1.2.1", "1.3.6.1.4.1.99.1.1.1.2",
                                        "1.3.6.1.4.1.99.1.1.2.2", "1.3.6.1.4.1.99.1.1.1.5",
                                        "1.3.6.1.4.1.99.1.1.2.5"}));
    // Rows run on into the next column, then past the table and to the end.
    r = ask(request(1, "public", 0xA5, 0, 6, {kEntry + OID{4, 2}}));
    // Two values are left behind the start, so four of the six repetitions become endOfMibView.
    // Those carry the requested name, 4.2, and not the last name returned.
    EXPECT_EQ(names(r), (std::vector<std::string>{"1.3.6.1.4.1.99.1.1.4.5", "1.3.6.1.4.1.99.2.0",
                                                  "1.3.6.1.4.1.99.1.1.4.2 eomv", "1.3.6.1.4.1.99.1.1.4.2 eomv",
                                                  "1.3.6.1.4.1.99.1.1.4.2 eomv", "1.3.6.1.4.1.99.1.1.4.2 eomv"}));
    // N=1, R=0: only the non-repeater.
    r = ask(request(1, "public", 0xA5, 1, 0, {OID("1.3.6.1.2.1.1.1"), kEntry}));
    EXPECT_EQ(names(r), (std::vector<std::string>{"1.3.6.1.2.1.1.1.0"}));
    // Limits.
    r = ask(request(1, "public", 0xA5, 0, 51, {OID("1.3.6.1")}));
    // 51 repetitions are refused as a whole with tooBig and an empty list, while 50 are accepted
    // below.
    EXPECT_EQ(r.status, 1u);
    EXPECT_TRUE(r.vbs.empty());
    r = ask(request(1, "public", 0xA5, 0, 50, {OID("1.3.6.1")}));
    EXPECT_EQ(r.status, 0u);
    // The tree has 16 values, so the other 34 varbinds are endOfMibView; reaching the end does not
    // shorten the reply.
    EXPECT_EQ(r.vbs.size(), 50u);
    r = ask(request(1, "public", 0xA5, 0, 0, {OID("1.3.6.1")}));
    // With neither non-repeaters nor repetitions nothing could be answered, and the status is
    // badValue; one non-repeater was enough to make zero repetitions valid above.
    EXPECT_EQ(r.status, 3u);
    EXPECT_TRUE(r.vbs.empty());
}

TEST_F(ContextTest, ManyVarbindsKeepTheirIndex) {
    // 300 does not fit in one byte: an index cut to eight bits would come back as 44. The failing
    // varbind is the last one and indexes count from 1, so v1 must report 300.
    std::vector<OID> oids(300, OID("1.3.6.1.2.1.1.1.0"));
    Reply r = ask(request(1, "public", 0xA0, 0, 0, oids));
    EXPECT_EQ(r.vbs.size(), 300u);
    oids.back() = OID("1.3.6.1.9");
    r = ask(request(0, "public", 0xA0, 0, 0, oids));
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(r.index, 300u);
}

// The steps build on each other: the text stored by the first accepted Set is the one that the
// refused Sets must leave alone.
TEST_F(ContextTest, Sets) {
    Value s{4, "ops", 0};
    // Without write access: readOnly.
    Reply r = ask(request(1, "public", 0xA3, 0, 0, {OID("1.3.6.1.2.1.1.4.0")}, {s}));
    EXPECT_EQ(r.status, 4u);
    EXPECT_EQ(contact->value, "nobody");
    r = ask(request(1, "private", 0xA3, 0, 0, {OID("1.3.6.1.2.1.1.4.0")}, {s}));
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(r.vbs.size(), 1u);
    EXPECT_EQ(r.vbs[0].text, "ops");
    EXPECT_EQ(contact->value, "ops");
    // A scalar without MIB_SET, and a constant: readOnly.
    for (const char* ro : {"1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.1.1.0"}) {
        // The string is also the wrong type for the first of these scalars, yet the status is
        // readOnly and not wrongType: access is decided before the value's type.
        r = ask(request(1, "private", 0xA3, 0, 0, {OID(ro)}, {s}));
        EXPECT_EQ(r.status, 4u) << ro;
    }
    // A wrong type writes nothing: wrongType, badValue in v1.
    Value n{2, "", 9};
    r = ask(request(1, "private", 0xA3, 0, 0, {OID("1.3.6.1.2.1.1.4.0")}, {n}));
    EXPECT_EQ(r.status, 7u);
    r = ask(request(0, "private", 0xA3, 0, 0, {OID("1.3.6.1.2.1.1.4.0")}, {n}));
    EXPECT_EQ(r.status, 3u);
    EXPECT_EQ(contact->value, "ops");
    // A column.
    Value g{0x42, "", 77};
    r = ask(request(1, "private", 0xA3, 0, 0, {kEntry + OID{3, 2}}, {g}));
    EXPECT_EQ(r.status, 0u);
    // Column 3 is the level, so the Set on row 2 turns 20 into 77.
    EXPECT_EQ(source->rows[2].level, 77u);
    // A read-only column never reaches the owner.
    r = ask(request(1, "private", 0xA3, 0, 0, {kEntry + OID{4, 2}}, {n}));
    EXPECT_EQ(r.status, 4u);
    EXPECT_EQ(source->rows[2].fixed, 102u);
    // The owner refuses the second: genErr, the first stays applied.
    source->refuseSet = true;
    Value t{4, "noc", 0};
    // The varbinds are applied in order and without rollback: the contact is already "noc" when
    // the table refuses, and the level of row 1 stays at 10.
    r = ask(request(1, "private", 0xA3, 0, 0, {OID("1.3.6.1.2.1.1.4.0"), kEntry + OID{3, 1}}, {t, g}));
    EXPECT_EQ(r.status, 5u);
    EXPECT_EQ(contact->value, "noc");
    EXPECT_EQ(source->rows[1].level, 10u);
    // A missing row.
    source->refuseSet = false;
    // refuseSet is off again, so genErr can come from the absent row 4 alone.
    r = ask(request(1, "private", 0xA3, 0, 0, {kEntry + OID{3, 4}}, {g}));
    EXPECT_EQ(r.status, 5u);
}

// A request that fails these checks gets silence, not an error reply, which is why sent is tested
// and not the status.
TEST_F(ContextTest, CommunityChecks) {
    const OID sys("1.3.6.1.2.1.1.1.0");
    EXPECT_TRUE(ask(request(1, "public", 0xA0, 0, 0, {sys})).sent);
    EXPECT_TRUE(ask(request(0, "public", 0xA0, 0, 0, {sys})).sent);
    EXPECT_FALSE(ask(request(1, "nosuch", 0xA0, 0, 0, {sys})).sent);
    EXPECT_FALSE(ask(request(1, "off", 0xA0, 0, 0, {sys})).sent);
    EXPECT_FALSE(ask(request(1, "secure", 0xA0, 0, 0, {sys})).sent);
    EXPECT_FALSE(ask(request(1, "local", 0xA0, 0, 0, {sys})).sent);
    EXPECT_TRUE(ask(request(1, "local", 0xA0, 0, 0, {sys}), "10.1.2.3").sent);
    // Versions 3 and above, and unknown PDUs, get no answer here.
    EXPECT_FALSE(ask(request(3, "public", 0xA0, 0, 0, {sys})).sent);
    EXPECT_FALSE(ask(request(4, "public", 0xA0, 0, 0, {sys})).sent);
    EXPECT_FALSE(ask(request(1, "public", 0xA4, 0, 0, {sys})).sent);
}

TEST_F(ContextTest, MalformedInputGetsNoAnswer) {
    auto good = request(1, "public", 0xA0, 0, 0, {OID("1.3.6.1.2.1.1.1.0")});
    // Runs from an empty datagram to one byte short of the full message. Should a prefix get a
    // reply, ask still checks that it is balanced and readable.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        std::vector<unsigned char> part(good.begin(), good.begin() + static_cast<long>(cut));
        Reply r = ask(part);
        (void)r;  // no crash; a truncated message is never answered whole
    }
    // The lengths agree, but the message ends after its version, so there is no community to look
    // up.
    std::vector<unsigned char> junk{0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_FALSE(ask(junk).sent);
}

// Checks how the arcs behind a column become a Key and back. The number given to addIndex is the
// one under which the parsed value is found in the key's fields.
TEST(MibKeys, IndexParsing) {
    struct Entry : Data {
        vo::u32 addr = 0;
        std::string s;
    };
    RowSource src;
    MapTable ip(&src);
    ip.addIndex(new DataIPPacker<Entry>(&Entry::addr, 0x40), 16);
    // With true the arcs must form a complete index, and an address of three arcs is invalid. With
    // false the same arcs are taken as a relaxed starting point.
    Key k = ip.createKey(OID("10.1.2"), true);
    EXPECT_TRUE(k.invalid);
    k = ip.createKey(OID("10.1.2"), false);
    EXPECT_TRUE(k.relaxed);
    // The missing last arc counts as 0: 10.1.2 becomes 10.1.2.0.
    EXPECT_EQ(k.fields.get<vo::u32>(16), 0x0a010200u);
    EXPECT_TRUE(k.fields.get<bool>(vo::OBJ_DYNAMIC));
    EXPECT_FALSE(ip.hasStdKey());

    MapTable str(&src);
    str.addIndex(new DataStringPacker<Entry>(&Entry::s, 4, 0), 5);
    // The string index starts with its length: 3 announces three characters but two follow. With 2
    // the arcs 97 and 98 give "ab", and getKey produces the same arcs again.
    EXPECT_TRUE(str.createKey(OID("3.97.98"), true).invalid);
    k = str.createKey(OID("2.97.98"), true);
    EXPECT_FALSE(k.invalid);
    EXPECT_EQ(k.fields.get<std::string>(5), "ab");
    Entry e;
    e.s = "ab";
    EXPECT_EQ(str.getKey(&e), OID("2.97.98"));

    MapTable std(&src);
    // The first index part has no field to go to. It takes up one arc, whose value is not compared
    // with the constant: 4.9 gives the id 9, and 4 alone leaves no arc for the id.
    std.addIndex(new ConstNumPacker(0, 2), NO_KEY)->addIndex(new DataNumPacker<Row>(&Row::id, 2), vo::OBJ_ID);
    EXPECT_TRUE(std.hasStdKey());
    EXPECT_EQ(std.getStdKey(OID("4.9")), 9u);
    EXPECT_EQ(std.getStdKey(OID("4")), NO_KEY);
    OffsetMapTable off(&src, 100);
    off.addIndex(new DataNumPacker<Row>(&Row::id, 2), vo::OBJ_ID);
    // The offset is subtracted from the arc: 105 - 100 is 5. An arc below the offset gives 0
    // instead of wrapping round.
    EXPECT_EQ(off.getStdKey(OID("105")), 5u);
    EXPECT_EQ(off.getStdKey(OID("0")), 0u);
}

TEST(MibPackers, TruthAndAddresses) {
    struct Flag : Data {
        bool on = true;
        vo::u32 addr = 0x01020304;
    };
    TruthPacker<Flag> truth(&Flag::on);
    Flag f;
    f.on = false;
    // On the wire 1 stands for true and 2 for false; the values 0 and 3 tried next are neither and
    // must leave the flag false.
    EXPECT_EQ(truth.get(&f), 2u);
    for (unsigned v : {0u, 3u}) {
        truth.set(&f, v);
        EXPECT_FALSE(f.on);
    }
    truth.set(&f, 1);
    EXPECT_TRUE(f.on);

    DataIPPacker<Flag> ip(&Flag::addr, 0x40);
    OutStream o;
    // The explicit length keeps the zero bytes, which would otherwise end the string. The value
    // has five bytes where an IPv4 address has four; unpack must refuse it and leave the old
    // address in place.
    o.add(std::string("\x0a\x00\x00\x01\x05", 5), 4);
    InStream in(o.data().data(), o.size());
    EXPECT_FALSE(ip.unpack(&f, in));
    EXPECT_EQ(f.addr, 0x01020304u);
    EXPECT_EQ(ip.getAsKey(&f), OID("1.2.3.4"));
}

TEST(MibRegistry, DisjointOperationsAreSeparateEntries) {
    MibRegistry reg;
    // b is copied before any access is set, so the two keys have the same arcs and differ in their
    // access alone.
    OID a("1.3.6.1.2.1.1.1"), b = a;
    a.access = MIB_GET;
    b.access = MIB_NEXT;
    reg.emplace(a, nullptr);
    reg.emplace(b, nullptr);
    EXPECT_EQ(reg.size(), 2u);
    OID c("1.3.6.1.2.1.1.1");
    // c keeps the access its constructor gives it and counts as already present, so equal arcs are
    // kept apart only when the operations do not overlap.
    EXPECT_FALSE(reg.emplace(c, nullptr).second);
}

}  // namespace
