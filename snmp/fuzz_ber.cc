// libFuzzer target over the BER reader.
//
// The input is walked twice: once as an SNMP message the way the agent reads
// a request, and once as a generic BER tree, every element through the
// reader its tag calls for.  Whatever the walk accepts is written again with
// OutStream and must read back to the same elements; values that the reader
// accepts must survive a write and a read unchanged; saving and restoring a
// position must replay the same reads.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "ber.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

// One element of a walk: constructed elements enclose the elements that
// follow up to their end marker.
struct Elem {
    enum Kind { Open, Close, Prim } kind;
    unsigned char tag;
    std::string contents;
};

void roundTripValue(InStream& in, unsigned char tag) {
    OutStream out;
    switch (tag) {
        case 0x02:
        case 0x41:
        case 0x42:
        case 0x43:
        case 0x47: {
            unsigned v;
            if (!in.getInt(&v)) return;
            out.add(v, tag);
            InStream back(out.data().data(), out.size());
            unsigned w = ~v;
            check(back.getInt(&w) && w == v, "integer round trip");
            check(back.atEnd(), "integer length");
            return;
        }
        case 0x46: {
            unsigned long long v;
            if (!in.get64(&v)) return;
            out.add(v, tag);
            InStream back(out.data().data(), out.size());
            unsigned long long w = ~v;
            check(back.get64(&w) && w == v, "counter64 round trip");
            return;
        }
        case 0x06: {
            OID v;
            if (!in.getOID(&v)) return;
            out.addOID(v, tag);
            if (v.size() < 2 || v[0] > 2 || (v[0] < 2 && v[1] >= 40)) {
                check(out.size() == 0, "refused OID written");
                return;
            }
            InStream back(out.data().data(), out.size());
            OID w;
            check(back.getOID(&w) && w == v, "OID round trip");
            check(back.atEnd(), "OID length");
            // The dotted text gives the same arcs.
            check(OID(v.str()) == v, "OID text round trip");
            return;
        }
        case 0x03: {
            std::vector<unsigned char> v;
            if (!in.getBits(&v)) return;
            out.addBits(v.data(), unsigned(v.size()), tag);
            InStream back(out.data().data(), out.size());
            std::vector<unsigned char> w;
            check(back.getBits(&w) && w == v, "bits round trip");
            return;
        }
        case 0x05:
            in.getNull();
            return;
        default: {
            std::vector<unsigned char> blob;
            in.getBlob(&blob);
            return;
        }
    }
}

// Generic walk; false when the reader refused anything.
bool walk(InStream& in, int depth, std::vector<Elem>& elems) {
    while (!in.atEnd()) {
        const unsigned char tag = in.getType();
        if (tag & 0x20) {
            if (depth > 40) return false;
            in.enterSeq();
            if (in.failed()) return false;
            elems.push_back({Elem::Open, tag, {}});
            if (!walk(in, depth + 1, elems)) return false;
            in.exitSeq();
            elems.push_back({Elem::Close, 0, {}});
        } else {
            // The value readers run on a copy of the element alone, so that
            // their refusals do not mark this stream.
            InStream::StreamPos before;
            in.saveSeq(before);
            std::vector<unsigned char> blob;
            if (in.getBlob(&blob)) {
                InStream one(blob.data(), blob.size());
                roundTripValue(one, tag);
            }
            in.restoreSeq(before);
            std::string s;
            if (!in.getString(&s)) return false;
            elems.push_back({Elem::Prim, tag, s});
        }
    }
    return true;
}

void writeBack(const std::vector<Elem>& elems, OutStream& out) {
    for (const Elem& e : elems) {
        switch (e.kind) {
            case Elem::Open:
                out.startSeq(e.tag);
                break;
            case Elem::Close:
                out.endSeq();
                break;
            case Elem::Prim:
                out.add(e.contents, e.tag);
                break;
        }
    }
}

// The agent's reading of a community message.
void readMessage(InStream& in) {
    if (in.getVersion() < 0) return;
    std::string community;
    if (!in.getString(&community)) return;
    const unsigned char pduType = in.getType();
    in.enterSeq();
    unsigned id, a, b;
    if (!in.getInt(&id)) return;
    if (pduType == 0xa4) {  // SNMPv1 trap: enterprise, agent address, ...
        OID ent;
        std::string addr;
        if (!in.getOID(&ent) || !in.getString(&addr)) return;
    }
    if (!in.getInt(&a) || !in.getInt(&b)) return;
    in.enterSeq();
    while (!in.atEnd()) {
        in.enterSeq();
        OID name;
        if (!in.getOID(&name)) return;
        roundTripValue(in, in.getType());
        in.exitSeq();
    }
    in.exitSeq();
    in.exitSeq();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cout.setstate(std::ios::failbit);  // the readers' log lines
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InStream msg(data, size);
    readMessage(msg);

    InStream tree(data, size);
    std::vector<Elem> elems;
    if (!walk(tree, 0, elems)) return 0;

    // Replaying from a saved start reads the same.
    tree.reset();
    std::vector<Elem> again;
    check(walk(tree, 0, again), "replay refused");
    check(again.size() == elems.size(), "replay differs");

    OutStream out;
    writeBack(elems, out);
    check(out.openSequences() == 0, "unbalanced write");
    if (out.failed()) return 0;  // a sequence over 0xffff bytes
    InStream back(out.data().data(), out.size());
    std::vector<Elem> reread;
    check(walk(back, 0, reread), "written tree refused");
    check(reread.size() == elems.size(), "written tree differs");
    for (size_t i = 0; i < elems.size(); ++i)
        check(reread[i].kind == elems[i].kind && reread[i].tag == elems[i].tag &&
                  reread[i].contents == elems[i].contents,
              "written element differs");
    // Minimal lengths never make the output longer than the input.
    check(out.size() <= size, "written tree longer");
    return 0;
}
