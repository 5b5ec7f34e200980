// Stamping on the flat frame.
//
// A frame from a sender whose policy is not all ones (a remote peer, a
// restricted user) must leave the loader with the sender's user, user id
// and policy written in and the control fields gone (Loader::route, the
// stamping step).  Doing that through the message tree costs an unflatten,
// a tree and a flatten per frame; FlatStamp does it on the bytes:
//
//   1. one validating scan of the payload: it must be exactly the bytes that
//      flatten() gives for the message unflatten() reads from it
//      (canonical order at every nesting level: SYS_TO, SYS_FROM, then
//      ascending typed id; every value well-formed), begin with SYS_TO (at
//      least one id) and SYS_FROM, and name no descriptor (SYS_FD; a frame
//      read without a descriptor loses the key on the tree path too);
//   2. a plan: the first SYS_TO id leaves, the sender goes in front of
//      SYS_FROM, SYS_USER, SYS_USERID, SYS_POLICY, SYS_CTRL and
//      SYS_CTRL_ARG are dropped or replaced where stamping says so, new
//      values spliced in at their place in the canonical order;
//   3. the stamped payload written in one pass into the caller's memory.
//
// The result is byte for byte what the tree path sends (tests compare the
// two on a table of frames, and a fuzz target on every accepted input).  A
// payload that fails the scan is left to the tree path, which refuses it or
// gives the same result by its own means.
#pragma once

#include "peer.h"
#include "vo/core/types.h"

namespace loader {

class FlatStamp {
public:
    // Plans the stamping of payload p (n bytes) routed from `source` with
    // the sender credentials `creds`; false when the frame must take the
    // tree path.  p must stay valid until write().
    bool plan(const vo::u8* p, u32 n, u32 source, const Creds& creds);
    // Length of the stamped payload (after a successful plan()).
    u32 length() const { return outLen_; }
    // The first SYS_TO id of the payload (the destination).
    u32 destination() const { return dst_; }
    // Writes length() bytes to out.
    void write(vo::u8* out) const;

    // The validating scan alone: whether payload p of n bytes is exactly
    // what flatten() makes of its unflattened message.
    static bool canonical(const vo::u8* p, u32 n);

private:
    struct Splice {
        u32 at;         // offset in the payload: fields from here on follow it
        u32 tid;        // typed id of the field written
        u32 value;      // u32 fields
        const std::string* text = nullptr;  // SYS_USER
    };
    struct Drop {
        u32 from, to;   // a field's bytes in the payload
    };
    const vo::u8* p_ = nullptr;
    u32 n_ = 0;
    u32 source_ = 0;
    u32 dst_ = 0;
    u32 nto_ = 0, nfrom_ = 0;
    u32 fromOff_ = 0;   // the SYS_FROM field
    u32 restOff_ = 0;   // the first field behind SYS_FROM
    u32 outLen_ = 0;
    Splice splices_[3];
    u32 nsplice_ = 0;
    Drop drops_[6];
    u32 ndrop_ = 0;
};

}  // namespace loader
