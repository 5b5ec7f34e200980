// /rw/resolv.conf: the servers in use, for the C library's resolver of the
// device's other programs.
#pragma once

#include <string>
#include <vector>

#include "dns_config.h"

// "nameserver <dotted IPv4>" for each entry with an IPv4 address, then
// "nameserver <IPv6>" for each entry with an IPv6 address, entry by entry.
std::string resolvConfText(const std::vector<ServerEntry>& servers);

// Replaces /rw/resolv.conf (under the sandbox root) with the text: written
// to a temporary file in the same folder, synced and renamed over the old
// file, so that a reader sees the old or the new file whole and a crash
// leaves the old one.  false (logged on the error stream) on failure.
bool writeResolvConf(const std::vector<ServerEntry>& servers);
