"""The converter's arithmetic, worked out from its rules on its own, for
oracle_test.cc.

Lines:
  M mask len                          maskToLen
  F flag as ipv4 number bytes         rdFromFields (flag 0 absent, 1, 2 false)
  T type as ipv4 number bytes|none    routeTargetMsg
Route distinguishers are compared in RFC 4364's byte layout.
"""
import struct
import sys


def mask_to_len(m):
    # 32 minus the bit number of the lowest set bit.
    return 0 if m == 0 else 32 - ((m & -m).bit_length() - 1)


def rd(t, admin, number):
    if t == 0:
        return struct.pack(">HHI", 0, admin & 0xFFFF, number)
    return struct.pack(">HIH", t, admin, number & 0xFFFF)


def rd_from_fields(flag, as_, ip, number):
    if flag == 2:
        return rd(1, ip, number)
    return rd(0, as_, number) if as_ < 65536 else rd(2, as_, number)


def route_target(t, as_, ip, number):
    if t == 1:
        return rd(1, ip, number)
    if t not in (0, 2):
        return None
    if as_ < 65536 and number >= 65536:
        t = 0
    elif as_ >= 65536 and number < 65536:
        t = 2
    return rd(t, as_, number)


def main(path):
    bad, n = [], 0
    for ln in open(path):
        f = ln.split()
        n += 1
        if f[0] == "M":
            want = str(mask_to_len(int(f[1])))
            got = f[2]
        elif f[0] == "F":
            want = rd_from_fields(*map(int, f[1:5])).hex()
            got = f[5]
        else:
            r = route_target(*map(int, f[1:5]))
            want = "none" if r is None else r.hex()
            got = f[5]
        if got != want:
            bad.append(f"{ln.strip()}: want {want}")
    for b in bad[:20]:
        print(b)
    if bad:
        print(f"{len(bad)} of {n} cases disagree")
        return 1
    print(f"ok: {n} cases")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
