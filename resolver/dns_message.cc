/*
 * Turns the bytes of a DNS message into a DnsMessage and back. Parsing moves one shared position
 * from byte 12 through the question and the three sections down to names and record data; the
 * first step that fails makes parseMessage return null. Composing runs outward the same way: one
 * Writer holds the position and the table of name suffixes for the whole message, so a name can
 * point to one written in an earlier record. composeMessage marks the position before each item,
 * returns to it when the item fails, stops there, and fills in the header last.
 */
#include "dns_message.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace dns;

namespace {

inline u16 get16(const u8* p) { return u16(p[0] << 8 | p[1]); }
// Neither reader checks bounds; the callers do so first. Each byte becomes a u32 before its shift,
// as a top byte of 128 or more would reach the sign bit of an int.
inline u32 get32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// A name can hold at most 255 labels (each has a byte at least); a pointer
// before each of them and one to the final zero is the most that any
// compressing writer produces.  Beyond that the name loops.
constexpr unsigned kMaxPointers = DnsName::kMaxLabelSum + 1;

}  // namespace

// ------------------------------------------------------------------ parsing

bool parseName(const u8* msg, size_t length, size_t& cursor, DnsName& out) {
    // Labels are only noted here and copied once the whole name has proved good, so a failed call
    // leaves both cursor and out as they were.
    struct Label {
        u32 at;
        u8 len;
    };
    // A stored label has at least one byte and the sum is checked before storing, so n cannot pass
    // 255.
    Label labels[DnsName::kMaxLabelSum];
    size_t n = 0, sum = 0, pos = cursor, after = 0;
    unsigned pointers = 0;
    for (;;) {
        // Also catches a pointer past the end, since the jump below does not check its target.
        if (pos >= length) return false;
        u8 b = msg[pos];
        if (b == 0) {
            pos++;
            break;
        }
        if (b < 64) {
            // pos is below length here, so the subtraction cannot wrap. With length 20 and pos 15
            // four bytes follow the length byte: b of 4 passes, 5 fails.
            if (length - pos - 1 < b) return false;
            sum += b;
            if (sum > DnsName::kMaxLabelSum) return false;
            labels[n++] = {u32(pos + 1), b};
            pos += 1 + size_t(b);
        } else if (b < 192) {
            return false;
        } else {
            if (length - pos < 2) return false;
            // In place, the name ends with its first pointer, so later jumps must not change where
            // the caller goes on.
            if (pointers == 0) after = pos + 2;
            // Pointers may lead forward or to other pointers, so only this count ends a loop that
            // adds no labels.
            if (++pointers > kMaxPointers) return false;
            // The low six bits of b are the top of the offset: 0xc0 0x0c gives 12, 0xc1 0x02 gives
            // 258.
            pos = size_t(b & 0x3f) << 8 | msg[pos + 1];
        }
    }
    out.clear();
    out.reserve(sum + 3 * n + 2);
    for (size_t i = 0; i < n; i++) out.appendLabel(msg + labels[i].at, labels[i].len);
    cursor = pointers ? after : pos;
    return true;
}

