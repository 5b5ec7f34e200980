// RTrie: a binary trie of IPv4 and IPv6 prefixes with data, answering the
// longest stored prefix that contains a given address or prefix.  The two
// families are kept apart; prefixes of other families are not stored.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "vo/route/prfx.h"

namespace vo {

template <class T>
class RTrie {
public:
    // Stores data under the prefix (its address bits beyond the length do
    // not count); an equal prefix gets the new data.  false for a family
    // other than 1 or 2.
    bool insert(const Prfx& p, T data) {
        Node* n = root(p.family);
        if (!n) return false;
        u32 len = p.effectiveLen();
        for (u32 i = 0; i < len; i++) {
            auto& child = n->child[p.bit(i) ? 1 : 0];
            if (!child) child = std::make_unique<Node>();
            n = child.get();
        }
        if (!n->data) size_++;
        n->data = std::move(data);
        n->len = len;
        return true;
    }

    // The data of the longest stored prefix containing `p` (an address is
    // a prefix of the family's full width), with that prefix's length;
    // nullptr when none contains it.
    const T* match(const Prfx& p, u32* matchedLen = nullptr) const {
        const Node* n = root(p.family);
        if (!n) return nullptr;
        const Node* best = n->data ? n : nullptr;
        u32 len = p.effectiveLen();
        for (u32 i = 0; i < len && n; i++) {
            n = n->child[p.bit(i) ? 1 : 0].get();
            if (n && n->data) best = n;
        }
        if (!best) return nullptr;
        if (matchedLen) *matchedLen = best->len;
        return &*best->data;
    }

    size_t size() const { return size_; }

private:
    struct Node {
        std::unique_ptr<Node> child[2];
        std::optional<T> data;
        u32 len = 0;
    };
    Node* root(u32 family) {
        return family == FAMILY_IPV4 ? &v4_ : family == FAMILY_IPV6 ? &v6_ : nullptr;
    }
    const Node* root(u32 family) const {
        return family == FAMILY_IPV4 ? &v4_ : family == FAMILY_IPV6 ? &v6_ : nullptr;
    }
    Node v4_, v6_;
    size_t size_ = 0;
};

}  // namespace vo
