// Request processing of SNMPv1 and SNMPv2c: the message header, the
// community check, the varbind walk, GetBulk reassembly and the error tail.
#include "context.h"

#include <cstdio>
#include <iostream>

#include "community.h"
#include "snmplog.h"

namespace {

// Gives the arcs after the first n, or none when there are no more: 1.3.6.2.7 with n = 3 gives
// 2.7. Handlers use it to cut a request down to the part under a branch's key.
OID below(const OID& oid, size_t n) {
    OID r;
    if (oid.size() > n) r.assign(oid.begin() + static_cast<long>(n), oid.end());
    return r;
}

}  // namespace

// The position in the list is the SNMP error-status code, so entries cannot be moved. Codes above
// 18 are printed in hexadecimal: 32 gives "unknown error 20".
std::string getSnmpErrorName(vo::u32 status) {
    static const char* const names[] = {"no error",
                                        "too big",
                                        "no such name",
                                        "bad value",
                                        "read only",
                                        "gen err",
                                        "no access",
                                        "wrong type",
                                        "wrong length",
                                        "wrong encoding",
                                        "wrong value",
                                        "no creation",
                                        "inconsistent value",
                                        "resource unavailable",
                                        "commmit failed",
                                        "undo failed",
                                        "auth err",
                                        "not writable",
                                        "inconsistent name"};
    if (status < sizeof names / sizeof names[0]) return names[status];
    char buf[32];
    std::snprintf(buf, sizeof buf, "unknown error %x", status);
    return buf;
}

unsigned BulkStream::endSeq() {
    unsigned r = OutStream::endSeq();
    if (openSequences() == 0) {
        // Varbinds lie back to back, so each range starts where the last one ended: sizes 20 and
        // 22 give (0, 20) and (20, 22). reassemble() cuts the stream by these ranges, so nothing
        // may be written between two outermost sequences.
        size_t start = ranges.empty() ? 0 : ranges.back().first + ranges.back().second;
        ranges.emplace_back(start, size() - start);
    }
    return r;
}

// ---------------------------------------------------------------- context

Context::Context(const unsigned char* data, size_t len, OutStream* o)
    : out(o), in(data, len), msgOut_(o) {}

Context::~Context() = default;

void Context::pack(const OID& oid, const Packer* packer, const Data* row) {
    out->startSeq(0x30);
    out->addOID(oid, 6);
    // row is null for a ScalarLeaf without a provider; its packer then has to write the value
    // without one.
    packer->pack(*out, row);
    out->endSeq();
}

void Context::addNull(const OID& oid, unsigned char tag) {
    out->startSeq(0x30);
    out->addOID(oid, 6);
    out->addNull(tag);
    out->endSeq();
}

// Writes one varbind for each answer still owed and leaves pending at 0.
void Context::addEndOfMibView(const OID& oid) {
    for (; pending; --pending) addNull(oid, TAG_END_OF_MIB_VIEW);
}

// On success the input stands inside the varbind, just before its value. A Set unpacks the value
// from there; the other requests leave it unread and processSeqEnd() steps over it.
bool Context::processSeqStart() {
    if (in.getType() != 0x30) return false;
    in.enterSeq();
    if (in.failed() || in.getType() != 6 || !in.getOID(&reqOid)) return false;
    position = reqOid;
    return true;
}

void Context::processSeqEnd() { in.exitSeq(); }

void Context::processAddError(unsigned char tag) { addNull(reqOid, tag); }

