#include "platform/linux/account_db.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/accounts.h"
#include "platform/fs.h"

namespace k7::platform::linux_impl {
namespace {

bool IsLoginShell(const std::string& shell) {
  auto base = shell.substr(shell.rfind('/') == std::string::npos ? 0 : shell.rfind('/') + 1);
  return base != "nologin" && base != "false";
}

std::string Join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> Members(const std::string& field) {
  if (field.empty()) return {};
  return SplitFields(field, ',');
}

int64_t Ns(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

}  // namespace

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, Ns(st.st_mtim), Ns(st.st_ctim)};
}

Error Table::Read() {
  lines.clear();
  dirty = false;
  stamp = StampOf(path);
  auto text = ReadFile(path);
  if (!text.ok()) {
    if (text.error().code() == ENOENT) {
      stamp = {};
      return {};
    }
    return text.error();
  }
  // The stamp of what was read: a change after the stat above is caught by the next
  // look, never taken for this version.
  const std::string& t = *text;
  trailing_newline = t.empty() || t.back() == '\n';
  size_t start = 0;
  while (start < t.size()) {
    size_t end = t.find('\n', start);
    if (end == std::string::npos) end = t.size();
    Line line;
    line.raw = t.substr(start, end - start);
    std::string body = line.raw;
    if (!body.empty() && body.back() == '\r') body.pop_back();
    // Comments and NIS entries are kept as they are.
    if (!body.empty() && body[0] != '#' && body[0] != '+' && body[0] != '-') {
      auto f = SplitFields(body, ':');
      bool entry = !f[0].empty();
      switch (kind) {
        case kPasswd: entry = entry && f.size() == 7 && ParseNumber<uint32_t>(f[2]) && ParseNumber<uint32_t>(f[3]); break;
        case kShadow: entry = entry && f.size() >= 8; break;
        case kGroup: entry = entry && f.size() == 4 && ParseNumber<uint32_t>(f[2]); break;
        case kGshadow: entry = entry && f.size() == 4; break;
      }
      line.entry = entry;
    }
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return {};
}

std::vector<std::string> Table::Fields(size_t index) const {
  if (!lines[index].entry) return {};
  std::string_view body = lines[index].raw;
  if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
  return SplitFields(std::string(body), ':');
}

void Table::SetFields(size_t index, const std::vector<std::string>& fields) {
  lines[index].raw = Join(fields, ':');
  dirty = true;
}

std::string Table::Text() const {
  std::string out;
  size_t total = 0;
  for (const auto& l : lines) total += l.raw.size() + 1;
  out.reserve(total);
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i].raw;
    if (i + 1 < lines.size() || trailing_newline) out += '\n';
  }
  return out;
}

Result<std::unique_ptr<AccountDb>> AccountDb::Load(const std::string& root) {
  std::unique_ptr<AccountDb> db(new AccountDb());
  if (auto err = db->Read(root)) return err;
  return db;
}

Error AccountDb::Read(const std::string& root) {
  root_ = root;
  passwd_tab_ = {Table::kPasswd, UnderRoot(root, "etc/passwd")};
  shadow_tab_ = {Table::kShadow, UnderRoot(root, "etc/shadow")};
  group_tab_ = {Table::kGroup, UnderRoot(root, "etc/group")};
  gshadow_tab_ = {Table::kGshadow, UnderRoot(root, "etc/gshadow")};
  for (Table* t : {&passwd_tab_, &shadow_tab_, &group_tab_, &gshadow_tab_}) {
    if (auto err = t->Read()) return err;
  }
  // Without these the system has no accounts at all: an error, as the readers say.
  for (Table* t : {&passwd_tab_, &shadow_tab_, &group_tab_}) {
    if (!t->exists()) return OsError("open", t->path, ENOENT);
  }
  defs_stamp_ = StampOf(UnderRoot(root, "etc/login.defs"));
  defs_ = ReadLoginDefs(root);
  hostname_stamp_ = StampOf(UnderRoot(root, "etc/hostname"));
  hostname_.clear();
  if (auto text = ReadFile(UnderRoot(root, "etc/hostname")); text.ok()) {
    hostname_ = *text;
    while (!hostname_.empty() && (hostname_.back() == '\n' || hostname_.back() == ' ' || hostname_.back() == '\r')) {
      hostname_.pop_back();
    }
  }
  IndexPasswd();
  IndexGroups();
  return {};
}

