// AHolder: a bus handler holding exactly one configuration object, kept in
// record 0 of its store.
//
// Serves CMD_GET and CMD_SET.  A set is validated by apply(); an accepted
// set is written back (when the object is storable), notified (when it is
// notifiable) and always sends an undo record {CMD_SET, old fields} with
// the text "<objName> changed".  A refused set leaves the object, the store
// and the subscribers exactly as they were and replies with apply()'s error.
// A set whose store write fails is answered ERR_FAILED "store write failed":
// the old fields come back and are put into effect again with apply(), and
// nothing is notified or undone.  A set after which the object would not
// fit a reply is answered ERR_FAILED "object too large" before apply()
// runs.
//
// Store record 0 holds exactly saveTo(record, 0x80000005), without OBJ_ID.
//
// CMD_SET needs policy bit 0x80 (POLICY_WRITE); CMD_GET needs none.
//
// The destructor does NOT flush: with auto-store off, writes still put off
// at destruction are lost.  Call flushConfig() (or setAutoStore(true))
// before destroying a holder whose auto-store is off.
#pragma once

#include <memory>
#include <string>

#include "vo/cfg/object.h"
#include "vo/bus/handler.h"
#include "vo/store/store.h"

namespace vo {

class AHolder : public Handler {
public:
    // An empty path gives a holder without store (memory only).
    explicit AHolder(const std::string& path);
    ~AHolder() override;

    // A new object with default fields.
    virtual Object* newObject() = 0;
    // Copies every field of src into dst.
    virtual void copyObject(Object* dst, Object* src) = 0;
    // Validates `obj` and puts it into effect: an empty message accepts, an
    // error message refuses.  `old` is the object as it was, null at the
    // initial load.
    virtual message apply(Object* old, Object* obj) = 0;
    // Fields of a fresh object, flags 5.
    virtual message getDefaultCfg();
    // Creates the held object and loads record 0 (once, before the loop).
    virtual void init();

    message cmdGet(const message& req) override;
    message cmdSet(const message& req) override;
    // The held object's fields written with `flags` unchanged; id unused.
    message getObject(u32 id, u32 flags) override;

    // The daemon's own report that it changed the held object: stores it
    // when `store` and storable, notifies when notifiable; no hook, no undo.
    // When the write fails (false) the change stays and the holder is
    // dirty: the record is written with its next write.
    bool changed(bool store);
    // Writes record 0 now (auto-store on) or marks the holder dirty; false
    // when the write failed.
    bool storeObj();
    // Writes record 0 if dirty; false (still dirty) when the write failed.
    bool flushConfig();
    void setAutoStore(bool on);
    bool autoStore() const { return autoStore_; }
    bool dirty() const { return dirty_; }

    // The held object (null before init()).
    Object* object() const { return obj_; }
    // The store (null without one).
    Store* store() const { return store_.get(); }

protected:
    Object* obj_ = nullptr;
    bool autoStore_ = true;
    bool dirty_ = false;
    std::unique_ptr<Store> store_;

private:
    bool writeRecord();
    message checkSize();
};

}  // namespace vo
