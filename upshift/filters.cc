/*
 * Translates route-filter rules, whose settings sit in numbered message fields, into lines of rule
 * text. convertFilters reads the v6 store in chain order and passes the rules to a
 * FilterConverter, which gets text and notes from buildRuleText and keeps the results grouped by
 * chain name. No rule is stored before finish, because a note on one rule disables its whole
 * chain, including rules read earlier. Within a rule, Builder collects conditions, actions and
 * notes in separate lists and then joins the first two into the text.
 */
#include "filters.h"

#include <arpa/inet.h>

#include <algorithm>
#include <sstream>

#include "state.h"
#include "tables.h"
#include "toolkit.h"

namespace upshift {

using namespace vo;

namespace path {
// System paths; the store applies sysPath().
const char kV6Filter[] = "/vorn/store/routing/filter";  // sysPath() by the store
const char kFrule[] = "/vorn/store/r5/routing/filter/frule";  // sysPath() by the store
}  // namespace path

namespace {

// The address comes in host byte order and inet_ntop reads network order, hence the htonl:
// 0x0a000001 becomes 10.0.0.1.
std::string ip4(u32 host) {
    char buf[INET_ADDRSTRLEN];
    u32 a = htonl(host);
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::string ip6(const Addr6& a) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a.b.data(), buf, sizeof buf);
    return buf;
}

std::string join(const std::vector<std::string>& v, const char* sep) {
    std::string s;
    for (size_t i = 0; i < v.size(); i++) s += (i ? sep : "") + v[i];
    return s;
}

// Whether a value can stand unquoted in rule text.  A name (a chain
// condition, a jump target) takes no blank and none of the characters that
// group or join conditions either.
bool spliceable(const std::string& v, bool isName) {
    // An empty value would leave its keyword without an operand, as in "jump ;".
    if (v.empty()) return false;
    // Unsigned bytes matter here: where char is signed, bytes from 0x80 up, as in UTF-8 text,
    // would compare as below 0x20 and be refused.
    for (unsigned char c : v) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == ';' || c == '{' || c == '}') return false;
        if (isName && (c == ' ' || c == '(' || c == ')' || c == '&' || c == '|' || c == ',' || c == '!'))
            return false;
    }
    return true;
}

// The value goes into the note unescaped, control characters included, since notes end up in the
// rule's comment and not in its text.
std::string refusedNote(const std::string& what, const std::string& v) {
    return "'" + what + " " + v + "' not converted: the value cannot be written into rule text";
}

// Names of the set bits of a word, in table order.
std::string bitList(u32 word, std::initializer_list<std::pair<u32, const char*>> names) {
    // Bits missing from the table are dropped: a protocol word of 0x154 gives
    // connected,rip,ospf,bgp, while 0x1 gives an empty string.
    std::vector<std::string> out;
    for (auto [bit, name] : names)
        if (word & bit) out.push_back(name);
    return join(out, ",");
}

// Builds the text of one rule. A setting is usually spread over an enable flag, a value or two
// bounds and, for many conditions, a negation flag. Absent fields read as false, 0 or an empty
// string. An instance serves a single build, since the lists only grow and build moves the notes
// out.
class Builder {
public:
    explicit Builder(const message& r) : r_(r), invert_(r.get<bool>(2, false)) {}

    // Conditions run before actions, so their notes come first. With conditions, the actions go
    // inside "if (...) { }", which is written even when there is no action; without conditions
    // they stand bare. A rule with neither gives an empty text.
    RuleText build() {
        conditions();
        actions();
        RuleText t;
        if (!conds_.empty()) t.text = "if (" + join(conds_, " && ") + ") {";
        for (const std::string& a : acts_) {
            if (!t.text.empty()) t.text += " ";
            t.text += a + ";";
        }
        if (!conds_.empty()) t.text += " }";
        t.notes = std::move(notes_);
        return t;
    }

private:
    bool on(u32 key) const { return r_.get<bool>(key, false); }
    // The condition's own flag and the rule-wide one cancel out: exactly one of them set negates
    // the condition, both or neither leaves it plain.
    bool neg(u32 negKey) const { return on(negKey) != invert_; }
    u32 u(u32 key, u32 def = 0) const { return r_.get<u32>(key, def); }
    std::string s(u32 key) const { return r_.get<std::string>(key, ""); }

