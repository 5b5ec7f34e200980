// vo::vset: a sorted vector set (ascending, no duplicates).  Small sets of
// typed ids are walked far more often than changed, so a sorted vector beats
// a tree here.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace vo {

template <class T>
class vset {
public:
    using const_iterator = typename std::vector<T>::const_iterator;

    vset() = default;
    vset(std::initializer_list<T> l) {
        for (const T& v : l) insert(v);
    }

    // True when v was not there yet.
    bool insert(const T& v) {
        auto it = std::lower_bound(v_.begin(), v_.end(), v);
        if (it != v_.end() && *it == v) return false;
        v_.insert(it, v);
        return true;
    }
    void insert(const vset& o) {
        for (const T& v : o) insert(v);
    }
    bool erase(const T& v) {
        auto it = std::lower_bound(v_.begin(), v_.end(), v);
        if (it == v_.end() || *it != v) return false;
        v_.erase(it);
        return true;
    }
    bool contains(const T& v) const { return std::binary_search(v_.begin(), v_.end(), v); }
    size_t count(const T& v) const { return contains(v) ? 1 : 0; }
    const_iterator begin() const { return v_.begin(); }
    const_iterator end() const { return v_.end(); }
    size_t size() const { return v_.size(); }
    bool empty() const { return v_.empty(); }
    void clear() { v_.clear(); }
    friend bool operator==(const vset& a, const vset& b) { return a.v_ == b.v_; }

private:
    std::vector<T> v_;
};

}  // namespace vo
