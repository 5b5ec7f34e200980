/*
 * Tests the markup library from single values up to whole directories. Attribute conversions are
 * checked from tables, and parseDocument is given one well-formed document and a list of malformed
 * ones. The directory tests use a fixture that creates a description directory under a temporary
 * root and collects log lines in g_log. They write their files first, then construct a
 * DocumentCollection and compare documents, skipped names and log lines.
 */
#include "vo/markup/markup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "vo/core/log.h"
#include "vo/testing/tmproot.h"

using namespace xml;

namespace {

// Filled by sink(), which is a plain function and so needs a global; SetUp empties it for each
// test.
std::vector<std::string> g_log;
// mkdir -p on this machine's path.
bool mkdirp(const std::string& p) { return system(("mkdir -p '" + p + "'").c_str()) == 0; }
void sink(const vo::LogLine& line) { g_log.push_back(line.text); }

class Descriptions : public votest::TmpRootTest {
protected:
    void SetUp() override {
        // A fatal failure in the base SetUp only returns from that function; this wrapper stops
        // here too, before root_ is used.
        ASSERT_NO_FATAL_FAILURE(TmpRootTest::SetUp());
        ASSERT_TRUE(mkdirp(root_ + "/vorn/etc/loader"));
        g_log.clear();
        vo::setLogSink(sink);
    }
    void TearDown() override {
        vo::setLogSink(nullptr);
        TmpRootTest::TearDown();
    }
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before a collection reads it.
    void put(const std::string& name, const std::string& text) {
        std::ofstream(root_ + "/vorn/etc/loader/" + name) << text;
    }
};

// The id is arbitrary, as the conversions look only at the text.
Attribute attr(const std::string& text) { return Attribute(1, text); }

}  // namespace

// Every text is read both as u32 and as bool. "0" and "1" are valid as either, and 4294967295 and
// 4294967296 sit on both sides of the upper limit.
TEST(Attribute, Values) {
    struct {
        const char* text;
        std::optional<vo::u32> u;
        std::optional<bool> b;
    } cases[] = {
        {"0", 0u, false},          {"1", 1u, true},
        {"34", 34u, std::nullopt}, {" 4096 ", 4096u, std::nullopt},
        {"0x10", 16u, std::nullopt}, {"0XfF", 255u, std::nullopt},
        {"4294967295", 0xffffffffu, std::nullopt}, {"4294967296", std::nullopt, std::nullopt},
        {"12abc", std::nullopt, std::nullopt}, {"-1", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt}, {"0x", std::nullopt, std::nullopt},
        {"true", std::nullopt, true}, {"false", std::nullopt, false},
        {"TRUE", std::nullopt, std::nullopt}, {"yes", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(attr(c.text).get<vo::u32>(), c.u) << c.text;
        EXPECT_EQ(attr(c.text).get<bool>(), c.b) << c.text;
    }
    // Malformed text, so the default is returned.
    EXPECT_EQ(attr("junk").get<vo::u32>(7), 7u);
    using L = std::vector<vo::u32>;
    struct {
        const char* text;
        std::optional<L> l;
    } lists[] = {
        {"24,7", L{24, 7}}, {"24, 7", L{24, 7}}, {"24 7", L{24, 7}}, {" 1 ,2 3 ", L{1, 2, 3}},
        {"", L{}}, {"5", L{5}}, {"0x18,7", L{24, 7}},
        {"1,,2", std::nullopt}, {",1", std::nullopt}, {"1,", std::nullopt}, {"1;2", std::nullopt},
    };
    // Comparing optionals keeps the empty list for "" apart from the nullopt of a malformed list.
    for (const auto& c : lists) EXPECT_EQ(attr(c.text).get<L>(), c.l) << c.text;
    EXPECT_EQ(Attribute(7, "/vorn/bin/snmp").text(), "/vorn/bin/snmp");
}

TEST(Parse, ElementsAndAttributesById) {
    Node root;
    std::string err;
    ASSERT_TRUE(parseDocument(
        "<?xml version=\"1.0\"?>\n"
        "<e1>\n"
        "  <e30 a4=\"34\" a7=\"/vorn/bin/snmp\" a173=\"true\"/>\n"
        "  <e31 a4=\"99\"/>\n"
        "  <e30 a4=\"40\" a56=\"24,7\">text is ignored<e5 a1=\"&amp;&lt;\"/></e30>\n"
        "</e1>\n",
        root, err))
        << err;
    EXPECT_EQ(root.id(), 1u);
    // Direct children only: the nested e5 and the character data do not count.
    EXPECT_EQ(root.children().size(), 3u);
    std::vector<vo::u32> ids;
    // The two loops cover the two ways to iterate. Both must step over the e31 in the middle,
    // whose a4 is 99, and keep document order.
    for (NodeIterator it(root, 30); const Node* n = it.next();)
        ids.push_back(n->attributes().find(4)->get<vo::u32>().value());
    EXPECT_EQ(ids, (std::vector<vo::u32>{34, 40}));
    ids.clear();
    for (const Node& n : root.children(30)) ids.push_back(n.attribute(4)->get<vo::u32>(0));
    EXPECT_EQ(ids, (std::vector<vo::u32>{34, 40}));
    // Two children have id 30; find() must return the earlier one.
    const Node* first = root.find(30);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->line(), 3u);
    EXPECT_EQ(first->attributes().find(7)->text(), "/vorn/bin/snmp");
    EXPECT_TRUE(first->attributes().find(173)->get<bool>().value());
    // a56 exists only on the other e30, so a null here shows that attributes stay with their own
    // element.
    EXPECT_EQ(first->attributes().find(56), nullptr);
    EXPECT_EQ(root.find(99), nullptr);
    const Node* second = root.find(31);
    ASSERT_NE(second, nullptr);
    const Node& third = root.children()[2];
    EXPECT_EQ(third.attribute(56)->get<std::vector<vo::u32>>().value(), (std::vector<vo::u32>{24, 7}));
    ASSERT_NE(third.find(5), nullptr);
    // The predefined entities are decoded without any DOCTYPE.
    EXPECT_EQ(third.find(5)->attribute(1)->text(), "&<");
    NodeIterator none(root, 77);
    EXPECT_EQ(none.next(), nullptr);
    // Written with != because that is the operator a range-for uses to stop.
    EXPECT_TRUE(!(root.children(77).begin() != root.children(77).end()));
}

