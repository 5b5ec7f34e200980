/*
 * Compiles the patterns of static entries, walks the match list for a query and builds the records
 * it yields. matchStatic picks the entries that fit the name and passes those of the asked type to
 * staticToRecord, which checks name data through dataName. A pattern has to be compiled before the
 * walk, since the walk reads only the compiled area.
 */
#include "static_match.h"

#include "resolver_log.h"
#include "vo/core/regex.h"

// reMake is given the area without its length, so the two sizes must agree or it could write past
// the array.
static_assert(StaticData::AREA_SIZE == vo::RE_AREA_SIZE);

bool StaticData::compile(std::string* error) {
    compiled = vo::reMake(area.data(), regex.data(), regex.data() + regex.size(), error, 0) == 0;
    return compiled;
}

namespace {

// NS, CNAME, MX and SRV data: one trailing dot allowed, then a non-empty
// name that neither starts nor ends with a dot and has no empty label.
bool dataName(std::string text, DnsName& out) {
    // Only one dot is taken off: "mail.zz." becomes "mail.zz", while "a.." leaves "a." and "."
    // leaves nothing, and both are refused.
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != std::string::npos)
        return false;
    std::optional<DnsName> n = nameFromTextLoose(text);
    if (!n) return false;
    out = std::move(*n);
    return true;
}

}  // namespace

bool staticToRecord(const StaticData& e, const DnsName& owner, DnsRR& out) {
    // Built in a local record, so a refusal further down leaves `out` untouched.
    DnsRecord r(e.type, dns::CLASS_IN, e.ttl);
    switch (e.type) {
    case dns::TYPE_A:
        r.ipv4() = e.ipv4;
        break;
    case dns::TYPE_AAAA:
        r.ipv6() = e.ipv6;
        break;
    case dns::TYPE_NS:
    case dns::TYPE_CNAME:
        if (!dataName(e.data, r.target())) return false;
        break;
    case dns::TYPE_MX:
        r.mx().preference = vo::u16(e.first);
        if (!dataName(e.data, r.mx().exchange)) return false;
        break;
    case dns::TYPE_SRV:
        r.srv().priority = vo::u16(e.first);
        r.srv().weight = vo::u16(e.weight);
        r.srv().port = vo::u16(e.port);
        if (!dataName(e.data, r.srv().target)) return false;
        break;
    case dns::TYPE_TXT:
        r.txt().push_back(e.data);
        break;
    default:
        say("static entry type not supported");
        return false;
    }
    out.owner = owner;
    out.record = std::move(r);
    return true;
}

StaticMatch matchStatic(const std::vector<StaticData>& list, const DnsName& name, vo::u16 type) {
    StaticMatch m;
    if (list.empty()) return m;
    const std::string text = name.textNoDot();
    for (const StaticData& e : list) {
        if (e.disabled) continue;
        // A pattern entry that was never compiled, or failed to compile, matches nothing.
        bool hit = e.regex.empty() ? e.name == text
                                   : e.compiled && vo::reMatchChar(e.area.data(), text.data(),
                                                                   text.data() + text.size());
        if (!hit) continue;
        // Ends the walk but keeps records that earlier entries already added.
        if (e.type == dns::TYPE_NXDOMAIN) {
            m.nameError = true;
            break;
        }
        if (e.type == dns::TYPE_FWD) {
            m.forwardV4 = e.ipv4;
            m.forwardV6 = e.ipv6;
            m.forwardName = e.data;
            break;
        }
        if (e.type != type) continue;
        DnsRR rr;
        // An entry with bad data adds nothing and the walk goes on, so a later entry can still
        // answer.
        if (staticToRecord(e, name, rr)) m.records.push_back(std::move(rr));
    }
    return m;
}
