// The instance's side outside the state machine: registering its VRRP
// interface with the kernel and setting its flags, the parent interface
// and the address tables it follows, the report to the interface manager,
// the state scripts, and the advertisements and gratuitous ARP it sends
// and receives.
#pragma once

#include <list>
#include <map>
#include <string>

#include "addrs.h"
#include "instance.h"
#include "packets.h"
#include "vo/bus/handler.h"
#include "vo/core/runner.h"
#include "vo/device/kdev.h"

namespace vrrp {

enum : u32 {
    VRRP_MAC = 10,    // raw, in the report
    VRRP_STATE = 11,  // u32, in the report's IF_CONFIG
    IF_KEY_KIND = 0x10002,
    IF_FLAGS = 0x10003,
    IF_INDEX = 0x10004,
    IF_KERNEL_NAME = 0x10005,
    IF_DEFAULTS = 0x1000a,
    IM_CMD_REPORT = 4,  // the interface manager takes a report
    SCRIPT_CMD_RUN = 1,
    SCRIPT_KEY_TEXT = 101,
    TOPIC_VRRP = 62,
};

class VrrpBinding : public VrrpIo {
public:
    // bus: the handler that sends reports and scripts and posts requests.
    VrrpBinding(vo::Handler& bus, vo::ThinRunner& runner);
    ~VrrpBinding() override;

    // The kernel device and the frame socket while they are open (null
    // otherwise); the address mirrors.
    void setDevices(vo::KernelDevice* vrrpDev, vo::KernelDevice* frames);
    void setMirrors(const Addr4Mirror* m4, const Addr6Mirror* m6);

    // ---- VrrpIo ----
    void logOut(const std::string& line) override;
    void logStream(int level, const std::string& line) override;
    void sendAdvert(VrrpInstance& in, u32 priority) override;
    void announce(VrrpInstance& in) override;
    void setKernelFlag(VrrpInstance& in, bool on) override;
    void sendReport(VrrpInstance& in) override;
    void runScript(VrrpInstance& in, const std::string& script) override;
    void syncPeerChanged(VrrpInstance&) override {}
    void defer(VrrpInstance& in, vo::function<void()> fn) override;
    void startInstance(VrrpInstance& in) override;
    void stopInstance(VrrpInstance& in, bool shutdown) override;
    void parentChanged(VrrpInstance& in, const vo::message& parent) override;
    void updateAddrs(VrrpInstance& in) override;
    vo::message report(VrrpInstance& in) override;
    void forget(VrrpInstance& in) override;

    void updateAddrs4(VrrpInstance& in);
    void updateAddrs6(VrrpInstance& in);
    static bool ready(const VrrpInstance& in);
    // A received packet (the receive socket's callback; tests call it with
    // their own bytes).  IPv4: the packet with its IP header; IPv6: the
    // VRRP packet, its sender and hop limit (-1: none).
    void received4(VrrpInstance& in, const u8* p, size_t n);
    void received6(VrrpInstance& in, const u8* p, size_t n, const Addr6& sender, int hoplimit);

    // Pending gratuitous-ARP repeats.
    size_t arpRepeats() const { return arps_.size(); }

protected:
    // The end of a start: the reply (or time-out) of the start report.
    void initCont(VrrpInstance& in);
    // Opens the receive socket (false: logged, no state is chosen); -1 in
    // *fd for an instance that receives nothing (sandboxed without a
    // namespace of its own).
    virtual bool openReceive(VrrpInstance& in, int* fd);
    virtual void sendGratuitousArp(int ifindex, const std::array<u8, 6>& mac, u32 addr);
    void restart(VrrpInstance& in, bool shutdown);

private:
    void recvDispatch(VrrpInstance& in);
    void handleVerdict(VrrpInstance& in, const RecvVerdict& v, const std::string& sender);
    void sendFrame(const bytes& frame, const char* what);

    struct ArpRepeat {
        int ifindex;
        std::array<u8, 6> mac;
        u32 addr;
        vo::TimerHandle timer;
    };

    vo::Handler& bus_;
    vo::ThinRunner& runner_;
    vo::KernelDevice* dev_ = nullptr;
    vo::KernelDevice* frames_ = nullptr;
    const Addr4Mirror* m4_ = nullptr;
    const Addr6Mirror* m6_ = nullptr;
    std::list<ArpRepeat> arps_;
    int arpFd_ = -1;
    std::multimap<VrrpInstance*, vo::TimerHandle> deferred_;
};

}  // namespace vrrp
