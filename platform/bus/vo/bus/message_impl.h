// Template definitions of vo::message's typed accessors.
#pragma once

#include <arpa/inet.h>

namespace vo {

namespace detail {
// Stored form to accessor type: only be32 and message differ from what the variant holds. A stored
// 0x0a000001 passes through htonl, so s_addr holds the bytes 10, 0, 0, 1 in memory order.
template <class T>
inline T fromStored(const typename TypeOf<T>::Stored& s) {
    if constexpr (std::is_same_v<T, be32>) return be32{htonl(s)};
    else if constexpr (std::is_same_v<T, message>) return s.get();
    else return s;
}
template <class T>
inline typename TypeOf<T>::Stored toStored(T v) {
    if constexpr (std::is_same_v<T, be32>) return ntohl(v.s_addr);
    else if constexpr (std::is_same_v<T, message>) return MsgBox(std::move(v));
    else return v;
}
}  // namespace detail

template <class T>
T message::get(u32 key, T def) const {
    using S = typename TypeOf<T>::Stored;
    // The type code is part of the lookup, so a field stored under the same key with another type
    // counts as absent.
    auto it = fields_.find(typedId(TypeOf<T>::code, key));
    if (it == fields_.end()) return def;
    if (auto* p = std::get_if<S>(&it->second)) return detail::fromStored<T>(*p);
    return def;
}

template <class T>
void message::insert(u32 key, T value) {
    fields_.insert_or_assign(typedId(TypeOf<T>::code, key), Value(detail::toStored<T>(std::move(value))));
}

template <class T>
ArrayT<T> message::getVector(u32 key) const {
    auto it = fields_.find(typedId(CODE_ARRAY + TypeOf<T>::code, key));
    if (it == fields_.end()) return {};
    // Returns a copy; edits to it do not reach the message, unlike those made through vec().
    if (auto* p = std::get_if<ArrayT<T>>(&it->second)) return *p;
    return {};
}

template <class T>
ArrayT<T>& message::vec(u32 key) {
    auto& v = fields_[typedId(CODE_ARRAY + TypeOf<T>::code, key)];
    // A field just created by operator[] holds bool false, the variant's first alternative, so it
    // must become an empty array before std::get, which would otherwise throw.
    if (!std::holds_alternative<ArrayT<T>>(v)) v = ArrayT<T>{};
    return std::get<ArrayT<T>>(v);
}

template <class T>
void message::insert_vector(u32 key, ArrayT<T> values) {
    // Elements go in unconverted: be32 arrays need host-order numbers here, whereas insert<be32>
    // converts from network order.
    fields_.insert_or_assign(typedId(CODE_ARRAY + TypeOf<T>::code, key), Value(std::move(values)));
}

}  // namespace vo
