/*
 * Supplies the defaults subclasses inherit: storable, notifiable, undoable exactly when storable,
 * named "item", with no fields saved or loaded.
 */
#include "vo/cfg/object.h"

namespace vo {

Object::~Object() = default;
bool Object::isStorable() const { return true; }
bool Object::isUndoable() const { return isStorable(); }
bool Object::isNotifiable() const { return true; }
std::string Object::objName() const { return "item"; }
void Object::saveTo(message&, u32) const {}
void Object::loadFrom(const message&, u32) {}

OObject::~OObject() = default;

}  // namespace vo
