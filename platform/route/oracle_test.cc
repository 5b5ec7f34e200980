// libvoroute against Debian's python3 ipaddress: prefix texts,
// containment, and RTrie against a brute-force longest match over random
// prefixes.  The cases are written to a file that tests/oracles/route.py checks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "vo/route/prfx.h"
#include "vo/route/rtrie.h"
#include "vo/testing/oracle.h"

using namespace vo;

namespace {

// Each round writes two digits and a NUL that the next round overwrites; 16 bytes need 33 of the
// 40 characters.
std::string hex6(const Addr6& a) {
    char buf[40];
    for (int i = 0; i < 16; i++) snprintf(buf + 2 * i, 3, "%02x", a.b[i]);
    return buf;
}

// Source of the random prefixes. The fixed seed repeats the same cases on every run with the same
// standard library.
struct Gen {
    std::mt19937 rng{20240611};
    // A value from 0 to n - 1; n must not be 0, or n - 1 wraps around.
    u32 u(u32 n) { return std::uniform_int_distribution<u32>(0, n - 1)(rng); }
    Prfx v4() {
        // Addresses from a few clusters so that prefixes nest.
        u32 base[] = {0x0a000000, 0xc0a80000, 0x00000000, 0xffffff00};
        u32 a = base[u(4)] ^ (u(2) ? u(256) : rng());
        return Prfx::v4(a, u(33));
    }
    Prfx v6() {
        Addr6 a{};
        // Kinds 3 and 4 keep all 16 random bytes.
        int kind = u(5);
        for (int i = 0; i < 16; i++) a.b[i] = u8(rng());
        if (kind == 0) std::fill(a.b.begin() + 4, a.b.end(), 0);      // long zero run
        if (kind == 1) { a.b[0] = 0x20; a.b[1] = 0x01; a.b[2] = 0x0d; a.b[3] = 0xb8; }
        // Clears bytes 2-3, 6-7, 10-11 and 14-15, which are alternate groups, so the zero groups
        // are rarely adjacent.
        if (kind == 2) for (int i = 2; i < 16; i += 4) a.b[i] = a.b[i + 1] = 0;  // single zero groups
        return Prfx::v6(a, u(129));
    }
};

std::string line(const Prfx& p) {
    if (p.family == FAMILY_IPV4) return "4 " + std::to_string(p.addr4) + " " + std::to_string(p.len);
    return "6 " + hex6(p.addr6) + " " + std::to_string(p.len);
}

}  // namespace

TEST(RouteOracle, AgreesWithPythonIpaddress) {
    Gen g;
    // The process id keeps parallel runs from sharing a file.
    std::string file = std::filesystem::temp_directory_path() / ("route-oracle-" + std::to_string(getpid()));
    std::ofstream out(file);
    // Texts, including the embedded IPv4 forms inet_ntop writes.
    std::vector<Prfx> texts;
    for (int i = 0; i < 2000; i++) texts.push_back(i % 2 ? g.v4() : g.v6());
    // Edge cases for zero compression: a lone zero group, a longer second run, and two runs of
    // equal length.
    for (const char* s : {"::", "::1", "::2", "::1.2.3.4", "::ffff:1.2.3.4", "1:0:1:1:1:1:1:1",
                          "1:0:0:1:0:0:0:1", "fe80::1", "2001:db8:0:0:1:0:0:1"}) {
        Addr6 a;
        ASSERT_EQ(inet_pton(AF_INET6, s, a.b.data()), 1);
        texts.push_back(Prfx::v6(a, 128));
    }
    for (const Prfx& p : texts) out << "T " << line(p) << " " << p.str() << "\n";
    // Containment.
    for (int i = 0; i < 3000; i++) {
        bool six = i % 3 == 0;
        Prfx a = six ? g.v6() : g.v4();
        Prfx b = six ? g.v6() : g.v4();
        if (i % 2) {  // b inside or near a
            b = a;
            // Up to 3 bits longer than a, capped at the address width. The changed low byte may
            // then take b out of a: under a /30, flipping bit 0 stays inside and flipping bit 2
            // leaves it.
            b.len = std::min<u32>(a.len + g.u(4), a.width());
            if (six) b.addr6.b[15] ^= u8(g.u(256));
            else b.addr4 ^= g.u(256);
        }
        out << "C " << line(a) << " " << line(b) << " " << (a.contains(b) ? 1 : 0) << "\n";
    }
    // Trie against brute force.
    for (int fam : {4, 6}) {
        RTrie<int> t;
        for (int i = 0; i < 400; i++) {
            Prfx p = fam == 4 ? g.v4() : g.v6();
            // The value is the insertion number, and repeated prefixes are written out as well, in
            // the order they were inserted.
            t.insert(p, i);
            out << "I " << line(p) << " " << i << "\n";
        }
        for (int i = 0; i < 2000; i++) {
            Prfx q = fam == 4 ? g.v4() : g.v6();
            // Queries are full addresses, 32 or 128 bits long.
            q.len = q.width();
            u32 len = 0;
            const int* d = t.match(q, &len);
            // -1 with length 0 means no match; it cannot be confused with a stored value, as those
            // run from 0 to 399.
            out << "Q " << line(q) << " " << (d ? *d : -1) << " " << (d ? len : 0) << "\n";
        }
        // Ends one family's cases; the next family starts with an empty trie.
        out << "R\n";
    }
    // Flushes the buffered cases to disk before the script reads them.
    out.close();
    vo::test::expectOracleAgrees("tests/oracles/route.py", file);
}