// Collects in group the varbinds that a table answers in one go and sets pending to the answers
// owed. The caller has already cut position down to the part under key, and it becomes the first
// member. In a GetBulk the group stays at one, with pending 1 for a non-repeater and
// maxRepetitions after those. Otherwise the request varbinds that follow are drawn in while they
// lie under key: key.1.3 followed by key.2.3 gives the group {1.3, 2.3} and pending 2.
void Context::peek(const OID& key) {
    group.clear();
    group.push_back(position);
    if (nonRepeaters) {
        vo::u32 was = nonRepeaters--;
        // A GetBulk answers each non-repeater in its own stream.
        if (was == 1 || isBulk()) {
            pending = 1;
            return;
        }
    } else if (isBulk()) {
        pending = maxRepetitions;
        return;
    }
    for (;;) {
        InStream::StreamPos sp;
        // Saved inside the current varbind before looking ahead. If the next one does not belong
        // to the group, the input goes back here and createReply() reads that varbind itself.
        // After a match the input stays in the new varbind, so the one processSeqEnd() in
        // createReply() closes the last member of the group.
        in.saveSeq(sp);
        in.exitSeq();
        OID next;
        if (in.atEnd() || in.getType() != 0x30) {
            in.restoreSeq(sp);
            break;
        }
        in.enterSeq();
        if (in.getType() != 6 || !in.getOID(&next) || !isPrefix(key, next)) {
            in.restoreSeq(sp);
            break;
        }
        reqOid = next;
        group.push_back(below(next, key.size()));
        if (nonRepeaters && --nonRepeaters == 0) break;
    }
    pending = static_cast<vo::u32>(group.size());
    if (group.size() > 1 && !dlog.isMuted()) {
        dlog() << "grouping OIDs";
        for (const OID& p : group) dlog() << "oid >" << (key + p) << "<";
    }
}

// Leaves three sequences open, the message, the response PDU and the varbind list, so finishing
// the message takes three endSeq() calls. Status and index go in as 0 because the outcome is not
// known yet.
void Context::writeHeader(OutStream& o) {
    o.startSeq(0x30);
    o.add(static_cast<unsigned>(version), 2);
    o.add(community_, 4);
    o.startSeq(0xA2);
    o.add(requestId_, 2);
    o.addErrorStatus(0);
    o.addErrorIndex(0);
    o.startSeq(0x30);
}

// Throws away what was written and answers with the header, the status and an empty varbind list.
// The stream is overwritten in place because the caller holds the pointer to it.
void Context::answerTooBig() {
    *msgOut_ = OutStream();
    out = msgOut_;
    writeHeader(*msgOut_);
    msgOut_->addErrorStatus(SNMP_TOO_BIG);
    msgOut_->endSeq();
    msgOut_->endSeq();
    msgOut_->endSeq();
}

