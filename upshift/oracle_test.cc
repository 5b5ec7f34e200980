// maskToLen, rdFromFields and routeTargetMsg over random inputs against
// the rules worked out independently in tests/upshift/oracle.py (python3 with
// the RFC 4364 byte layout).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "toolkit.h"
#include "vo/testing/oracle.h"

using namespace upshift;
using namespace vo;

namespace {

std::string hex(const std::array<u8, 8>& b) {
    char buf[17];
    // Each call writes two digits and a terminator that the next call overwrites, so 17 bytes hold
    // the 16 digits and the last terminator.
    for (int i = 0; i < 8; i++) snprintf(buf + 2 * i, 3, "%02x", b[i]);
    return buf;
}

}  // namespace

TEST(UpshiftOracle, ArithmeticAgreesWithPython) {
    // The fixed seed repeats the same cases on each run, so a disagreement can be reproduced.
    std::mt19937 rng(7);
    auto pick = [&](std::initializer_list<u32> edges) {
        // An edge value or a random one, so that the boundaries are hit.
        if (rng() % 2) return *(edges.begin() + rng() % edges.size());
        return u32(rng());
    };
    // The process id keeps test runs at the same time from writing to one file.
    std::string file = std::filesystem::temp_directory_path() / ("upshift-oracle-" + std::to_string(getpid()));
    std::ofstream out(file);
    for (int i = 0; i < 3000; i++) {
        // Two masks in three are contiguous, with lengths 1 to 32: a shift of 8 gives 24. A shift
        // by 32 would be undefined, so length 0 comes from the next line.
        u32 mask = rng() % 3 ? ~u32(0) << (rng() % 32) : u32(rng());
        if (i % 50 == 0) mask = 0;
        out << "M " << mask << " " << maskToLen(mask) << "\n";
    }
    for (int i = 0; i < 3000; i++) {
        int flag = int(rng() % 3);  // 0 absent, 1 true, 2 false
        u32 as = pick({0, 65535, 65536, 0xffffffff}), ip = u32(rng()), num = pick({0, 65535, 65536, 0xffffffff});
        message r;
        if (flag) r.insert<bool>(1, flag == 1);
        r.insert<u32>(2, as);
        r.insert<u32>(3, ip);
        r.insert<u32>(4, num);
        out << "F " << flag << " " << as << " " << ip << " " << num << " "
            << hex(rdFromFields(r, 1, 2, 3, 4).bytes()) << "\n";
    }
    for (int i = 0; i < 3000; i++) {
        // Type 3 lies outside the three layouts. Address and AS are both set, so using the wrong
        // one shows up.
        u32 type = rng() % 4, as = pick({0, 65535, 65536, 0xffffffff}), ip = u32(rng());
        u32 num = pick({0, 65535, 65536, 0xffffffff});
        message r;
        r.insert<u32>(4000, type);
        r.insert<u32>(4001, ip);
        r.insert<u32>(4002, as);
        r.insert<u32>(4003, num);
        auto m = routeTargetMsg(r);
        std::string got = "none";
        if (m) {
            // "bad" marks a message that does not read back as a distinguisher.
            auto p = Prfx::fromMsg(m->get<message>(0x2c2c01));
            got = p && p->family == FAMILY_RD ? hex(p->rd.bytes()) : "bad";
        }
        out << "T " << type << " " << as << " " << ip << " " << num << " " << got << "\n";
    }
    // Closing flushes the cases before the Python script reads them.
    out.close();
    vo::test::expectOracleAgrees("tests/upshift/oracle.py", file);
}
