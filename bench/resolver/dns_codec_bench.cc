// Speed of the DNS message codec on a 10-record answer with compression:
// a CNAME, five addresses, two name servers and their two addresses.
//
//   dns_codec_bench [iterations]
//
// Figures, in messages per second of the thread's processor time:
//   parse            parseMessage of the answer's bytes
//   compose          composeMessage of the parsed answer (limit 512)
//   parse+compose    both, as a reply that passes through the resolver
//
// dns_codec_bench_counting is the same program with the resolver's counting
// allocator (every allocation also sized and counted); alloc_cost.sh runs
// both and prints the ratio of their rates.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "allocated_bytes.h"
#include "dns_message.h"

namespace {

// Processor time of this thread: time spent waiting for the processor
// while other work runs on the machine does not count.
double now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void report(const char* what, size_t n, double secs) {
    std::printf("%-14s %9zu messages %8.3f s %12.0f messages/s %8.1f ns/message\n", what, n, secs,
                n / secs, secs * 1e9 / double(n));
}

DnsName N(const char* t) { return *nameFromText(t); }

DnsRR a(const char* owner, const char* addr) {
    DnsRR rr{N(owner), DnsRecord(dns::TYPE_A, dns::CLASS_IN, 300)};
    rr.record.ipv4() = *vo::IPAddr::parse(addr);
    return rr;
}

DnsRR named(const char* owner, u16 type, const char* target) {
    DnsRR rr{N(owner), DnsRecord(type, dns::CLASS_IN, 86400)};
    rr.record.target() = N(target);
    return rr;
}

DnsMessage answer() {
    DnsMessage m;
    m.id = 0x1a2b;
    m.flags = dns::FLAG_QR | dns::FLAG_RD | dns::FLAG_RA;
    m.questions.push_back({N("www.example.com"), dns::TYPE_A, dns::CLASS_IN});
    m.answers.push_back(named("www.example.com", dns::TYPE_CNAME, "web.example.com"));
    for (int i = 1; i <= 5; i++)
        m.answers.push_back(a("web.example.com", ("192.0.2." + std::to_string(i)).c_str()));
    m.authority.push_back(named("example.com", dns::TYPE_NS, "ns1.example.com"));
    m.authority.push_back(named("example.com", dns::TYPE_NS, "ns2.example.com"));
    m.additional.push_back(a("ns1.example.com", "198.51.100.1"));
    m.additional.push_back(a("ns2.example.com", "198.51.100.2"));
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    DnsMessage m = answer();
    u8 wire[512], out[512];
    size_t len = composeMessage(m, wire, sizeof wire);
    std::printf("answer: %zu bytes, %zu records\n", len,
                m.answers.size() + m.authority.size() + m.additional.size());

    const vo::i32 counted = allocatedBytes.load();
    size_t sink = 0;
    double t = now();
    for (size_t i = 0; i < n; i++) {
        auto p = parseMessage(wire, len);
        sink += p->answers.size();
    }
    report("parse", n, now() - t);

    t = now();
    for (size_t i = 0; i < n; i++) sink += composeMessage(m, out, sizeof out);
    report("compose", n, now() - t);

    t = now();
    for (size_t i = 0; i < n; i++) {
        auto p = parseMessage(wire, len);
        sink += composeMessage(*p, out, sizeof out);
    }
    report("parse+compose", n, now() - t);
    // 0 without the counting allocator; with it, the heap in use (the same
    // before and after: nothing leaks).
    std::printf("counted heap: %d bytes before, %d after\n", counted, allocatedBytes.load());
    if (std::memcmp(wire, out, len) != 0) {
        std::printf("composed bytes differ from the answer\n");
        return 1;
    }
    return sink == 0;
}
