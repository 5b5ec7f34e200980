/*
 * Turns a query's result code and records into one bus reply. A failing code returns at once;
 * otherwise a single pass over the records fills arrays in step, and the single-valued keys are
 * then taken from their first elements. It keeps no state, so a caller can build the same reply
 * twice, once for a log line and once to send.
 */
#include "local_result.h"

#include "vo/bus/error.h"

vo::message localResult(const vo::message& req, vo::u16 qtype, const DnsName& qname,
                        unsigned rcode, const std::vector<DnsRR>& results) {
    using namespace localkey;
    if (rcode == dns::RCODE_NXDOMAIN)
        return vo::errorMsg(ERR_DNS_NO_NAME, "dns name does not exist");
    if (rcode != dns::RCODE_NOERROR)
        return vo::errorMsg(ERR_DNS_SERVER_FAILURE, "dns server failure");

    std::string name = req.has<std::string>(NAME) ? req.get<std::string>(NAME) : qname.textNoDot();
    std::vector<std::string> names;
    std::vector<vo::u32> v4;  // host order, as be32 arrays hold them
    std::vector<vo::Addr6> v6;
    std::vector<vo::u32> ttls;
    bool named = false;
    for (const DnsRR& rr : results) {
        const DnsRecord& r = rr.record;
        if (r.type() != qtype) continue;
        if (qtype == dns::TYPE_A) {
            names.push_back(name);
            v4.push_back(r.ipv4().host());
        } else if (qtype == dns::TYPE_AAAA) {
            names.push_back(name);
            v6.push_back(r.ipv6().addr());
        } else if (qtype == dns::TYPE_PTR) {
            std::string target = r.target().textNoDot();
            names.push_back(target);
            // The name already holds the request's or the query's text here, so a flag, not an
            // empty test, lets the first target replace it.
            if (!named) {
                name = target;
                named = true;
            }
            if (req.has<vo::be32>(ADDRESS)) v4.push_back(vo::IPAddr(req.get<vo::be32>(ADDRESS).s_addr).host());
            if (req.has<vo::Addr6>(ADDRESS6)) v6.push_back(req.get<vo::Addr6>(ADDRESS6));
        } else {
            continue;
        }
        ttls.push_back(r.ttl());
    }
    // A TTL is stored for each record counted, so this also catches a type other than A, AAAA and
    // PTR, whatever its records.
    if (ttls.empty())
        return vo::errorMsg(ERR_DNS_NO_RECORD, "dns name exists, but no appropriate record");

    vo::message m;
    if (!name.empty()) m.insert<std::string>(NAME, name);
    // The array holds host order but a single be32 holds network order, hence the conversion back.
    if (!v4.empty()) m.insert<vo::be32>(ADDRESS, vo::be32{vo::IPAddr::fromHost(v4.front()).raw()});
    if (!v6.empty()) m.insert<vo::Addr6>(ADDRESS6, v6.front());
    m.insert_vector<std::string>(NAMES, std::move(names));
    m.insert_vector<vo::be32>(ADDRESSES, std::move(v4));
    m.insert_vector<vo::Addr6>(ADDRESSES6, std::move(v6));
    m.insert_vector<vo::u32>(TTLS, std::move(ttls));
    return m;
}