    void cond(bool negated, const std::string& text) { conds_.push_back((negated ? "not " : "") + text); }
    // NAME "TEXT" with the text escaped; a control character (a line
    // break would split the rule) makes a note instead.
    void quotedCond(bool negated, const std::string& name, const std::string& text) {
        // escapeQuoted handles just the backslash and the quote, so control characters have to be
        // caught before it is called.
        if (std::any_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; }))
            notes_.push_back(refusedNote(name, text));
        else
            cond(negated, name + " \"" + escapeQuoted(text) + "\"");
    }
    void range(u32 enable, u32 negKey, const std::string& name, u32 minKey, u32 maxKey) {
        if (!on(enable)) return;
        std::ostringstream os;
        writeRange(os, name, neg(negKey), u(minKey), u(maxKey));
        // writeRange has already put the negation into the text, so this bypasses cond, which
        // would add its own "not ".
        conds_.push_back(os.str());
    }
    std::string prefix4(u32 firstKey, u32 lastKey) const {
        u32 first = u(firstKey), last = u(lastKey);
        message m = Prfx::v4(first, maskToLen(first - last - 1)).msg();
        return Prfx::fromMsg(m)->str();
    }

    // The order of these checks is the order of the conditions in the text.
    void conditions() {
        if (on(2010)) {
            Prfx p;
            // Field 2220 selects the family: IPv6 has an address and a length, IPv4 has the first
            // and last address of the block.
            if (on(2220)) p = Prfx::v6(r_.get<Addr6>(220, Addr6{}), u(221));
            std::string text = on(2220) ? Prfx::fromMsg(p.msg())->str() : prefix4(10, 11);
            // The operator depends on the dst-len condition: when that is enabled, the destination
            // has to lie within the prefix instead of being equal to it.
            cond(neg(1010), (on(2020) ? "dst in " : "dst == ") + text);
        }
        range(2020, 1020, "dst-len", 20, 21);
        if (on(2030)) {
            std::string name = s(30);
            if (spliceable(name, true)) cond(neg(1030), "chain " + name);
            else notes_.push_back(refusedNote("chain", name));
        }
        if (on(2040))
            cond(invert_, "protocol " + bitList(u(40), {{4, "connected"}, {8, "static"}, {0x10, "rip"},
                                                        {0x40, "ospf"}, {0x100, "bgp"}}));
        range(2050, 1050, "distance", 50, 51);
        range(2060, 1060, "scope", 60, 61);
        range(2070, 1070, "scope-target", 70, 71);
        if (on(2080)) cond(neg(1080), "pref-src in " + prefix4(80, 81));
        if (on(2090)) cond(neg(1090), "rtab *" + std::to_string(tableIdForMark(s(90))));
        if (on(2160)) quotedCond(neg(1160), "bgp-as-path-slow-legacy", s(160));
        range(2170, 1170, "bgp-path-len", 170, 171);
        range(2180, 1180, "bgp-weight", 180, 181);
        range(2140, 1140, "bgp-local-pref", 140, 141);
        range(2130, 1130, "bgp-med", 130, 131);
        if (on(2150)) cond(neg(1150), "bgp-atomic-aggregate");
        if (on(2190)) {
            std::ostringstream os;
            // The call fills os and returns false when it wrote nothing; the keyword then has no
            // operand and is left out.
            if (writeCommunities(os, r_, 190)) cond(neg(1190), "bgp-communities includes " + os.str());
        }
        if (on(2110)) cond(neg(1110), "bgp-origin " + bitList(u(110), {{1, "igp"}, {2, "egp"}, {4, "incomplete"}}));
        for (auto [enable, negKey, key, name] :
             {std::tuple<u32, u32, u32, const char*>{526, 1526, 426, "rt"}, {531, 1531, 431, "soo"}}) {
            if (!on(enable)) continue;
            std::ostringstream os;
            if (writeExtCommunities(os, r_, key, name)) cond(neg(negKey), "bgp-ext-communities includes " + os.str());
        }
        if (on(2200)) {
            std::string op = neg(1200) ? "!=" : "==", tag = std::to_string(u(200));
            // The one stored tag is compared with both the RIP and the OSPF tag. The parentheses
            // keep the || together among conditions joined by &&.
            conds_.push_back("(rip-tag " + op + " " + tag + " || " + "ospf-tag " + op + " " + tag + ")");
        }
        if (on(2240)) {
            const char* word = "";
            switch (u(240)) {
            case 1: word = "intra"; break;
            case 2: word = "inter"; break;
            case 3: word = "ext1"; break;
            case 4: word = "ext2"; break;
            case 8: word = "nssa1"; break;
            case 9: word = "nssa2"; break;
            }
            cond(invert_, std::string("ospf-type ") + word);
        }
        if (on(2230))
            cond(invert_, "afi " + bitList(u(230), {{1, "ipv4"}, {2, "ipv6"}, {4, "l2vpn"}, {8, "vpnv4"},
                                                    {0x10, "vpnv6"}, {0x20, "l2vpn-cisco"}}));
        if (on(2100)) quotedCond(neg(1100), "comment text", s(100));
        // Field 210 is the wanted value, not a negation flag, so false or absent negates the
        // condition and field 2 flips that again: 210 false with field 2 true gives a plain
        // bgp-network.
        if (on(2210)) cond(!on(210) != invert_, "bgp-network");
    }

    // Writes the action made from the first entry and notes the full list if others were lost.
    // Callers build the action from e[0], so they must rule out an empty list first.
    void reduced(const std::string& keyword, const std::vector<std::string>& entries, const std::string& action) {
        acts_.push_back(action);
        if (entries.size() > 1)
            notes_.push_back("'" + keyword + "=" + join(entries, ",") + "' reduced to '" + action + "'");
    }

    // Actions appear in the text in the order of these calls, with the verdict from field 3 after
    // the values that are set.
    void actions() {
        writeSetValue(acts_, r_, 501, 401, "distance");
        writeSetValue(acts_, r_, 502, 402, "scope");
        writeSetValue(acts_, r_, 503, 403, "scope-target");
        // Address 0 stands for no address, so it removes the preferred source instead of setting
        // 0.0.0.0.
        if (on(504)) acts_.push_back(u(404) ? "set pref-src " + ip4(u(404)) : "unset pref-src");
        if (on(507)) {
            static const char* const kCheck[] = {"none", "arp", "icmp"};
            // The test guards the array index; a code of 3 or more writes no action.
            if (u(407) < 3) acts_.push_back(std::string("set gw-check ") + kCheck[u(407)]);
        }
        writeSetValue(acts_, r_, 513, 413, "bgp-weight");
        writeSetValue(acts_, r_, 511, 411, "bgp-local-pref");
        prepend();
        writeSetValue(acts_, r_, 510, 410, "bgp-med");
        if (on(514)) {
            std::ostringstream os;
            // The condition of ?: is evaluated before either branch, so os is already filled when
            // os.str() is read. With nothing to set, the action becomes a delete.
            acts_.push_back(writeCommunities(os, r_, 414) ? "set bgp-communities " + os.str()
                                                          : "delete bgp-communities wk,other");
        }
        if (on(525)) {
            std::ostringstream os;
            if (writeCommunities(os, r_, 425)) acts_.push_back("append bgp-communities " + os.str());
        }
        for (auto [enable, key, name] : {std::tuple<u32, u32, const char*>{527, 427, "rt"}, {532, 432, "soo"}}) {
            if (!on(enable)) continue;
            // Replacing the values takes two actions, and the delete has to come first or it would
            // remove what was just appended. An empty list leaves the delete alone.
            acts_.push_back(std::string("delete bgp-ext-communities ") + name);
            std::ostringstream os;
            if (writeExtCommunities(os, r_, key, name)) acts_.push_back("append bgp-ext-communities " + os.str());
        }
        if (on(528)) {
            std::ostringstream os;
            if (writeExtCommunities(os, r_, 428, "rt")) acts_.push_back("append bgp-ext-communities " + os.str());
        }
        if (on(516)) {
            // Types 7 and 8 become the same action as 6, so a note records the difference that the
            // text loses. Types not listed write nothing.
            switch (u(416)) {
            case 1: acts_.push_back("set blackhole no"); break;
            case 6: acts_.push_back("set blackhole yes"); break;
            case 7:
                notes_.push_back("type unreachable converted to blackhole");
                acts_.push_back("set blackhole yes");
                break;
            case 8:
                notes_.push_back("type prohibit converted to blackhole");
                acts_.push_back("set blackhole yes");
                break;
            }
        }
        // One stored value feeds both tags: 9 gives "set rip-ext-tag 9" and "set ospf-ext-tag 9".
        writeSetValue(acts_, r_, 515, 415, "rip-ext-tag");
        writeSetValue(acts_, r_, 515, 415, "ospf-ext-tag");
        if (on(509)) {
            std::string c = s(409);
            // The comment is written without quotes, so a ';' in it would end the action early,
            // but blanks and parentheses are allowed, hence isName is false.
            if (spliceable(c, false)) acts_.push_back("set comment " + c);
            else notes_.push_back(refusedNote("set comment", c));
        }
        if (on(508)) notes_.push_back(std::string("'set-disabled=") + (on(408) ? "yes" : "no") + "' not supported");
        if (on(506)) notes_.push_back("'set-routing-mark " + s(406) + "' not supported");
        nextHops();
        if (on(517)) acts_.push_back("set gw " + ip4(u(417)));
        // Field 519 takes precedence over 518, so at most one IPv6 gateway is written here. The
        // IPv4 gateway above is independent and can precede it.
        if (on(519)) acts_.push_back("set gw " + ip6(r_.get<Addr6>(419, Addr6{})));
        else if (on(518)) acts_.push_back("set gw " + ip6(r_.get<Addr6>(418, Addr6{})));
        if (on(529)) acts_.push_back(std::string("set use-te-nexthop ") + (on(429) ? "yes" : "no"));
        if (r_.has<u32>(3)) {
            switch (u(3)) {
            case 1: acts_.push_back("accept"); break;
            case 2:
            case 5: acts_.push_back("reject"); break;
            case 3: {
                std::string target = s(3001);
                if (spliceable(target, true)) acts_.push_back("jump " + target);
                else notes_.push_back(refusedNote("jump", target));
                break;
            }
            case 4: acts_.push_back("return"); break;
            case 6: notes_.push_back("action log is not available in v7"); break;
            }
        }
    }

    // Merges two sources into one repeat count: the number in field 412 and the length of the list
    // in field 430, so 2 and [65001] give 3. The list counts even without the 512 flag. requested
    // is kept apart from count so that an explicit 0 is still written.
    void prepend() {
        bool requested = false;
        u32 count = 0;
        if (on(512)) {
            // 255 counts as 0, so 255 together with the list [7, 7] gives 2.
            count = u(412) == 255 ? 0 : u(412);
            requested = true;
        }
        std::vector<u32> list = r_.getVector<u32>(430);
        if (!list.empty()) {
            std::sort(list.begin(), list.end());
            // A repeat count cannot express a path of different numbers, so such a list is noted
            // and not counted. Sorting brings equal numbers together for adjacent_find, and so the
            // note lists them in ascending order. A single number is counted.
            bool allDifferent = list.size() >= 2 && std::adjacent_find(list.begin(), list.end()) == list.end();
            if (allDifferent) {
                std::vector<std::string> items;
                for (u32 v : list) items.push_back(std::to_string(v));
                notes_.push_back("'set-bgp-prepend-path " + join(items, ",") + "' not supported");
                out() << "write prepend error msg" << std::endl;
            } else {
                count += u32(list.size());
                requested = true;
            }
        }
        if (requested) acts_.push_back("set bgp-path-prepend " + std::to_string(count));
    }

    // Settles which incoming next hops reach the text. IPv4 is handled on its own, link-local
    // takes precedence over plain IPv6, and direct interfaces are used only if none of the others
    // wrote an action. A list that loses to another is noted.
    void nextHops() {
        bool wrote = false;
        if (on(520)) {
            out() << "has v4" << std::endl;
            std::vector<u32> l = r_.getVector<u32>(420);
            if (l.empty()) {
                out() << "v4 empty" << std::endl;
            } else {
                std::vector<std::string> e;
                for (u32 a : l) e.push_back(ip4(a));
                reduced("set-in-nexthop", e, "set gw " + e[0]);
                wrote = true;
            }
        }
        bool linkLocal = false;
        if (on(523)) {
            std::vector<Addr6> a = r_.getVector<Addr6>(423);
            std::vector<u32> ids = r_.getVector<u32>(424);
            // Addresses and ids are paired by index, so lists of unequal length are unusable.
            // linkLocal then stays false and the plain IPv6 list gets its turn.
            if (!a.empty() && a.size() == ids.size()) {
                std::vector<std::string> e;
                for (size_t i = 0; i < a.size(); i++) e.push_back(ip6(a[i]) + "%*" + std::to_string(ids[i]));
                reduced("set-in-nexthop-linklocal", e, "set gw " + e[0]);
                wrote = linkLocal = true;
                std::vector<Addr6> v6 = r_.getVector<Addr6>(421);
                if (on(521) && !v6.empty()) {
                    std::vector<std::string> l;
                    for (const Addr6& x : v6) l.push_back(ip6(x));
                    notes_.push_back("'set-in-nexthop-ipv6=" + join(l, ",") +
                                     "' not supported in combination with 'set-in-nexthop-linklocal'");
                }
            }
        }
        if (!linkLocal && on(521)) {
            std::vector<Addr6> v6 = r_.getVector<Addr6>(421);
            if (!v6.empty()) {
                std::vector<std::string> e;
                for (const Addr6& x : v6) e.push_back(ip6(x));
                reduced("set-in-nexthop-ipv6", e, "set gw " + e[0]);
                wrote = true;
            }
        }
        std::vector<u32> direct = r_.getVector<u32>(422);
        if (on(522) && !direct.empty()) {
            std::vector<std::string> e;
            for (u32 id : direct) e.push_back("*" + std::to_string(id));
            if (wrote)
                notes_.push_back("'set-in-nexthop-direct=" + join(e, ",") +
                                 "' not supported in combination with other 'set-in-nexthop-...' variants");
            else
                reduced("set-in-nexthop-direct", e, "set gw-interface " + e[0]);
        }
    }

    // Held by reference, so the message must outlive the builder.
    const message& r_;
    // Flips conditions one by one; it does not negate the joined expression as a whole.
    bool invert_;
    std::vector<std::string> conds_, acts_, notes_;
};

