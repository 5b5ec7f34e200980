/*
 * Keeps a flow target's addresses, port and parameters, moves them through messages and lays them
 * out as the 64-byte device record. Source and destination each have an IPv4 and an IPv6 form:
 * loading settles which of them stay, and saving writes one of the two, IPv6 when it is not zero.
 * The record carries both.
 */
#include "flow_target.h"

#include "vo/bus/ids.h"

namespace flow {

namespace {

bool isZero(const vo::Addr6& a) { return a == vo::Addr6{}; }

// One address pair (IPv4 key k4, IPv6 key k6) from a message.
void loadPair(const vo::message& in, u32 k4, u32 k6, vo::be32& a4, vo::Addr6& a6) {
    const bool has4 = in.has<vo::be32>(k4);
    const bool has6 = in.has<vo::Addr6>(k6);
    const vo::Addr6 new6 = in.get<vo::Addr6>(k6, a6);
    a4 = in.get<vo::be32>(k4, a4);
    a6 = new6;
    // A message with IPv4 only, or with a zero IPv6 beside it, drops the old IPv6; otherwise
    // savePair would go on writing it and lose the new IPv4.
    if (has4 && (!has6 || isZero(new6))) a6 = vo::Addr6{};
    // A zero IPv6 alone does not clear the IPv4. With both given and the IPv6 not zero, both are
    // kept.
    if (!has4 && has6 && !isZero(new6)) a4 = vo::be32{};
}

void savePair(vo::message& out, u32 k4, u32 k6, const vo::be32& a4, const vo::Addr6& a6) {
    if (isZero(a6))
        out.insert<vo::be32>(k4, a4);
    else
        out.insert<vo::Addr6>(k6, a6);
}

}  // namespace

std::vector<std::string> FlowTarget::warnings() const {
    std::vector<std::string> w;
    if (!disabled && sampling_ && *sampling_ && version != 9 && version != 10)
        w.push_back(SAMPLING_WARNING);
    // Must stay the last entry: saveTo takes it off again with pop_back.
    if (!deviceError.empty()) w.push_back(deviceError);
    return w;
}

void FlowTarget::saveTo(vo::message& out, u32 flags) const {
    out.insert<bool>(vo::OBJ_DISABLED, disabled);
    savePair(out, FT_SRC4, FT_SRC6, src4, src6);
    savePair(out, FT_DST4, FT_DST6, dst4, dst6);
    out.insert<u32>(FT_PORT, port);
    out.insert<u32>(FT_VERSION, version);
    out.insert<u32>(FT_PARAM4, param4);
    out.insert<u32>(FT_PARAM5, param5);
    out.insert<u32>(FT_PARAM6, param6);
    out.insert<u32>(FT_PARAM7, param7);
    std::vector<std::string> w = warnings();
    // A failed device call belongs to this run of the device, not to the
    // stored target.
    if (flags & vo::FLAG_STORE && !deviceError.empty()) w.pop_back();
    if (!w.empty()) out.insert_vector<std::string>(vo::OBJ_WARNINGS, std::move(w));
}

void FlowTarget::loadFrom(const vo::message& in, u32) {
    disabled = in.get<bool>(vo::OBJ_DISABLED, disabled);
    loadPair(in, FT_SRC4, FT_SRC6, src4, src6);
    loadPair(in, FT_DST4, FT_DST6, dst4, dst6);
    port = in.get<u32>(FT_PORT, port);
    version = in.get<u32>(FT_VERSION, version);
    param4 = in.get<u32>(FT_PARAM4, param4);
    param5 = in.get<u32>(FT_PARAM5, param5);
    param6 = in.get<u32>(FT_PARAM6, param6);
    param7 = in.get<u32>(FT_PARAM7, param7);
}

// The disabled setting and the warnings have no place in the record.
TargetRecord targetRecord(const FlowTarget& t) {
    TargetRecord r{};
    putBytes(r, 0, &t.src4.s_addr, 4);
    putBytes(r, 4, &t.dst4.s_addr, 4);
    putBytes(r, 8, t.src6.b.data(), 16);
    putBytes(r, 24, t.dst6.b.data(), 16);
    put32(r, 40, t.port);
    put32(r, 44, t.version);
    put32(r, 48, t.param4);
    put32(r, 52, t.param5);
    put32(r, 56, t.param6);
    put32(r, 60, t.param7);
    return r;
}

}  // namespace flow
