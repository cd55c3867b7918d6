/*
 * Lays down a small set of Linux account files under a given root folder and can then extend them
 * with login accounts. MakeLinuxRoot creates the folders and writes fixed contents, truncating
 * what was there. AddLinuxAccounts appends to four of those files, so it belongs after
 * MakeLinuxRoot: its streams create no folders, and a later MakeLinuxRoot would wipe the added
 * accounts.
 */
#include "tests/support/linux_root.h"

#include <filesystem>
#include <fstream>

namespace k7test {
namespace {

// The stream is a temporary that closes at the end of its statement, so the text is written out
// before the mode changes. The mode replaces the old one whole, whatever the umask was.
void WriteFile(const std::string& path, const std::string& text, std::filesystem::perms mode) {
  std::ofstream(path, std::ios::trunc) << text;
  std::filesystem::permissions(path, mode);
}

}  // namespace

void MakeLinuxRoot(const std::string& root) {
  using p = std::filesystem::perms;
  const auto world = p::owner_read | p::owner_write | p::group_read | p::others_read;
  const auto secret = p::owner_read | p::owner_write | p::group_read;
  std::filesystem::create_directories(root + "/etc/default");
  std::filesystem::create_directories(root + "/home");
  WriteFile(root + "/etc/passwd", "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n",
            world);
  WriteFile(root + "/etc/shadow", "root:*:19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\n", secret);
  WriteFile(root + "/etc/group", "root:x:0:\ndaemon:x:1:\nsudo:x:27:\nusers:x:100:\n", world);
  WriteFile(root + "/etc/gshadow", "root:*::\ndaemon:*::\nsudo:*::\nusers:*::\n", secret);
  WriteFile(root + "/etc/login.defs", "UID_MIN 1000\nUID_MAX 60000\nENCRYPT_METHOD SHA512\nUSERGROUPS_ENAB yes\n",
            world);
  WriteFile(root + "/etc/default/useradd", "SHELL=/bin/bash\n", world);
  WriteFile(root + "/etc/hostname", "synctest\n", world);
}

void AddLinuxAccounts(const std::string& root, const std::vector<std::string>& names, uint32_t first_uid) {
  std::ofstream passwd(root + "/etc/passwd", std::ios::app), shadow(root + "/etc/shadow", std::ios::app),
      group(root + "/etc/group", std::ios::app), gshadow(root + "/etc/gshadow", std::ios::app);
  uint32_t uid = first_uid;
  for (const auto& name : names) {
    // One number serves as both user and group id, which ties the passwd line to the group line:
    // from 1000 on, two names get 1000 and 1001.
    const std::string id = std::to_string(uid++);
    passwd << name << ":x:" << id << ":" << id << "::/home/" << name << ":/bin/bash\n";
    shadow << name << ":!:19000:0:99999:7:::\n";
    group << name << ":x:" << id << ":\n";
    gshadow << name << ":!::\n";
  }
}

}  // namespace k7test
