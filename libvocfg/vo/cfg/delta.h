// Delta merge, stacking and equality of message fields.
//
// A delta sets fields by carrying them and clears fields by listing their
// whole typed ids in the u32 array SYS_UNSET.  The functions below work on
// one field at a time, named by its whole typed id (type code in bits 27-31,
// key in the low 24 bits).  Values are always handled whole: nested messages
// are compared by their flattened bytes and arrays element by element in
// order; nothing recurses into a nested message and arrays are never merged
// element by element.  A typed id whose type code is none of the fourteen
// field types names nothing: isEqual and merge return false, stack does
// nothing.
//
// The functions keep no state; they only touch the messages they are given.
#pragma once

#include "vo/bus/message.h"

namespace vo {

// Whether the two values of one field are equal (both must hold a value of
// the same type): numbers by value, addresses byte for byte, strings and
// raw values by length and bytes, nested messages by their flattened bytes,
// arrays by length and every element in order.
bool isEqualValue(const Value& a, const Value& b);

// Whether a and b agree on the field uid: false when exactly one of them
// holds it, true when neither does, otherwise the value equality above.
bool isEqual(const message& a, const message& b, u32 uid);

// Applies the field uid of `delta` to `cur`, writing the result into `out`,
// and returns true when the field changed.
//   - in cur and delta: equal values -> false; otherwise undo (when given)
//     receives cur's value, out receives delta's value -> true;
//   - in cur only: when delta's SYS_UNSET lists uid, undo receives cur's
//     value and the field is removed from out -> true; else false;
//   - in delta only: out receives the value and uid is appended to undo's
//     SYS_UNSET (created when absent, no duplicate test) -> true;
//   - in neither: false, whatever delta's SYS_UNSET says.
// `out` may be `cur` itself; otherwise it must already hold cur's contents
// (only what changes is written).  `undo` may be null.  The undo so built is
// itself a delta: merging it into the result restores every changed field.
bool merge(const message& cur, const message& delta, message* out, message* undo, u32 uid);

// Folds the field uid of the later delta into the accumulated delta acc so
// that applying acc afterwards does what applying both in turn would do:
//   - delta carries the field: acc takes the value and the first SYS_UNSET
//     entry equal to uid is removed from acc (an emptied array stays);
//   - delta lists uid in SYS_UNSET only: the field is removed from acc and
//     uid is listed once in acc's SYS_UNSET (created when absent);
//   - otherwise acc is unchanged.
// A field both carried and listed in SYS_UNSET counts as set.
void stack(message* acc, const message& delta, u32 uid);

// Applies a whole delta to `fields` and leaves in `inverse` the delta that
// undoes it: every field the delta carries and every typed id its SYS_UNSET
// lists goes through merge(fields, delta, &fields, inverse, uid).  The bus
// library's own fields of a request (keys 0xff0000-0xffffff: SYS_TO,
// SYS_FROM, SYS_COMMAND, SYS_UNSET, ...) and OBJ_ID are not applied.
// Returns true when any field changed.  `inverse` may be null.
bool merge(message& fields, const message& delta, message* inverse);

}  // namespace vo
