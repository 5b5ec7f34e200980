// Communities and v3 users: bus handler 1, a configuration map on
// /vorn/store/snmp-communities.  The entry with id 0 ("public" on the first
// start) always exists and cannot be removed.
//
// Entry fields (messages):
//   5 name (string)   6 read (bool)   7 write (bool)   15 security (u32)
//   11, 12 passwords  20, 21 protocols  OBJ_COMMENT  OBJ_DISABLED
//   27 addresses: [{22: v6, 23: length} | {8: be32 address, 9: be32 mask}]
//
// This header is exported to MIB plug-ins.
#pragma once

#include <string>
#include <vector>

#include "vo/cfg/typed.h"
#include "vo/core/addr.h"

// An address prefix; IPv4 prefixes are held IPv4-mapped (length + 96).
struct IPPrefix6 {
    vo::IPAddr6 addr;
    unsigned length = 0;
    bool has(const vo::IPAddr6& a) const;
    bool isIPv4() const { return addr.isIPv4Mapped() && length >= 96; }
};

class Item : public vo::Object {
public:
    Item();
    bool isStorable() const override { return true; }
    bool isNotifiable() const override { return true; }
    std::string objName() const override { return "item"; }
    void saveTo(vo::message& out, vo::u32 flags) const override;
    void loadFrom(const vo::message& in, vo::u32 flags) override;

    // True when one of the prefixes holds the peer.
    bool check(const vo::IPAddr6& peer) const;
    // Key derivation comes with user-based security.
    void regenerateKeys(const std::string& engineId);

    std::string name;
    std::string comment;
    bool disabled = false;
    bool read = true;
    bool write = false;
    vo::u32 security = 0;
    vo::u32 authProtocol = 0;
    vo::u32 privProtocol = 0;
    std::string authPassword;
    std::string privPassword;
    std::vector<IPPrefix6> addresses;
    vo::bytes authKey;
    vo::bytes privKey;
};

class CommunityKeep : public vo::TypedMap<Item> {
public:
    // An empty path gives a table without store (tests).
    // The store "snmp-communities" lies under /vorn/store.
    explicit CommunityKeep(const std::string& path = "snmp-communities");
    void init() override;
    vo::message doAdd(Item* obj) override;
    vo::message doSet(Item* old, Item* obj) override;
    vo::message doRemove(Item* obj) override;

    // The first enabled entry in id order with exactly this name.
    Item* find(const std::string& name) const;
    void regenerateKeys(const std::string& engineId);
};

// The process's table (null until built).
extern CommunityKeep* communities;
// communities->find(name), null without a table.
Item* findCommunity(const std::string& name);
