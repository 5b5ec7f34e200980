// The link check: names every class, function and global the agent exports
// to plug-ins, so that loading it with RTLD_NOW proves the program's
// dynamic symbol table complete.  Nothing here runs but autorun's line.
#include <cstdlib>
#include <sstream>
#include <utility>

#include "snmplooper.h"

namespace {

// Subclasses take the base classes' vtables and type information, and
// reach the protected members.
struct LinkOut : OutStream {
    void protectedOnes() {
        replaceBytes(0, 0, {});
        fail("x");
        setIntField(errorStatus_, 0);
    }
    // The override only forwards, and compiles only while the base function is virtual with this
    // signature. LinkOut's vtable holds the base versions of the virtual functions it does not
    // override, so those are referenced without a call.
    unsigned endSeq() override { return OutStream::endSeq(); }
};

struct LinkIn : InStream {
    LinkIn() : InStream(nullptr, 0) {}
    void protectedOnes() {
        header();
        refuse("x");
    }
};

struct LinkLoop : SnmpLooper {
    vo::message cmdGet(const vo::message& req) override { return SnmpLooper::cmdGet(req); }
};

}  // namespace

// Being extern "C" with external linkage, the function must be emitted with its body, and so its
// references, whether or not it is called. The sum in n has no meaning; it only gives the returned
// values a use.
extern "C" int snmp_linkcheck_all() {
    int n = 0;
    // Object identifiers.
    OID a("1.3.6.1"), o, b = a + 1u;
    b += a;
    b += 2u;
    OID c = a + b;
    n += a.compare(&b) + a.compute(2, &c) + int(a.str().size());
    n += a.popOID(1, &o) + a.popUnsigned(&o) + a.popIP(&o) + a.popIP6(&o);
    n += a.popString(1, &o) + a.popString(&o) + a.popOID(&o);
    unsigned u = 0;
    vo::IPAddr6 ip6;
    std::string s;
    n += a.asUnsigned(&u) + a.asIP(&u) + a.asIP6(&ip6) + a.asString(1, &s) + a.asString(&s);
    std::ostringstream os;
    os << a;
    n += int(ZERO_OID.size() + ZZ_OID.size());

    // The writer.
    LinkOut out;
    out.protectedOnes();
    out.startSeq(0x30);
    // The qualified name ties the call to OutStream's own member, whatever a derived class
    // declares; the other qualified calls below do the same.
    out.OutStream::add(1u, 2);
    out.add(1ull, 0x46);
    out.add(std::string("x"), 4);
    out.add(reinterpret_cast<const unsigned char*>("x"), 1, 4);
    out.addNull(5);
    out.OutStream::addOID(a, 6);
    // The length is passed separately because the data is a single zero byte, which a string
    // length would count as 0.
    out.addBits(reinterpret_cast<const unsigned char*>("\0"), 1, 3);
    out.addByType("1", 2);
    VariableBinding vb;
    out.addVarBind(vb);
    out.addErrorStatus(0);
    out.addErrorIndex(0);
    out.addLen(1);
    out.OutStream::endSeq();
    out.dump(os);

    // The reader.
    LinkIn in;
    in.protectedOnes();
    // Tag 0x30 with length 0 is an empty sequence. The size 2 is explicit because the second byte
    // is itself a NUL.
    InStream r(reinterpret_cast<const unsigned char*>("\x30\x00"), 2);
    InStream::StreamPos sp;
    r.saveSeq(sp);
    r.restoreSeq(sp);
    n += r.getType() + r.enterSeq() + r.getLen() + r.checkLen(0) + r.getVersion() + r.atEnd();
    r.exitSeq();
    unsigned long long v64;
    std::vector<unsigned char> blob;
    const unsigned char* p = nullptr;
    n += r.getNull() + r.getInt(&u) + r.get64(&v64) + r.getString(&s) + r.getStringBuf(p);
    n += r.getOID(&o) + r.getBits(&blob) + r.getBlob(&blob);
    r.reset();

    // The loop.
    LinkLoop* l = new LinkLoop;
    vo::message m;
    l->init();
    l->armTimers();
    l->setConfig(m, false);
    m = l->getConfig();
    m = SnmpLooper::defaultsRecord();
    m = SnmpLooper::configOf(l->settings());
    SnmpSettings st;
    SnmpLooper::applyConfig(st, m, true);
    s = SnmpLooper::makeEngineId("x");
    n += l->hasTrap(0);
    m = l->enable(false);
    l->disable();
    m = l->bind(false, true);
    l->receive(-1, 0);
    l->setReplyMaker(ReplyMaker());
    m = l->rawPdu(m);
    n += int(l->engineTime() + l->ticksSinceStart());
    m = l->SnmpLooper::exchangeMessage(m, 0);
    bool hit;
    m = l->cachedExchangeMessage(m, false, &hit);
    l->checkBlacklist();
    n += l->isBlacklisted(1);
    l->send_trap(m);
    l->startup();
    l->startSubscribers();
    m = l->SnmpLooper::cmdGet(m);
    m = l->SnmpLooper::cmdSet(m);
    m = l->SnmpLooper::cmdUnknown(m, 1);
    m = l->SnmpLooper::getObject(0, 5);
    delete l;

    // Globals and the rest.
    n += int(loop != nullptr) + int(interfaceFilter.size()) + c_buf[0];
    n += int(trapMakers.size() + scribers.size());
    TrapInfo info;
    n += int(info.bindings.size());
    slog() << n;
    dlog() << n;
    wlog() << n;
    plog() << n;
    SnmpLogLine line = dlog();
    // Initialising line from dlog() needs no move since C++17, so this explicit std::move is what
    // names the move constructor.
    SnmpLogLine moved(std::move(line));
    moved << n;
    n += slog.isMuted();
    outLine("x");
    errLine("x");
    loadPluginDir("/nonexistent");
    loadPlugins();
    return n + runAgent();
}

extern "C" void autorun() {
    // The variable is known only at run time, so the call stays in the code. Any value, even an
    // empty one, makes the condition true.
    if (getenv("VO_SNMP_LINKCHECK_NEVER")) snmp_linkcheck_all();
    // With RTLD_NOW an unresolved symbol makes dlopen fail, so autorun cannot be reached and this
    // line is not printed.
    errLine("linkcheck: every exported symbol resolved");
}
