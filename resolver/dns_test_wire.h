// Tests only: writes DNS wire bytes by hand, field by field, so that test
// packets (and broken ones) read like the protocol.
//
//   Wire w;
//   w.header(0x1a2b, 0x8180, 1, 1, 0, 0).name("www.example.com").u16(1).u16(1);
//   w.ptr(12).rr(1, 1, 300).bytes({93, 184, 216, 34}).end();
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "vo/core/types.h"

class Wire {
public:
    Wire& u8(unsigned v) {
        b.push_back(vo::u8(v));
        return *this;
    }
    Wire& u16(unsigned v) { return u8(v >> 8).u8(v); }
    Wire& u32(unsigned long v) { return u16(unsigned(v >> 16)).u16(unsigned(v & 0xffff)); }
    Wire& bytes(std::initializer_list<int> v) {
        for (int x : v) u8(unsigned(x));
        return *this;
    }
    Wire& text(std::string_view s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Wire& header(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns, unsigned ar) {
        return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
    }
    // Length-prefixed labels of a dotted name, without the final zero.
    Wire& labels(std::string_view dotted) {
        while (!dotted.empty()) {
            size_t dot = dotted.find('.');
            std::string_view l = dotted.substr(0, dot);
            u8(unsigned(l.size())).text(l);
            dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
        }
        return *this;
    }
    Wire& name(std::string_view dotted) { return labels(dotted).u8(0); }
    Wire& ptr(unsigned offset) { return u16(0xc000 | offset); }
    // Type, class, TTL and an RDLENGTH that end() fills in.
    Wire& rr(unsigned type, unsigned cls, unsigned long ttl) {
        u16(type).u16(cls).u32(ttl);
        rdlength_ = b.size();
        return u16(0);
    }
    Wire& end() {
        size_t n = b.size() - rdlength_ - 2;
        b[rdlength_] = vo::u8(n >> 8);
        b[rdlength_ + 1] = vo::u8(n);
        return *this;
    }
    // Overrides the RDLENGTH of the last record (for broken packets).
    Wire& rdlength(unsigned n) {
        b[rdlength_] = vo::u8(n >> 8);
        b[rdlength_ + 1] = vo::u8(n);
        return *this;
    }
    // A character string.
    Wire& cstr(std::string_view s) { return u8(unsigned(s.size())).text(s); }

    size_t size() const { return b.size(); }
    const vo::u8* data() const { return b.data(); }

    std::vector<vo::u8> b;

private:
    size_t rdlength_ = 0;
};
