#include "engine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "vo/testing/busdouble.h"
#include "vo/testing/tmproot.h"

namespace {

using namespace standin;
using vo::CMD_GETALL;
using vo::OBJ_CONTINUE;
using vo::OBJ_ID;
using vo::OBJ_LIST;

// Keeps each default hook, so a word the engine does not know stays unknown and what the tests see
// is the engine's own behaviour.
class NoService : public Service {};

// ---------------------------------------------------------------- directives

TEST(StandinDirectives, BuildTheHandlers) {
    NoService svc;
    Engine e("unit", svc);
    std::string err;
    // The lines run in order and later ones work on what earlier ones left: field 1 of handler 2
    // goes from 5 to 6, field 3 is added and field 2 stays. Removing id 99, which handler 7 never
    // had, must be accepted and not fail the text.
    ASSERT_TRUE(e.applyText("holder 2 u32:1=5 str:2=\"a b\"\n"
                            "fields 2 u32:3=7 u32:1=6\n"
                            "object 0 9 str:0x10006=eth0\n"
                            "object 0 4\n"
                            "update 0 4 bool:0xfe000a=true\n"
                            "page 0 2\n"
                            "object 7 1 u32:1=1\n"
                            "remove 7 1\n"
                            "remove 7 99\n"
                            "reply loop 0x7001 u32:1=1\n"
                            "error 3 * 0xfe0006 \"out of order\"\n"
                            "delay 3 0xfe000d 250\n"
                            "silent 3 5\n"
                            "silent 3 6\n"
                            "clear 3 6\n"
                            "handler 11\n",
                            err))
        << err;
    const Conf* h2 = e.findConf(2);
    ASSERT_TRUE(h2);
    EXPECT_TRUE(h2->holder);
    EXPECT_FALSE(h2->map);
    EXPECT_EQ(h2->fields.get<u32>(1), 6u);
    EXPECT_EQ(h2->fields.get<u32>(3), 7u);
    EXPECT_EQ(h2->fields.get<std::string>(2), "a b");

    const Conf* h0 = e.findConf(0);
    ASSERT_TRUE(h0);
    // No `map 0` line is in the text; the directives that work on objects have to make the handler
    // a map themselves.
    EXPECT_TRUE(h0->map);
    EXPECT_EQ(h0->page, 2u);
    ASSERT_EQ(h0->objects.size(), 2u);
    EXPECT_TRUE(h0->objects.at(4).get<bool>(vo::OBJ_DISABLED));
    EXPECT_EQ(h0->objects.at(9).get<std::string>(0x10006), "eth0");

    EXPECT_TRUE(e.findConf(7)->objects.empty());
    // conf() is used for the loop because `loop` in a directive stands for LOOP, a key apart from
    // handler 0, which has its own Conf here.
    EXPECT_EQ(e.conf(LOOP).answer(0x7001)->get<u32>(1), 1u);

    const Conf* h3 = e.findConf(3);
    u32 code = 0;
    std::string text;
    // The error was given for `*`, so a lookup by a particular command has to fall back to the
    // ANY_CMD entry. The fixed answer is an ordinary message that isError takes apart into code
    // and text.
    ASSERT_TRUE(h3->answer(vo::CMD_GET));
    EXPECT_TRUE(vo::isError(*h3->answer(vo::CMD_GET), &code, &text));
    EXPECT_EQ(code, vo::ERR_FAILED);
    EXPECT_EQ(text, "out of order");
    // The delay names one command, 0xfe000d, which is CMD_GET. CMD_SET stays at 0 because there is
    // no `*` delay to fall back to.
    EXPECT_EQ(h3->delayMs(vo::CMD_GET), 250u);
    EXPECT_EQ(h3->delayMs(vo::CMD_SET), 0u);
    EXPECT_TRUE(h3->isSilent(5));
    EXPECT_FALSE(h3->isSilent(6));
    // A handler that is neither holder nor map still needs a Conf, or it could not be told from
    // one that was never named.
    EXPECT_TRUE(e.findConf(11));

    // `map` empties, `holder` replaces.
    ASSERT_TRUE(e.applyText("map 0\nholder 2 u32:9=9\n", err)) << err;
    EXPECT_TRUE(e.findConf(0)->objects.empty());
    // Three fields were there before (1, 2 and 3); one left shows that `holder` sets the exact
    // field list where `fields` would have merged to four.
    EXPECT_EQ(e.findConf(2)->fields.size(), 1u);
}

TEST(StandinDirectives, RefuseWhatTheyDoNotUnderstand) {
    struct Case {
        const char* text;
        const char* err;
    } cases[] = {
        {"bogus 1", "line 1: bogus: unknown directive"},
        {"holder", "line 1: holder: needs a handler (loop or 0 to 0xefffff)"},
        {"holder 0xf00000", "line 1: holder: needs a handler (loop or 0 to 0xefffff)"},
        {"holder 2 u32:1", "line 1: holder: field u32:1: no '='"},
        {"fields 2", "line 1: fields: needs at least one field"},
        {"map 1 2", "line 1: map: takes only the handler"},
        {"page 1 0", "line 1: page: needs a batch size of at least 1"},
        {"object 1", "line 1: object: needs an object id"},
        {"object 1 0xffffffff", "line 1: object: needs an object id"},
        {"update 1 5", "line 1: update: needs at least one field"},
        {"remove 1 5 6", "line 1: remove: takes the handler and an object id"},
        {"reply 1 x u32:1=1", "line 1: reply: needs a command (a number or *)"},
        {"error 1 2", "line 1: error: needs an error code"},
        {"error 1 2 3 text more", "line 1: error: takes H CMD CODE [TEXT]"},
        {"delay 1 * soon", "line 1: delay: needs a delay in ms"},
        {"silent 1", "line 1: silent: needs a command (a number or *)"},
        {"policy 1 * 0x80", "line 1: policy: needs a command number"},
        {"notify 1 *", "line 1: notify: needs a command number"},
        {"send 1 20,,0 5", "line 1: send: needs a path (ids with commas, or loop)"},
        {"request 1 20,0", "line 1: request: needs a command number"},
        {"\n\n  # two comments\nholder 1\nobject 1 1 u33:1=1",
         "line 5: object: field u33:1=1: unknown type u33"},
    };
    for (const auto& c : cases) {
        // A new engine for each case, so nothing one text leaves behind can change the outcome of
        // the next.
        NoService svc;
        Engine e("unit", svc);
        std::string err;
        EXPECT_FALSE(e.applyText(c.text, err)) << c.text;
        EXPECT_EQ(err, c.err) << c.text;
    }
}

TEST(StandinDirectives, ABadLineChangesNothing) {
    NoService svc;
    Engine e("unit", svc);
    std::string err;
    ASSERT_TRUE(e.applyText("holder 2 u32:1=1\n", err));
    // Both lines before the bad one are valid: run one by one they would set field 1 to 2 and
    // create handler 5. Neither may happen, so checking a line must not touch the configuration.
    EXPECT_FALSE(e.applyText("fields 2 u32:1=2\nobject 5 1\nbogus\n", err));
    EXPECT_EQ(err, "line 3: bogus: unknown directive");
    EXPECT_EQ(e.findConf(2)->fields.get<u32>(1), 1u);
    // findConf only looks; conf(5) would create the handler and hide the very thing tested.
    EXPECT_EQ(e.findConf(5), nullptr);
}

// A service's own directives come after the engine's.
class WordService : public Service {
public:
    // Counts executed work, not parsed lines; the difference is what the test below relies on.
    int runs = 0;
    bool directive(Engine&, const scenario::Line& l, Op& op, std::string& err) override {
        // False means the word is not this service's, which leaves the engine to report an unknown
        // directive.
        if (l.word != "word") return false;
        if (l.args.size() != 1) {
            // The word is known but its arguments are bad: true is returned with err set. Only the
            // reason goes here, as the engine puts "line N: word: " in front of it.
            err = "takes one argument";
            return true;
        }
        // The count is raised inside the op, not while parsing, so a text refused on a later line
        // leaves it alone. The op holds `this`, so the service has to outlive any op that may
        // still run.
        op = [this] { ++runs; };
        return true;
    }
};

TEST(StandinDirectives, ServiceDirectives) {
    WordService svc;
    Engine e("unit", svc);
    std::string err;
    ASSERT_TRUE(e.applyText("word a\nword b\n", err)) << err;
    EXPECT_EQ(svc.runs, 2);
    // The first line parses and yields an op, but the second is refused, so that op is dropped and
    // the count stays at 2.
    EXPECT_FALSE(e.applyText("word a\nword\n", err));
    EXPECT_EQ(err, "line 2: word: takes one argument");
    EXPECT_EQ(svc.runs, 2);
}

// ---------------------------------------------------------------- get-all

Conf mapOf(u32 n, u32 page = DEFAULT_PAGE, size_t pad = 0) {
    // Object i gets id 10 + 3 * i and holds i in field 1, so an entry can be checked against its
    // own id: id 16 must carry 2. Five objects are 10, 13, 16, 19 and 22. The gaps give ids such
    // as 14 and 17 that lie between objects. A pad adds a string of that length to make entries
    // large.
    Conf c;
    c.map = true;
    c.page = page;
    for (u32 i = 0; i < n; ++i) {
        message m;
        m.insert<u32>(1, i);
        if (pad) m.insert<std::string>(2, std::string(pad, 'x'));
        c.objects[10 + 3 * i] = m;  // ids with gaps
    }
    return c;
}

// Walks every batch; the ids in order and the batch sizes.
void walk(const Conf& c, u32 count, std::vector<u32>& ids, std::vector<size_t>& batches) {
    // ID_NONE asks for the first batch: no continuation, so the listing begins at the first
    // object.
    u32 cont = vo::ID_NONE;
    // Bounds the walk, so a continuation that never ends becomes a test failure and not a hang.
    for (int guard = 0; guard < 10000; ++guard) {
        message r = c.getAll(cont, count);
        // A failed ASSERT only returns from this helper; the caller goes on and compares the lists
        // as far as they were filled.
        ASSERT_FALSE(vo::isError(r));
        auto list = r.getVector<message>(OBJ_LIST);
        batches.push_back(list.size());
        for (const auto& o : list) {
            ids.push_back(o.get<u32>(OBJ_ID));
            EXPECT_EQ(o.get<u32>(1), (o.get<u32>(OBJ_ID) - 10) / 3);
        }
        // The missing OBJ_CONTINUE is the one sign of the end. A short batch is not, since the
        // byte limit can also cut one.
        if (!r.has<u32>(OBJ_CONTINUE)) return;
        cont = r.get<u32>(OBJ_CONTINUE);
        // The continuation names the next object itself (inclusive).
        ASSERT_FALSE(list.empty());
        // Has to follow the check for an empty list, as back() needs an element. Ids must grow
        // from batch to batch, which holds here because these maps have no index fields.
        EXPECT_GT(cont, list.back().get<u32>(OBJ_ID));
        EXPECT_TRUE(c.objects.count(cont));
    }
    FAIL() << "no end";
}

TEST(StandinGetAll, PagesInIdOrder) {
    // Expected batch sizes. An empty map still gives one reply, with no entries. With 250 objects
    // and count 30 below page 100 there are eight batches of 30 and one of 10. With a pad of 5000
    // three entries take a little over 15000 bytes and a fourth would pass 16384, hence 3 and 3.
    // With 20000 a single entry is already over the limit, and goes alone so that the walk can
    // advance.
    struct Case {
        u32 objects, page, count;
        size_t pad;
        std::vector<size_t> batches;
    } cases[] = {
        {0, 1000, 0, 0, {0}},
        {1, 1000, 0, 0, {1}},
        {250, 1000, 0, 0, {250}},
        {250, 100, 0, 0, {100, 100, 50}},
        {250, 100, 30, 0, {30, 30, 30, 30, 30, 30, 30, 30, 10}},
        {5, 2, 3, 0, {2, 2, 1}},          // OBJ_MAX_COUNT above the page: the page
        {7, 1000, 1, 0, {1, 1, 1, 1, 1, 1, 1}},
        {6, 1000, 0, 5000, {3, 3}},       // 0x4000 bytes of entries per batch
        {3, 1000, 0, 20000, {1, 1, 1}},   // one entry always goes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("objects " + std::to_string(c.objects) + " page " + std::to_string(c.page) +
                     " count " + std::to_string(c.count) + " pad " + std::to_string(c.pad));
        Conf m = mapOf(c.objects, c.page, c.pad);
        std::vector<u32> ids;
        std::vector<size_t> batches;
        walk(m, c.count, ids, batches);
        std::vector<u32> want;
        // std::map iterates by ascending key, which is the order a get-all must follow when no
        // index is set.
        for (const auto& [id, o] : m.objects) want.push_back(id);
        EXPECT_EQ(ids, want);
        EXPECT_EQ(batches, c.batches);
    }
}

