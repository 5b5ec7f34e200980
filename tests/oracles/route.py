"""Checks libvoroute's answers (written by oracle_test.cc) with ipaddress.

Lines:
  T fam addr len text          the prefix text
  C fam a alen fam b blen 0|1  whether prefix a contains prefix b
  I fam addr len data          a prefix stored in the trie with data
  Q fam addr len data mlen     the trie's longest match (-1 for none)
  R                            end of one trie
"""
import ipaddress
import sys


def addr(fam, text):
    if fam == "4":
        return ipaddress.IPv4Address(int(text))
    return ipaddress.IPv6Address(bytes.fromhex(text))


def ntop(a):
    """The address as inet_ntop writes it: ipaddress's RFC 5952 text, but
    with the embedded IPv4 form for ::a.b.c.d and ::ffff:a.b.c.d."""
    if a.version == 4:
        return str(a)
    w = [int.from_bytes(a.packed[i:i + 2], "big") for i in range(0, 16, 2)]
    run = 0
    while run < 8 and w[run] == 0:
        run += 1
    # inet_ntop uses the embedded form when the longest zero run is words
    # 0-5 exactly, or words 0-4 followed by ffff.
    if (run == 6 and w[6] != 0) or (run == 5 and w[5] == 0xFFFF):
        v4 = ipaddress.IPv4Address(a.packed[12:])
        return ("::ffff:" if run == 5 else "::") + str(v4)
    return a.compressed


def net(fam, text, length):
    a = addr(fam, text)
    width = 32 if fam == "4" else 128
    return ipaddress.ip_network((a, min(int(length), width)), strict=False)


def main(path):
    bad = []
    trie = []
    n = 0
    for ln in open(path):
        f = ln.split()
        n += 1
        if f[0] == "T":
            want = ntop(addr(f[1], f[2])) + "/" + f[3]
            if f[4] != want:
                bad.append(f"text {ln.strip()}: want {want}")
        elif f[0] == "C":
            a, b = net(f[1], f[2], f[3]), net(f[4], f[5], f[6])
            want = 1 if (a.version == b.version and b.subnet_of(a)) else 0
            if int(f[7]) != want:
                bad.append(f"contains {ln.strip()}: want {want}")
        elif f[0] == "I":
            trie.append((net(f[1], f[2], f[3]), int(f[4])))
        elif f[0] == "Q":
            q = addr(f[1], f[2])
            best, data = -1, -1
            for nw, d in trie:  # the later insert of an equal prefix wins
                if q in nw and nw.prefixlen >= best:
                    best, data = nw.prefixlen, d
            if (int(f[4]), int(f[5])) != (data, max(best, 0)):
                bad.append(f"match {ln.strip()}: want {data} /{best}")
        elif f[0] == "R":
            trie = []
    for b in bad[:20]:
        print(b)
    if bad:
        print(f"{len(bad)} of {n} cases disagree")
        return 1
    print(f"ok: {n} cases")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
