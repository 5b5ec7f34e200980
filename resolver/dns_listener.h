// The client-facing listener (UDP and TCP port 53, hotspot listeners) and
// the leave control that follows it.
//
// For now this is the listener's outline: it keeps what the program and
// the configuration ask of it (the last openListeners() and how often it
// was called, written as a line on standard output), the sizes derived
// from the packet size, the program's clock and the may-leave flag with its
// rule; it opens no socket.  A port-53 or hotspot listener that was asked
// for counts as open for the leave rule, as it will once sockets exist.
//
// Leave rule (whether the loader may stop the idle program):
//  - after every openListeners(): setupLeave(0) when the may-leave flag is
//    false or port-53 or hotspot listening is on, else setupLeave(1000);
//  - setLeave(flag): stores the flag; when any listener is open nothing
//    else happens, else setupLeave(1000) for true and setupLeave(0) for
//    false.
#pragma once

#include <ctime>

#include "vo/core/function.h"
#include "vo/core/runner.h"
#include "vo/core/types.h"

class DnsListener {
public:
    using LeaveFn = vo::function<void(vo::u32 idleTicks)>;

    static constexpr vo::u32 LEAVE_IDLE = 1000;
    static constexpr vo::u32 SWEEP_TICKS = 12000;

    struct Opening {
        bool port53 = false;
        bool hotspot = false;
        vo::u32 hotspotPort = 0;
        vo::u32 packetSize = 0;
        friend bool operator==(const Opening&, const Opening&) = default;
    };

    explicit DnsListener(LeaveFn leave);
    ~DnsListener();
    DnsListener(const DnsListener&) = delete;
    DnsListener& operator=(const DnsListener&) = delete;

    // The program's start: nothing open, the flag false, the largest reply
    // 0xffff, the TCP session sweep timer running.
    void start();
    void openListeners(bool port53, bool hotspot, vo::u32 hotspotPort, vo::u32 packetSize);
    // Closes every listener and drops requests and sessions (no leave call).
    void closeAll();
    void stopSweep();

    void setLeave(bool mayLeave);
    bool mayLeave() const { return mayLeave_; }
    bool anyOpen() const { return port53Open_ || hotspotOpen_; }

    // The last openListeners() and the number of calls so far.
    const Opening& lastOpening() const { return last_; }
    unsigned openings() const { return openings_; }
    // The UDP reply limit, min(0xffff, packet size), and the shared buffer
    // size, max(limit, 4096).
    vo::u32 udpLimit() const { return udpLimit_; }
    vo::u32 bufferSize() const { return bufferSize_; }
    // The largest reply the listener composes (TCP).
    vo::u32 largestReply() const { return largestReply_; }

    // Seconds of wall-clock time, refreshed by the program's clock timer;
    // every TTL and session deadline counts in it.
    std::time_t now = 0;

private:
    void sweep();

    LeaveFn leave_;
    bool mayLeave_ = false;
    bool port53Open_ = false, hotspotOpen_ = false;
    vo::u32 largestReply_ = 0xffff;
    vo::u32 udpLimit_ = 0, bufferSize_ = 0;
    Opening last_;
    unsigned openings_ = 0;
    vo::Timer sweepTimer_;
};