TEST(StandinGetAll, ContinuationAndErrors) {
    Conf m = mapOf(5, 2);
    // From an object in the middle: that object first.
    message r = m.getAll(16, 0);
    auto list = r.getVector<message>(OBJ_LIST);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].get<u32>(OBJ_ID), 16u);
    EXPECT_EQ(r.get<u32>(OBJ_CONTINUE), 22u);
    // The last one: no continuation.
    r = m.getAll(22, 0);
    EXPECT_EQ(r.getVector<message>(OBJ_LIST).size(), 1u);
    EXPECT_FALSE(r.has<u32>(OBJ_CONTINUE));
    // A continuation that is no object (it went away, or never was).
    u32 code = 0;
    // Starts as something other than the expected text, so the empty string compared below must
    // have come from the reply.
    std::string text = "x";
    EXPECT_TRUE(vo::isError(m.getAll(17, 0), &code, &text));
    EXPECT_EQ(code, vo::ERR_NO_OBJECT);
    EXPECT_EQ(text, "");
    // 16 was a good continuation a moment ago; once erased it is an error, not a silent step on to
    // 19.
    m.objects.erase(16);
    EXPECT_TRUE(vo::isError(m.getAll(16, 0), &code));
    EXPECT_EQ(code, vo::ERR_NO_OBJECT);
    // Not a map.
    Conf plain;
    EXPECT_TRUE(vo::isError(plain.getAll(vo::ID_NONE, 0), &code));
    EXPECT_EQ(code, vo::ERR_NOT_SUPPORTED);
    EXPECT_TRUE(vo::isError(plain.getObj(1), &code));
    EXPECT_EQ(code, vo::ERR_NOT_SUPPORTED);
    EXPECT_TRUE(vo::isError(m.getObj(17), &code));
    EXPECT_EQ(code, vo::ERR_NO_OBJECT);
    EXPECT_EQ(m.getObj(13).get<u32>(OBJ_ID), 13u);
}