// Copies the GetBulk answers into the message: the first varbind of each of
// the first n streams, then the repetitions of the others interleaved.
bool Context::reassemble(vo::u32 nonRep) {
    out = msgOut_;
    if (bulkStreams.empty()) return true;
    std::cout << "bulk glue " << bulkStreams.size() << std::endl;
    size_t n = std::min<size_t>(nonRep, bulkStreams.size());
    // The last stream belongs to a repeater if there is one, so its count is the number of
    // repetitions.
    size_t k = bulkStreams.back()->ranges.size();
    bool ok = true;
    for (size_t i = 0; i < bulkStreams.size(); ++i) {
        size_t have = bulkStreams[i]->ranges.size();
        // A non-repeater normally has one varbind and a repeater k. One non-repeater and two
        // repeaters with 3 repetitions give 1, 3, 3; with 0 repetitions they give 1, 0, 0. The
        // interleaving below indexes each repeater up to k, so a shorter one would be read past
        // its end.
        if (i < n ? (have != 1 && have != k) : have != k) ok = false;
    }
    if (!ok) {
        for (const auto& s : bulkStreams) {
            std::cout << "---";
            for (const auto& [a, l] : s->ranges) std::cout << " " << a << "+" << l;
            std::cout << std::endl;
        }
        std::cout << "seq diff: " << k << std::endl;
        in.dump(std::cout);
        return false;
    }
    // Trailing repetitions that would make the reply too big are dropped.
    auto bytesFor = [&](size_t reps) {
        // Leaves 16 bytes to spare. Repetitions are counted and dropped in whole rounds, so the
        // repeaters all end at the same one.
        size_t total = msgOut_->size() + 16;
        for (size_t i = 0; i < n; ++i)
            if (!bulkStreams[i]->ranges.empty()) total += bulkStreams[i]->ranges[0].second;
        for (size_t r = 0; r < reps; ++r)
            for (size_t i = n; i < bulkStreams.size(); ++i) total += bulkStreams[i]->ranges[r].second;
        return total;
    };
    while (k > 0 && bytesFor(k) > MAX_REPLY) --k;
    // Here k has come down to 0: the non-repeaters alone are too big, and none of them may be left
    // out.
    if (bytesFor(k) > MAX_REPLY) {
        answerTooBig();
        return true;
    }
    std::vector<unsigned char> blob;
    auto copy = [&](const BulkStream& s, size_t idx) {
        const auto& [a, l] = s.ranges[idx];
        // Each range is one whole varbind; re-read it and write it anew so
        // the message's own length bookkeeping stays right.
        InStream vb(s.data().data() + a, l);
        if (vb.getType() != 0x30) return;
        vb.enterSeq();
        OID name;
        vb.getOID(&name);
        std::vector<unsigned char> value;
        vb.getBlob(&value);
        msgOut_->startSeq(0x30);
        msgOut_->addOID(name, 6);
        // The value element goes in as it was encoded.
        if (!value.empty()) {
            InStream v(value.data(), value.size());
            unsigned char tag = v.getType();
            const unsigned char* p = nullptr;
            int len = v.getStringBuf(p);
            // Length 0 is written too, since NULL and endOfMibView consist of a tag without
            // content.
            if (len >= 0) msgOut_->add(p, static_cast<unsigned>(len), tag);
        }
        msgOut_->endSeq();
    };
    for (size_t i = 0; i < n; ++i)
        if (!bulkStreams[i]->ranges.empty()) copy(*bulkStreams[i], 0);
    // Goes round by round: streams A and B with two repetitions give A0, B0, A1, B1, the order a
    // GetBulk reply must have.
    for (size_t r = 0; r < k; ++r)
        for (size_t i = n; i < bulkStreams.size(); ++i) copy(*bulkStreams[i], r);
    return true;
}

