// vo::function: a std::function with an identity.
//
// Timers and hooks are removed "by the same binding": a function made by
// vo::bind(obj, &Class::method) compares equal to every other function made
// from the same object and member; any other function compares equal only
// to its own copies.  Calling an empty function is a no-op returning R{}.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

namespace vo {

namespace detail {
inline unsigned long long nextFunctionId() {
    static std::atomic<unsigned long long> next{1};
    return next++;
}
}  // namespace detail

template <class Sig>
class function;

template <class R, class... A>
class function<R(A...)> {
public:
    function() = default;
    function(std::nullptr_t) {}

    template <class F,
              class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, function> &&
                                       std::is_invocable_r_v<R, F&, A...>>>
    function(F f) : fn_(std::move(f)), uid_(detail::nextFunctionId()) {}

    R operator()(A... a) const {
        if (!fn_) {
            if constexpr (std::is_void_v<R>) return;
            else return R{};
        }
        return fn_(std::forward<A>(a)...);
    }

    explicit operator bool() const { return static_cast<bool>(fn_); }

    // True when both were made from the same binding (or one is a copy of
    // the other).  Two empty functions are the same.
    bool sameBinding(const function& o) const {
        if (!fn_ || !o.fn_) return !fn_ && !o.fn_;
        if (obj_ || o.obj_) return obj_ == o.obj_ && member_ == o.member_;
        return uid_ == o.uid_;
    }
    friend bool operator==(const function& a, const function& b) { return a.sameBinding(b); }

    // Used by vo::bind: gives the function the identity (object, member).
    template <class F>
    static function fromBinding(F f, const void* obj, std::string member) {
        function r(std::move(f));
        r.obj_ = obj;
        r.member_ = std::move(member);
        return r;
    }

private:
    std::function<R(A...)> fn_;
    unsigned long long uid_ = 0;
    const void* obj_ = nullptr;
    std::string member_;  // bytes of the member pointer
};

// Owning function object and non-owning reference, as the runtime names them.
template <class Sig>
using function_obj = function<Sig>;
template <class Sig>
using function_ref = function<Sig>;

// bind(obj, &C::m): a function calling obj->m(...) with identity (obj, m).
template <class C, class R, class... A>
function<R(A...)> bind(C* obj, R (C::*m)(A...)) {
    std::string key(reinterpret_cast<const char*>(&m), sizeof(m));
    return function<R(A...)>::fromBinding(
        [obj, m](A... a) -> R { return (obj->*m)(std::forward<A>(a)...); }, obj, std::move(key));
}

}  // namespace vo