// The ids a get-all lists, or its error code.
struct Listed {
    // Stays empty on an error, so a case that expects an error also checks that no ids were
    // listed.
    std::vector<u32> ids;
    u32 error = 0;
    u32 next = vo::ID_NONE;
};

Listed listed(const Conf& c, const message& req) {
    Listed out;
    message r = c.getAll(req);
    if (vo::isError(r, &out.error)) return out;
    for (const auto& o : r.getVector<message>(OBJ_LIST)) out.ids.push_back(o.get<u32>(OBJ_ID));
    // ID_NONE stands for "no continuation", which lets a test compare the end of a listing like
    // any other value.
    out.next = r.get<u32>(OBJ_CONTINUE, vo::ID_NONE);
    return out;
}

message startAt(message key, bool lowerBound = false) {
    // The lower-bound flag belongs inside the start key, not beside it in the request. The key is
    // taken by value, so the caller's message does not gain the flag.
    if (lowerBound) key.insert<bool>(vo::OBJ_DYNAMIC, true);
    message req;
    req.insert<message>(vo::OBJ_START_KEY, key);
    return req;
}

message fieldsOf(std::optional<u32> group, std::optional<std::string> name) {
    // A nullopt leaves the field out altogether, which is not the same as 0 or an empty string: a
    // key with group 2 and no name acts as a prefix.
    message m;
    if (group) m.insert<u32>(3, *group);
    if (name) m.insert<std::string>(1, *name);
    return m;
}

