// vo::ASecMap: a bus handler over objects that the program keeps in memory
// and adds and removes itself (vo::SecObject), on which the library serves
// the standard object reads.
//
// The objects stay the program's: the map indexes them by id and never
// creates, copies or deletes one.  Ids come from [first, last] (never
// 0xffffffff) and are handed out in rising order, wrapping to the smallest
// free id once `last` was given: the range may be huge (ids up to
// 0xfffffffd) and sparsely used.
//
// Served from the bus (reads need no policy bit):
//   CMD_GETOBJ {OBJ_ID}      {OBJ_ID} + saveTo(OBJ_FLAGS, default 5);
//                            ERR_NO_OBJECT with an empty text
//   CMD_GETALL               {OBJ_LIST [entries], OBJ_CONTINUE next id}: a
//                            batch walks ascending ids from OBJ_CONTINUE (an
//                            object gone since the last batch is skipped, the
//                            walk goes on with the next id) and ends before
//                            the entry that would take the flattened entries
//                            past 0x4000 bytes (a first entry always goes), or
//                            after min(OBJ_MAX_COUNT, 1000) entries (0: 1000);
//                            OBJ_CONTINUE is absent after the last object
//   CMD_GETCOUNT             {OBJ_COUNT}
//   subscriptions            change notifications of notifiable objects
//                            (getObject below); nothing is queued while the
//                            map has no subscriber
// Bit 31 of OBJ_FLAGS (the store form) is never honoured from the bus.
// Without `busChanges`, CMD_ADDOBJ, CMD_SETOBJ and CMD_REMOVEOBJ answer
// ERR_NOT_SUPPORTED with an empty text whatever a derived class serves.
#pragma once

#include <map>
#include <string>

#include "vo/bus/handler.h"

namespace vo {

class SecObject {
public:
    SecObject() = default;
    SecObject(const SecObject&) = delete;
    SecObject& operator=(const SecObject&) = delete;
    virtual ~SecObject();

    virtual bool isStorable() const;    // default false
    virtual bool isUndoable() const;    // default false
    virtual bool isNotifiable() const;  // default true
    virtual std::string objName() const = 0;
    // Writes the object's fields into out (OBJ_ID is the map's).
    virtual void saveTo(message& out, u32 flags) const = 0;

    // Its id in the map; ID_NONE while not in one.
    u32 id = ID_NONE;
};

class ASecMap : public Handler {
public:
    // An empty path: the objects live in memory only (the map has no store).
    ASecMap(const std::string& path, u32 first, u32 last, bool busChanges);
    ~ASecMap() override;

    // Enters obj under a fresh id (returned, and set in obj->id); a change
    // notification is queued when `notify` and the object is notifiable.
    // ID_NONE (obj untouched) when every id of the range is taken.
    u32 add(SecObject* obj, bool notify);
    // Takes obj out (its id becomes ID_NONE); subscribers see it gone.
    void remove(SecObject* obj);
    // Queues a change notification of obj (a notifiable one in the map).
    void changed(SecObject* obj);

    SecObject* find(u32 id) const;
    size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }
    // Walks in id order: the object with the smallest id not below `id`.
    SecObject* objectFrom(u32 id) const;

    message handleCmd(const message& req, u32 cmd) override;
    message cmdGetObj(const message& req, u32 id) override;
    message cmdGetAll(const message& req, u32 startId, u32 count) override;
    message getObject(u32 id, u32 flags) override;
    u32 getCount() override { return u32(index_.size()); }

    static constexpr size_t BATCH_BYTES = 0x4000;
    static constexpr u32 BATCH_COUNT = 1000;

private:
    u32 first_, last_, next_;
    bool busChanges_;
    std::map<u32, SecObject*> index_;
};

}  // namespace vo