// Converted rules of one chain in reading order. Once notes is true, finish disables all of them.
struct Chain {
    bool notes = false;
    std::vector<message> rules;
};

// Collects converted rules and stores them at the end: call convertFilterRule for the rules in
// reading order, then finish once. Ids run across all chains, so the stored links keep the reading
// order although chains_ is walked by name.
class FilterConverter {
public:
    void convertFilterRule(const message& rule) {
        std::string comment = rule.get<std::string>(OBJ_COMMENT, "");
        std::string chain = rule.get<std::string>(1, "");
        // Leaving before an id is taken keeps the ids without gaps, which the link to id + 1
        // relies on.
        if (chain.empty()) return;
        message w;
        copyDisabled(w, rule);
        w.insert<std::string>(0x2c5101, chain);
        w.insert<u32>(OBJ_ID, nextId_);
        nextId_++;
        // The link assumes that another rule follows; finish removes it from the last one.
        w.insert<u32>(OBJ_NEXT, nextId_);
        Chain& c = chains_[chain];
        RuleText t = buildRuleText(rule);
        if (!t.notes.empty()) {
            problems_ = true;
            // The rule's own comment stays on top, with the heading and one line per note below
            // it.
            if (!comment.empty()) comment += "\n";
            comment += "upgrade-notes:";
            for (const std::string& n : t.notes) comment += "\n" + n;
            c.notes = true;
        }
        if (!comment.empty()) {
            w.insert<std::string>(OBJ_COMMENT, comment);
            out() << comment << std::endl;
        }
        out() << t.text << std::endl;
        // An empty text is stored as well, so the rule keeps its place, its id and its notes.
        w.insert<std::string>(0x2c5102, t.text);
        c.rules.push_back(std::move(w));
    }

