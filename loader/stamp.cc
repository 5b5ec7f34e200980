#include "stamp.h"

#include <cstring>

#include "bufops.h"

#include "vo/bus/ids.h"
#include "vo/bus/message.h"
#include "vo/bus/msgsocket.h"

namespace loader {

using vo::u8;

namespace {

// Typed ids of the fields that stamping touches.
constexpr u32 TID_USER = vo::string_id(vo::SYS_USER);
constexpr u32 TID_POLICY = vo::u32_id(vo::SYS_POLICY);
constexpr u32 TID_CTRL = vo::u32_id(vo::SYS_CTRL);
constexpr u32 TID_CTRL_ARG = vo::u32_id(vo::SYS_CTRL_ARG);
constexpr u32 TID_USERID = vo::u32_id(vo::SYS_USERID);
constexpr u32 TID_FD = vo::u32_id(vo::SYS_FD);

// A reader over one message's bytes; every step checks what is left, as
// unflatten() does.
struct Scan {
    const u8* p;
    const u8* end;
    bool need(size_t n) const { return size_t(end - p) >= n; }
};

bool body(const u8* p, size_t n, int depth);

bool blob(Scan& s) {
    if (!s.need(4)) return false;
    const u32 n = rd32(s.p);
    s.p += 4;
    if (!s.need(n)) return false;
    s.p += n;
    return true;
}

bool nested(Scan& s, int depth) {
    if (!s.need(4)) return false;
    const u32 n = rd32(s.p);
    s.p += 4;
    if (!s.need(n) || !body(s.p, n, depth + 1)) return false;
    s.p += n;
    return true;
}

// Bytes of a fixed-size scalar, 0 for the others.
constexpr u32 fixedSize(u32 code) {
    switch (code) {
    case vo::CODE_BOOL: return 1;
    case vo::CODE_U32: return 4;
    case vo::CODE_U64: return 8;
    case vo::CODE_ADDR6: return 16;
    default: return 0;
    }
}

bool scalar(Scan& s, u32 code, int depth) {
    if (const u32 size = fixedSize(code)) {
        if (!s.need(size)) return false;
        // unflatten() reads a bool only as 0 or 1.
        if (code == vo::CODE_BOOL && *s.p > 1) return false;
        s.p += size;
        return true;
    }
    switch (code) {
    case vo::CODE_STRING:
    case vo::CODE_RAW: return blob(s);
    case vo::CODE_MESSAGE: return nested(s, depth);
    default: return false;
    }
}

bool value(Scan& s, u32 code, int depth) {
    if (!vo::isArrayCode(code)) return scalar(s, code, depth);
    if (!s.need(2)) return false;
    const u32 count = rd16(s.p);
    s.p += 2;
    const u32 elem = code - vo::CODE_ARRAY;
    const u32 size = fixedSize(elem);
    if (size && elem != vo::CODE_BOOL) {
        if (!s.need(size_t(size) * count)) return false;
        s.p += size_t(size) * count;
        return true;
    }
    for (u32 i = 0; i < count; i++)
        if (!scalar(s, elem, depth)) return false;
    return true;
}

// One message at nesting depth `depth` (0 at the top), checked for the
// canonical layout: SYS_TO, then SYS_FROM (each optional), then the other
// fields in strictly ascending typed id.
bool body(const u8* p, size_t n, int depth) {
    if (depth > vo::MAX_NESTING) return false;
    if (n < 2 || p[0] != 'M' || p[1] != '2') return false;
    Scan s{p + 2, p + n};
    int stage = 0;  // 0: SYS_TO may come, 1: SYS_FROM may come, 2: the rest
    u32 last = 0;
    bool any = false;
    while (s.p < s.end) {
        if (!s.need(4)) return false;
        const u32 tid = rd32(s.p);
        s.p += 4;
        if (!vo::isValidTypedId(tid)) return false;
        if (tid == vo::TID_SYS_TO) {
            if (stage > 0) return false;
            stage = 1;
        } else if (tid == vo::TID_SYS_FROM) {
            if (stage > 1) return false;
            stage = 2;
        } else {
            if (any && tid <= last) return false;
            stage = 2;
            last = tid;
            any = true;
        }
        if (!value(s, vo::typeCode(tid), depth)) return false;
    }
    return true;
}

}  // namespace

bool FlatStamp::canonical(const u8* p, u32 n) { return body(p, n, 0); }

bool FlatStamp::plan(const u8* p, u32 n, u32 source, const Creds& creds) {
    p_ = p;
    n_ = n;
    source_ = source;
    nsplice_ = ndrop_ = 0;
    // "M2", SYS_TO with at least one id, SYS_FROM right behind it.
    if (n < 2 + 6 + 4 + 6 || p[0] != 'M' || p[1] != '2' || rd32(p + 2) != vo::TID_SYS_TO) return false;
    nto_ = rd16(p + 6);
    if (nto_ < 1 || size_t(n) < 8 + 4 * size_t(nto_) + 6) return false;
    dst_ = rd32(p + 8);
    fromOff_ = 8 + 4 * nto_;
    if (rd32(p + fromOff_) != vo::TID_SYS_FROM) return false;
    nfrom_ = rd16(p + fromOff_ + 4);
    if (nfrom_ >= 0xffff || size_t(n) < fromOff_ + 6 + 4 * size_t(nfrom_)) return false;
    restOff_ = fromOff_ + 6 + 4 * nfrom_;

    // The fields behind: canonical, and where the touched ones lie.  A new
    // field of typed id t goes in front of the first field above t.
    struct Seen {
        bool has = false;
        u32 from = 0, to = 0, value = 0;
    } user, policy, userId, ctrl, ctrlArg, fd;
    u32 atPolicy = n, atUserId = n, atUser = n;
    Scan s{p + restOff_, p + n};
    u32 last = 0;
    bool any = false;
    while (s.p < s.end) {
        const u32 start = u32(s.p - p);
        if (!s.need(4)) return false;
        const u32 tid = rd32(s.p);
        s.p += 4;
        if (!vo::isValidTypedId(tid) || tid == vo::TID_SYS_TO || tid == vo::TID_SYS_FROM) return false;
        if (any && tid <= last) return false;
        last = tid;
        any = true;
        if (!value(s, vo::typeCode(tid), 0)) return false;
        const u32 end = u32(s.p - p);
        if (tid > TID_POLICY && atPolicy == n) atPolicy = start;
        if (tid > TID_USERID && atUserId == n) atUserId = start;
        if (tid > TID_USER && atUser == n) atUser = start;
        Seen* f = nullptr;
        switch (tid) {
        case TID_USER: f = &user; break;
        case TID_POLICY: f = &policy; break;
        case TID_USERID: f = &userId; break;
        case TID_CTRL: f = &ctrl; break;
        case TID_CTRL_ARG: f = &ctrlArg; break;
        case TID_FD: f = &fd; break;
        default: break;
        }
        if (f) {
            f->has = true;
            f->from = start;
            f->to = end;
            if (end - start == 8) f->value = rd32(p + start + 4);
        }
    }

    // The stamping rules of Loader::stamp, for a sender with credentials.
    const u32 sp = creds.known ? creds.policy : 0;
    const bool keepOwnUser = creds.known && (sp & vo::POLICY_ADMIN);
    const bool setUser = creds.known && !creds.user.empty();
    const bool setUserId = creds.known && creds.userId != vo::ID_NONE;
    const u32 P = policy.has ? policy.value : vo::POLICY_ALL;
    const u32 newP = P & sp;
    const bool writeP = policy.has || newP != vo::POLICY_ALL;
    const bool dropCtrl = sp != vo::POLICY_ALL;

    auto drop = [&](const Seen& f) {
        if (f.has) drops_[ndrop_++] = {f.from, f.to};
    };
    // A frame read without a descriptor names none any more.
    drop(fd);
    drop(policy);
    if (!keepOwnUser || setUser) drop(user);
    if (!keepOwnUser || setUserId) drop(userId);
    if (dropCtrl) {
        drop(ctrl);
        drop(ctrlArg);
    }
    // Canonical order: by position, and at one position by typed id
    // (SYS_POLICY, SYS_USERID, then the string SYS_USER).
    if (writeP) splices_[nsplice_++] = {atPolicy, TID_POLICY, newP};
    if (setUserId) splices_[nsplice_++] = {atUserId, TID_USERID, creds.userId};
    if (setUser) splices_[nsplice_++] = {atUser, TID_USER, 0, &creds.user};
    for (u32 i = 1; i < nsplice_; i++)
        for (u32 j = i; j > 0 && splices_[j].at < splices_[j - 1].at; j--) std::swap(splices_[j], splices_[j - 1]);
    for (u32 i = 1; i < ndrop_; i++)
        for (u32 j = i; j > 0 && drops_[j].from < drops_[j - 1].from; j--) std::swap(drops_[j], drops_[j - 1]);

    size_t len = n;  // the leading fields keep their size: one id moves over
    for (u32 i = 0; i < ndrop_; i++) len -= drops_[i].to - drops_[i].from;
    for (u32 i = 0; i < nsplice_; i++) len += 8 + (splices_[i].text ? splices_[i].text->size() : 0);
    if (len > vo::MAX_FRAME) return false;  // the tree path logs and answers it
    outLen_ = u32(len);
    return true;
}

void FlatStamp::write(u8* out) const {
    const u8* p = p_;
    u8* o = out;
    *o++ = 'M';
    *o++ = '2';
    o = wr32(o, vo::TID_SYS_TO);
    o = wr16(o, nto_ - 1);
    std::memcpy(o, p + 12, 4 * size_t(nto_ - 1));
    o += 4 * size_t(nto_ - 1);
    o = wr32(o, vo::TID_SYS_FROM);
    o = wr16(o, nfrom_ + 1);
    o = wr32(o, source_);
    std::memcpy(o, p + fromOff_ + 6, 4 * size_t(nfrom_));
    o += 4 * size_t(nfrom_);
    // The rest: copied up to each splice or dropped field.  A splice at
    // the start of a dropped field comes first (it belongs in front of it).
    u32 cur = restOff_;
    u32 si = 0, di = 0;
    auto copyTo = [&](u32 to) {
        if (to > cur) {
            std::memcpy(o, p + cur, to - cur);
            o += to - cur;
            cur = to;
        }
    };
    while (si < nsplice_ || di < ndrop_) {
        if (si < nsplice_ && (di == ndrop_ || splices_[si].at <= drops_[di].from)) {
            const Splice& s = splices_[si++];
            copyTo(s.at);
            o = wr32(o, s.tid);
            if (s.text) {
                o = wr32(o, u32(s.text->size()));
                std::memcpy(o, s.text->data(), s.text->size());
                o += s.text->size();
            } else {
                o = wr32(o, s.value);
            }
        } else {
            const Drop& d = drops_[di++];
            copyTo(d.from);
            cur = d.to;
        }
    }
    copyTo(n_);
}

}  // namespace loader
