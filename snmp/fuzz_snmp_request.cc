// libFuzzer target over request processing: each input is one whole
// datagram handed to Context::createReply over a small MIB tree (constant,
// counting and writable scalars, a table of rows kept in memory with a
// read-only column, and a table indexed by an address and a string).  A
// reply, when one is made, must be a well-formed Response no larger than a
// UDP datagram.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#if __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define HAVE_LSAN 1
#endif

#include "community.h"
#include "context.h"
#include "vo/bus/ids.h"
#include "vo/core/log.h"
#include "vo/testing/mibrows.h"

namespace {

using Row = vo::test::MibRow;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

struct Route : Data {
    vo::u32 dest = 0;
    std::string name;
};

// A keyed table with no rows: the index is parsed, nothing is found.
struct NoRows : TableProvider {
    bool setData(Data*, MapTable*) override { return false; }
    VData* getData(const Key&, const MapTable*, unsigned) override { return new VData; }
    VData* getFirst(unsigned, const MapTable*) override { return new VData; }
    bool getCountCMD(unsigned& n) override {
        n = 0;
        return true;
    }
};

void buildTree() {
    addStringScalar(OID("1.3.6.1.2.1.1.1"), "fuzz agent");
    OID up("1.3.6.1.2.1.1.3");
    up.access = MIB_GET | MIB_NEXT | MIB_READ;
    addScalarLeaf(up, new DataNumPacker<Row>(&Row::id, 0x43), new vo::test::CountingScalar);
    OID c("1.3.6.1.2.1.1.4");
    c.access = 15 | MIB_SET;
    addScalarLeaf(c, new DataStringPacker<vo::test::MibText>(&vo::test::MibText::text, 4, 0),
                  new vo::test::TextScalar("nobody"));
    auto* rows = new vo::test::MibRows;
    for (vo::u32 id : {1u, 2u, 7u}) {
        Row r;
        r.id = id;
        r.name = std::string(id * 3, 'x');
        r.level = id;
        rows->rows[id] = r;
    }
    OID e("1.3.6.1.4.1.99.1.1");
    e.access = 15 | MIB_SET;
    vo::test::addMibRowsTable(e, rows, false);
    auto* keyed = new MapTable(new NoRows);
    keyed->addIndex(new DataIPPacker<Route>(&Route::dest, 0x40), 1)
        ->addIndex(new DataStringPacker<Route>(&Route::name, 4, 0), 2);
    addColumnarBranch(OID("1.3.6.1.4.1.99.2.1"), keyed)
        ->addLeaf(1, new DataIPPacker<Route>(&Route::dest, 0x40));
    addScalarLeaf(OID("1.3.6.1.4.1.99.3"), new ConstNumPacker(7, 2), nullptr);

    communities = new CommunityKeep("");
    for (const char* name : {"public", "private"}) {
        auto* i = new Item;
        i->name = name;
        i->write = name[1] == 'r';
        communities->add(i, false);
    }
}

// The reply must be SEQUENCE { version, community, Response { id, status,
// index, SEQUENCE of varbinds } } and fit a datagram.
void checkReply(const std::vector<unsigned char>& r) {
    check(!r.empty() && r.size() <= MAX_REPLY, "reply size");
    InStream in(r.data(), r.size());
    check(in.getVersion() >= 0, "reply version");
    std::string community;
    check(in.getType() == 4 && in.getString(&community), "reply community");
    check(in.getType() == 0xA2 && in.enterSeq() >= 0 && !in.failed(), "response pdu");
    unsigned id, status, index;
    check(in.getInt(&id) && in.getInt(&status) && in.getInt(&index), "response header");
    check(in.getType() == 0x30, "varbind list");
    in.enterSeq();
    while (!in.atEnd()) {
        check(in.getType() == 0x30, "varbind");
        in.enterSeq();
        OID name;
        check(in.getType() == 6 && in.getOID(&name), "varbind name");
        std::vector<unsigned char> value;
        check(in.getBlob(&value), "varbind value");
        in.exitSeq();
        check(!in.failed(), "varbind end");
    }
}

std::ostringstream sink;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vo::setLogSink([](const vo::LogLine&) {});
    std::cout.rdbuf(sink.rdbuf());
    std::cerr.rdbuf(sink.rdbuf());
    // The tree lives as long as the process, as the agent's does.
#ifdef HAVE_LSAN
    __lsan_disable();
#endif
    buildTree();
#ifdef HAVE_LSAN
    __lsan_enable();
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    sink.str("");
    OutStream out;
    Context ctx(data, size, &out);
    vo::IPAddr6 from;
    from.setIPv4Mapped(*vo::IPAddr::parse("192.0.2.1"));
    if (ctx.createReply(from, nullptr)) checkReply(out.data());
    return 0;
}