    void finish() {
        Db& d = db();
        // The last rule can belong to any chain, so the highest id must be known before the rules
        // are written and the final link is removed.
        u32 highest = 0;
        for (auto& [name, c] : chains_)
            for (const message& r : c.rules) highest = std::max(highest, r.get<u32>(OBJ_ID));
        for (auto& [name, c] : chains_) {
            for (message& r : c.rules) {
                // This also covers rules without notes of their own, so a chain that was
                // translated incompletely does not run in part.
                if (c.notes) r.insert<bool>(OBJ_DISABLED, true);
                u32 id = r.get<u32>(OBJ_ID);
                if (id == highest) r.remove<u32>(OBJ_NEXT);
                d.set(path::kFrule, id, r);
            }
            if (name == "ospf-out") state().ospfOutFilter = true;
            if (name == "ospf-in") state().ospfInFilter = true;
        }
        // Ids start at 1, so the head points there; if no rule was kept, no head is written.
        if (highest > 0) {
            message head;
            head.insert<u32>(OBJ_NEXT, 1);
            d.set(path::kFrule, ID_OMAP_HEAD, head);
        }
        if (problems_)
            appendPostlog("upshift encountered some problems with route filters! look at "
                          "'/routing/filter/rule/print' for details\n");
    }

private:
    std::map<std::string, Chain> chains_;
    u32 nextId_ = 1;
    bool problems_ = false;
};

}  // namespace

