// vo::Store: a persistent store of records by path, one record per u32 id
// holding a flattened message.  Backed by one SQLite database file per store
// path under the sandbox root.  Every set/remove is atomic and durable
// before it returns; several handles and several processes on one path are
// safe.  Opening does not create the file: the first write does (with its
// folders, mode 0700).  A handle is not carried across fork(): a child opens
// its own.  A file that is not a store is logged and left untouched (reads
// give nothing, writes fail).  A store whose file is damaged is logged once,
// read as far as it can be and never written.  A write that fails for want
// of space (or an I/O error) returns false and leaves the store as it was;
// the next write is tried afresh.
//
// A path without a leading "/" names a store under /vorn/store: "net/vrf"
// and "/vorn/store/net/vrf" are the same store.
//
// Batches: begin() groups the following writes of this handle into one
// transaction, opened by the first of them (a batch that writes nothing
// creates no file); commit() makes them durable together and rollback()
// drops them.  Until commit() other handles do not see them, and a handle
// destroyed (or a process ended) inside a batch leaves the store as it was.
// Reads through the same handle see its pending writes.  Once a write of a
// batch has failed the whole batch is lost: its later writes fail too and
// commit() rolls it back and returns false.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vo/bus/message.h"

namespace vo {

class Store {
public:
    // path is a system path such as "/vorn/store/flowtally-targets", or a
    // name below /vorn/store such as "flowtally-targets".
    explicit Store(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The system path (a relative name given to the constructor resolved).
    const std::string& path() const { return path_; }
    // The system path a store name stands for.
    static std::string resolve(const std::string& name);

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
    // Calls fn(id, record) for every record in ascending id order.  The ids
    // of records that do not decode are skipped (logged once per handle)
    // and, when `malformed` is given, listed there, so that the caller can
    // keep their ids from being used again.
    void forEach(const std::function<void(u32, const message&)>& fn,
                 std::vector<u32>* malformed = nullptr) const;
    size_t count() const;

    // ---- batches (see above) ----
    // false when a batch is already open.
    bool begin();
    // false when the commit failed (the writes are then dropped, logged) or
    // no batch is open.
    bool commit();
    void rollback();
    bool inBatch() const;

    // True when the store's file did not exist when this handle opened it.
    bool firstTime() const { return firstTime_; }
    // True when the store has no records (or no file).
    bool isEmpty() const;

    // ---- crash points (tests) ----
    // The write hook runs before every set, remove and removeAll (id 0) of
    // every store of the process, and before the commit of a batch that
    // wrote something (COMMIT, id 0), with the store's path (resolved).  A
    // test hook that ends the process there leaves the stores as a writer
    // killed at that point would.  Empty in daemons.
    enum class Write { SET, REMOVE, REMOVE_ALL, COMMIT };
    using WriteHook = std::function<void(const std::string& path, Write kind, u32 id)>;
    static void setWriteHook(WriteHook hook);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string path_;
    bool firstTime_ = false;
};

}  // namespace vo