bool AccountDb::Stale() const {
  for (const Table* t : {&passwd_tab_, &shadow_tab_, &group_tab_, &gshadow_tab_}) {
    if (StampOf(t->path) != t->stamp) return true;
  }
  return StampOf(UnderRoot(root_, "etc/login.defs")) != defs_stamp_ ||
         StampOf(UnderRoot(root_, "etc/hostname")) != hostname_stamp_;
}

void AccountDb::IndexPasswd() {
  passwd_.clear();
  by_name_.clear();
  by_uid_.clear();
  folded_.clear();
  for (size_t i = 0; i < passwd_tab_.lines.size(); ++i) {
    const auto f = passwd_tab_.Fields(i);
    if (f.empty()) continue;
    Passwd p;
    p.line = i;
    p.name = f[0];
    p.uid = *ParseNumber<uint32_t>(f[2]);
    p.gid = *ParseNumber<uint32_t>(f[3]);
    p.normal = p.uid >= defs_.uid_min && p.uid <= defs_.uid_max && IsLoginShell(f[6]);
    const size_t at = passwd_.size();
    by_name_.emplace(p.name, at);
    by_uid_.emplace(p.uid, at);
    if (p.normal) folded_[accounts::FoldCase(p.name)].push_back(at);
    passwd_.push_back(std::move(p));
  }
  shadow_by_name_.clear();
  for (size_t i = 0; i < shadow_tab_.lines.size(); ++i) {
    if (auto f = shadow_tab_.Fields(i); !f.empty()) shadow_by_name_.emplace(std::move(f[0]), i);
  }
}

void AccountDb::IndexGroups() {
  groups_.clear();
  group_by_name_.clear();
  group_by_gid_.clear();
  member_of_.clear();
  group_folded_.clear();
  for (size_t i = 0; i < group_tab_.lines.size(); ++i) {
    const auto f = group_tab_.Fields(i);
    if (f.empty()) continue;
    Group g;
    g.line = i;
    g.name = f[0];
    g.gid = *ParseNumber<uint32_t>(f[2]);
    g.members = Members(f[3]);
    g.member_set.insert(g.members.begin(), g.members.end());
    group_by_name_.emplace(g.name, groups_.size());
    group_by_gid_.emplace(g.gid, groups_.size());
    for (const auto& m : g.member_set) member_of_[m].insert(groups_.size());
    group_folded_.emplace(accounts::FoldCase(g.name), groups_.size());
    groups_.push_back(std::move(g));
  }
  gshadow_by_name_.clear();
  for (size_t i = 0; i < gshadow_tab_.lines.size(); ++i) {
    if (auto f = gshadow_tab_.Fields(i); !f.empty()) gshadow_by_name_.emplace(std::move(f[0]), i);
  }
}

const AccountDb::Passwd* AccountDb::ByName(const std::string& name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &passwd_[it->second];
}

const AccountDb::Passwd* AccountDb::ByUid(uint32_t uid) const {
  auto it = by_uid_.find(uid);
  return it == by_uid_.end() ? nullptr : &passwd_[it->second];
}

std::vector<const AccountDb::Passwd*> AccountDb::NormalFolded(const std::string& name) const {
  std::vector<const Passwd*> out;
  auto it = folded_.find(accounts::FoldCase(name));
  if (it == folded_.end()) return out;
  for (size_t i : it->second) out.push_back(&passwd_[i]);
  return out;
}

