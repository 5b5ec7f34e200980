// Cross-checks against the openssl command line on random inputs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "vo/testing/hex.h"
#include "vo/cipher/aes.h"
#include "vo/cipher/des.h"
#include "vo/cipher/hmac.h"
#include "vo/cipher/md5.h"
#include "vo/cipher/modes.h"
#include "vo/cipher/sha1.h"
#include "vo/cipher/sha256.h"

using namespace vo;
using namespace vo::test;
namespace fs = std::filesystem;

namespace {

const char kOpenssl[] = "/usr/bin/openssl";

// Fixture that gives each test its own temporary directory, a seeded generator and a way to run
// the openssl binary. Tests write their input under dir_, call run(), then take the result from an
// output file or from standard output. Without an executable at kOpenssl they are skipped, not
// failed.
class OpensslCli : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kOpenssl, X_OK) != 0)
            GTEST_SKIP() << kOpenssl << " is not installed";
        // mkdtemp() replaces the XXXXXX in place, so it needs the string's writable buffer, and
        // tmpl then holds the real name. dir_ is set only once the directory exists.
        std::string tmpl = (fs::temp_directory_path() / "vocipher-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // Kept beside rng_ so that a test can name it in its failure trace; keys, messages and
        // lengths all derive from it.
        seed_ = std::random_device{}();
        rng_.seed(seed_);
    }
    void TearDown() override {
        // TearDown() also runs after SetUp() has skipped or failed, when dir_ is still empty and
        // there is nothing to remove.
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    Bytes random(std::size_t n) {
        Bytes b(n);
        for (auto& c : b)
            c = static_cast<unsigned char>(rng_());
        return b;
    }
    // Both ends are included, so between(0, 300) can give 0 and 300.
    std::size_t between(std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
    }

    fs::path write(const char* name, const Bytes& data) {
        fs::path p = dir_ / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before openssl opens it.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
        return p;
    }
    // A file that cannot be opened gives an empty result, which then shows up as a mismatch in the
    // caller's comparison.
    Bytes read(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }

    // Runs an openssl command (arguments are hex strings and paths of our
    // own temporary directory only); returns its standard output, and
    // whether it exited 0.
    bool run(const std::string& args, std::string* out = nullptr) {
        std::string cmd = std::string(kOpenssl) + " " + args + " 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p)
            return false;
        std::string s;
        char buf[256];
        std::size_t n;
        // Drain the pipe before pclose(): closing it early could kill openssl with SIGPIPE and
        // turn a good run into a nonzero status.
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            s.append(buf, n);
        int rc = pclose(p);
        if (out)
            *out = s;
        // pclose() returns a wait status, or -1 on error, so 0 means a normal exit with code 0.
        return rc == 0;
    }

    fs::path dir_;
    unsigned seed_ = 0;
    std::mt19937 rng_;
};

}  // namespace

TEST_F(OpensslCli, HmacMatchesDgst) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    struct Algo {
        const char* flag;
        std::function<std::unique_ptr<Hash>()> make;
    };
    const Algo algos[] = {
        {"-md5", [] { return std::make_unique<MD5>(); }},
        {"-sha1", [] { return std::make_unique<SHA1>(); }},
        {"-sha256", [] { return std::make_unique<SHA256>(); }},
    };
    for (const Algo& a : algos) {
        // One hash object serves all three rounds. That respects HMAC's exclusive use of it,
        // because each round's mac is destroyed before the next is built.
        auto hash = a.make();
        for (int round = 0; round < 3; ++round) {
            // Keys shorter and longer than a block; messages of any size.
            const Bytes key = random(between(1, 100)), msg = random(between(0, 300));
            SCOPED_TRACE(std::string(a.flag) + " key " + hex(key) + " msg " + hex(msg));
            HMAC mac(*hash, key.data(), key.size());
            Bytes ours(mac.digestSize());
            ASSERT_TRUE(mac.update(msg.data(), msg.size()));
            ASSERT_TRUE(mac.digest(ours.data()));
            std::string out;
            ASSERT_TRUE(run(std::string("dgst ") + a.flag + " -mac HMAC -macopt hexkey:" + hex(key) + " " +
                                write("msg", msg).string(),
                            &out));
            // "HMAC-MD5(<file>)= <hex>"
            auto eq = out.rfind("= ");
            // Searching from the end finds the separator before the digest even if the file path
            // contains the same characters.
            ASSERT_NE(eq, std::string::npos) << out;
            std::string theirs = out.substr(eq + 2);
            while (!theirs.empty() && (theirs.back() == '\n' || theirs.back() == '\r'))
                theirs.pop_back();
            EXPECT_EQ(hex(ours), theirs);
        }
    }
}

