// standin_interfaces: the interface manager [20] for daemons under test.
//
// [20,0] is the interface list: a map with one object per kernel link of
// the program's network namespace (read with netlink at start and on the
// `links` directive; the links are only read, never changed, and addresses
// are only added to VRRP interfaces, see below), object id =
// kernel interface index:
//   IF_TYPE 0x10001        kind: 1 Ethernet (and veth), 12 bridge, 30 VLAN, 0 other
//   IF_FLAGS 0x10003       0x41 (known to the kernel), | 0x100 when the link is up
//   IF_INDEX 0x10004       kernel interface index
//   IF_KERNEL_NAME 0x10005 kernel name
//   IF_NAME 0x10006        the name (the kernel name when the link was first seen)
//   IF_RUNNING 0x1000e     bool, the link is running
//   IF_MTU 0x10069, IF_HWADDR 1001 (raw), the counters 0x100f8 to 0x100ff
// OBJ_DISABLED and every other key belong to the configuration: set by the
// fixture or CMD_SETOBJ, kept across `links`.  Fixture objects with ids
// that are no link are served as they are.
//
// Own directives:
//   links      reads the links again: new links are added, gone ones
//              removed, changed ones updated (each notifies CMD_OBJ_CHANGED
//              subscribers); while running, every link whose IF_FLAGS or
//              IF_RUNNING changed since its last notification (or that is
//              new) is sent to the subscribers of NOTIFY_INTERFACE_CHANGE
//              as {OBJ_ID, IF_FLAGS, OBJ_DISABLED, IF_RUNNING}
//   no_links   drops the link objects; the list is the fixture's alone
// Command 6 (IF_CMD_GETALL_TYPE) on [20,0] is get-all over the objects
// whose IF_TYPE equals the request's (every object when it has none).
//
// In a network namespace of its own (VO_NETNS=1) it also acts as the
// manager does for VRRP interfaces:
//   - it follows the kernel's link events (rtnetlink), each one working
//     as a `links` directive, so a link set down or up is told to the
//     subscribers without the test's help;
//   - a VRRP report (command 4 on [20,0]) that names the registered
//     kernel interface (IF_KERNEL_NAME, IF_INDEX) puts the virtual
//     addresses of that VRRP interface on it: the objects of [20,1] whose
//     key 5 (else 10) is the report's OBJ_ID, as /32, and of [20,37] whose
//     key 7 (else 3) is, as /128 without duplicate address detection (both
//     routers hold them).  An address already there is left as it is.
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "engine.h"
#include "services.h"
#include "vo/bus/ids.h"
#include "vo/core/runner.h"

namespace {

using namespace standin;
using vo::u16;
using vo::u8;

struct Link {
    u32 index = 0;
    std::string name;
    std::string kind;  // IFLA_INFO_KIND
    u32 flags = 0;     // IFF_*
    u32 type = 0;      // ARPHRD_*
    u32 mtu = 0;
    vo::bytes hw;
    bool haveStats = false;
    rtnl_link_stats64 stats{};
};

// A route netlink socket; -1 and err when there is none.
int rtnetlink(std::string& err) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) err = std::string("netlink socket: ") + strerror(errno);
    return fd;
}

