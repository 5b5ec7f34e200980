/*
 * Runs holders through init, set and get commands, direct changes and flushes, then compares the
 * object in memory, record 0 of the store, the trace of apply calls and the collected undo
 * records. In the probe object num is key 1, name key 2 and secret key 4, which is saved in the
 * store form but not in replies; a text under key 6 makes apply refuse with that text. Local types
 * add an object that is not storable, a holder without its own apply and an object with two bases.
 */
#include "vo/cfg/aholder.h"

#include "vo/testing/cfg_test_util.h"

using namespace vo;
using cfgtest::SandboxTest;
using probe::Holder;
using probe::Item;

namespace {

const char* kPath = "/vorn/store/probe-holder";

// Empty strings are left out of the request, so setReq(5) carries the command and key 1 and
// nothing for keys 2 and 6.
message setReq(u32 num, const std::string& name = "", const std::string& refuse = "") {
    message m;
    m.insert<u32>(SYS_COMMAND, CMD_SET);
    m.insert<u32>(1, num);
    if (!name.empty()) m.insert<std::string>(2, name);
    if (!refuse.empty()) m.insert<std::string>(6, refuse);
    return m;
}

class HolderTest : public SandboxTest {};

TEST_F(HolderTest, FirstStartAppliesDefaultsOnceAndWritesNothing) {
    Holder h(kPath);
    h.init();
    // The trace shows the old side as null and then num, so this is one apply of a default object.
    EXPECT_EQ(h.trace, (std::vector<std::string>{"apply null 0"}));
    EXPECT_FALSE(Store(kPath).has(0));
    EXPECT_TRUE(undos.empty());
}

TEST_F(HolderTest, AcceptedSetStoresExactRecordAndSendsUndo) {
    Holder h(kPath);
    h.init();
    // Set directly in the object, since setReq has no key for it; the next accepted set writes it
    // along with the rest.
    h.get()->secret = "s3";
    message r = h.cmdSet(setReq(5, "five"));
    EXPECT_FALSE(isError(r));

    // Record 0 is exactly the store form, without OBJ_ID.
    message expect;
    h.get()->saveTo(expect, FLAGS_STORE);
    message rec;
    ASSERT_TRUE(Store(kPath).get(0, rec));
    EXPECT_EQ(rec, expect);
    EXPECT_FALSE(rec.has<u32>(OBJ_ID));
    EXPECT_EQ(rec.get<std::string>(4), "s3");

    ASSERT_EQ(undos.size(), 1u);
    EXPECT_EQ(undos[0].text, "probe changed");
    EXPECT_EQ(undos[0].inverse.get<u32>(SYS_COMMAND), CMD_SET);
    EXPECT_EQ(undos[0].inverse.get<u32>(1), 0u);         // the old value
    EXPECT_FALSE(undos[0].inverse.has<std::string>(4));  // flags 5: no store form

    // Replaying the undo record restores the old state.
    EXPECT_FALSE(isError(h.cmdSet(undos[0].inverse)));
    EXPECT_EQ(h.get()->num, 0u);
    EXPECT_EQ(h.get()->name, "");
}

TEST_F(HolderTest, GetClearsStoreBitAndOffersDefaults) {
    Holder h(kPath);
    h.init();
    h.get()->secret = "hidden";
    h.get()->num = 3;
    message q;
    // Asks for the store form on purpose: cmdGet has to drop that bit, or the secret would appear
    // in the reply.
    q.insert<u32>(OBJ_FLAGS, FLAGS_STORE | FLAG_DEFAULTS);
    message r = h.cmdGet(q);
    // The mask clears the highest bit of the u32, which is what cmdGet's & ~FLAG_STORE must amount
    // to; FLAG_DEFAULTS is passed on to saveTo.
    EXPECT_EQ(h.get()->lastSaveFlags, (FLAGS_STORE | FLAG_DEFAULTS) & 0x7fffffff);
    EXPECT_FALSE(r.has<std::string>(4));
    EXPECT_EQ(r.get<u32>(1), 3u);
    ASSERT_TRUE(r.has<message>(OBJ_DEFAULTS));
    EXPECT_EQ(r.get<message>(OBJ_DEFAULTS).get<u32>(1), 0u);

    message plain = h.cmdGet(message{});
    EXPECT_EQ(h.get()->lastSaveFlags, FLAGS_DEFAULT);
    EXPECT_FALSE(plain.has<message>(OBJ_DEFAULTS));
}

TEST_F(HolderTest, RefusedSetChangesNothing) {
    Holder h(kPath);
    h.init();
    // Gives the store a record and the object known values, so that a trace of the refused set
    // would show in either.
    ASSERT_FALSE(isError(h.cmdSet(setReq(1, "one"))));
    message before;
    ASSERT_TRUE(Store(kPath).get(0, before));
    // Drops the undo record of the accepted set; one found at the end could then come from the
    // refused set alone.
    undos.clear();

    message r = h.cmdSet(setReq(2, "two", "no way"));
    u32 code = 0;
    std::string text;
    ASSERT_TRUE(isError(r, &code, &text));
    EXPECT_EQ(code, ERR_BAD_VALUE);
    EXPECT_EQ(text, "no way");

    message g = h.cmdGet(message{});
    EXPECT_EQ(g.get<u32>(1), 1u);
    EXPECT_EQ(g.get<std::string>(2), "one");
    EXPECT_FALSE(g.has<std::string>(6));
    message after;
    ASSERT_TRUE(Store(kPath).get(0, after));
    // Compares the flattened bytes, which is stricter than looking at single fields.
    EXPECT_EQ(after.flatten(), before.flatten());
    EXPECT_TRUE(undos.empty());
}

// An object that is neither storable nor undoable, with the default name.
struct Volatile : Object {
    u32 v = 0;
    bool isStorable() const override { return false; }
    void saveTo(message& m, u32) const override { m.insert<u32>(1, v); }
    // The present value is the fallback, so a message without key 1 leaves v as it is.
    void loadFrom(const message& m, u32) override { v = m.get<u32>(1, v); }
};
struct VolatileHolder : TypedHolder<Volatile> {
    using TypedHolder::TypedHolder;
    // An empty message is no error, so every configuration is accepted.
    message apply(Volatile*, Volatile*) override { return {}; }
};

// cmdSet sends the undo record without asking isUndoable. Here v goes from 0 to 4 and the inverse
// carries 0.
TEST_F(HolderTest, SetOfObjectThatIsNotUndoableStillSendsUndo) {
    VolatileHolder h(kPath);
    h.init();
    ASSERT_FALSE(h.get()->isUndoable());
    EXPECT_FALSE(isError(h.cmdSet(setReq(4))));
    ASSERT_EQ(undos.size(), 1u);
    EXPECT_EQ(undos[0].text, "item changed");
    EXPECT_EQ(undos[0].inverse.get<u32>(SYS_COMMAND), CMD_SET);
    EXPECT_EQ(undos[0].inverse.get<u32>(1), 0u);
    EXPECT_FALSE(Store(kPath).has(0));  // not storable: never written
}

// A flush writes the object as it is at that moment, not a queue of changes: after sets to 1 and 2
// the record holds 2.
TEST_F(HolderTest, AutoStoreOffPutsWritesOffUntilFlush) {
    Holder h(kPath);
    h.init();
    h.setAutoStore(false);
    ASSERT_FALSE(isError(h.cmdSet(setReq(1))));
    ASSERT_FALSE(isError(h.cmdSet(setReq(2, "latest"))));
    EXPECT_FALSE(Store(kPath).has(0));
    EXPECT_TRUE(h.dirty());
    h.flushConfig();
    EXPECT_FALSE(h.dirty());
    message rec = Store(kPath).get(0);
    EXPECT_EQ(rec.get<u32>(1), 2u);
    EXPECT_EQ(rec.get<std::string>(2), "latest");

    ASSERT_FALSE(isError(h.cmdSet(setReq(3))));
    // Auto store is still off, so the set to 3 is in memory while the record keeps 2.
    EXPECT_EQ(Store(kPath).get(0).get<u32>(1), 2u);
    h.setAutoStore(true);  // switching on flushes
    EXPECT_EQ(Store(kPath).get(0).get<u32>(1), 3u);
}

// Without a store init returns before it reaches apply, hence the empty trace. Later sets still
// work in memory, and storing or flushing counts as done.
TEST_F(HolderTest, HolderWithoutStoreNeverAppliesAtInit) {
    Holder h("");
    h.init();
    EXPECT_TRUE(h.trace.empty());
    EXPECT_EQ(h.store(), nullptr);
    EXPECT_FALSE(isError(h.cmdSet(setReq(9))));
    h.changed(true);
    h.flushConfig();
    EXPECT_EQ(h.cmdGet(message{}).get<u32>(1), 9u);
    // The holder had no path, so nothing it did may have reached the store at kPath.
    EXPECT_TRUE(Store(kPath).isEmpty());
}

// The inner blocks destroy each holder before the next one opens the same path, which stands for a
// restart.
TEST_F(HolderTest, RestartLoadsStoreFormAndMigratesOldLayout) {
    {
        Holder h(kPath);
        h.init();
        h.get()->secret = "kept";
        ASSERT_FALSE(isError(h.cmdSet(setReq(7, "seven"))));
    }
    {
        Holder h(kPath);
        h.init();
        EXPECT_EQ(h.trace, (std::vector<std::string>{"apply null 7"}));
        EXPECT_EQ(h.get()->name, "seven");
        EXPECT_EQ(h.get()->secret, "kept");
    }
    // A record of the old layout (no OBJ_VERSION): key 7 becomes key 8.
    message old;
    old.insert<u32>(1, 1);
    old.insert<u32>(7, 77);
    Store(kPath).set(0, old);
    Holder h(kPath);
    h.init();
    // The old record has 77 under key 7 and no version; after loading it must be in value.
    EXPECT_EQ(h.get()->value, 77u);
    EXPECT_EQ(Store(kPath).get(0), old);  // loading writes nothing
}

// Key 6 in the stored record makes the probe refuse it at init. The object then goes back to num
// 0, but the record must stay as it was.
TEST_F(HolderTest, RefusedStoredRecordFallsBackToDefaultsAndIsKept) {
    message bad;
    bad.insert<u32>(1, 5);
    bad.insert<std::string>(6, "broken");
    Store(kPath).set(0, bad);
    Holder h(kPath);
    // Capture starts just before init, so the comparison covers its error line and no other
    // output.
    testing::internal::CaptureStdout();
    h.init();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "error: while loading config from store: broken (" +
                       std::to_string(ERR_BAD_VALUE) + ")\n");
    EXPECT_EQ(h.get()->num, 0u);
    EXPECT_EQ(h.get()->refuse, "");
    EXPECT_EQ(h.trace.size(), 1u);  // the defaults are not applied
    EXPECT_EQ(Store(kPath).get(0), bad);
}

