#include "dns_listener.h"

#include <algorithm>
#include <string>

#include "resolver_log.h"

DnsListener::DnsListener(LeaveFn leave) : leave_(std::move(leave)) {}

DnsListener::~DnsListener() = default;

void DnsListener::start() {
    mayLeave_ = false;
    largestReply_ = 0xffff;
    port53Open_ = hotspotOpen_ = false;
    sweepTimer_ = vo::Timer(SWEEP_TICKS, [this] { sweep(); });
}

void DnsListener::sweep() {
    // No sessions yet: only the timer goes on.
    sweepTimer_ = vo::Timer(SWEEP_TICKS, [this] { sweep(); });
}

void DnsListener::stopSweep() { sweepTimer_.cancel(); }

void DnsListener::openListeners(bool port53, bool hotspot, vo::u32 hotspotPort,
                                vo::u32 packetSize) {
    closeAll();
    udpLimit_ = std::min<vo::u32>(0xffff, packetSize);
    bufferSize_ = std::max<vo::u32>(udpLimit_, 4096);
    port53Open_ = port53;
    hotspotOpen_ = hotspot;
    last_ = Opening{port53, hotspot, hotspotPort, packetSize};
    openings_++;
    say("open listeners: port53:" + std::to_string(port53) + " hotspot:" +
        std::to_string(hotspot) + " hotspot port:" + std::to_string(hotspotPort) +
        " packet size:" + std::to_string(packetSize));
    if (!mayLeave_ || port53 || hotspot)
        leave_(0);
    else
        leave_(LEAVE_IDLE);
}

void DnsListener::closeAll() { port53Open_ = hotspotOpen_ = false; }

void DnsListener::setLeave(bool mayLeave) {
    mayLeave_ = mayLeave;
    if (anyOpen()) return;
    leave_(mayLeave ? LEAVE_IDLE : 0);
}