// Reads the packet front to back, so the steps follow the order of the fields. SNMP errors are
// ordinary answers; false means there is none, and after writeHeader() the output may then hold
// half a message that must not be sent. A given item takes the place of the lookup with its
// security and address tests, and its read and write flags still apply.
bool Context::createReply(const vo::IPAddr6& from, Item* given) {
    SnmpLogLine line = slog();
    version = in.getVersion();
    if (!given) line << "packet(v" << version << ") from: " << from.str();
    // On the wire 0 is SNMPv1, 1 is SNMPv2c and 3 is SNMPv3. Further down, version 0 selects the
    // old error style, in which one failed varbind turns the whole reply into an error.
    if (version < 0 || version > 3) {
        line << " -- bad version";
        return false;
    }
    if (version == 3) {
        line << " -- v3 not served";
        return false;
    }
    if (in.getType() != 4 || !in.getString(&community_)) {
        line << " -- bad community";
        return false;
    }
    Item* it = given;
    if (!it) {
        line << " community: " << community_;
        it = findCommunity(community_);
        if (!it || it->security != 0 || !it->check(from)) {
            line << " -- permission denied";
            return false;
        }
    }
    item = it;
    pduType = in.getType();
    if (in.enterSeq() <= 0 || in.failed()) {
        dlog() << "bad packet";
        return false;
    }
    // The same two integers are error-status and error-index in the other requests but
    // non-repeaters and max-repetitions in a GetBulk, so they are only put to use once the type is
    // known.
    unsigned a = 0, b = 0;
    if (in.getType() != 2 || !in.getInt(&requestId_) || in.getType() != 2 || !in.getInt(&a) ||
        in.getType() != 2 || !in.getInt(&b)) {
        dlog() << "bad packet";
        return false;
    }
    if (in.getType() != 0x30) {
        dlog() << "bad packet";
        return false;
    }
    in.enterSeq();
    if (in.failed()) {
        dlog() << "bad packet";
        return false;
    }

    vo::u32 (*handler)(Context&) = nullptr;
    vo::u32 right = MIB_READ, missing = SNMP_NO_SUCH_NAME;
    switch (pduType) {
        case 0xA0:
            flags = MIB_GET;
            handler = snmpGet;
            break;
        case 0xA1:
        case 0xA5:
            flags = MIB_NEXT;
            handler = snmpGetNextGetBulk;
            break;
        case 0xA3:
            flags = MIB_SET;
            handler = snmpSet;
            right = MIB_WRITE;
            missing = SNMP_READ_ONLY;
            break;
        default: {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", pduType);
            dlog() << "unknown request command: " << hex;
            return false;
        }
    }
    // The switch has assigned the operation bit, and the rights of the community are added to it.
    // The handlers hold the result against the access bits of a MIB entry.
    if (item->read) flags |= MIB_READ;
    if (item->write) flags |= MIB_WRITE;

    writeHeader(*msgOut_);
    vo::u32 status = 0;
    vo::u32 bulkN = 0;
    if (isBulk()) {
        // Negative counts are taken as 0.
        nonRepeaters = static_cast<int>(a) < 0 ? 0 : a;
        repetitions = static_cast<int>(b) < 0 ? 0 : b;
        // The walk counts nonRepeaters down, so the number asked for is kept for reassemble().
        bulkN = nonRepeaters;
        // 50 repetitions are served and 51 are refused. Both refusals here skip the walk, so the
        // reply has a status and an empty varbind list.
        if (repetitions > 50) {
            status = SNMP_TOO_BIG;
            dlog() << "error: max repetitions exceeded";
        } else if (repetitions == 0 && nonRepeaters == 0) {
            status = SNMP_BAD_VALUE;
            dlog() << "error: no data requested";
        }
    }
    bool walked = status == 0;
    bool bulkError = false;
    if (walked) {
        while (!in.atEnd()) {
            if (!processSeqStart()) return false;
            if (isBulk()) {
                bulkStreams.push_back(std::make_unique<BulkStream>());
                out = bulkStreams.back().get();
                // From here on the non-repeaters are used up. With 0 repetitions each remaining
                // varbind leaves an empty stream, which reassemble() expects as k = 0.
                if (nonRepeaters == 0) {
                    maxRepetitions = repetitions;
                    if (repetitions == 0) {
                        processSeqEnd();
                        continue;
                    }
                }
            }
            if (!(flags & right)) {
                status = missing;
                break;
            }
            // snmpSet() prefers this value to the general error, so one left over from an earlier
            // varbind would be reported for the wrong one.
            failStatus = 0;
            status = handler(*this);
            if (status) break;
            // The walk can reach the end of the MIB with answers still owed. Filling them in
            // brings the stream to the number of ranges that reassemble() checks for.
            if (isBulk() && pending) {
                std::cerr << "incomplete at table end " << pending << std::endl;
                addEndOfMibView(reqOid);
            }
            processSeqEnd();
        }
        if (status) {
            dlog() << "error: " << getSnmpErrorName(status);
            if (isBulk()) {
                // A failed GetBulk answers the error and the varbind that
                // caused it.
                bulkError = true;
                // The error goes straight into the message; bulkError keeps the streams filled so
                // far out of it.
                out = msgOut_;
            }
            processAddError(TAG_NULL);
            // In SNMPv1 a table refuses its group as a whole, with pending still at the group's
            // size: 3 gives two more null varbinds after the one above.
            if (version == 0)
                for (vo::u32 i = 1; i < pending; ++i) processAddError(TAG_NULL);
            processSeqEnd();
        }
    }
    if (isBulk() && !bulkError && walked && !reassemble(bulkN)) return false;
    out = msgOut_;
    if (status) {
        msgOut_->addErrorStatus(status);
        if (version == 0) {
            if (status == SNMP_NO_SUCH_NAME) msgOut_->addErrorIndex(vbIndex);
            while (!in.atEnd() && processSeqStart()) {
                processAddError(TAG_NULL);
                processSeqEnd();
            }
        }
    }
    msgOut_->endSeq();
    msgOut_->endSeq();
    msgOut_->endSeq();
    // GetBulk answers were cut to size in reassemble(). The others are written straight into the
    // message and measured only here.
    if (msgOut_->size() > MAX_REPLY || msgOut_->failed()) answerTooBig();
    return !msgOut_->failed();
}