// The change is made in the object first and then announced. changed(false) leaves the store
// alone; changed(true) writes num 11.
TEST_F(HolderTest, ChangedStoresAndNeverSendsUndo) {
    Holder h(kPath);
    h.init();
    h.get()->num = 11;
    h.changed(false);
    EXPECT_FALSE(Store(kPath).has(0));
    h.changed(true);
    EXPECT_EQ(Store(kPath).get(0).get<u32>(1), 11u);
    EXPECT_TRUE(undos.empty());
}

// TypedHolder without an apply of its own.
struct Bare : TypedHolder<Item> {
    using TypedHolder::TypedHolder;
};

// The inherited apply refuses with ERR_NOT_SUPPORTED and an empty text, which is why the expected
// line has two spaces before the bracket. The stored 3 is dropped for the default 0, and the
// refused set to 1 is rolled back to 0 as well.
TEST_F(HolderTest, TypedHolderWithoutApplyRefusesEverything) {
    message rec;
    rec.insert<u32>(1, 3);
    Store(kPath).set(0, rec);
    Bare h(kPath);
    testing::internal::CaptureStdout();
    h.init();
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "error: while loading config from store:  (" + std::to_string(ERR_NOT_SUPPORTED) + ")\n");
    EXPECT_EQ(h.get()->num, 0u);
    EXPECT_EQ(cfgtest::SandboxTest::errCode(h.cmdSet(setReq(1))), ERR_NOT_SUPPORTED);
    EXPECT_EQ(h.get()->num, 0u);
}

