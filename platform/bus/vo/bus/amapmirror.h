// A local copy of a remote map handler's objects, kept as entries of the
// program's own type.
//
//   vo::AMapMirror<Addr4Entry> addrs({20, 1}, loadAddr4, isDisabled);
//   loop.addHandler(100, &addrs);
//   addrs.setOnChange(fn);
//   addrs.subscribe();          // follows the handler's objects and changes
//   addrs.refreshAsync();       // walks the objects again
//   addrs.cleanup();            // stops following, drops the entries
//
// The loader fills an entry from an object; on a change notification it
// runs over the entry as it was, so a field the notification leaves out
// keeps its value.  An object the disabled test picks has no entry.  The
// change callback runs after every refresh (the whole walk) and after every
// change notification.
#pragma once

#include <map>

#include "vo/bus/handler.h"
#include "vo/bus/ids.h"
#include "vo/bus/message.h"
#include "vo/core/function.h"

namespace vo {

template <class Entry>
class AMapMirror : public Handler {
public:
    using Loader = vo::function<void(Entry&, const message&)>;
    using DisabledTest = vo::function<bool(const message&)>;

    AMapMirror(Path target, Loader load, DisabledTest disabled = nullptr)
        : target_(std::move(target)), load_(std::move(load)), disabled_(std::move(disabled)) {}
    ~AMapMirror() override { cleanup(); }

    void setOnChange(vo::function<void()> fn) { onChange_ = std::move(fn); }

    void subscribe() {
        if (follow_) return;
        walking_ = true;
        pending_.clear();
        pendingObjs_.clear();
        follow_ = vo::follow(vo::bind(this, &AMapMirror::onFollow), target_);
    }
    void refreshAsync() {
        if (!follow_) return subscribe();
        stopFollow(follow_);
        follow_ = 0;
        subscribe();
    }
    void cleanup() {
        if (follow_) stopFollow(follow_);
        follow_ = 0;
        walking_ = true;
        entries_.clear();
        objs_.clear();
        pending_.clear();
        pendingObjs_.clear();
    }
    bool subscribed() const { return follow_ != 0; }

    // Entries by object id.
    const std::map<u32, Entry>& entries() const { return entries_; }

    // One message of the follow stream: an object, the empty end-of-walk
    // marker, or a change notification.
    void onFollow(const message& m) {
        if (m.empty()) {
            walking_ = false;
            entries_ = std::move(pending_);
            objs_ = std::move(pendingObjs_);
            pending_.clear();
            pendingObjs_.clear();
            onChange_();
            return;
        }
        if (walking_) {
            apply(pending_, pendingObjs_, m);
            return;
        }
        apply(entries_, objs_, m);
        onChange_();
    }

private:
    void apply(std::map<u32, Entry>& entries, std::map<u32, message>& objs, const message& m) {
        u32 id = m.get<u32>(OBJ_ID);
        if (m.get<u32>(OBJ_GONE)) {
            entries.erase(id);
            objs.erase(id);
            return;
        }
        message& obj = objs[id];
        for (auto& [tid, v] : m.fields()) obj.set(tid, v);
        if (disabled_ && disabled_(obj)) {
            entries.erase(id);
            return;
        }
        auto it = entries.find(id);
        if (it == entries.end()) {
            // An entry that comes back from disabled is loaded whole.
            Entry e{};
            load_(e, obj);
            entries.emplace(id, e);
        } else {
            load_(it->second, m);
        }
    }

    Path target_;
    Loader load_;
    DisabledTest disabled_;
    vo::function<void()> onChange_;
    FollowHandle follow_ = 0;
    bool walking_ = true;  // until the end-of-walk marker
    std::map<u32, Entry> entries_, pending_;
    std::map<u32, message> objs_, pendingObjs_;  // the objects as last known
};

}  // namespace vo
