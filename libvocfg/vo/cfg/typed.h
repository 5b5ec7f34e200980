// Typed configuration templates: TypedHolder<T>, TypedMap<T>, TypedOmap<T>.
//
// A daemon derives its configuration handler from one of these, T being its
// object class (derived from Object, or OObject for TypedOmap, possibly
// after another base).  The template creates T with `new T`, copies with
// T's copy assignment, and turns every hook of the container into a hook of
// the same name taking T* (null stays null).  Defaults:
//   - a restore from the store calls the typed add hook, so a daemon that
//     validates additions validates stored records the same way;
//   - add, set, remove, move and a holder's apply answer ERR_NOT_SUPPORTED
//     with an empty text;
//   - the after-change hooks do nothing.
// Mind the first default: a map that overrides neither doAdd nor doRestore
// refuses (and, for TypedMap, removes) every stored record at init.
//
//   struct Target : vo::Object { ... saveTo / loadFrom ... };
//   class TargetMap : public vo::TypedMap<Target> {
//   public:
//       TargetMap() : TypedMap("/vorn/store/...", 1, 0xfffffffe) {}
//       vo::message doAdd(Target* t) override;
//       vo::message doSet(Target* old, Target* t) override;
//       vo::message doRemove(Target* t) override;
//   };
#pragma once

#include "vo/cfg/aholder.h"
#include "vo/cfg/amap.h"
#include "vo/cfg/aomap.h"
#include "vo/bus/error.h"

namespace vo {

template <class T>
class TypedHolder : public AHolder {
public:
    using AHolder::AHolder;
    using AHolder::apply;

    Object* newObject() override { return new T; }
    void copyObject(Object* dst, Object* src) override {
        *static_cast<T*>(dst) = *static_cast<T*>(src);
    }
    message apply(Object* old, Object* obj) override {
        return apply(static_cast<T*>(old), static_cast<T*>(obj));
    }

    virtual message apply(T* old, T* obj) { return errorMsg(ERR_NOT_SUPPORTED, ""); }

    // The held object as T.
    T* get() const { return static_cast<T*>(obj_); }
};

template <class T>
class TypedMap : public AMap {
public:
    using AMap::AMap;
    using AMap::doAdd;
    using AMap::doRemove;
    using AMap::doRestore;
    using AMap::doSet;
    using AMap::onAdded;
    using AMap::onChanged;
    using AMap::onRemoved;

    Object* newObject() override { return new T; }
    void copyObject(Object* dst, Object* src) override {
        *static_cast<T*>(dst) = *static_cast<T*>(src);
    }
    message doRestore(Object* o) override { return doRestore(static_cast<T*>(o)); }
    message doAdd(Object* o) override { return doAdd(static_cast<T*>(o)); }
    message doSet(Object* old, Object* o) override {
        return doSet(static_cast<T*>(old), static_cast<T*>(o));
    }
    message doRemove(Object* o) override { return doRemove(static_cast<T*>(o)); }
    void onAdded(Object* o) override { onAdded(static_cast<T*>(o)); }
    void onChanged(Object* old, Object* o) override {
        onChanged(static_cast<T*>(old), static_cast<T*>(o));
    }
    void onRemoved(Object* o) override { onRemoved(static_cast<T*>(o)); }

    virtual message doRestore(T* obj) { return doAdd(obj); }
    virtual message doAdd(T* obj) { return errorMsg(ERR_NOT_SUPPORTED, ""); }
    virtual message doSet(T* old, T* obj) { return errorMsg(ERR_NOT_SUPPORTED, ""); }
    virtual message doRemove(T* obj) { return errorMsg(ERR_NOT_SUPPORTED, ""); }
    virtual void onAdded(T* obj) {}
    virtual void onChanged(T* old, T* obj) {}
    virtual void onRemoved(T* obj) {}

    T* findT(u32 id) const { return static_cast<T*>(findObject(id)); }
};

template <class T>
class TypedOmap : public AOmap {
public:
    using AOmap::AOmap;
    using AOmap::doAdd;
    using AOmap::doMove;
    using AOmap::doRemove;
    using AOmap::doRestore;
    using AOmap::doSet;
    using AOmap::onAdded;
    using AOmap::onChanged;
    using AOmap::onMoved;
    using AOmap::onRemoved;

    OObject* newObject() override { return new T; }
    void copyObject(OObject* dst, OObject* src) override {
        *static_cast<T*>(dst) = *static_cast<T*>(src);
    }
    message doRestore(OObject* o) override { return doRestore(static_cast<T*>(o)); }
    message doAdd(OObject* o, OObject* before) override {
        return doAdd(static_cast<T*>(o), static_cast<T*>(before));
    }
    message doSet(OObject* old, OObject* o, OObject* next) override {
        return doSet(static_cast<T*>(old), static_cast<T*>(o), static_cast<T*>(next));
    }
    message doRemove(OObject* o, OObject* next) override {
        return doRemove(static_cast<T*>(o), static_cast<T*>(next));
    }
    message doMove(OObject* o, OObject* oldNext, OObject* before) override {
        return doMove(static_cast<T*>(o), static_cast<T*>(oldNext), static_cast<T*>(before));
    }
    void onAdded(OObject* o) override { onAdded(static_cast<T*>(o)); }
    void onChanged(OObject* old, OObject* o) override {
        onChanged(static_cast<T*>(old), static_cast<T*>(o));
    }
    void onRemoved(OObject* o) override { onRemoved(static_cast<T*>(o)); }
    void onMoved(OObject* o) override { onMoved(static_cast<T*>(o)); }

    virtual message doRestore(T* obj) { return doAdd(obj, static_cast<T*>(nullptr)); }
    virtual message doAdd(T* obj, T* before) { return errorMsg(ERR_NOT_SUPPORTED, ""); }
    virtual message doSet(T* old, T* obj, T* next) { return errorMsg(ERR_NOT_SUPPORTED, ""); }
    virtual message doRemove(T* obj, T* next) { return errorMsg(ERR_NOT_SUPPORTED, ""); }
    virtual message doMove(T* obj, T* oldNext, T* before) {
        return errorMsg(ERR_NOT_SUPPORTED, "");
    }
    virtual void onAdded(T* obj) {}
    virtual void onChanged(T* old, T* obj) {}
    virtual void onRemoved(T* obj) {}
    virtual void onMoved(T* obj) {}

    T* findT(u32 id) const { return static_cast<T*>(findObject(id)); }
};

}  // namespace vo
