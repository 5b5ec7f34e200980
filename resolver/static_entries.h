// The static entries (handler 3).
//
// For now the handler is an ordered map without entries and without
// store: it refuses every addition (ERR_NOT_SUPPORTED) and never opens the
// store of the static entries, so stored entries stay as they are until
// the static entries are served.  It already holds the match list that
// every resolution consults (static_match.h); the entries fill it once
// they are served.
#pragma once

#include <vector>

#include "static_match.h"
#include "vo/cfg/typed.h"

class StaticEntry : public vo::OObject {
public:
    std::string objName() const override { return "static dns entry"; }
};

class StaticEntryMap : public vo::TypedOmap<StaticEntry> {
public:
    StaticEntryMap() : TypedOmap("", 1, 0xfffffffd) {}

    std::vector<StaticData>& matchList() { return matchList_; }
    StaticMatch match(const DnsName& name, vo::u16 type) const { return matchStatic(matchList_, name, type); }

private:
    std::vector<StaticData> matchList_;
};
