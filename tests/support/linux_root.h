// A throw-away Linux system for tests and benchmarks: the account files under a folder
// of their own, which the agent's setting "system:<root>" (and the shadow tools' -P)
// take for the machine's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace k7test {

// root and a daemon, the sudo and users groups, login.defs (UIDs 1000 to 60000), the
// defaults of useradd and a host name.
void MakeLinuxRoot(const std::string& root);

// Login accounts written straight into the files, as useradd writes them (a group of
// the same name, a locked password, a home folder name, /bin/bash), with uids from
// `first_uid` on: thousands at once, where useradd would take minutes.
void AddLinuxAccounts(const std::string& root, const std::vector<std::string>& names, uint32_t first_uid);

}  // namespace k7test
