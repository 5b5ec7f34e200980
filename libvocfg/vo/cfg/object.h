// The configuration object contract.
//
// Every configuration object of a daemon derives from vo::Object (or from
// vo::OObject when it lives in an ordered map).  The containers (AHolder,
// AMap, AOmap) never look inside an object: they create objects through
// their newObject() slot, copy them through copyObject(), and read and write
// their fields only through saveTo() and loadFrom().
//
// Flags passed to saveTo/loadFrom by the containers:
//   5                        fields of set/add requests, old fields in undo
//                            records, getDefaultCfg(), merge scratch
//   OBJ_FLAGS & 0x7fffffff   get replies (a bus client never gets bit 31)
//   0x80000005               store records (written and read)
//   caller's flags           getObject(id, flags)
// Bit 31 (FLAG_STORE) marks the store form; bit 29 asks a container for
// OBJ_DEFAULTS; the other bits belong to the object classes.
#pragma once

#include <string>

// Every program that includes the library's headers builds the item
// manager's task queue in its static initializer.
#include "vo/cfg/cfgman.h"
#include "vo/bus/ids.h"
#include "vo/bus/message.h"
#include "vo/core/types.h"

namespace vo {

class Object {
public:
    Object() = default;
    Object(const Object&) = default;
    Object& operator=(const Object&) = default;
    virtual ~Object();

    // Written to the store.
    virtual bool isStorable() const;
    // Undo records are sent for its changes; default: isStorable().
    virtual bool isUndoable() const;
    // Change notifications are queued for it.
    virtual bool isNotifiable() const;
    // Name used in undo texts ("<name> added", ...).
    virtual std::string objName() const;
    // Writes the object's fields into out.
    virtual void saveTo(message& out, u32 flags) const;
    // Sets the fields present in `in`; absent fields keep their values.
    virtual void loadFrom(const message& in, u32 flags);

    // Id in its map and record id of its store record; ID_NONE while not
    // placed (a holder's object keeps ID_NONE).
    u32 id = ID_NONE;
};

class AOmap;

// An object of an ordered map.  The ring links belong to the map alone:
// copying an object (copy construction or assignment, as copyObject does
// for a backup) never copies the links, and destroying an object never
// touches the ring.
class OObject : public Object {
public:
    OObject() = default;
    OObject(const OObject& o) : Object(o) {}
    OObject& operator=(const OObject& o) {
        Object::operator=(o);
        return *this;
    }
    ~OObject() override;

    OObject* prev = nullptr;
    OObject* next = nullptr;
};

}  // namespace vo