// ---------------------------------------------------------------- handlers

vo::u32 snmpGet(Context& c) {
    if (!dlog.isMuted()) dlog() << "get " << c.position;
    auto& reg = mibRegistry();
    OID probe = c.position;
    probe.access = MIB_GET;
    // One step back from the upper bound is the last entry not after the OID. It answers only if
    // its key is a prefix: 1.3.6.1.2.1.1.5.0 is served by an entry 1.3.6.1.2.1.1.5, which then
    // sees the position 0.
    auto it = reg.upper_bound(probe);
    if (it != reg.begin()) {
        --it;
        if ((it->first.access & MIB_GET) && isPrefix(it->first, c.position)) {
            c.replyOid = it->first;
            c.position = below(c.position, it->first.size());
            // The right bits of the entry are the ones it demands, and the request must hold all
            // of them.
            vo::u32 need = it->first.access & (MIB_READ | MIB_WRITE);
            if ((c.flags & need) != need) return SNMP_READ_ONLY;
            return it->second->get(c) ? 0 : SNMP_NO_SUCH_NAME;
        }
    }
    // SNMPv1 has no exception values, so the request fails. Later versions put noSuchObject into
    // this varbind and go on with the next.
    if (c.version == 0) return SNMP_NO_SUCH_NAME;
    c.addNull(c.reqOid, TAG_NO_SUCH_OBJECT);
    ++c.vbIndex;
    return 0;
}

vo::u32 snmpGetNextGetBulk(Context& c) {
    OID oid = c.position;
    if (!oid.empty() && oid[0] == 0) oid.erase(oid.begin());
    if (!slog.isMuted()) {
        if (c.isBulk())
            slog() << "getnextbulk(N:" << c.nonRepeaters << ", R:" << c.repetitions << ") " << oid;
        else
            slog() << "getnext " << oid;
    }
    auto& reg = mibRegistry();
    OID probe = oid;
    probe.access = MIB_NEXT;
    auto it = reg.upper_bound(probe);
    bool inside = false;
    // If the entry before the upper bound contains the OID, the walk starts inside it, because it
    // may have later instances. Otherwise it starts at the first entry after the OID.
    if (it != reg.begin()) {
        auto p = std::prev(it);
        if ((p->first.access & MIB_NEXT) && isPrefix(p->first, oid)) {
            it = p;
            inside = true;
        }
    }
    for (; it != reg.end(); ++it) {
        if (!(it->first.access & MIB_NEXT)) {
            inside = false;
            continue;
        }
        // Only the entry that contains the OID gets a position to continue from. The entries after
        // it get an empty one, which means their first instance.
        c.position = inside ? below(oid, it->first.size()) : OID();
        inside = false;
        c.replyOid = it->first;
        if (it->second->getNext(c)) return 0;
        // Set when a table has refused an SNMPv1 group; going on would let a later entry answer
        // varbinds that have already failed.
        if (c.stopWalk) return SNMP_NO_SUCH_NAME;
    }
    return SNMP_NO_SUCH_NAME;
}

// Lets the next entry that takes GetNext supply the answers still owed. The caller must have put
// its own key in replyOid, as the search starts after it. One entry is enough, since its getNext()
// calls back here if it runs short too. At the end of the registry this returns true with pending
// above 0, and the caller fills the rest with endOfMibView.
bool getNextCompletion(Context& c) {
    if (c.pending == 0) return true;
    auto& reg = mibRegistry();
    OID probe = c.replyOid;
    probe.access = c.flags & MIB_OPS;
    for (auto it = reg.upper_bound(probe); it != reg.end(); ++it) {
        if (!(it->first.access & MIB_NEXT)) continue;
        c.position.clear();
        c.replyOid = it->first;
        return it->second->getNext(c);
    }
    std::cerr << "EOMV" << std::endl;
    return true;
}