TEST(Parse, Malformed) {
    std::string deep;
    // One level more than the 64 allowed and otherwise well-formed, so depth is the only ground
    // for refusal.
    for (int i = 0; i < 65; i++) deep += "<e1>";
    for (int i = 0; i < 65; i++) deep += "</e1>";
    const char* bad[] = {
        "",
        "<e1>",                                   // unclosed
        "<e1><e30 a4=\"1\"></e1>",                // mismatched
        "<program a4=\"1\"/>",                    // element not by id
        "<e1><e30 id=\"1\"/></e1>",               // attribute not by id
        "<e1><e30 a4=\"1\" a4=\"2\"/></e1>",      // duplicate
        "<e01/>",                                 // leading zero
        "<e1 a04=\"1\"/>",
        "<e1/><e2/>",                             // two top elements
        "<!DOCTYPE e1 [<!ENTITY x \"y\">]><e1 a1=\"&x;\"/>",
    };
    for (const char* b : bad) {
        // A fresh root and err each round, so a reason left by an earlier case cannot satisfy the
        // check.
        Node root;
        std::string err;
        EXPECT_FALSE(parseDocument(b, root, err)) << b;
        EXPECT_FALSE(err.empty());
    }
    Node root;
    std::string err;
    EXPECT_FALSE(parseDocument(deep, root, err));
    EXPECT_NE(err.find("deeply"), std::string::npos);
}

// The files are written out of name order, so the expected order has to come from the sorting in
// load().
TEST_F(Descriptions, CollectionInNameOrderSkippingMalformed) {
    put("20-b.xml", "<e1><e30 a4=\"40\" a56=\"24\"/></e1>");
    put("10-a.xml", "<e1><e30 a4=\"34\" a7=\"/vorn/bin/snmp\"/></e1>");
    put("15-broken.xml", "<e1><e30 a4=\"34\"></e1>");
    put(".hidden.xml", "<e1/>");
    ASSERT_TRUE(mkdirp(root_ + "/vorn/etc/loader/subdir"));
    DocumentCollection c("/vorn/etc/loader");
    // An ASSERT, because the lines below index both documents.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c.documents()[0].file(), "10-a.xml");
    EXPECT_EQ(c.documents()[1].file(), "20-b.xml");
    EXPECT_EQ(c.documents()[0].root().find(30)->attribute(4)->get<vo::u32>(0), 34u);
    EXPECT_EQ(c.skipped(), std::vector<std::string>{"15-broken.xml"});
    // A single line in all: the hidden file and the subdirectory are passed over without a log
    // entry or a place in skipped().
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_NE(g_log[0].find("xml: 15-broken.xml: line 1:"), std::string::npos) << g_log[0];
    EXPECT_NE(g_log[0].find(", skipped"), std::string::npos);
    // Each loaded document has one e30, so iterating over the collection counts 2.
    size_t n = 0;
    for (const Document& d : c) n += d.root().children().size();
    EXPECT_EQ(n, 2u);
}

// SetUp creates only the loader directory, so opening this one fails. The result is an empty
// collection and one warning.
TEST_F(Descriptions, MissingDirectoryGivesNothing) {
    DocumentCollection c("/vorn/etc/none");
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(g_log.size(), 1u);
}