TEST_F(OpensslCli, CiphersMatchEnc) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    using Mode = bool (*)(const BlockCipher&, const unsigned char*, const unsigned char*, unsigned char*,
                          std::size_t);
    struct Algo {
        const char* args;  // cipher and options for "openssl enc"
        bool des;
        Mode encrypt, decrypt;
        bool whole;  // whole blocks only
    };
    // With -nopad openssl adds no padding block, so its ciphertext is as long as ours. Naming a
    // provider stops the default one from loading by itself, hence both on the DES line. DES has
    // to stay last: the skip below leaves the whole test, and by then the AES entries have been
    // checked.
    const Algo algos[] = {
        {"-aes-128-cbc -nopad", false, CBC_encrypt, CBC_decrypt, true},
        {"-aes-128-cfb", false, CFB128_encrypt, CFB128_decrypt, false},
        {"-des-cbc -nopad -provider legacy -provider default", true, CBC_encrypt, CBC_decrypt, true},
    };
    for (const Algo& a : algos) {
        const std::size_t bs = a.des ? DES::kBlockSize : AES128::kBlockSize;
        for (int round = 0; round < 3; ++round) {
            const Bytes key = random(a.des ? DES::kKeySize : AES128::kKeySize), iv = random(bs);
            // CBC gets 1 to 16 whole blocks, which is 8 to 128 bytes for DES and 16 to 256 for
            // AES. CFB gets any length from 1 to 300, so partial last blocks are covered.
            const Bytes plain = random(a.whole ? bs * between(1, 16) : between(1, 300));
            SCOPED_TRACE(std::string(a.args) + " key " + hex(key) + " iv " + hex(iv) + " len " +
                         std::to_string(plain.size()));
            const std::string common = std::string("enc ") + a.args + " -K " + hex(key) + " -iv " + hex(iv);
            const fs::path in = write("plain", plain), out = dir_ / "cipher";
            if (!run(common + " -in " + in.string() + " -out " + out.string())) {
                // Only DES may be missing from an openssl build; a failing AES command is a real
                // error.
                if (a.des)
                    GTEST_SKIP() << "this openssl cannot run DES-CBC";
                FAIL() << "openssl " << common;
            }
            const Bytes theirs = read(out);

            std::unique_ptr<BlockCipher> c;
            if (a.des)
                c = std::make_unique<DES>(key.data());
            else
                c = std::make_unique<AES128>(key.data());
            ASSERT_TRUE(c->ready());
            Bytes ours(plain.size());
            ASSERT_TRUE(a.encrypt(*c, iv.data(), plain.data(), ours.data(), plain.size()));
            EXPECT_EQ(hex(ours), hex(theirs));
            // And back: our decryption of their ciphertext.
            Bytes back(theirs.size());
            // Starting from their ciphertext keeps this check independent of our encryption: a
            // mistake made the same way in both directions would survive a round trip.
            ASSERT_TRUE(a.decrypt(*c, iv.data(), theirs.data(), back.data(), theirs.size()));
            EXPECT_EQ(hex(back), hex(plain));
        }
    }
}