// Finds the owner by moving arcs from the end of the OID to the suffix until the rest is a
// registered key. 1.3.6.1.2.1.1.5.0 misses at first, then matches as 1.3.6.1.2.1.1.5 with the
// suffix 0. The longest key wins, and no shorter one is tried if it fails.
vo::u32 snmpSet(Context& c) {
    if (!dlog.isMuted()) dlog() << "set " << c.position;
    c.setPrefix = c.position;
    c.setSuffix.clear();
    auto& reg = mibRegistry();
    while (!c.setPrefix.empty()) {
        OID probe = c.setPrefix;
        probe.access = 15;
        auto it = reg.find(probe);
        if (it != reg.end() && it->first == c.setPrefix) {
            if (!(it->first.access & c.flags & MIB_SET)) return SNMP_READ_ONLY;
            c.position = c.setSuffix;
            c.replyOid = it->first;
            if (it->second->set(c)) return 0;
            // A branch that returns false without giving a reason is reported as a general error.
            return c.failStatus ? c.failStatus : SNMP_GEN_ERR;
        }
        c.setSuffix.insert(c.setSuffix.begin(), c.setPrefix.back());
        c.setPrefix.pop_back();
    }
    return SNMP_NO_SUCH_NAME;
}

// ---------------------------------------------------------------- branches

namespace {

// The status of a Set value whose type the packer does not take.
vo::u32 wrongTypeStatus(const Context& c) {
    // SNMPv1 has no code for a wrong type; its list ends at the general error, 5.
    return c.version == 0 ? SNMP_BAD_VALUE : SNMP_WRONG_TYPE;
}

}  // namespace

bool ScalarLeaf::get(Context& c) {
    if (c.position.size() != 1 || c.position[0] != 0) return false;
    std::unique_ptr<Data> row;
    // Without a provider the leaf is a constant, which the packer writes from a null row.
    if (provider) {
        row.reset(provider->get());
        if (!row) return false;
    }
    c.pack(key + 0u, packer, row.get());
    ++c.vbIndex;
    if (c.nonRepeaters) --c.nonRepeaters;
    return true;
}

bool ScalarLeaf::getNext(Context& c) {
    // The only instance is .0, so an empty position is the only one with something after it here.
    // For key.0 the walk must move on to the next entry.
    if (!c.position.empty()) return false;
    std::unique_ptr<Data> row;
    bool have = true;
    if (provider) {
        row.reset(provider->get());
        have = row != nullptr;
    }
    if (!have) {
        // No value here, so the varbind stays owed and the next entry is asked to answer it.
        if (c.pending < 1) c.pending = 1;
    } else {
        c.pack(key + 0u, packer, row.get());
        ++c.vbIndex;
        // pending above 0 means that an earlier entry ran short and passed the rest on. This leaf
        // pays one answer and passes on what remains.
        if (c.pending) {
            --c.pending;
            c.replyOid = key;
            return getNextCompletion(c);
        }
        if (!c.isBulk()) return true;
        if (c.nonRepeaters) {
            --c.nonRepeaters;
            return true;
        }
        // A scalar gives one answer: of 5 repetitions, 4 are left for the entries after it.
        c.pending = c.maxRepetitions - 1;
        c.replyOid = key;
    }
    if (!getNextCompletion(c)) return false;
    if (c.pending) c.addEndOfMibView(key);
    return true;
}

bool ScalarLeaf::set(Context& c) {
    // Only the instance .0 exists.
    if (c.position.size() != 1 || c.position[0] != 0) return false;
    // A constant cannot be written.
    if (!provider) {
        c.failStatus = SNMP_READ_ONLY;
        return false;
    }
    // The current value is read first and the new one unpacked over it, so the provider gets a
    // filled row back. The reply is packed from that row after the set.
    std::unique_ptr<Data> row(provider->get());
    if (!row) return false;
    if (!packer->unpack(row.get(), c.in)) {
        c.failStatus = wrongTypeStatus(c);
        return false;
    }
    if (!provider->set(row.get())) return false;
    c.pack(c.reqOid, packer, row.get());
    ++c.vbIndex;
    return true;
}

