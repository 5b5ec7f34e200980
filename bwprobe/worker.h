// The test worker: the program started again by TestHelper with the
// worker command line.  TCP workers move the test data on their sockets
// themselves, paced by SendPacer, with the status records of both sides
// inside the stream; UDP workers attach one UDP socket per connection to
// the traffic device and only exchange status records on the control
// connection and adapt the device's rate.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "wire.h"

namespace bw {

class SendPacer {
public:
    SendPacer() = default;
    SendPacer(u32 smaller, u32 larger, u64 speed, u64 nowUs);

    // The size of the next chunk to send, or 0 when the sender must wait.
    u32 step(u64 nowUs);
    // Lets the credit grow to now; the microseconds until the next chunk
    // is covered (0: now).
    u64 waitUs(u64 nowUs);

    // Unlimited UDP: the receiver counted `bytes` in a second.
    void onReport(u64 bytes);
    // Unlimited UDP: no report for more than two seconds.
    void onSilence();

    u64 speed() const { return speed_; }
    u64 rate() const { return rate_; }
    u32 average() const { return avg_; }
    u32 nextSize() const { return next_; }
    double credit() const { return credit_; }

private:
    u32 pick();
    u32 min_ = 0, max_ = 0, avg_ = 0;
    u64 speed_ = 0, rate_ = 0;
    u64 last_ = 0;
    double credit_ = 0;
    u32 next_ = 0;
    std::array<u64, 10> history_{};
};

// The byte rate of a speed in bits per second (0: unlimited).
u64 paceRate(u64 speed);

class StatusScanner {
public:
    // Looks for the next complete record in data[0..len) from where the
    // last call stopped; false at the end of the buffer (a record not yet
    // complete continues with the next buffer).
    bool feed(const u8* data, size_t len);
    const u8* record() const { return rec_.data(); }

private:
    std::array<u8, STATUS_RECORD_SIZE> rec_{STATUS_MARKER};
    int pos_ = -1;
    size_t resume_ = 0;
};

// The random fill of a TCP chunk: never the marker byte.
void fillRandom(u8* buf, size_t len, u32& state);

// Ports of UDP connection i of a test whose port argument is p.
struct UdpPorts {
    u16 local, remote;
};
UdpPorts udpPorts(bool serverSide, u16 p, u32 i);

// The parsed worker command line.
struct WorkerArgs {
    bool serverSide = false;
    int statusPipe = -1, commandPipe = -1;
    u32 connections = 1, protocol = PROTO_TCP, direction = 0;
    u32 smaller = 0, larger = 0;
    u64 speed = 0;
    std::vector<int> sockets;
    bool random = false;
    u16 port = 0;
    std::string remote, local;
    u32 scopeId = 0;
};
bool parseWorkerArgs(int argc, char** argv, WorkerArgs& out);

// The pace of a TCP worker that holds `own` of the test's connections.
u64 workerSpeed(u64 testSpeed, u32 connections, size_t own);

// The worker's clock (wall-clock microseconds); tests put their own.
using WorkerClock = u64 (*)();
void setWorkerClock(WorkerClock fn);

int runWorker(int argc, char** argv);

}  // namespace bw