// A single pass escapes each input character at most once, so added backslashes are not escaped
// again: a"b\c becomes a\"b\\c.
std::string escapeQuoted(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '\\' || c == '"') o += '\\';
        o += c;
    }
    return o;
}

RuleText buildRuleText(const message& rule) { return Builder(rule).build(); }

void writeSetValue(std::vector<std::string>& actions, const message& rule, u32 enableKey, u32 valueKey,
                   const std::string& name) {
    if (rule.get<bool>(enableKey, false))
        actions.push_back("set " + name + " " + std::to_string(rule.get<u32>(valueKey, 0)));
}

// Equal bounds become a comparison whose operator carries the negation; otherwise "not " goes in
// front. Negated, 24 and 24 give "!= 24", while 1 and 9 give "not NAME in 1-9".
void writeRange(std::ostream& os, const std::string& name, bool negated, u32 min, u32 max) {
    if (min == max) os << name << (negated ? " != " : " == ") << min;
    else os << (negated ? "not " : "") << name << " in " << min << "-" << max;
}

// Walks a flat list in which the three named values take one element and other communities take
// two. [0xffffff02, 0xffffff03, 1, 2, 3] gives no-advertise,local-as,1:2. False means that nothing
// was written, and callers then drop or change their keyword.
bool writeCommunities(std::ostream& os, const message& rule, u32 key) {
    std::vector<u32> v = rule.getVector<u32>(key);
    std::vector<std::string> items;
    for (size_t i = 0; i < v.size();) {
        switch (v[i]) {
        case 0xffffff01: items.push_back("no-export"), i++; continue;
        case 0xffffff02: items.push_back("no-advertise"), i++; continue;
        case 0xffffff03: items.push_back("local-as"), i++; continue;
        }
        if (i + 1 >= v.size()) break;  // a single element left is not written
        items.push_back(std::to_string(v[i]) + ":" + std::to_string(v[i + 1]));
        i += 2;
    }
    os << join(items, ",");
    return !items.empty();
}

// The type selects the middle part: 1 takes an IPv4 address from field 4001, 2 a number from field
// 4002. Other types are skipped, so a list that is not empty can still return false.
bool writeExtCommunities(std::ostream& os, const message& rule, u32 key, const std::string& name) {
    std::vector<std::string> items;
    for (const message& m : rule.getVector<message>(key)) {
        u32 type = m.get<u32>(4000, 0);
        std::string value = std::to_string(m.get<u32>(4003, 0));
        if (type == 1) items.push_back(name + ":" + ip4(m.get<u32>(4001, 0)) + ":" + value);
        else if (type == 2) items.push_back(name + ":" + std::to_string(m.get<u32>(4002, 0)) + ":" + value);
    }
    os << join(items, ",");
    return !items.empty();
}

void convertFilters() {
    // Returning here leaves the target store untouched, without even a head record.
    if (db().store(path::kV6Filter).isEmpty()) {
        err() << "v6 filter store empty" << std::endl;
        return;
    }
    FilterConverter fc;
    for (u32 id : orderedIds(path::kV6Filter)) fc.convertFilterRule(db().get(path::kV6Filter, id));
    fc.finish();
}

}  // namespace upshift