// Each member of the group is a column followed by a row index: 2.7 is column 2 of row 7. In
// SNMPv1 one miss ends the whole group; otherwise the miss becomes noSuchObject and the next
// member is tried.
bool ColumnarBranch::get(Context& c) {
    c.peek(key);
    for (const OID& p : c.group) {
        if (p.empty()) {
            std::cerr << "bad oid key" << std::endl;
            if (c.version == 0) {
                c.stopWalk = true;
                return false;
            }
            c.addNull(key, TAG_NO_SUCH_OBJECT);
            ++c.vbIndex;
            continue;
        }
        Key k = table->createKey(below(p, 1), true);
        if (k.invalid) {
            std::cerr << "bad key" << std::endl;
            if (c.version == 0) {
                c.stopWalk = true;
                return false;
            }
            c.addNull(key + p, TAG_NO_SUCH_OBJECT);
            ++c.vbIndex;
            continue;
        }
        if (k.empty()) std::cerr << "empty key" << std::endl;
        auto col = columns.find(p[0]);
        std::unique_ptr<VData> rows;
        if (col != columns.end() && !k.empty()) rows.reset(table->get(k));
        if (rows && !rows->empty()) {
            c.pack(key + p, col->second, rows->front());
            ++c.vbIndex;
        } else if (c.version == 0) {
            c.stopWalk = true;
            return false;
        } else {
            c.addNull(key + p, TAG_NO_SUCH_OBJECT);
            ++c.vbIndex;
        }
    }
    return true;
}

// Writes one column of the rows, from skip on, until the rows or the owed answers run out. missing
// is counted down for the caller.
void ColumnarBranch::emitFrom(Context& c, std::map<vo::u32, Packer*>::iterator col, VData* rows,
                              size_t skip, unsigned& missing) {
    for (size_t i = skip; i < rows->size() && missing; ++i) {
        const Data* row = (*rows)[i];
        c.pack(key + col->first + table->getKey(row), col->second, row);
        --missing;
    }
}

namespace {

// A relaxed key is a lower bound on the fields it could be read into (a
// partial index, or one cut short), so the rows it gives may start at or
// before the index asked: those are dropped and as many rows after the
// last one are read in their place.
void dropUpTo(MapTable* table, const OID& asked, VData* rows, unsigned reps) {
    // With index 5 asked and 3 rows wanted, the rows 4, 5, 6 lose two and keep 6; two more are
    // then read after 6 and checked in the next round. Only leading rows are dropped, so the table
    // must give them in index order. The bound of 100 ends the loop even if a table never gets
    // past the index.
    for (int round = 0; round < 100; ++round) {
        size_t drop = 0;
        while (drop < rows->size() && !(asked < table->getKey((*rows)[drop]))) ++drop;
        if (!drop) return;
        // Taken before rows are erased: a batch smaller than reps means that the table has no more
        // to give.
        const bool full = rows->size() >= reps;
        // Copied now because the loop below may delete every row, including this last one.
        const OID last = table->getKey(rows->back());
        for (size_t i = 0; i < drop; ++i) delete (*rows)[i];
        rows->erase(rows->begin(), rows->begin() + static_cast<std::ptrdiff_t>(drop));
        if (!full) return;
        Key after = table->createKey(last, true);
        if (after.invalid || after.empty()) return;
        after.skipFirst = true;
        const unsigned owed = reps - static_cast<unsigned>(rows->size());
        std::unique_ptr<VData> more(table->getNext(after, owed));
        if (!more || more->empty()) return;
        rows->insert(rows->end(), more->begin(), more->end());
        // The pointers now belong to rows; left in more as well, they would be freed twice.
        more->clear();
    }
}

}  // namespace

