// The program's modes, the listing of /var/cm, and the daemon's and the
// worker's start through the bus double.
#include "daemon.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "devseed.h"
#include "keyatrest.h"
#include "vo/testing/pkistore.h"

using namespace pki;
using vo::message;

namespace {

// Passes hand-built argument vectors to modeOf and pins down the order of its checks. A
// "--dump-store" inside argv[1] wins even under the worker's name, both words match as substrings,
// and later arguments are not looked at, so "-v --dump-store" gives the daemon.
TEST(Modes, ChosenBySecondWordThenProgramName) {
    struct {
        std::vector<const char*> argv;
        Mode mode;
    } cases[] = {
        {{"/vorn/bin/pkimgr", "--dump-store"}, Mode::LIST},
        {{"/vorn/bin/pkimgr", "x--dump-store"}, Mode::LIST},
        {{"/vorn/bin/pkimgr-worker", "--dump-store-now"}, Mode::LIST},
        {{"/vorn/bin/pkimgr", "-v", "--dump-store"}, Mode::DAEMON},
        {{"/vorn/bin/pkimgr"}, Mode::DAEMON},
        {{"/vorn/bin/pkimgr-worker"}, Mode::WORKER},
        {{"/tmp/root/vorn/bin/pkimgr-worker", "-x"}, Mode::WORKER},
        {{"pkimgr-workers"}, Mode::WORKER},
        {{"/vorn/bin/pkimgr_worker"}, Mode::DAEMON},
    };
    for (const auto& c : cases) {
        std::vector<char*> v;
        for (const char* a : c.argv) v.push_back(const_cast<char*>(a));
        // Ends the vector with a null pointer as main's argv does; the count passed to modeOf
        // leaves it out.
        v.push_back(nullptr);
        EXPECT_EQ(modeOf(int(c.argv.size()), v.data()), c.mode) << c.argv[0] << " " << (c.argv.size() > 1 ? c.argv[1] : "");
    }
}

class Listing : public votest::TmpRootTest {
protected:
    Listing() : TmpRootTest("pkilist-") {}
    std::string list() {
        std::ostringstream out;
        EXPECT_EQ(listStore(out), 0);
        return out.str();
    }
    // The target goes into the link exactly as given, while rel gets the temporary root in front.
    // A link meant to resolve inside the test tree therefore needs root_ in its target.
    void ln(const std::string& target, const std::string& rel) {
        ASSERT_EQ(symlink(target.c_str(), (root_ + rel).c_str()), 0) << rel;
    }
};

// Goes from no folder, through an empty one, to a filled one, because listStore must print nothing
// in the first two cases and must not create /var/cm itself.
TEST_F(Listing, SortedPathsSizesAndOnlyResolvingHashLinksShowTargets) {
    EXPECT_EQ(list(), "");  // no /var/cm at all
    EXPECT_FALSE(vo::fileExists("/var/cm"));
    vo::makeDirs("/var/cm", 0700);
    EXPECT_EQ(list(), "");  // empty
    put("/var/cm/seed", "abcd");
    put("/var/cm/cert/a", std::string(700, 'c'));
    put("/var/cm/cert/1f", "x");
    put("/var/cm/key/a", std::string(12, 'k'));
    vo::makeDirs("/var/cm/hash_sha1", 0700);
    vo::makeDirs("/var/cm/crl", 0700);  // an empty folder is not listed
    // This target starts with the temporary root, which listStore cuts off again, hence the plain
    // "/var/cm/cert/a" in the expected line.
    ln(root_ + "/var/cm/cert/a", "/var/cm/hash_sha1/0abc1234.0");
    // The target does not exist, so both stat and realpath fail: the line has size 0 and no arrow.
    ln(root_ + "/var/cm/cert/gone", "/var/cm/hash_sha1/0abc1234.1");
    // stat follows this link too and reports the 700 bytes of cert/a, but outside hash_sha1 no
    // target is printed.
    ln(root_ + "/var/cm/cert/a", "/var/cm/elsewhere");
    EXPECT_EQ(list(),
              "cert/1f - 1\n"
              "cert/a - 700\n"
              "elsewhere - 700\n"
              "hash_sha1/0abc1234.0 -> /var/cm/cert/a - 700\n"
              "hash_sha1/0abc1234.1 - 0\n"
              "key/a - 12\n"
              "seed - 4\n");
}

class Start : public storetest::StoreTest {
protected:
    message seedAnswer(u32 seed) {
        message m;
        m.insert<u32>(DEVINFO_KEY_SEED, seed);
        return m;
    }
    // Collects the argument of each SETUP control the bus saw, in order. These are the idle times
    // asked for, so the result shows whether a later request followed the first 1000.
    std::vector<u32> setups() {
        bus->settle();
        std::vector<u32> out;
        for (const message& c : bus->controls())
            if (c.get<u32>(vo::SYS_CTRL) == vo::SETUP) out.push_back(c.get<u32>(vo::SYS_CTRL_ARG));
        return out;
    }
};

// Runs the full start against an empty store and a device service that answers, then checks what
// each step left behind: seed file, passphrases, handlers, refs() and log output.
TEST_F(Start, DaemonBuildsItsHandlersInOrderAndSetsThePassphrases) {
    // Clears what an earlier test may have set, so that the passphrase checks below depend on
    // start() alone.
    setKeyProtection(0, "", "");
    bus->answer({vo::ID_DEVICE_INFO}, vo::CMD_GET, seedAnswer(0x5eed5eed));
    // Queued before the start, this error must survive until logSslErrors runs as the last logging
    // step and come out under "post main: ".
    ERR_raise_data(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE, "left over");
    Daemon d(loop);
    auto out = pkitest::capture([&] { d.start(); });
    EXPECT_EQ(d.seed(), 0x5eed5eedu);
    // No seed file exists yet, so the service is asked, and exactly once.
    EXPECT_EQ(bus->requestsTo({vo::ID_DEVICE_INFO}, vo::CMD_GET).size(), 1u);
    u32 stored = 0;
    EXPECT_TRUE(readSeedFile(stored));
    EXPECT_EQ(stored, 0x5eed5eedu);
    // start() sets the protection twice, first with an empty current passphrase; this sees the
    // result of the second call.
    EXPECT_EQ(currentKeyPassphrase(), currentPassphraseFor(0x5eed5eed));
    EXPECT_EQ(legacyKeyPassphrase(), legacyPassphraseFor(0x5eed5eed));
    EXPECT_EQ(deviceSeed(), 0x5eed5eedu);
    EXPECT_EQ(loop.findHandler(SETTINGS_HANDLER), d.settings());
    EXPECT_EQ(loop.findHandler(STORE_HANDLER), d.store());
    EXPECT_EQ(loop.findHandler(SIGNER_HANDLER), &d.signer());
    EXPECT_EQ(loop.findHandler(SCEP_CLIENT_HANDLER), &d.scepHandler());
    EXPECT_EQ(refs().store, d.store());
    EXPECT_EQ(refs().settings, d.settings());
    EXPECT_EQ(setups(), std::vector<u32>{1000});
    EXPECT_NE(out.err.find("reading store\n"), std::string::npos);
    const size_t pm = out.err.find("post main: ");
    ASSERT_NE(pm, std::string::npos) << out.err;
    // Searching from pm onwards proves that the planted error follows the tag and was not printed
    // earlier.
    EXPECT_NE(out.err.find("left over", pm), std::string::npos) << out.err;
    // Settings answer on 13; the store's policies are in place.
    auto g = bus->call({SETTINGS_HANDLER}, vo::CMD_GET);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->get<u32>(SET_CRL_IN_RAM), 1u);
    EXPECT_EQ(d.store()->getPolicies().needed(3), 0x80000000u);
    // Nothing of the seed or the passphrases in what the start wrote.
    char hex[16];
    // Written without "0x", so the search finds the digits with or without a prefix; the decimal
    // form is searched as well.
    snprintf(hex, sizeof hex, "%x", 0x5eed5eed);
    for (const std::string& secret : {currentKeyPassphrase(), legacyKeyPassphrase(), std::string(hex),
                                      std::to_string(0x5eed5eedu)}) {
        EXPECT_EQ(out.out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(out.err.find(secret), std::string::npos) << secret;
    }
}

// With a CA certificate in the store, a second SETUP with 0 follows the 1000 from the beginning of
// start(); the empty store above gave 1000 alone.
TEST_F(Start, CaInTheStoreKeepsTheDaemonRunning) {
    bus->answer({vo::ID_DEVICE_INFO}, vo::CMD_GET, seedAnswer(storetest::kSeed));
    PkeyPtr k = generateKey(CURVE_P256);
    X509Ptr ca = storetest::makeCaCert("Stay CA", k.get());
    // The record has to be in place before start(), which loads the store through its init.
    putRecord(CERT_STORE, 5, storetest::certRecord(5, ca.get(), TYPE_CA));
    Daemon d(loop);
    pkitest::capture([&] { d.start(); });
    EXPECT_EQ(setups(), (std::vector<u32>{1000, 0}));
    ASSERT_NE(d.store()->cert(5), nullptr);
}

// The worker registers its one handler and touches neither the device service nor the seed file,
// and it sends no SETUP.
TEST_F(Start, WorkerReadsNoSeedAndServesOnlyHandlerEight) {
    Worker w(loop);
    auto out = pkitest::capture([&] { w.start(); });
    EXPECT_EQ(out.out, "worker ");
    EXPECT_EQ(loop.findHandler(WORKER_HANDLER), &w.keyWorker());
    EXPECT_EQ(w.keyWorker().getPolicies().needed(1), 0x80u);
    EXPECT_EQ(w.keyWorker().getPolicies().needed(2), 0x80u);
    EXPECT_TRUE(bus->requestsTo({vo::ID_DEVICE_INFO}).empty());
    EXPECT_FALSE(vo::fileExists(SEED_FILE));
    EXPECT_TRUE(setups().empty());
    // Command 2 needs policy 0x80, and this caller brings 0, so the answer must be a refusal.
    auto r = bus->call({WORKER_HANDLER}, 2, {}, {.path = {500}, .policy = 0, .user = ""});
    ASSERT_TRUE(r);
    EXPECT_EQ(vo::getErrorCode(*r), vo::ERR_DENIED);
}

}  // namespace
