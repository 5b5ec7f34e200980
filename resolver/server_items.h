// Handler 4: upstream servers that other programs add at run time (a DHCP
// client, a PPP link, a VPN).  Items are not stored: they come back after
// an idle stop through the state the loader keeps (see DnsConfigHolder).
//
// An item is one ServerEntry, object name "item", keys 1 (be32) IPv4, 2
// (addr6) IPv6 and 3 (u32) flags; bit 0 of the flags marks it exclusive:
// while an exclusive item exists, only the exclusive items are used.
// Add needs an address ("no server address"); a set answers
// ERR_NOT_SUPPORTED; every add and removal recomputes the server lists.
#pragma once

#include "dns_config.h"
#include "vo/cfg/typed.h"

class ServerItem : public vo::Object {
public:
    ServerEntry entry;

    std::string objName() const override { return "item"; }
    void saveTo(vo::message& out, vo::u32) const override { entry.saveTo(out); }
    void loadFrom(const vo::message& in, vo::u32) override { entry.loadFrom(in); }
};

class ServerItemMap : public vo::TypedMap<ServerItem> {
public:
    explicit ServerItemMap(ResolverLooper& loop);

    vo::message doAdd(ServerItem* item) override;
    vo::message doRemove(ServerItem* item) override;
    void onAdded(ServerItem* item) override;
    void onRemoved(ServerItem* item) override;

private:
    ResolverLooper& loop_;
};
