// vo::Store: a persistent store of records by path, one record per u32 id
// holding a flattened message.  Backed by one SQLite database file per store
// path under the sandbox root.  Every set/remove is atomic and durable
// before it returns; several handles and several processes on one path are
// safe.  Opening does not create the file: the first write does (with its
// folders, mode 0700).  A handle is not carried across fork(): a child opens
// its own.  A file that is not a store is logged and left untouched (reads
// give nothing, writes fail).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vo/bus/message.h"

namespace vo {

class Store {
public:
    // path is a system path such as "/vorn/store/flowtally-targets".
    explicit Store(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& path() const { return path_; }

    // The record, or an empty message when absent.
    message get(u32 id) const;
    // Like get, but tells an absent record from an empty one.
    bool get(u32 id, message& out) const;
    bool has(u32 id) const;
    // false when the write failed (logged).
    bool set(u32 id, const message& record);
    bool remove(u32 id);
    bool removeAll();

    // Record ids in ascending order.
    std::vector<u32> ids() const;
    // Calls fn(id, record) for every record in ascending id order.
    void forEach(const std::function<void(u32, const message&)>& fn) const;
    size_t count() const;

    // True when the store's file did not exist when this handle opened it.
    bool firstTime() const { return firstTime_; }
    // True when the store has no records (or no file).
    bool isEmpty() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string path_;
    bool firstTime_ = false;
};

}  // namespace vo
