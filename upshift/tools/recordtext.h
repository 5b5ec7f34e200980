// Typed-record text: store records written and read as text, for fixtures
// and for looking at stores.
//
//   # comment (to the end of the line)
//   store /vorn/store/routing/vrf
//   record 3 {
//     51:str = "vrf-a"
//     52:u32[] = [5, 6]
//     1053:bool = 1
//     53:u32 = 10.0.0.1          (an IPv4 address: its host-order number)
//     56:msg[] = [
//       { 4000:u32 = 2  4002:u32 = 65000  4003:u32 = 7 }
//     ]
//   }
//
// A field is KEY:TYPE = VALUE with the bare key (decimal or 0x hex) and
// one of the types bool, u32, u64, a6, str, msg, raw, each with "[]" for
// its array.  Values: bool 0/1/true/false; u32 and u64 decimal, 0x hex, or
// (u32) a dotted IPv4 address; a6 IPv6 text; str a quoted string with the
// escapes \\ \" \n \r \t \xHH; raw hex digits in angle brackets (<4d32>);
// msg { fields }; arrays [v, v, ...].  A "store" line with no records
// stands for an existing, empty store.
//
// The canonical dump writes stores by path, records by id and fields by
// typed id, one field a line, nested messages indented by two spaces,
// numbers in decimal, keys and record ids of 0x10000 and more in hex.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vo/bus/message.h"

namespace rectext {

using vo::message;
using vo::u32;

struct StoreText {
    std::string path;
    std::map<u32, message> records;
};

// Appends the stores of the text to `out` (a store named twice gets the
// records of both); false with "line N: what" in `error`.
bool parse(const std::string& text, std::vector<StoreText>& out, std::string& error);

std::string dumpMessage(const message& m, int indent = 0);
std::string dumpStore(const std::string& path, const std::map<u32, message>& records);

// System paths of every store under /vorn/store, sorted.
std::vector<std::string> listStores();
// The dump of every store under /vorn/store, leaving out `skip` (system
// paths).
std::string dumpAll(const std::vector<std::string>& skip = {});
// Writes the parsed stores (records set; a store without records is
// created empty); false when a write failed.
bool load(const std::vector<StoreText>& stores);

}  // namespace rectext
