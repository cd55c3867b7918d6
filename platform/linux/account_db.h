// The account database of a Linux system (passwd, shadow, group, gshadow, login.defs and
// the host name under a root folder), read into memory with indexes, changed in memory,
// and written back file by file: each changed file replaced once, under the shadow
// suite's locks, with the old content kept as "<file>-" as the shadow tools keep it.
//
// Lines the readers do not take as entries (comments, NIS lines, malformed ones) are
// written back unchanged; an entry is rewritten from its fields only when it changed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/utils/error.h"
#include "platform/linux/account_files.h"

namespace k7::platform::linux_impl {

// What tells one version of a file from another.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp StampOf(const std::string& path);

// One colon-separated account file.
struct Table {
  enum Kind { kPasswd, kShadow, kGroup, kGshadow };
  struct Line {
    std::string raw;
    bool entry = false;  // an entry (else a comment, NIS or malformed line, kept as it is)
  };
  Kind kind = kPasswd;
  std::string path;
  FileStamp stamp;
  std::vector<Line> lines;
  bool trailing_newline = true;
  bool dirty = false;

  bool exists() const { return stamp.exists; }
  // Reads the file (a missing file is an empty table). Entries: passwd 7 fields with
  // a name and numeric ids; shadow at least 8 fields with a name; group 4 fields with a
  // name and a numeric id; gshadow 4 fields with a name.
  Error Read();
  // The fields of an entry (split when asked: a table of a hundred thousand lines keeps
  // the text only).
  std::vector<std::string> Fields(size_t index) const;
  // Gives an entry these fields and marks the file for writing.
  void SetFields(size_t index, const std::vector<std::string>& fields);
  std::string Text() const;
};

class AccountDb {
 public:
  // Reads every file once.
  static Result<std::unique_ptr<AccountDb>> Load(const std::string& root);

  const std::string& root() const { return root_; }
  // Whether a file was changed by someone since it was read.
  bool Stale() const;

  // ---- reading ----
  struct Passwd {
    size_t line = 0;
    std::string name;
    uint32_t uid = 0;
    uint32_t gid = 0;
    bool normal = false;  // a login account in the UID range
  };
  const LoginDefs& defs() const { return defs_; }
  // The host name as written in etc/hostname (empty when there is none).
  const std::string& hostname() const { return hostname_; }
  // Every passwd entry, in file order.
  const std::vector<Passwd>& passwd() const { return passwd_; }
  // The entry of exactly this name (any account, system accounts included).
  const Passwd* ByName(const std::string& name) const;
  const Passwd* ByUid(uint32_t uid) const;
  // The normal accounts equal to `name` under the case rule, in file order.
  std::vector<const Passwd*> NormalFolded(const std::string& name) const;
  // The normal account a name stands for: exactly that name, else the first equal
  // under the case rule.
  const Passwd* Resolve(const std::string& name) const;
  std::vector<std::string> PasswdFields(const Passwd& p) const { return passwd_tab_.Fields(p.line); }
  // The shadow fields of the account (none when it has no shadow entry).
  std::optional<std::vector<std::string>> ShadowFields(const std::string& name) const;

  struct Group {
    size_t line = 0;
    std::string name;
    uint32_t gid = 0;
    std::unordered_set<std::string> member_set;
    // The members in file order, new ones at the end. A member removed stays here until
    // the line is written (only `member_set` counts), so that a change costs the same
    // in a group of ten thousand members as in one of ten.
    std::vector<std::string> members;
  };
  const std::vector<Group>& groups() const { return groups_; }
  const Group* GroupByName(const std::string& name) const;
  // Exactly the name, else the first equal under the case rule.
  const Group* ResolveGroup(const std::string& name) const;
  // The groups that hold the account: its primary group and those that list it.
  std::vector<const Group*> GroupsOf(const Passwd& p) const;

  // ---- changing (in memory; Write makes it last) ----
  Error SetGecos(const std::string& name, const std::string& gecos);
  // Locks the password and expires the account (disabled), or undoes both (enabled);
  // what "usermod -L -e 1" and "usermod -U -e ''" do.
  Error SetDisabled(const std::string& name, bool disabled);
  Error AddMember(const std::string& group, const std::string& name);
  Error DelMember(const std::string& group, const std::string& name);
  // The account's entries and its memberships take the new name (as "usermod -l").
  Error Rename(const std::string& name, const std::string& new_name);

  bool Dirty() const;
  // Writes each changed file (the caller holds AccountFilesLock): the new text to
  // "<file>+", the old file kept as "<file>-", then "<file>+" renamed over it.
  Error Write();

 private:
  AccountDb() = default;
  Error Read(const std::string& root);
  void IndexPasswd();
  void IndexGroups();
  std::optional<size_t> ShadowLine(const std::string& name) const;
  // The member lists of a gshadow line, kept like a group's (see Group).
  struct GshadowMembers {
    std::unordered_set<std::string> set;
    std::vector<std::string> order;
  };
  GshadowMembers* GshadowOf(const std::string& group);
  // The changed member lists into their lines, before the files are written.
  void Materialize();

  std::string root_;
  Table passwd_tab_, shadow_tab_, group_tab_, gshadow_tab_;
  FileStamp defs_stamp_, hostname_stamp_;
  LoginDefs defs_;
  std::string hostname_;
  std::vector<Passwd> passwd_;
  std::unordered_map<std::string, size_t> by_name_;         // first entry of each name
  std::unordered_map<uint32_t, size_t> by_uid_;             // first entry of each uid
  std::unordered_map<std::string, std::vector<size_t>> folded_;  // normal accounts by folded name
  std::unordered_map<std::string, size_t> shadow_by_name_;  // line index
  std::vector<Group> groups_;
  std::unordered_map<std::string, size_t> group_by_name_;
  std::unordered_map<uint32_t, size_t> group_by_gid_;                       // the first of each gid
  std::unordered_map<std::string, std::unordered_set<size_t>> member_of_;  // account -> groups listing it
  std::unordered_map<std::string, size_t> group_folded_;
  std::unordered_map<std::string, size_t> gshadow_by_name_;  // line index
  std::unordered_map<size_t, GshadowMembers> gshadow_members_;  // by line, parsed on first change
  std::unordered_set<size_t> group_lines_changed_, gshadow_lines_changed_;
};

// The shadow suite's locks on the account files under a root: "etc/.pwd.lock" (the
// lock lckpwdf takes) and "<file>.lock" of each account file, made by linking a file
// that holds this process's id, as the shadow tools make them; a lock left by a process
// that is gone is taken over. Released when destroyed.
class AccountFilesLock {
 public:
  static Result<std::unique_ptr<AccountFilesLock>> Acquire(const std::string& root,
                                                          std::chrono::milliseconds timeout);
  ~AccountFilesLock();
  AccountFilesLock(const AccountFilesLock&) = delete;
  AccountFilesLock& operator=(const AccountFilesLock&) = delete;

 private:
  AccountFilesLock() = default;
  int pwd_fd_ = -1;
  std::vector<std::string> held_;  // the "<file>.lock" links made
};

}  // namespace k7::platform::linux_impl
