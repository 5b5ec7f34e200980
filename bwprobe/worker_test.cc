// The worker's pieces: chunk sizes and pacing on synthetic times, records
// found in the stream, compact counts, UDP ports, the rate adaptation of an
// unlimited UDP test, the command line, and a real worker process that
// hears nothing for 30 seconds.
#include "worker.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "wire.h"

namespace bw {
namespace {

TEST(SendPacer, ChunkSizes) {
    struct Case {
        u32 smaller, larger;
    } cases[] = {{100, 100}, {100, 101}, {100, 200}, {32768, 32768}};
    for (auto c : cases) {
        SendPacer p(c.smaller, c.larger, 0, 0);
        for (int i = 0; i < 1000; ++i) {
            u32 n = p.step(u64(i));
            ASSERT_GE(n, c.smaller);
            // The larger size itself is never chosen (unless both are equal).
            if (c.larger > c.smaller) {
                ASSERT_LT(n, c.larger);
            } else {
                ASSERT_EQ(n, c.smaller);
            }
        }
    }
}

TEST(SendPacer, RatesOnSyntheticTimes) {
    struct Case {
        u64 speed;
        u32 size;
        u64 bytesPerSecond;
    } cases[] = {
        {8000000, 1500, 1000000},   // 8 Mbit/s gives 1,000,000 bytes a second
        {8000000, 32768, 1000000},  // whatever the chunk
        {4000000, 1000, 500000},
        {7, 52, 1},                 // below 8 bits a second: one byte
    };
    for (auto c : cases) {
        SendPacer p(c.size, c.size, c.speed, 0);
        EXPECT_EQ(p.rate(), c.bytesPerSecond);
        u64 sent = 0;
        const u64 seconds = 10;
        for (u64 t = 0; t <= seconds * 1000000; t += 250) sent += p.step(t);
        double expect = double(c.bytesPerSecond * seconds);
        EXPECT_NEAR(double(sent), expect, c.size + expect * 0.001) << c.speed;
    }
    // Unlimited: every call gives a chunk.
    SendPacer u(100, 100, 0, 0);
    EXPECT_EQ(u.rate(), 0x40000000u);
    EXPECT_EQ(u.step(0), 100u);
    EXPECT_EQ(u.step(0), 100u);
}

TEST(SendPacer, WaitCoversTheNextChunk) {
    SendPacer p(1000, 1000, 8000000, 0);  // 1,000,000 bytes a second
    EXPECT_EQ(p.waitUs(0), 1000u);        // 1000 bytes take a millisecond
    EXPECT_EQ(p.waitUs(500), 500u);
    EXPECT_EQ(p.waitUs(1000), 0u);
    EXPECT_EQ(p.step(1000), 1000u);
    EXPECT_EQ(p.step(1000), 0u);
}

TEST(WorkerSpeed, SharesTheTestsSpeed) {
    // Four connections in two workers: each paces 4 Mbit/s.
    EXPECT_EQ(workerSpeed(8000000, 4, 2), 4000000u);
    EXPECT_EQ(workerSpeed(8000000, 1, 1), 8000000u);
    EXPECT_EQ(workerSpeed(0, 20, 5), 0u);
}

TEST(UdpRate, AdaptationSequence) {
    SendPacer p(1500, 1500, 0, 0);
    EXPECT_EQ(p.rate(), 0x40000000u);
    struct Step {
        bool silence;
        u64 report;
        u64 rate;
    } steps[] = {
        {false, 1000000, 1100000},  // down to what arrives, plus a tenth
        {false, 1000000, 1100000},  // stays while the reports stay
        {false, 1000000, 1100000},
        {false, 2000000, 6600000},  // up: rate + 5 x (2,200,000 - rate)
        {false, 500000, 2200000},   // the largest of the last ten counts
        {true, 0, 1000000},         // silence: half the largest report
        {true, 0, 500000},
        {false, 100, 750000},       // the halved history still counts
    };
    for (auto s : steps) {
        if (s.silence)
            p.onSilence();
        else
            p.onReport(s.report);
        EXPECT_EQ(p.rate(), s.rate);
    }
    // Never below the average size.
    SendPacer fresh(1000, 2000, 0, 0);
    fresh.onReport(100);
    EXPECT_EQ(fresh.rate(), 1500u);
    // A paced test keeps its rate.
    SendPacer paced(1500, 1500, 8000000, 0);
    paced.onReport(10);
    paced.onSilence();
    EXPECT_EQ(paced.rate(), 1000000u);
}

TEST(StatusScanner, RecordsInTheStream) {
    StatusRecord r;
    r.load = 42;
    r.sequence = 7;
    r.bytes = 123456;
    auto rec = encodeStatus(r);
    struct Case {
        const char* name;
        std::vector<std::vector<u8>> buffers;  // fed one after the other
        int records;
    };
    std::vector<u8> data(100, 0);
    auto with = [&](size_t at, size_t cut) {
        std::vector<u8> whole = data;
        whole.insert(whole.begin() + long(at), rec.begin(), rec.end());
        return std::vector<std::vector<u8>>{{whole.begin(), whole.begin() + long(cut)},
                                            {whole.begin() + long(cut), whole.end()}};
    };
    std::vector<u8> two(rec.begin(), rec.end());
    two.insert(two.end(), rec.begin(), rec.end());
    Case cases[] = {
        {"whole", with(10, 112), 1},
        {"split in the middle", with(10, 16), 1},
        {"split after the marker", with(10, 11), 1},
        {"split before the marker", with(10, 10), 1},
        {"two back to back", {two}, 2},
        {"dangling marker", {{0, 0, STATUS_MARKER, 1, 2, 3}}, 0},
    };
    for (auto& c : cases) {
        StatusScanner s;
        int found = 0;
        for (auto& b : c.buffers)
            while (s.feed(b.data(), b.size())) {
                StatusRecord got = decodeStatus(s.record());
                EXPECT_EQ(got.sequence, 7u) << c.name;
                EXPECT_EQ(got.bytes, 123456u) << c.name;
                EXPECT_EQ(got.load, 42) << c.name;
                ++found;
            }
        EXPECT_EQ(found, c.records) << c.name;
    }
    // A dangling marker stays open until more data arrives.
    StatusScanner s;
    EXPECT_FALSE(s.feed(rec.data(), 5));
    EXPECT_TRUE(s.feed(rec.data() + 5, 7));
}

TEST(Fill, NeverTheMarker) {
    std::vector<u8> buf(1 << 20);
    u32 state = 12345;
    fillRandom(buf.data(), buf.size(), state);
    size_t zeros = 0;
    for (u8 b : buf) {
        ASSERT_NE(b, STATUS_MARKER);
        zeros += b == 0;
    }
    EXPECT_LT(zeros, buf.size() / 64);
}

TEST(Wire, CompactCountsAndSpeeds) {
    EXPECT_EQ(encodeCount(u64(1) << 31), 0x80200000u);
    EXPECT_EQ(decodeCount(0x80200000u), u64(1) << 31);
    EXPECT_EQ(encodeCount((u64(1) << 31) - 1), 0x7fffffffu);
    EXPECT_EQ(decodeCount(0x7fffffffu), (u64(1) << 31) - 1);
    EXPECT_EQ(encodeSpeed(u64(1) << 31), 0x80008000u);
    EXPECT_EQ(decodeSpeed(0x80008000u), u64(1) << 31);
    // 17.8 Gbit/s of TCP on a veth is above 2^31 bytes a second.
    u64 big = 2225000000;
    EXPECT_NEAR(double(decodeCount(encodeCount(big))), double(big), 1024);
}

TEST(Wire, LoadByte) {
    struct Case {
        i32 load;
        u8 byte;
        i32 readBack;
    } cases[] = {{-1, 0x00, -1}, {0, 0x80, 0}, {95, 0x80 | 95, 95}, {150, 0x80 | 100, 100}};
    for (auto c : cases) {
        EXPECT_EQ(loadByte(c.load), c.byte) << c.load;
        StatusRecord r;
        r.load = c.load;
        EXPECT_EQ(decodeStatus(encodeStatus(r).data()).load, c.readBack) << c.load;
    }
}

TEST(UdpPorts, BothSides) {
    // Session 1 with the default base: port argument 2001.
    for (u32 i = 0; i < 3; ++i) {
        UdpPorts s = udpPorts(true, 2001, i), c = udpPorts(false, 2001, i);
        EXPECT_EQ(s.local, 2001);
        EXPECT_EQ(s.remote, 2257 + i);
        EXPECT_EQ(c.local, 2257 + i);
        EXPECT_EQ(c.remote, 2001);
    }
    EXPECT_EQ(peerPortBase(65300), 20);
    EXPECT_EQ(peerPortBase(65279), 65535);
    EXPECT_EQ(udpPorts(true, 65300, 1).remote, 21);
}

TEST(WorkerArgs, CommandLine) {
    std::vector<std::string> tcp = {"bwprobe", "1", "5", "6", "4", "1", "512", "100", "200",
                                    "8000000", "7", "8", "-1", "0"};
    std::vector<char*> argv;
    for (auto& s : tcp) argv.push_back(s.data());
    WorkerArgs a;
    ASSERT_TRUE(parseWorkerArgs(int(argv.size()), argv.data(), a));
    EXPECT_TRUE(a.serverSide);
    EXPECT_EQ(a.statusPipe, 5);
    EXPECT_EQ(a.commandPipe, 6);
    EXPECT_EQ(a.connections, 4u);
    EXPECT_EQ(a.direction, DIR_SEND);
    EXPECT_EQ(a.speed, 8000000u);
    EXPECT_EQ(a.sockets, (std::vector<int>{7, 8}));
    EXPECT_FALSE(a.random);
    std::vector<std::string> udp = {"bwprobe", "0", "5", "6", "1", "0", "256", "1500", "1500",
                                    "0", "7", "-1", "1", "2001", "10.0.0.1", "10.0.0.2", "3"};
    argv.clear();
    for (auto& s : udp) argv.push_back(s.data());
    ASSERT_TRUE(parseWorkerArgs(int(argv.size()), argv.data(), a));
    EXPECT_EQ(a.port, 2001);
    EXPECT_EQ(a.remote, "10.0.0.1");
    EXPECT_EQ(a.local, "10.0.0.2");
    EXPECT_EQ(a.scopeId, 3u);
    // Too short (no random after the sockets), not a number.
    argv.resize(12);
    EXPECT_FALSE(parseWorkerArgs(12, argv.data(), a));
    tcp[2] = "x";
    argv.clear();
    for (auto& s : tcp) argv.push_back(s.data());
    EXPECT_FALSE(parseWorkerArgs(int(argv.size()), argv.data(), a));
}

// A clock that jumps 31 seconds ahead after its first few readings.
std::atomic<int> g_reads{0};
u64 jumpingClock() {
    static const u64 start = 1000000000000ull;
    return start + (++g_reads > 3 ? 31000000ull : 0);
}

TEST(Worker, EndsAfterThirtySecondsOfSilence) {
    int sp[2], st[2], cm[2], out[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    ASSERT_EQ(pipe(st), 0);
    ASSERT_EQ(pipe(cm), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        setWorkerClock(jumpingClock);
        std::vector<std::string> args = {"bwprobe", "1", std::to_string(st[1]),
                                         std::to_string(cm[0]), "1", "1", "256", "32768",
                                         "32768", "0", std::to_string(sp[0]), "-1", "0"};
        std::vector<char*> argv;
        for (auto& s : args) argv.push_back(s.data());
        _exit(runWorker(int(argv.size()), argv.data()));
    }
    close(out[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    EXPECT_NE(text.find("-tcp-recv:  no info from remote for 30 secs"), std::string::npos) << text;
    for (int fd : {sp[0], sp[1], st[0], st[1], cm[0], cm[1], out[0]}) close(fd);
}

}  // namespace
}  // namespace bw