// The links of this namespace; false and err when netlink fails.
bool readLinks(std::vector<Link>& out, std::string& err) {
    out.clear();
    int fd = rtnetlink(err);
    if (fd < 0) return false;
    struct {
        nlmsghdr h;
        ifinfomsg i;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = RTM_GETLINK;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.i.ifi_family = AF_UNSPEC;
    if (send(fd, &req, sizeof req, 0) < 0) {
        err = std::string("netlink send: ") + strerror(errno);
        close(fd);
        return false;
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = std::string("netlink recv: ") + strerror(errno);
            close(fd);
            return false;
        }
        int len = int(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
             h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                close(fd);
                return true;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                err = "netlink error";
                close(fd);
                return false;
            }
            if (h->nlmsg_type != RTM_NEWLINK) continue;
            auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
            Link l;
            l.index = u32(ifi->ifi_index);
            l.flags = ifi->ifi_flags;
            l.type = ifi->ifi_type;
            int alen = int(IFLA_PAYLOAD(h));
            for (auto* a = IFLA_RTA(ifi); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
                const char* d = static_cast<const char*>(RTA_DATA(a));
                size_t dl = RTA_PAYLOAD(a);
                switch (a->rta_type) {
                case IFLA_IFNAME: l.name.assign(d, strnlen(d, dl)); break;
                case IFLA_MTU:
                    if (dl >= 4) memcpy(&l.mtu, d, 4);
                    break;
                case IFLA_ADDRESS: l.hw.assign(d, d + dl); break;
                case IFLA_STATS64:
                    if (dl >= sizeof l.stats) {
                        memcpy(&l.stats, d, sizeof l.stats);
                        l.haveStats = true;
                    }
                    break;
                case IFLA_LINKINFO: {
                    int il = int(dl);
                    for (auto* b = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(b, il);
                         b = RTA_NEXT(b, il))
                        if (b->rta_type == IFLA_INFO_KIND) {
                            const char* k = static_cast<const char*>(RTA_DATA(b));
                            l.kind.assign(k, strnlen(k, RTA_PAYLOAD(b)));
                        }
                    break;
                }
                default: break;
                }
            }
            out.push_back(std::move(l));
        }
    }
}

u32 kindOf(const Link& l) {
    if (l.kind == "bridge") return IF_KIND_BRIDGE;
    if (l.kind == "vlan") return IF_KIND_VLAN;
    if (l.type == ARPHRD_ETHER) return IF_KIND_ETHER;
    return IF_KIND_OTHER;
}

// The keys of an object that come from the kernel.
message kernelFields(const Link& l) {
    message m;
    m.insert<u32>(IF_TYPE, kindOf(l));
    u32 flags = IF_FLAG_PRESENT | IF_FLAG_VALID;
    if (l.flags & IFF_LOWER_UP) flags |= IF_FLAG_LINK;
    m.insert<u32>(IF_FLAGS, flags);
    m.insert<u32>(IF_INDEX, l.index);
    m.insert<std::string>(IF_KERNEL_NAME, l.name);
    m.insert<bool>(IF_RUNNING, (l.flags & IFF_RUNNING) != 0);
    m.insert<u32>(IF_MTU, l.mtu);
    m.insert<vo::bytes>(IF_HWADDR, l.hw);
    return m;
}

message counterFields(const Link& l) {
    message m;
    if (!l.haveStats) return m;
    m.insert<u32>(IF_RX_DROPS, u32(l.stats.rx_dropped));
    m.insert<u32>(IF_TX_DROPS, u32(l.stats.tx_dropped));
    m.insert<u32>(IF_RX_ERRORS, u32(l.stats.rx_errors));
    m.insert<u32>(IF_TX_ERRORS, u32(l.stats.tx_errors));
    m.insert<u64>(IF_RX_BYTES, l.stats.rx_bytes);
    m.insert<u64>(IF_TX_BYTES, l.stats.tx_bytes);
    m.insert<u64>(IF_RX_PACKETS, l.stats.rx_packets);
    m.insert<u64>(IF_TX_PACKETS, l.stats.tx_packets);
    return m;
}

bool ownNamespace() {
    const char* ns = getenv("VO_NETNS");
    return ns && strcmp(ns, "1") == 0;
}

