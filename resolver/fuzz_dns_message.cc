// libFuzzer target: whatever parseMessage() accepts must compose into bytes
// that parse back to the same message (as far as it was written: a message
// cut at the limit carries TC and the records that fitted), and composing
// that again must give the same bytes; the printers must not crash.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dns_message.h"

namespace {

u8 first[0xffff], second[0xffff];

DnsMessage written(const DnsMessage& m) {
    DnsMessage w = m;
    w.questions.resize(m.qdCount);
    w.answers.resize(m.anCount);
    w.authority.resize(m.nsCount);
    w.additional.resize(m.arCount);
    return w;
}

void roundTrip(const DnsMessage& parsed, size_t limit) {
    DnsMessage m = parsed;
    size_t n = composeMessage(m, first, limit);
    if (n > limit) abort();
    bool cut = m.qdCount != parsed.questions.size() || m.anCount != parsed.answers.size() ||
               m.nsCount != parsed.authority.size() || m.arCount != parsed.additional.size();
    if (cut && !m.flag(dns::FLAG_TC)) abort();
    auto back = parseMessage(first, n);
    if (!back) abort();
    if (!(*back == written(m))) abort();
    DnsMessage again = *back;
    size_t n2 = composeMessage(again, second, limit);
    if (n2 != n || std::memcmp(first, second, n) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The composer reports truncation on standard output.
    if (!std::freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto m = parseMessage(data, size);
    if (!m) return 0;
    (void)messageText(*m);
    for (const DnsRR& rr : m->answers) (void)recordText(rr.record);
    roundTrip(*m, sizeof first);
    // And cut short somewhere.
    roundTrip(*m, 64 + (size * 7) % 512);
    return 0;
}
