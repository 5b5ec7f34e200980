/*
 * Turns the run-time server items into the list of servers in use. An accepted add or a removal
 * leads through the map's hooks to updateServers, which rebuilds the dynamic list from scratch,
 * combines it with the static one and writes the result out. Nothing is patched in place, so the
 * outcome depends only on the items present and the configuration.
 */
#include "server_items.h"

#include "resolv_conf.h"
#include "resolver_log.h"
#include "resolver_looper.h"
#include "vo/bus/error.h"

ServerItemMap::ServerItemMap(ResolverLooper& loop) : TypedMap("", 1, 0xfffffffe), loop_(loop) {}

vo::message ServerItemMap::doAdd(ServerItem* item) {
    if (!item->entry.hasAddress()) return vo::failedMsg("no server address");
    return vo::message();
}

vo::message ServerItemMap::doRemove(ServerItem*) { return vo::message(); }

void ServerItemMap::onAdded(ServerItem*) { loop_.updateServers(); }

void ServerItemMap::onRemoved(ServerItem*) { loop_.updateServers(); }

void ResolverLooper::updateServers() {
    DnsConfig* cfg = config_ ? config_->get() : nullptr;
    if (!cfg) return;
    // Every item, or only the exclusive ones once there is one.
    std::vector<ServerEntry>& dyn = cfg->dynamicServers;
    dyn.clear();
    bool exclusive = false;
    if (servers_) {
        for (const auto& [id, obj] : servers_->objects()) {
            const ServerEntry& e = static_cast<const ServerItem*>(obj)->entry;
            if (e.exclusive()) {
                // Drops the plain entries gathered before the first exclusive one: with items A, B
                // (exclusive), C the list goes [A], [B], [B].
                if (!exclusive) dyn.clear();
                exclusive = true;
                dyn.push_back(e);
            } else if (!exclusive) {
                dyn.push_back(e);
            }
        }
    }
    say("udpate servers " + std::to_string(exclusive) + " " + serverListText(cfg->staticServers) +
        " " + serverListText(dyn));
    if (exclusive) {
        activeServers_ = dyn;
    } else {
        activeServers_ = cfg->staticServers;
        activeServers_.insert(activeServers_.end(), dyn.begin(), dyn.end());
    }
    writeResolvConf(activeServers_);
    config_->changed(false);
}