const AccountDb::Passwd* AccountDb::Resolve(const std::string& name) const {
  if (const Passwd* p = ByName(name); p && p->normal) return p;
  auto folded = NormalFolded(name);
  return folded.empty() ? nullptr : folded.front();
}

std::optional<std::vector<std::string>> AccountDb::ShadowFields(const std::string& name) const {
  auto line = ShadowLine(name);
  if (!line) return std::nullopt;
  return shadow_tab_.Fields(*line);
}

std::optional<size_t> AccountDb::ShadowLine(const std::string& name) const {
  auto it = shadow_by_name_.find(name);
  if (it == shadow_by_name_.end()) return std::nullopt;
  return it->second;
}

AccountDb::GshadowMembers* AccountDb::GshadowOf(const std::string& group) {
  auto it = gshadow_by_name_.find(group);
  if (it == gshadow_by_name_.end()) return nullptr;
  auto [m, fresh] = gshadow_members_.try_emplace(it->second);
  if (fresh) {
    m->second.order = Members(gshadow_tab_.Fields(it->second)[3]);
    m->second.set.insert(m->second.order.begin(), m->second.order.end());
  }
  return &m->second;
}

namespace {
// The members still in `set`, in order, each once.
std::string Compact(std::vector<std::string>& order, const std::unordered_set<std::string>& set) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  kept.reserve(set.size());
  for (auto& m : order) {
    if (set.count(m) && seen.insert(m).second) kept.push_back(std::move(m));
  }
  order = std::move(kept);
  return Join(order, ',');
}
}  // namespace

void AccountDb::Materialize() {
  for (size_t line : group_lines_changed_) {
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.line == line; });
    if (it == groups_.end()) continue;
    auto f = group_tab_.Fields(line);
    f[3] = Compact(it->members, it->member_set);
    group_tab_.SetFields(line, f);
  }
  group_lines_changed_.clear();
  for (size_t line : gshadow_lines_changed_) {
    auto& m = gshadow_members_[line];
    auto f = gshadow_tab_.Fields(line);
    f[3] = Compact(m.order, m.set);
    gshadow_tab_.SetFields(line, f);
  }
  gshadow_lines_changed_.clear();
}

const AccountDb::Group* AccountDb::GroupByName(const std::string& name) const {
  auto it = group_by_name_.find(name);
  return it == group_by_name_.end() ? nullptr : &groups_[it->second];
}

const AccountDb::Group* AccountDb::ResolveGroup(const std::string& name) const {
  if (const Group* g = GroupByName(name)) return g;
  auto it = group_folded_.find(accounts::FoldCase(name));
  return it == group_folded_.end() ? nullptr : &groups_[it->second];
}

std::vector<const AccountDb::Group*> AccountDb::GroupsOf(const Passwd& p) const {
  // In file order, like the groups themselves.
  std::vector<size_t> at;
  if (auto it = group_by_gid_.find(p.gid); it != group_by_gid_.end()) at.push_back(it->second);
  if (auto it = member_of_.find(p.name); it != member_of_.end()) {
    for (size_t g : it->second) {
      if (groups_[g].gid != p.gid) at.push_back(g);
    }
  }
  std::sort(at.begin(), at.end());
  std::vector<const Group*> out;
  for (size_t g : at) out.push_back(&groups_[g]);
  return out;
}

Error AccountDb::SetGecos(const std::string& name, const std::string& gecos) {
  const Passwd* p = ByName(name);
  if (!p) return Errorf("no account {}", name);
  auto f = passwd_tab_.Fields(p->line);
  if (f[4] == gecos) return {};
  f[4] = gecos;
  passwd_tab_.SetFields(p->line, f);
  return {};
}