// An object whose Object base is not its first base.
struct Pad {
    virtual ~Pad() = default;
    // The last element, 5, is the mark that shows whether a Multi pointer was adjusted correctly.
    u32 pad[5] = {1, 2, 3, 4, 5};
};
// With Pad first, the Object part does not start at the address of the whole object, so a plain
// reinterpretation of the pointer would read wrong members.
struct Multi : Pad, Object {
    u32 v = 0;
    void saveTo(message& m, u32) const override { m.insert<u32>(1, v); }
    void loadFrom(const message& m, u32) override { v = m.get<u32>(1, v); }
};
struct MultiHolder : TypedHolder<Multi> {
    using TypedHolder::TypedHolder;
    std::vector<const Multi*> olds, news;
    // Values are copied during apply because cmdSet deletes the old object before it returns; the
    // pointers in olds may be compared with null afterwards but not followed.
    std::vector<u32> oldValues, oldPads;
    message apply(Multi* old, Multi* obj) override {
        olds.push_back(old);
        news.push_back(obj);
        if (old) {
            oldValues.push_back(old->v);
            oldPads.push_back(old->pad[4]);
        }
        return {};
    }
};

TEST_F(HolderTest, TypedHooksGetAdjustedPointers) {
    MultiHolder h(kPath);
    h.init();
    ASSERT_EQ(h.olds.size(), 1u);
    EXPECT_EQ(h.olds[0], nullptr);
    EXPECT_EQ(h.news[0], h.get());
    EXPECT_EQ(static_cast<Object*>(h.get()), h.object());
    // The cast to void pointers compares raw addresses. Comparing the typed pointers would convert
    // one of them first and hide the offset.
    EXPECT_NE(static_cast<void*>(h.get()), static_cast<void*>(h.object()));
    ASSERT_FALSE(isError(h.cmdSet(setReq(6))));
    ASSERT_EQ(h.olds.size(), 2u);
    EXPECT_NE(h.olds[1], nullptr);
    EXPECT_EQ(h.oldValues, (std::vector<u32>{0}));
    EXPECT_EQ(h.oldPads, (std::vector<u32>{5}));
    EXPECT_EQ(h.news[1], h.get());
    EXPECT_EQ(h.get()->v, 6u);
}

// No init is needed, because the constructor already sets the policies.
TEST_F(HolderTest, ChangingCommandsNeedWriteBit) {
    Holder h(kPath);
    EXPECT_EQ(h.getPolicies().needed(CMD_SET), POLICY_WRITE);
    EXPECT_EQ(h.getPolicies().needed(CMD_GET), 0u);
}

}  // namespace