TEST(StandinGetAll, StartKeysInIndexOrder) {
    Conf c;
    c.map = true;
    // Field 3 (the group) is compared first, then field 1 (the name); the order of the keys here
    // matters, not their numbers.
    c.index = {3, 1};
    // (group, name); strings in index order: by length, then octets.
    c.objects[1] = fieldsOf(2, "b");
    c.objects[2] = fieldsOf(1, "zz");
    c.objects[3] = fieldsOf(1, "a");
    c.objects[4] = fieldsOf(2, "aa");
    c.objects[5] = fieldsOf(1, "zz");  // same index as 2: after it
    // Group 1 comes first: "a" (3), then the two "zz" in id order (2, 5). In group 2 "b" (1)
    // precedes "aa" (4), because the shorter string sorts first; plain alphabetical order would
    // swap them.
    EXPECT_EQ(c.order(), (std::vector<u32>{3, 2, 5, 1, 4}));

    message keyed;
    keyed.insert<u32>(OBJ_CONTINUE, 5);
    message gone;
    gone.insert<u32>(OBJ_CONTINUE, 6);
    message stranger;
    stranger.insert<u32>(9, 1);
    message plainNext;
    plainNext.insert<u32>(OBJ_CONTINUE, 1);
    // In group 1 the name "b" falls between "a" and "zz": as an exact key it finds nothing, as a
    // lower bound it lands on object 2. A lower bound past the last object gives an empty list
    // without an error, unlike an exact key that matches none. Continuing at 1 lists only 1 and 4,
    // though 2, 3 and 5 are higher ids, so a continuation is a place in index order and not a
    // comparison of ids.
    struct Case {
        const char* what;
        message req;
        std::vector<u32> ids;
        u32 error;
    } cases[] = {
        {"no position", message(), {3, 2, 5, 1, 4}, 0},
        {"equal fields", startAt(fieldsOf(1, "zz")), {2, 5, 1, 4}, 0},
        {"equal fields, none", startAt(fieldsOf(1, "b")), {}, vo::ERR_NO_OBJECT},
        {"lower bound between", startAt(fieldsOf(1, "b"), true), {2, 5, 1, 4}, 0},
        {"lower bound on one", startAt(fieldsOf(2, "b"), true), {1, 4}, 0},
        {"lower bound, prefix", startAt(fieldsOf(2, std::nullopt), true), {1, 4}, 0},
        {"lower bound past the end", startAt(fieldsOf(3, std::nullopt), true), {}, 0},
        {"keyed start", startAt(keyed), {5, 1, 4}, 0},
        {"keyed start, unknown id", startAt(gone), {}, vo::ERR_NO_OBJECT},
        {"not an index field", startAt(stranger), {}, vo::ERR_BAD_VALUE},
        {"continuation in index order", plainNext, {1, 4}, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Listed got = listed(c, k.req);
        EXPECT_EQ(got.error, k.error);
        EXPECT_EQ(got.ids, k.ids);
    }

    // Batches in index order: the continuation is the next in that order.
    message req = startAt(fieldsOf(1, "a"));
    // Two from the start at object 3 are 3 and 2, and the next in index order is 5, which shares
    // its index fields with 2. Naming the object itself lets the next batch begin between two such
    // equals.
    req.insert<u32>(vo::OBJ_MAX_COUNT, 2);
    Listed got = listed(c, req);
    EXPECT_EQ(got.ids, (std::vector<u32>{3, 2}));
    EXPECT_EQ(got.next, 5u);

    // Without an index directive, OBJ_ID is the index.
    Conf m = mapOf(5);
    message id13, id14;
    id13.insert<u32>(OBJ_ID, 13);
    id14.insert<u32>(OBJ_ID, 14);
    EXPECT_EQ(listed(m, startAt(id13)).ids, (std::vector<u32>{13, 16, 19, 22}));
    EXPECT_EQ(listed(m, startAt(id14)).error, vo::ERR_NO_OBJECT);
    EXPECT_EQ(listed(m, startAt(id14, true)).ids, (std::vector<u32>{16, 19, 22}));
    // fieldsOf(1, ...) sets field 3, an index field of the map above but not of this one, where
    // only OBJ_ID orders the objects.
    EXPECT_EQ(listed(m, startAt(fieldsOf(1, std::nullopt))).error, vo::ERR_BAD_VALUE);
}

TEST(StandinGetAll, FiltersAndACountIgnored) {
    Conf c = mapOf(7);  // ids 10, 13, ... 28; field 1 = 0..6
    // Field 5 becomes the parity of field 1, so the odd objects are 13, 19 and 25.
    for (auto& [id, o] : c.objects) o.insert<u32>(5, o.get<u32>(1) % 2);
    c.filters = {5};
    message odd;
    odd.insert<u32>(5, 1);
    EXPECT_EQ(listed(c, odd).ids, (std::vector<u32>{13, 19, 25}));
    // A batch of one: the continuation names the next object listed.
    odd.insert<u32>(vo::OBJ_MAX_COUNT, 1);
    Listed got = listed(c, odd);
    EXPECT_EQ(got.ids, (std::vector<u32>{13}));
    // 16 lies between 13 and 19 but fails the filter, so it must not be named as the next object;
    // a continuation to it would point at something the listing leaves out.
    EXPECT_EQ(got.next, 19u);
    odd.insert<u32>(OBJ_CONTINUE, 25);
    got = listed(c, odd);
    EXPECT_EQ(got.ids, (std::vector<u32>{25}));
    // Object 28 still follows 25, but its field 5 is 0. The listing is over once no later object
    // passes the filter, even when the map goes on.
    EXPECT_EQ(got.next, vo::ID_NONE);
    // No filter field in the request: everything; a field of another
    // type matches nothing; a key that is no filter filters nothing.
    EXPECT_EQ(listed(c, message()).ids.size(), 7u);
    message typed;
    typed.insert<std::string>(5, "1");
    EXPECT_EQ(listed(c, typed).ids, std::vector<u32>{});
    message other;
    other.insert<u32>(1, 3);
    EXPECT_EQ(listed(c, other).ids.size(), 7u);

    // A server that sends more than asked.
    message one;
    one.insert<u32>(vo::OBJ_MAX_COUNT, 1);
    EXPECT_EQ(listed(c, one).ids.size(), 1u);
    c.ignoreMax = true;
    // The same request that gave one entry now gives all seven: OBJ_MAX_COUNT is no longer read
    // and the page of 1000 is the remaining limit on the count.
    EXPECT_EQ(listed(c, one).ids.size(), 7u);
    c.page = 3;
    EXPECT_EQ(listed(c, one).ids.size(), 3u);  // the page still holds
}

TEST(StandinGetAll, OrderFilterAndCountDirectives) {
    NoService svc;
    Engine e("unit", svc);
    std::string err;
    ASSERT_TRUE(e.applyText("index 7 3 1\nfilter 7 5\nmaxcount 7 ignore\n", err)) << err;
    // The reference is kept across the second applyText below, so the directives must change
    // handler 7's Conf in place for the later checks to see them.
    Conf& c = e.conf(7);
    // `index`, `filter` and `maxcount` are the only lines given, so they too must turn the handler
    // into a map.
    EXPECT_TRUE(c.map);
    EXPECT_EQ(c.index, (std::vector<u32>{3, 1}));
    EXPECT_EQ(c.filters, (std::vector<u32>{5}));
    EXPECT_TRUE(c.ignoreMax);
    // Without keys, `index` and `filter` clear their lists rather than being refused, which brings
    // back id order and an unfiltered listing.
    ASSERT_TRUE(e.applyText("index 7\nfilter 7\nmaxcount 7 obey\n", err)) << err;
    EXPECT_TRUE(c.index.empty());
    EXPECT_TRUE(c.filters.empty());
    EXPECT_FALSE(c.ignoreMax);
    const std::pair<const char*, const char*> bad[] = {
        {"index 7 x", "line 1: index: needs bare keys"},
        {"filter 7 0x1000000", "line 1: filter: needs bare keys"},
        {"maxcount 7", "line 1: maxcount: takes H obey|ignore"},
        {"maxcount 7 maybe", "line 1: maxcount: takes H obey|ignore"},
    };
    for (const auto& [text, want] : bad) {
        EXPECT_FALSE(e.applyText(text, err)) << text;
        EXPECT_EQ(err, want);
    }
}

// Runs one request with each kind of field through mergeChange. Addressing, command, policy,
// OBJ_ID and OBJ_FLAGS must not reach the object, while OBJ_DISABLED, though a predefined key too,
// is object data and must. Field 2 is not in the request and stays.
TEST(StandinChanges, MergeTakesOnlyObjectFields) {
    message obj;
    obj.insert<u32>(1, 1);
    obj.insert<std::string>(2, "keep");
    obj.insert<u32>(3, 3);
    message req;
    req.insert_vector<u32>(vo::SYS_TO, {2});
    req.insert<u32>(vo::SYS_COMMAND, vo::CMD_SETOBJ);
    req.insert<u32>(vo::SYS_POLICY, 0x80);
    req.insert<u32>(OBJ_ID, 77);
    req.insert<u32>(vo::OBJ_FLAGS, 5);
    req.insert<u32>(1, 10);
    req.insert<bool>(vo::OBJ_DISABLED, true);
    // Unset entries are typed ids, not bare keys. Field 3 is there and goes; 99 is not, and asking
    // to remove it must do no harm.
    req.insert_vector<u32>(vo::SYS_UNSET, {vo::u32_id(3), vo::u32_id(99)});
    mergeChange(obj, req);
    message want;
    want.insert<u32>(1, 10);
    want.insert<std::string>(2, "keep");
    want.insert<bool>(vo::OBJ_DISABLED, true);
    // Comparing the whole message catches a system field that slipped in, which checks of single
    // fields would miss.
    EXPECT_EQ(obj, want) << obj.dump();
    // The expected digest is the well-known SHA-256 test value for "abc".
    EXPECT_EQ(secretDigest("abc"),
              "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---------------------------------------------------------------- the loop

class StandinLoop : public votest::TmpRootTest {};

std::vector<message> readRecords(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<message> out;
    size_t i = 0;
    // Each frame is a four-byte length followed by that many bytes; fewer than four bytes left
    // cannot start another frame.
    while (i + 4 <= data.size()) {
        // Each char goes through u8 before it is widened. Where char is signed, a byte of 0x80 or
        // more would otherwise fill the upper bits with ones. Lowest byte first: 2c 01 00 00 is
        // 300.
        u32 n = u32(vo::u8(data[i])) | u32(vo::u8(data[i + 1])) << 8 |
                u32(vo::u8(data[i + 2])) << 16 | u32(vo::u8(data[i + 3])) << 24;
        message m;
        EXPECT_TRUE(m.unflatten(reinterpret_cast<const vo::u8*>(data.data()) + i + 4, n));
        out.push_back(m);
        i += 4 + n;
    }
    // Bytes left over, or a length that runs past the end, leave i different from the file size,
    // so a torn frame is noticed.
    EXPECT_EQ(i, data.size());
    return out;
}

TEST_F(StandinLoop, ServesKnobsAndRecords) {
    NoService svc;
    Engine e("unit", svc);
    std::string err;
    ASSERT_TRUE(e.applyText("object 0 1 u32:1=1\nobject 0 2 u32:1=2\nobject 0 3 u32:1=3\n"
                            "page 0 2\n"
                            "holder loop u32:5=7\n"
                            "delay 0 0xfe0002 700\n"
                            "silent loop 0x7002\n"
                            "error 6 * 0xfe0006 broken\n"
                            "reply 6 0x7003 u32:1=3\n",
                            err))
        << err;
    // Opened before any request is sent, because the list of outcomes at the end has to begin with
    // the very first get-all.
    ASSERT_TRUE(e.openRecords(err)) << err;
    vo::test::BusDouble bus(e.loop());
    e.start();
    using vo::test::Sender;

    // Get-all over handler 0 (not the loop), page by page.
    auto r = bus.call({0}, CMD_GETALL);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getVector<message>(OBJ_LIST).size(), 2u);
    EXPECT_EQ(r->get<u32>(OBJ_CONTINUE), 3u);
    message more;
    more.insert<u32>(OBJ_CONTINUE, 3);
    r = bus.call({0}, CMD_GETALL, more);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getVector<message>(OBJ_LIST).size(), 1u);
    EXPECT_FALSE(r->has<u32>(OBJ_CONTINUE));
    r = bus.call({0}, vo::CMD_GETCOUNT);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get<u32>(vo::OBJ_COUNT), 3u);
    r = bus.call({}, vo::CMD_GET);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get<u32>(5), 7u);

    // Set-object needs 0x80.
    message change;
    change.insert<u32>(OBJ_ID, 2);
    change.insert<u32>(1, 20);
    // 0x40 lacks the bit CMD_SETOBJ asks for; 0x80 alone, in the next call, is enough.
    r = bus.call({0}, vo::CMD_SETOBJ, change, Sender{{500}, 0x40, ""});
    ASSERT_TRUE(r);
    EXPECT_EQ(vo::getErrorCode(*r), vo::ERR_DENIED);
    r = bus.call({0}, vo::CMD_SETOBJ, change, Sender{{500}, 0x80, ""});
    ASSERT_TRUE(r);
    EXPECT_FALSE(vo::isError(*r));
    EXPECT_EQ(e.findConf(0)->objects.at(2).get<u32>(1), 20u);

    // Delay: the answer leaves 700 ms later on the clock, not before.
    message which;
    which.insert<u32>(OBJ_ID, 1);
    // post returns the request id without waiting for an answer, so the clock can be stepped to
    // either side of the 700 ms: nothing at 600, the answer by 800.
    u32 rid = bus.post({0}, vo::CMD_GETOBJ, which);
    bus.runFor(600);
    EXPECT_FALSE(bus.takeReply(rid));
    bus.runFor(200);
    auto late = bus.takeReply(rid);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->get<u32>(1), 1u);

    // Silence: never answered.
    rid = bus.post({}, 0x7002);
    bus.runFor(120000);
    EXPECT_FALSE(bus.takeReply(rid));

    // An exact command before *.
    r = bus.call({6}, 0x7003);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get<u32>(1), 3u);
    // CMD_GET has no entry of its own on handler 6, so the `*` error answers it, while 0x7003
    // above found its exact reply first.
    r = bus.call({6}, vo::CMD_GET);
    ASSERT_TRUE(r);
    EXPECT_EQ(vo::getErrorCode(*r), vo::ERR_FAILED);
    EXPECT_EQ(vo::getError(*r), "broken");

    // A path to no handler.
    r = bus.call({9}, vo::CMD_GET);
    ASSERT_TRUE(r);
    EXPECT_EQ(vo::getErrorCode(*r), vo::ERR_UNREACHABLE);

    // Control: only from all-ones senders, never recorded.
    message apply;
    apply.insert<std::string>(1, "object 0 4 u32:1=4\n");
    // One bit short of all-ones, so holding nearly every policy bit is still not enough for a
    // control command.
    r = bus.call({}, CMD_APPLY, apply, Sender{{500}, 0x7fffffff, ""});
    ASSERT_TRUE(r);
    EXPECT_EQ(vo::getErrorCode(*r), vo::ERR_DENIED);
    // Without a Sender argument the double's default sender is used, and its policy is enough for
    // CMD_APPLY.
    r = bus.call({}, CMD_APPLY, apply);
    ASSERT_TRUE(r);
    EXPECT_FALSE(vo::isError(*r)) << r->dump();
    EXPECT_EQ(e.findConf(0)->objects.size(), 4u);
    apply.insert<std::string>(1, "object 0 5\nnonsense\n");
    r = bus.call({}, CMD_APPLY, apply);
    ASSERT_TRUE(r);
    EXPECT_EQ(vo::getErrorCode(*r), vo::ERR_BAD_VALUE);
    EXPECT_EQ(vo::getError(*r), "line 2: nonsense: unknown directive");
    // `object 0 5` was a good line, but the bad one after it stops the whole text, so the count
    // stays at 4 here as it does with applyText.
    EXPECT_EQ(e.findConf(0)->objects.size(), 4u);

    // An own request: its answer is recorded.
    bus.answer({40, 1}, 0x7010, message());
    apply.insert<std::string>(1, "request 3 40,1 0x7010 u32:1=1\n");
    ASSERT_TRUE(bus.call({}, CMD_APPLY, apply));
    bus.settle();
    auto sent = bus.requestsTo({40, 1}, 0x7010);
    ASSERT_EQ(sent.size(), 1u);
    // The request must carry the handler named in the directive as its sender, since that is the
    // path its answer comes back to.
    EXPECT_EQ(sent[0].getVector<u32>(vo::SYS_FROM), vo::Path({3}));

    std::vector<std::string> outcomes;
    // recordPath() is a path inside the sandbox, so the test's root goes in front to open the real
    // file.
    for (const message& rec : readRecords(root_ + e.recordPath())) {
        outcomes.push_back(rec.get<std::string>(KEY_REC_OUTCOME));
        // The outcome is pushed first, so the size is this record's place counted from 1; sequence
        // numbers must start at 1 and have no gaps.
        EXPECT_EQ(rec.get<u32>(KEY_REC_SEQ), outcomes.size());
    }
    // One entry for each message in the order of the test. The four CMD_APPLY calls are absent,
    // refused ones included, and the command that was never answered is still recorded as
    // "silent".
    std::vector<std::string> want = {
        "answered", "answered", "answered", "answered",  // get-all x2, count, get
        "error", "answered",                             // set-object refused, accepted
        "delayed 700", "silent", "answered", "error",    // knobs
        "unreachable",                                   // no handler
        "sent", "reply",                                 // own request and its answer
    };
    EXPECT_EQ(outcomes, want);
}

}  // namespace