// Adds one address (network order, `len` bytes) to interface `index`;
// false and err unless the kernel took it or had it already.
bool addAddress(u32 index, int family, const void* addr, size_t len, u8 prefix, u8 flags,
                std::string& err) {
    int fd = rtnetlink(err);
    if (fd < 0) return false;
    struct {
        nlmsghdr h;
        ifaddrmsg a;
        char attrs[64];
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.a);
    req.h.nlmsg_type = RTM_NEWADDR;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    req.h.nlmsg_seq = 1;
    req.a.ifa_family = u8(family);
    req.a.ifa_prefixlen = prefix;
    req.a.ifa_flags = flags;
    req.a.ifa_index = index;
    for (u16 type : {u16(IFA_LOCAL), u16(IFA_ADDRESS)}) {
        auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.h.nlmsg_len));
        rta->rta_type = type;
        rta->rta_len = u16(RTA_LENGTH(len));
        memcpy(RTA_DATA(rta), addr, len);
        req.h.nlmsg_len = NLMSG_ALIGN(req.h.nlmsg_len) + RTA_ALIGN(rta->rta_len);
    }
    bool ok = send(fd, &req, req.h.nlmsg_len, 0) >= 0;
    if (!ok) err = std::string("netlink send: ") + strerror(errno);
    char buf[1024];
    ssize_t n = ok ? recv(fd, buf, sizeof buf, 0) : -1;
    if (ok && n >= ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
        auto* h = reinterpret_cast<nlmsghdr*>(buf);
        int code = h->nlmsg_type == NLMSG_ERROR ? static_cast<nlmsgerr*>(NLMSG_DATA(h))->error : 0;
        if (code < 0 && code != -EEXIST) {
            err = strerror(-code);
            ok = false;
        }
    } else if (ok) {
        err = std::string("netlink recv: ") + strerror(errno);
        ok = false;
    }
    close(fd);
    return ok;
}

class InterfacesService : public Service {
public:
    std::string defaults() const override { return "map 0\nlinks\n"; }

    bool directive(Engine& e, const scenario::Line& l, Op& op, std::string& err) override {
        if (l.word != "links" && l.word != "no_links") return false;
        if (!l.args.empty()) {
            err = "takes no argument";
            return true;
        }
        if (l.word == "links")
            op = [this, &e] { refresh(e); };
        else
            op = [this, &e] { dropLinks(e); };
        return true;
    }

    void started(Engine& e) override {
        if (ownNamespace()) watchLinks(e);
    }

    bool serve(Engine& e, vo::Handler&, u32 h, const message& req, u32 cmd, message& out,
               std::string&) override {
        if (h == IF_H_LIST && cmd == IF_CMD_VRRP_REPORT) {
            if (ownNamespace() && req.has<std::string>(IF_KERNEL_NAME) && req.has<u32>(IF_INDEX))
                putVirtualAddresses(e, req.get<u32>(vo::OBJ_ID), req.get<u32>(IF_INDEX));
            return false;  // answered as before
        }
        if (h != IF_H_LIST || cmd != IF_CMD_GETALL_TYPE) return false;
        Conf only = e.conf(IF_H_LIST);
        if (req.has<u32>(IF_TYPE))
            for (auto it = only.objects.begin(); it != only.objects.end();)
                it = it->second.get<u32>(IF_TYPE) == req.get<u32>(IF_TYPE) ? std::next(it)
                                                                             : only.objects.erase(it);
        out = only.getAll(req.get<u32>(vo::OBJ_CONTINUE, vo::ID_NONE),
                          req.get<u32>(vo::OBJ_MAX_COUNT, 0));
        return true;
    }

private:
    // The report a VRRP service sends of each of its interfaces.
    static constexpr u32 IF_CMD_VRRP_REPORT = 4;
    static constexpr u32 ADDR4_TABLE = 1, ADDR6_TABLE = 37;