Error AccountDb::SetDisabled(const std::string& name, bool disabled) {
  auto it = shadow_by_name_.find(name);
  if (it == shadow_by_name_.end()) return Errorf("{} has no shadow entry", name);
  auto f = shadow_tab_.Fields(it->second);
  std::string pw = f[1];
  if (disabled) {
    if (pw.empty() || pw[0] != '!') pw = "!" + pw;
  } else if (pw.size() > 1 && pw[0] == '!') {
    // A lone "!" stays: unlocked it would be an empty password (usermod refuses too).
    pw.erase(0, 1);
  }
  const std::string expire = disabled ? "1" : "";
  if (pw == f[1] && f[7] == expire) return {};
  f[1] = pw;
  f[7] = expire;
  shadow_tab_.SetFields(it->second, f);
  return {};
}

Error AccountDb::AddMember(const std::string& group, const std::string& name) {
  auto it = group_by_name_.find(group);
  if (it == group_by_name_.end()) return Errorf("no group {}", group);
  Group& g = groups_[it->second];
  if (!g.member_set.insert(name).second) return {};
  g.members.push_back(name);
  member_of_[name].insert(it->second);
  group_lines_changed_.insert(g.line);
  group_tab_.dirty = true;
  if (GshadowMembers* gs = GshadowOf(group); gs && gs->set.insert(name).second) {
    gs->order.push_back(name);
    gshadow_lines_changed_.insert(gshadow_by_name_[group]);
    gshadow_tab_.dirty = true;
  }
  return {};
}

Error AccountDb::DelMember(const std::string& group, const std::string& name) {
  auto it = group_by_name_.find(group);
  if (it == group_by_name_.end()) return Errorf("no group {}", group);
  Group& g = groups_[it->second];
  if (!g.member_set.erase(name)) return {};
  if (auto m = member_of_.find(name); m != member_of_.end()) m->second.erase(it->second);
  group_lines_changed_.insert(g.line);
  group_tab_.dirty = true;
  if (GshadowMembers* gs = GshadowOf(group); gs && gs->set.erase(name)) {
    gshadow_lines_changed_.insert(gshadow_by_name_[group]);
    gshadow_tab_.dirty = true;
  }
  return {};
}

Error AccountDb::Rename(const std::string& name, const std::string& new_name) {
  const Passwd* p = ByName(name);
  if (!p) return Errorf("no account {}", name);
  if (name == new_name) return {};
  // The member lists as they stand, into their lines first: the rename works on lines.
  Materialize();
  const size_t line = p->line;
  auto pf = passwd_tab_.Fields(line);
  pf[0] = new_name;
  passwd_tab_.SetFields(line, pf);
  if (auto s = ShadowLine(name)) {
    auto sf = shadow_tab_.Fields(*s);
    sf[0] = new_name;
    shadow_tab_.SetFields(*s, sf);
  }
  auto rename_in = [&](std::string& field) {
    auto members = Members(field);
    bool changed = false;
    for (auto& m : members) {
      if (m == name) {
        m = new_name;
        changed = true;
      }
    }
    if (changed) field = Join(members, ',');
    return changed;
  };
  for (size_t i = 0; i < group_tab_.lines.size(); ++i) {
    auto f = group_tab_.Fields(i);
    if (!f.empty() && rename_in(f[3])) group_tab_.SetFields(i, f);
  }
  for (size_t i = 0; i < gshadow_tab_.lines.size(); ++i) {
    auto f = gshadow_tab_.Fields(i);
    if (f.empty()) continue;
    const bool admins = rename_in(f[2]);
    const bool members = rename_in(f[3]);
    if (admins || members) gshadow_tab_.SetFields(i, f);
  }
  gshadow_members_.clear();
  IndexPasswd();
  IndexGroups();
  return {};
}

bool AccountDb::Dirty() const {
  return passwd_tab_.dirty || shadow_tab_.dirty || group_tab_.dirty || gshadow_tab_.dirty;
}