namespace {

bool parseQuestion(const u8* b, size_t len, size_t& pos, DnsQuestion& q) {
    if (!parseName(b, len, pos, q.name)) return false;
    // A successful parseName leaves pos at len or below, so this cannot wrap.
    if (len - pos < 4) return false;
    q.type = get16(b + pos);
    q.cls = get16(b + pos + 2);
    pos += 4;
    return true;
}

// The record data, read by the type's form from its start; it must fill its
// RDLENGTH exactly.
bool parseData(const u8* b, size_t len, size_t& pos, size_t end, DnsRecord& r) {
    // On entry pos <= end <= len. Names are read against len because a pointer may lead anywhere
    // in the message, so a name can carry pos past end; that must be caught before end - pos is
    // used again.
    switch (r.form()) {
        case DnsData::None:
            break;
        case DnsData::Ipv4: {
            if (end - pos < 4) return false;
            u32 raw;
            // Copied without swapping: the raw value keeps the wire's byte order in memory, and
            // writeData copies it out the same way.
            std::memcpy(&raw, b + pos, 4);
            r.ipv4() = vo::IPAddr(raw);
            pos += 4;
            break;
        }
        case DnsData::Ipv6: {
            if (end - pos < 16) return false;
            vo::Addr6 a;
            std::memcpy(a.b.data(), b + pos, 16);
            r.ipv6() = vo::IPAddr6(a);
            pos += 16;
            break;
        }
        case DnsData::Name:
            if (!parseName(b, len, pos, r.target())) return false;
            break;
        case DnsData::Soa: {
            DnsSoa& s = r.soa();
            // If a name had passed end, the unsigned end - pos below would wrap and the test for
            // 20 bytes would let it through.
            if (!parseName(b, len, pos, s.mname) || pos > end) return false;
            if (!parseName(b, len, pos, s.rname) || pos > end) return false;
            if (end - pos < 20) return false;
            s.serial = get32(b + pos);
            s.refresh = get32(b + pos + 4);
            s.retry = get32(b + pos + 8);
            s.expire = get32(b + pos + 12);
            s.minimum = get32(b + pos + 16);
            pos += 20;
            break;
        }
        case DnsData::Minfo:
            if (!parseName(b, len, pos, r.minfo().rmailbx) || pos > end) return false;
            if (!parseName(b, len, pos, r.minfo().emailbx)) return false;
            break;
        case DnsData::Mx:
            if (end - pos < 2) return false;
            r.mx().preference = get16(b + pos);
            pos += 2;
            if (!parseName(b, len, pos, r.mx().exchange)) return false;
            break;
        case DnsData::Srv: {
            if (end - pos < 6) return false;
            DnsSrv& s = r.srv();
            s.priority = get16(b + pos);
            s.weight = get16(b + pos + 2);
            s.port = get16(b + pos + 4);
            pos += 6;
            if (!parseName(b, len, pos, s.target)) return false;
            break;
        }
        case DnsData::Txt: {
            DnsTxt& t = r.txt();
            // Strings are bounded by end, not len, so none can take bytes of the next record.
            // Empty data gives an empty list.
            while (pos < end) {
                size_t l = b[pos];
                if (end - pos - 1 < l) return false;
                t.emplace_back(reinterpret_cast<const char*>(b + pos + 1), l);
                pos += 1 + l;
            }
            break;
        }
        case DnsData::Raw:
            r.raw().assign(b + pos, b + end);
            pos = end;
            break;
    }
    // Refuses data left over as well as a last name that ran past end, and lets the None form pass
    // only with an RDLENGTH of 0.
    return pos == end;
}

bool parseRecord(const u8* b, size_t len, size_t& pos, DnsRR& rr) {
    if (!parseName(b, len, pos, rr.owner)) return false;
    // Type, class, TTL and RDLENGTH: 2 + 2 + 4 + 2 bytes.
    if (len - pos < 10) return false;
    u16 type = get16(b + pos);
    if (type == TYPE_FWD || type == TYPE_NXDOMAIN) return false;
    DnsRecord& r = rr.record;
    // Must come before parseData, which chooses its branch by the record's form.
    r.setType(type);
    r.setCls(get16(b + pos + 2));
    r.setTtl(get32(b + pos + 4));
    size_t rdlen = get16(b + pos + 8);
    pos += 10;
    if (len - pos < rdlen) return false;
    return parseData(b, len, pos, pos + rdlen, r);
}

bool parseSection(const u8* b, size_t len, size_t& pos, u16 count, std::vector<DnsRR>& out) {
    // A record takes 11 bytes at least: room is not made for more than the
    // bytes left could hold.
    size_t fit = (len - pos) / 11;
    // The 11 bytes are a root owner and the 10 fixed ones. With 40 bytes left and 65535 records
    // announced, room is made for 3.
    out.reserve(count < fit ? count : fit);
    for (u16 i = 0; i < count; i++) {
        out.emplace_back();
        if (!parseRecord(b, len, pos, out.back())) return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<DnsMessage> parseMessage(const u8* b, size_t len) {
    if (len < 12) return nullptr;
    auto m = std::make_unique<DnsMessage>();
    m->id = get16(b);
    m->flags = get16(b + 2);
    m->qdCount = get16(b + 4);
    m->anCount = get16(b + 6);
    m->nsCount = get16(b + 8);
    m->arCount = get16(b + 10);
    if (m->qdCount > 1) return nullptr;
    size_t pos = 12;
    if (m->qdCount) {
        m->questions.emplace_back();
        if (!parseQuestion(b, len, pos, m->questions.back())) return nullptr;
    }
    if (!parseSection(b, len, pos, m->anCount, m->answers)) return nullptr;
    if (!parseSection(b, len, pos, m->nsCount, m->authority)) return nullptr;
    if (!parseSection(b, len, pos, m->arCount, m->additional)) return nullptr;
    if (pos != len) return nullptr;
    return m;
}

// ------------------------------------------------------------------ composing

namespace {

// The suffixes written so far in one message, each with its offset; found by
// their label entries (byte for byte, so letter case counts).
class SuffixTable {
public:
    // Slot has no initialisers, so these zeros are what marks the inline slots as empty.
    SuffixTable() { std::memset(inline_, 0, sizeof inline_); }
    // slots_ may point into the object's own inline_; a copied pointer would still refer to the
    // source object.
    SuffixTable(const SuffixTable&) = delete;
    SuffixTable& operator=(const SuffixTable&) = delete;

    // The offset of an identical suffix, 0 when none was remembered.
    u16 find(u32 hash, const u8* key, u16 len) const {
        // Linear probing from the hash's own slot. insert keeps at least half of the slots empty,
        // so the loop meets an empty one and ends.
        for (u32 i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (!s.off) return 0;
            if (s.hash == hash && s.len == len && std::memcmp(s.key, key, len) == 0) return s.off;
        }
    }
    void insert(u32 hash, const u8* key, u16 len, u16 off) {
        // Grows before more than half the slots are taken: with 64, at the 33rd suffix. Duplicates
        // are not looked for, since writeName inserts only after find has failed.
        if (2 * (count_ + 1) > mask_ + 1) rehash();
        u32 i = hash & mask_;
        while (slots_[i].off) i = (i + 1) & mask_;
        slots_[i] = {key, hash, len, off};
        count_++;
    }

private:
    struct Slot {
        // Points into the DnsName being written, so the message's names must stay unchanged while
        // the Writer lives.
        const u8* key;
        u32 hash;
        u16 len;
        u16 off;  // 0: empty (nothing is written in the header)
    };
    // A power of two, and doubling keeps it one, because hash & mask_ stands in for a remainder.
    static constexpr u32 kInline = 64;

    void rehash() {
        u32 n = 2 * (mask_ + 1);
        std::unique_ptr<Slot[]> grown(new Slot[n]());
        for (u32 i = 0; i <= mask_; i++) {
            if (!slots_[i].off) continue;
            u32 j = slots_[i].hash & (n - 1);
            while (grown[j].off) j = (j + 1) & (n - 1);
            grown[j] = slots_[i];
        }
        // Comes after the copying: from the second growth on, slots_ points into the array that
        // this assignment frees.
        heap_ = std::move(grown);
        slots_ = heap_.get();
        mask_ = n - 1;
    }

    Slot inline_[kInline];
    std::unique_ptr<Slot[]> heap_;
    Slot* slots_ = inline_;
    u32 mask_ = kInline - 1;
    u32 count_ = 0;
};

// A failed write may leave bytes and a moved pos behind; composeMessage undoes that by resetting
// pos.
class Writer {
public:
    Writer(u8* buf, size_t limit) : buf_(buf), limit_(limit) {}

    // Leaves the 12 header bytes free until the counts are known. It also keeps every remembered
    // offset above 0, the table's mark for an empty slot.
    size_t pos = 12;

    // With a limit below 12, pos starts above it; the first comparison keeps the subtraction from
    // wrapping.
    bool room(size_t n) const { return pos <= limit_ && limit_ - pos >= n; }
    bool put16(u16 v) {
        if (!room(2)) return false;
        buf_[pos] = u8(v >> 8);
        buf_[pos + 1] = u8(v);
        pos += 2;
        return true;
    }
    bool put32(u32 v) { return put16(u16(v >> 16)) && put16(u16(v)); }
    bool putBytes(const void* p, size_t n) {
        if (!room(n)) return false;
        // An empty vector may give a null pointer, which memcpy must not get even for 0 bytes.
        if (n) std::memcpy(buf_ + pos, p, n);
        pos += n;
        return true;
    }

    bool writeName(const DnsName& n);
    bool writeQuestion(const DnsQuestion& q) {
        return writeName(q.name) && put16(q.type) && put16(q.cls);
    }
    bool writeRecord(const DnsRR& rr);

private:
    bool writeData(const DnsRecord& r);

    u8* buf_;
    size_t limit_;
    SuffixTable suffixes_;
};

bool Writer::writeName(const DnsName& n) {
    const u8* d = n.data();
    size_t size = n.size();
    size_t at[DnsName::kMaxLabelSum];
    size_t count = 0, sum = 0;
    for (size_t e = 0; e != n.endEntry(); e = n.next(e)) {
        sum += d[e + 1] - 3u;
        if (sum > DnsName::kMaxLabelSum) return false;  // no wire form
        at[count++] = e;
    }
    // The hash of each suffix, built from the last label on; it takes the
    // length and up to 16 bytes of each label (the table compares the bytes).
    u32 hashes[DnsName::kMaxLabelSum];
    vo::u64 h = 0;
    for (size_t i = count; i-- > 0;) {
        const u8* l = d + at[i] + 2;
        size_t len = d[at[i] + 1] - 3u;
        // For a label of 12 bytes head takes bytes 0 to 7 and tail 4 to 11. Past 16 bytes the
        // middle is left out, so equal hashes do not prove equal names.
        vo::u64 head = 0, tail = 0;
        std::memcpy(&head, l, len < 8 ? len : 8);
        if (len > 8) std::memcpy(&tail, l + len - 8, 8);
        h = (h ^ head ^ (vo::u64(len) << 56)) * 0x9e3779b97f4a7c15u;
        h = (h ^ tail) * 0xff51afd7ed558ccdu;
        hashes[i] = u32(h >> 32);
    }
    for (size_t i = 0; i < count; i++) {
        const u8* key = d + at[i] + 1;
        u16 keyLen = u16(size - at[i] - 1);
        // The pointer ends the name, so no zero byte follows it. Offset 16 is written as 0xc010.
        if (u16 off = suffixes_.find(hashes[i], key, keyLen)) return put16(u16(0xc000 | off));
        // A pointer has 14 bits for its offset, so names from 0x4000 on are not remembered.
        if (pos < 0x4000) suffixes_.insert(hashes[i], key, keyLen, u16(pos));
        size_t len = key[0] - 3u;
        if (!room(1 + len)) return false;
        buf_[pos] = u8(len);
        std::memcpy(buf_ + pos + 1, key + 1, len);
        pos += 1 + len;
    }
    if (!room(1)) return false;
    buf_[pos++] = 0;
    return true;
}

bool Writer::writeData(const DnsRecord& r) {
    switch (r.form()) {
        case DnsData::None:
            return true;
        case DnsData::Ipv4: {
            u32 raw = r.ipv4().raw();
            return putBytes(&raw, 4);
        }
        case DnsData::Ipv6:
            return putBytes(r.ipv6().addr().b.data(), 16);
        case DnsData::Name:
            return writeName(r.target());
        case DnsData::Soa: {
            const DnsSoa& s = r.soa();
            return writeName(s.mname) && writeName(s.rname) && put32(s.serial) &&
                   put32(s.refresh) && put32(s.retry) && put32(s.expire) && put32(s.minimum);
        }
        case DnsData::Minfo:
            return writeName(r.minfo().rmailbx) && writeName(r.minfo().emailbx);
        case DnsData::Mx:
            return put16(r.mx().preference) && writeName(r.mx().exchange);
        case DnsData::Txt:
            for (const std::string& t : r.txt()) {
                if (t.size() > 255 || !room(1 + t.size())) return false;
                buf_[pos] = u8(t.size());
                std::memcpy(buf_ + pos + 1, t.data(), t.size());
                pos += 1 + t.size();
            }
            return true;
        case DnsData::Srv: {
            const DnsSrv& s = r.srv();
            return put16(s.priority) && put16(s.weight) && put16(s.port) && writeName(s.target);
        }
        case DnsData::Raw:
            return putBytes(r.raw().data(), r.raw().size());
    }
    return false;
}

bool Writer::writeRecord(const DnsRR& rr) {
    const DnsRecord& r = rr.record;
    // Checks all fixed fields at once, so the puts below cannot fail.
    if (!writeName(rr.owner) || !room(10)) return false;
    put16(r.type());
    put16(r.cls());
    put32(r.ttl());
    // Compression makes the data's length known only afterwards; these two bytes are filled in at
    // the end.
    size_t rdlength = pos;
    pos += 2;
    if (!writeData(r)) return false;
    size_t n = pos - rdlength - 2;
    if (n > 0xffff) return false;
    buf_[rdlength] = u8(n >> 8);
    buf_[rdlength + 1] = u8(n);
    return true;
}

void logLine(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
}

}  // namespace

size_t composeMessage(DnsMessage& m, u8* buffer, size_t limit) {
    Writer w(buffer, limit);
    u16 written[4] = {0, 0, 0, 0};
    bool cut = false;
    for (const DnsQuestion& q : m.questions) {
        size_t mark = w.pos;
        if (written[0] == 0xffff || !w.writeQuestion(q)) {
            // Suffixes remembered from the dropped question keep offsets that no longer hold, so
            // nothing may be written after a cut.
            w.pos = mark;
            logLine("questions truncated (!!!)");
            cut = true;
            break;
        }
        written[0]++;
    }
    const std::vector<DnsRR>* sections[3] = {&m.answers, &m.authority, &m.additional};
    static const char* const kCut[3] = {"answers truncated", "authority truncated",
                                        "additional truncated"};
    for (int s = 0; s < 3 && !cut; s++) {
        for (const DnsRR& rr : *sections[s]) {
            size_t mark = w.pos;
            // The header's counts have 16 bits, so a section's 65536th record counts as not
            // fitting.
            if (written[s + 1] == 0xffff || !w.writeRecord(rr)) {
                w.pos = mark;
                logLine(kCut[s]);
                cut = true;
                break;
            }
            written[s + 1]++;
        }
    }
    // TC is only ever added here: a message that comes in with it set keeps it.
    if (cut) m.flags |= FLAG_TC;
    m.qdCount = written[0];
    m.anCount = written[1];
    m.nsCount = written[2];
    m.arCount = written[3];
    if (w.pos > limit) {
        // Only a limit below the header's 12 bytes gets here.
        std::printf("dns packet compose too long %zu %zu\n", limit, w.pos);
        // abort need not flush standard output, so the line could be lost without this.
        std::fflush(stdout);
        std::abort();
    }
    const u16 header[6] = {m.id, m.flags, m.qdCount, m.anCount, m.nsCount, m.arCount};
    for (int i = 0; i < 6; i++) {
        buffer[2 * i] = u8(header[i] >> 8);
        buffer[2 * i + 1] = u8(header[i]);
    }
    return w.pos;
}

// ------------------------------------------------------------------ printers

std::string questionText(const DnsQuestion& q) {
    return q.name.text() + ":" + typeName(q.type) + ":" + className(q.cls);
}

std::string recordText(const DnsRR& rr) { return recordText(rr.owner, rr.record); }

std::string messageText(const DnsMessage& m) {
    char head[64];
    // The longest text, with id:ffff and five flags, has 33 characters.
    std::snprintf(head, sizeof head, "id:%x rd:%d tc:%d aa:%d qr:%d ra:%d ", unsigned(m.id),
                  m.flag(FLAG_RD), m.flag(FLAG_TC), m.flag(FLAG_AA), m.flag(FLAG_QR),
                  m.flag(FLAG_RA));
    std::string s = head;
    s += opcodeName(m.opcode());
    s += " '";
    s += rcodeName(m.rcode());
    s += "'";
    if (m.flags & Z_MASK) {
        s += ' ';
        s += std::to_string((m.flags & Z_MASK) >> 4);
    }
    s += '\n';
    for (const DnsQuestion& q : m.questions) {
        s += "question: ";
        s += questionText(q);
        s += '\n';
    }
    const std::pair<const char*, const std::vector<DnsRR>*> sections[3] = {
        {"answer:", &m.answers}, {"authority:", &m.authority}, {"additional:", &m.additional}};
    for (const auto& [heading, records] : sections) {
        if (records->empty()) continue;
        s += heading;
        s += '\n';
        for (const DnsRR& rr : *records) {
            s += recordText(rr);
            s += '\n';
        }
    }
    return s;
}
