// Route-filter translator: each v6 structured filter rule becomes a chain
// name and one line of v7 rule text; what v7 cannot express becomes a note
// in the rule's comment and disables its chain.
//
// Values spliced into rule text stay well-formed: a backslash or a quote
// inside a quoted string is escaped with a backslash (a control character
// there makes a note), and a chain name, a
// jump target or a "set comment" value that would change the rule's
// structure (a quote, a backslash, ';', '{', '}', a control character, for
// the first two also a blank, '(', ')', '&', '|', ',' or '!', or an empty
// value) is not written but noted.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "io.h"

namespace upshift {

namespace path {
extern const char kV6Filter[];  // /vorn/store/routing/filter
extern const char kFrule[];     // /vorn/store/r5/routing/filter/frule
}  // namespace path

struct RuleText {
    std::string text;
    std::vector<std::string> notes;
};

RuleText buildRuleText(const message& rule);

// "set NAME value" when the bool enable field is true.
void writeSetValue(std::vector<std::string>& actions, const message& rule, u32 enableKey, u32 valueKey,
                   const std::string& name);
void writeRange(std::ostream& os, const std::string& name, bool negated, u32 min, u32 max);
bool writeCommunities(std::ostream& os, const message& rule, u32 key);
bool writeExtCommunities(std::ostream& os, const message& rule, u32 key, const std::string& name);

// The whole conversion of the v6 filter store.
void convertFilters();

// The rule text's quoted-string form of a value (without the quotes).
std::string escapeQuoted(const std::string& s);

}  // namespace upshift