namespace {

// One file written in place of another: "<file>+" first, the old file kept as
// "<file>-", then the rename, so that a reader sees the old or the new file whole.
Error ReplaceFile(const std::string& path, const std::string& text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return OsError("stat", path, errno);
  const std::string tmp = path + "+";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return OsError("open", tmp, errno);
  auto fail = [&](const char* op) {
    Error e = OsError(op, tmp, errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // The same owner and mode as the file it replaces (shadow is not for everyone's eyes).
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) return fail("chown");
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail("chmod");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    Error e = OsError("close", tmp, errno);
    ::unlink(tmp.c_str());
    return e;
  }
  const std::string backup = path + "-";
  ::unlink(backup.c_str());
  (void)::link(path.c_str(), backup.c_str());  // a backup is kept where the file system allows
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = OsError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return e;
  }
  const auto slash = path.rfind('/');
  return SyncDir(slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace

Error AccountDb::Write() {
  Materialize();
  for (Table* t : {&passwd_tab_, &shadow_tab_, &group_tab_, &gshadow_tab_}) {
    if (!t->dirty) continue;
    if (auto err = ReplaceFile(t->path, t->Text())) return err;
    t->dirty = false;
    t->stamp = StampOf(t->path);
  }
  return {};
}

namespace {

// One "<file>.lock": link a file holding our process id to it. False while another
// live process holds it.
Result<bool> TryLinkLock(const std::string& file) {
  const std::string lock = file + ".lock";
  const std::string mine = fmt::format("{}.{}", file, ::getpid());
  int fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return OsError("open", mine, errno);
  const std::string pid = std::to_string(::getpid());
  const bool wrote = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  ::close(fd);
  if (!wrote) {
    ::unlink(mine.c_str());
    return OsError("write", mine, errno);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::link(mine.c_str(), lock.c_str()) == 0) {
      ::unlink(mine.c_str());
      return true;
    }
    if (errno != EEXIST) {
      Error e = OsError("link", lock, errno);
      ::unlink(mine.c_str());
      return e;
    }
    // Held: by a live process, or left behind by one that is gone.
    auto held = ReadFile(lock);
    std::string text = held.ok() ? *held : std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    auto holder = held.ok() ? ParseNumber<long>(text) : std::nullopt;
    if (holder && *holder > 0 && (::kill(static_cast<pid_t>(*holder), 0) == 0 || errno != ESRCH)) break;
    if (!held.ok() && held.error().code() == ENOENT) continue;  // released meanwhile
    if (!holder) break;  // not a lock of this kind: leave it to its owner
    ::unlink(lock.c_str());
  }
  ::unlink(mine.c_str());
  return false;
}

}  // namespace

Result<std::unique_ptr<AccountFilesLock>> AccountFilesLock::Acquire(const std::string& root,
                                                                    std::chrono::milliseconds timeout) {
  std::unique_ptr<AccountFilesLock> l(new AccountFilesLock());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto wait = [&]() {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(5000);
    return true;
  };
  const std::string pwd_lock = UnderRoot(root, "etc/.pwd.lock");
  l->pwd_fd_ = ::open(pwd_lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (l->pwd_fd_ < 0) return OsError("open", pwd_lock, errno);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // A process-wide lock, as lckpwdf takes it, so that the two exclude each other (this
  // process's own threads are kept apart by the caller).
  while (::fcntl(l->pwd_fd_, F_SETLK, &fl) != 0) {
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return OsError("lock", pwd_lock, errno);
    if (!wait()) return Errorf("the account files under {} are locked ({})", root, pwd_lock);
  }
  for (const char* name : {"etc/passwd", "etc/shadow", "etc/group", "etc/gshadow"}) {
    const std::string file = UnderRoot(root, name);
    if (!StampOf(file).exists) continue;
    for (;;) {
      auto got = TryLinkLock(file);
      if (!got.ok()) return got.error();
      if (*got) break;
      if (!wait()) return Errorf("the account files under {} are locked ({}.lock)", root, file);
    }
    l->held_.push_back(file + ".lock");
  }
  return l;
}

AccountFilesLock::~AccountFilesLock() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) ::unlink(it->c_str());
  if (pwd_fd_ >= 0) ::close(pwd_fd_);  // closing the file releases the lock
}

}  // namespace k7::platform::linux_impl