    void watchLinks(Engine& e) {
        int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        sockaddr_nl sa{};
        sa.nl_family = AF_NETLINK;
        sa.nl_groups = RTMGRP_LINK;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
            fprintf(stderr, "standin %s: cannot follow the links: %s\n", e.name().c_str(),
                    strerror(errno));
            if (fd >= 0) close(fd);
            return;
        }
        vo::getRunner()->addSocket(fd, vo::EV_READ, [this, &e](int s, u32) {
            // Whatever the events say (also when some were lost), the
            // links are read again whole.
            char buf[8192];
            while (recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
            }
            refresh(e);
        });
    }

    void putVirtualAddresses(Engine& e, u32 vrrpId, u32 index) {
        std::string err;
        if (Conf* c = e.findConf(ADDR4_TABLE))
            for (const auto& [id, o] : c->objects) {
                u32 iface = o.has<u32>(5) ? o.get<u32>(5) : o.get<u32>(10, 0);
                if (iface != vrrpId || !o.has<u32>(1)) continue;
                u32 a = o.get<vo::be32>(1).s_addr;
                if (!addAddress(index, AF_INET, &a, 4, 32, 0, err))
                    fprintf(stderr, "standin %s: address %u on %u: %s\n", e.name().c_str(), id,
                            index, err.c_str());
            }
        if (Conf* c = e.findConf(ADDR6_TABLE))
            for (const auto& [id, o] : c->objects) {
                u32 iface = o.has<u32>(7) ? o.get<u32>(7) : o.get<u32>(3, 0);
                if (iface != vrrpId || !o.has<vo::Addr6>(1)) continue;
                vo::Addr6 a = o.get<vo::Addr6>(1);
                if (!addAddress(index, AF_INET6, a.b.data(), 16, 128, IFA_F_NODAD, err))
                    fprintf(stderr, "standin %s: address %u on %u: %s\n", e.name().c_str(), id,
                            index, err.c_str());
            }
    }

    struct Seen {
        u32 flags = 0;
        bool running = false;
    };

    void refresh(Engine& e) {
        std::vector<Link> links;
        std::string err;
        if (!readLinks(links, err)) {
            fprintf(stderr, "standin %s: cannot read the links: %s\n", e.name().c_str(),
                    err.c_str());
            return;
        }
        Conf& c = e.conf(IF_H_LIST);
        c.map = true;
        std::set<u32> now;
        for (const Link& l : links) {
            now.insert(l.index);
            message k = kernelFields(l);
            auto it = c.objects.find(l.index);
            if (it == c.objects.end() || !linkIds_.count(l.index)) {
                message fresh = k;
                fresh.insert<std::string>(IF_NAME, l.name);
                if (it != c.objects.end()) {
                    // A fixture object with this id: its keys win.
                    fresh.merge(it->second);
                }
                fresh.merge(counterFields(l));
                e.setObject(IF_H_LIST, l.index, fresh);
            } else {
                message before = it->second;
                it->second.merge(k);
                it->second.merge(counterFields(l));
                message after = it->second;
                for (u32 key : {IF_RX_DROPS, IF_TX_DROPS, IF_RX_ERRORS, IF_TX_ERRORS}) {
                    before.remove<u32>(key);
                    after.remove<u32>(key);
                }
                for (u32 key : {IF_RX_BYTES, IF_TX_BYTES, IF_RX_PACKETS, IF_TX_PACKETS}) {
                    before.remove<u64>(key);
                    after.remove<u64>(key);
                }
                if (!(before == after)) e.notifyChange(IF_H_LIST, l.index);
            }
        }
        for (u32 id : linkIds_)
            if (!now.count(id)) {
                e.removeObject(IF_H_LIST, id);
                seen_.erase(id);
            }
        linkIds_ = now;
        if (!e.running()) {
            for (u32 id : now) seen_[id] = current(c, id);
            return;
        }
        for (u32 id : now) {
            Seen s = current(c, id);
            auto it = seen_.find(id);
            if (it != seen_.end() && it->second.flags == s.flags && it->second.running == s.running)
                continue;
            seen_[id] = s;
            const message& o = c.objects[id];
            message n;
            n.insert<u32>(vo::OBJ_ID, id);
            n.insert<u32>(IF_FLAGS, s.flags);
            n.insert<bool>(vo::OBJ_DISABLED, o.get<bool>(vo::OBJ_DISABLED, false));
            n.insert<bool>(IF_RUNNING, s.running);
            e.notify(IF_H_LIST, NOTIFY_INTERFACE_CHANGE, n);
        }
    }

    static Seen current(Conf& c, u32 id) {
        const message& o = c.objects[id];
        return Seen{o.get<u32>(IF_FLAGS, 0), o.get<bool>(IF_RUNNING, false)};
    }

    void dropLinks(Engine& e) {
        for (u32 id : linkIds_) e.removeObject(IF_H_LIST, id);
        linkIds_.clear();
        seen_.clear();
    }

    std::set<u32> linkIds_;
    std::map<u32, Seen> seen_;
};

}  // namespace

int main(int argc, char** argv) {
    InterfacesService svc;
    return standin::standinMain(argc, argv, svc);
}