bool ColumnarBranch::getNext(Context& c) {
    // Entered from getNextCompletion(), with no index to continue from. The first rows are written
    // column by column until the debt is paid: with 5 owed and 3 rows, column 1 gives three and
    // column 2 gives two. What is still missing goes on to the next entry.
    if (c.pending) {
        std::unique_ptr<VData> rows(table->getFirst(c.pending));
        if (!rows || rows->empty()) {
            c.replyOid = key;
            return getNextCompletion(c);
        }
        unsigned missing = c.pending;
        for (auto col = columns.begin(); col != columns.end() && missing; ++col)
            emitFrom(c, col, rows.get(), 0, missing);
        c.pending = missing;
        if (!missing) return true;
        c.replyOid = key;
        return getNextCompletion(c);
    }
    c.peek(key);
    std::vector<OID> group = c.group;
    c.vbIndex += static_cast<vo::u32>(group.size());
    // createReply() sets maxRepetitions only after the non-repeaters, so those and a plain GetNext
    // take one row each.
    unsigned reps = c.maxRepetitions ? c.maxRepetitions : 1;
    for (const OID& p : group) {
        vo::u32 wanted = p.empty() ? 0 : p[0];
        // A missing column leads to the next one there is, which then starts at its first row. An
        // index is used only if the column itself exists: 2.7 continues after row 7 of column 2,
        // while 2 alone starts that column from the top.
        auto col = columns.lower_bound(wanted);
        Key k;
        if (col != columns.end() && col->first == wanted && p.size() > 1) {
            k = table->createKey(below(p, 1), false);
            // GetNext must not return the row it was asked about. A relaxed key may start before
            // that row, so skipping one row would not be enough and dropUpTo() does the work.
            if (!k.empty() && !k.relaxed) k.skipFirst = true;
        }
        std::unique_ptr<VData> rows;
        if (col != columns.end() && !k.invalid)
            rows.reset(k.empty() ? table->getFirst(reps) : table->getNext(k, reps));
        if (rows && k.relaxed) dropUpTo(table, below(p, 1), rows.get(), reps);
        unsigned missing = reps;
        if (rows) {
            emitFrom(c, col, rows.get(), 0, missing);
            std::unique_ptr<VData> first;
            // Later columns begin again at the first row. Take 5 repetitions on 3 rows, asked
            // after row 2 of column 2: it gives row 3, column 3 gives rows 1 to 3 and column 4
            // gives row 1. The rows are read once and serve each later column, since missing can
            // only shrink.
            for (++col; col != columns.end() && missing; ++col) {
                if (!first) first.reset(table->getFirst(missing));
                if (!first || first->empty()) break;
                emitFrom(c, col, first.get(), 0, missing);
            }
        } else if (c.version == 0) {
            c.vbIndex -= c.pending - 1;
            c.stopWalk = true;
            return false;
        }
        // Nothing (more) in this table: the entries after it answer.
        if (missing) {
            c.pending = missing;
            c.replyOid = key;
            if (!getNextCompletion(c)) return false;
            if (c.pending) {
                std::cerr << "end of mib" << std::endl;
                if (c.version == 0) {
                    c.vbIndex -= c.pending - 1;
                    c.stopWalk = true;
                    return false;
                }
                c.addEndOfMibView(key + p);
            }
        }
    }
    // peek() left its count here, and writing rows does not lower it. Left standing, it would make
    // the next varbind look like a continuation and createReply() add endOfMibView to a full
    // GetBulk stream.
    c.pending = 0;
    return true;
}

bool ColumnarBranch::set(Context& c) {
    const OID& p = c.position;
    if (p.size() < 2) return false;
    auto col = columns.find(p[0]);
    if (col == columns.end()) return false;
    if (readOnly[p[0]]) {
        c.failStatus = SNMP_READ_ONLY;
        return false;
    }
    Key k = table->createKey(below(p, 1), true);
    if (k.invalid || k.empty()) return false;
    // The row is read, one column is changed by unpack() and the whole row goes back to the table,
    // so the other columns keep their values. A row that does not exist is not created here.
    std::unique_ptr<VData> rows(table->get(k));
    if (!rows || rows->empty()) return false;
    Data* row = rows->front();
    if (!col->second->unpack(row, c.in)) {
        c.failStatus = wrongTypeStatus(c);
        return false;
    }
    if (!table->set(c.reqOid, row)) return false;
    c.pack(c.reqOid, col->second, row);
    ++c.vbIndex;
    return true;
}
