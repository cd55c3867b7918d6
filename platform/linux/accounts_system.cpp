// The machine's local accounts on Linux.
//
// Normal accounts are the login accounts (a login shell) whose UID lies in the range
// of login.defs; system accounts are outside the agent's reach and look absent. Names
// are matched like on Windows: exactly, else without regard to case. The account files
// are read into memory (account_db.h) and read again only when one of them changed;
// changes to existing accounts (full name, enabled state, memberships, name) are made
// there and written under the shadow suite's locks, each changed file replaced once:
// at once, or at the end of a pass. Creating and deleting accounts runs the shadow
// tools (useradd, userdel, chpasswd) with an argument vector; the names passed to them
// are the account's own names from the files, or new names that passed the checks.
#include <crypt.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/accounts.h"
#include "platform/fs.h"
#include "platform/linux/account_db.h"
#include "platform/linux/account_files.h"
#include "platform/linux/login_sessions.h"
#include "platform/linux/run_tool.h"

namespace k7::platform::accounts {

using linux_impl::AccountDb;

namespace {

constexpr size_t kMaxLinuxName = 32;  // bytes: what utmp and the shadow tools hold
constexpr size_t kMaxNetBiosName = 15;
constexpr uint32_t kUserNameParmNum = 1;
constexpr uint32_t kPasswordParmNum = 3;
constexpr long kNeverExpires = 99999;
const char* const kAdministratorsSid = "S-1-5-32-544";
const char* const kUsersSid = "S-1-5-32-545";

// Exit codes of the shadow tools.
constexpr int kToolBadSyntax = 2;
constexpr int kToolBadArgument = 3;
constexpr int kToolNoSuchUser = 6;
constexpr int kToolUserBusy = 8;
constexpr int kToolNameInUse = 9;

// A new account name must be a name both Windows and the shadow tools take, that no
// tool can read as an option or a number, and that is safe as a home folder name.
bool ValidNewName(std::string_view name) {
  if (name.empty() || name.size() > kMaxLinuxName || !IsValidUtf8(name)) return false;
  if (name.find_first_not_of(". ") == std::string_view::npos) return false;
  if (name.find_first_not_of("0123456789") == std::string_view::npos) return false;
  if (name[0] == '-' || name[0] == '+' || name[0] == '~') return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7F) return false;
    if (std::string_view("\"/\\[]:;|=,+*?<>").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// The full name is the first field of the GECOS text, which cannot hold the field
// separators or line breaks: those become blanks.
std::string GecosSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (c == ',' || c == ':' || u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

long Today() { return static_cast<long>(std::time(nullptr) / 86400); }

Status Internal(const Error& e) { return {kNerrInternalError, e}; }

class SystemAccounts : public AccountsApi {
 public:
  explicit SystemAccounts(SystemOptions o) : o_(std::move(o)) {
    if (o_.root.empty()) o_.root = "/";
  }

  UserPage EnumUsers(uint32_t* resume_handle) override {
    UserPage page;
    std::vector<std::string> names;
    {
      Locked lock(*this);
      auto db = Db();
      if (!db.ok()) {
        page.status = Internal(db.error());
        return page;
      }
      for (const auto& pw : (*db)->passwd()) {
        if (pw.normal) names.push_back(pw.name);
      }
    }
    return PageOfNames(names, o_.page_size, resume_handle);
  }

  Reply<UserInfo1> GetUserInfo1(const std::string& name) override {
    Reply<UserInfo1> r;
    Locked lock(*this);
    const AccountDb::Passwd* pw = nullptr;
    if (r.status = Resolve(name, &pw); !r.status.ok()) return r;
    const AccountDb& db = *db_;
    r.buffer = UserInfo1{pw->name, "", 0, kUserPrivUser, db.PasswdFields(*pw)[5], "", Flags(db, *pw), ""};
    return r;
  }

  Reply<UserInfo10> GetUserInfo10(const std::string& name) override {
    Reply<UserInfo10> r;
    Locked lock(*this);
    const AccountDb::Passwd* pw = nullptr;
    if (r.status = Resolve(name, &pw); !r.status.ok()) return r;
    r.buffer = UserInfo10{pw->name, "", "", FullName(db_->PasswdFields(*pw)[4])};
    return r;
  }

  Reply<UserInfo23> GetUserInfo23(const std::string& name) override {
    Reply<UserInfo23> r;
    Locked lock(*this);
    auto db = Db();
    if (!db.ok()) {
      r.status = Internal(db.error());
      return r;
    }
    // Any account of exactly that name, the system's own included; else the normal
    // account the name stands for.
    const AccountDb::Passwd* pw = (*db)->ByName(name);
    if (!pw) pw = (*db)->Resolve(name);
    if (!pw) {
      r.status = {kNerrUserNotFound, {}};
      return r;
    }
    const auto f = (*db)->PasswdFields(*pw);
    r.buffer = UserInfo23{pw->name, FullName(f[4]), "", Flags(**db, *pw), fmt::format("{}{}", kUnixUserSid, pw->uid),
                          pw->uid == 0 || !pw->normal};
    return r;
  }

  Reply<std::vector<std::string>> FindUsers(const std::string& name) override {
    Reply<std::vector<std::string>> r;
    Locked lock(*this);
    auto db = Db();
    if (!db.ok()) {
      r.status = Internal(db.error());
      return r;
    }
    r.buffer.emplace();
    const AccountDb::Passwd* exact = (*db)->ByName(name);
    if (exact && exact->normal) r.buffer->push_back(exact->name);
    for (const auto* pw : (*db)->NormalFolded(name)) {
      if (pw != exact) r.buffer->push_back(pw->name);
    }
    return r;
  }

  Status AddUser(const UserInfo1& info, uint32_t* parm_err) override {
    Locked lock(*this);
    if (!ValidNewName(info.name)) {
      if (parm_err) *parm_err = kUserNameParmNum;
      return {kNerrBadUsername, {}};
    }
    // The tools below read the files: what this process changed goes there first.
    if (Status s = FlushStatus(); !s.ok()) return s;
    if (Status s = NameFree(info.name, nullptr); !s.ok()) return s;
    if (db_->GroupByName(info.name)) return {kNerrGroupExists, {}};  // the account's own group would clash
    auto hash = HashPassword(info.password, db_->defs().encrypt_method);
    if (!hash.ok()) {
      if (parm_err) *parm_err = kPasswordParmNum;
      return {kErrorInvalidParameter, hash.error()};
    }
    db_.reset();  // the tools change the files
    // The comment goes to the GECOS text's last field; the full name comes later.
    if (Status s = Tool(o_.useradd, {"-m", "-c", ",,,," + GecosSafe(info.comment), "--", info.name}); !s.ok()) {
      return s;
    }
    // The hash reaches chpasswd on its standard input, never on a command line.
    std::vector<std::string> args{"-e"};
    if (!IsSystemRoot()) args.insert(args.end(), {"-R", o_.root});
    Status s = RunStatus(o_.chpasswd, args, info.name + ":" + *hash + "\n");
    if (s.ok() && (info.flags & kUfAccountDisable)) s = Tool(o_.usermod, {"-L", "-e", "1", "--", info.name});
    if (!s.ok()) {
      // No half-made account: take it away again.
      (void)Tool(o_.userdel, {"-r", "--", info.name});
      return s;
    }
    return {};
  }

  Status DeleteUser(const std::string& name) override {
    Locked lock(*this);
    if (Status s = FlushStatus(); !s.ok()) return s;
    const AccountDb::Passwd* pw = nullptr;
    if (Status s = Resolve(name, &pw); !s.ok()) return s;
    const std::string actual = pw->name;
    db_.reset();
    return Tool(o_.userdel, {"--", actual});
  }

  Status SetUserName(const std::string& name, const std::string& new_name) override {
    uint32_t uid = 0;
    std::string actual;
    {
      Locked lock(*this);
      const AccountDb::Passwd* pw = nullptr;
      if (Status s = Resolve(name, &pw); !s.ok()) return s;
      if (!ValidNewName(new_name)) return {kNerrBadUsername, {}};
      if (Status s = NameFree(new_name, pw); !s.ok()) return s;
      if (new_name == pw->name) return {};
      uid = pw->uid;
      actual = pw->name;
    }
    // An account with running processes is not renamed (usermod's rule), and a session
    // just logged off takes a moment to end: wait for them, within bounds, without
    // holding up the other calls.
    if (auto left = linux_impl::WaitForProcessesOfUser(uid, o_.rename_wait); !left.empty()) {
      return {kErrorBusy, Errorf("{} still has {} running process(es), process {} among them, after {} ms", actual,
                                 left.size(), left.front(), o_.rename_wait.count())};
    }
    Locked lock(*this);
    const AccountDb::Passwd* pw = nullptr;
    if (Status s = Resolve(actual, &pw); !s.ok()) return s;
    if (pw->name != actual || pw->uid != uid) return {kNerrUserNotFound, {}};
    if (Status s = NameFree(new_name, pw); !s.ok()) return s;
    // Written at once, also inside a pass: lost, it would part the account from the
    // directory user it belongs to.
    // What the pass changed goes first, under the names it knows.
    if (Status st = FlushStatus(); !st.ok()) return st;
    if (Error err = db_->Rename(actual, new_name)) return Internal(err);
    renamed_ = {actual, new_name};
    return FlushStatus();
  }

  Status SetUserFlags(const std::string& name, uint32_t flags) override {
    Locked lock(*this);
    const AccountDb::Passwd* pw = nullptr;
    if (Status s = Resolve(name, &pw); !s.ok()) return s;
    const uint32_t current = Flags(*db_, *pw);
    if ((flags ^ current) & ~kUfAccountDisable) {
      return {kErrorInvalidParameter, Errorf("only the disabled flag of {} can change on this system", pw->name)};
    }
    if (flags == current) return {};
    // Disabled: the password locked and the account expired since 1970-01-02. Enabled:
    // expiry cleared and the password unlocked (a lone "!" stays: unlocked it would be
    // an empty password).
    const bool disabled = flags & kUfAccountDisable;
    if (Error err = db_->SetDisabled(pw->name, disabled)) return Internal(err);
    pending_[pw->name].disabled = disabled;
    return Changed();
  }

  Status SetUserFullName(const std::string& name, const std::string& full_name) override {
    Locked lock(*this);
    const AccountDb::Passwd* pw = nullptr;
    if (Status s = Resolve(name, &pw); !s.ok()) return s;
    const std::string old = db_->PasswdFields(*pw)[4];
    auto fields = linux_impl::SplitFields(old, ',');
    fields[0] = GecosSafe(full_name);
    std::string gecos = fields[0];
    for (size_t i = 1; i < fields.size(); ++i) gecos += "," + fields[i];
    if (gecos == old) return {};
    if (Error err = db_->SetGecos(pw->name, gecos)) return Internal(err);
    pending_[pw->name].gecos = gecos;
    return Changed();
  }

  Reply<std::vector<std::string>> GetLocalGroups(const std::string& name) override {
    Reply<std::vector<std::string>> r;
    Locked lock(*this);
    const AccountDb::Passwd* pw = nullptr;
    if (r.status = Resolve(name, &pw); !r.status.ok()) return r;
    // Supplementary groups, and the primary group (the nearest thing to an indirect
    // membership here).
    r.buffer.emplace();
    for (const auto* g : db_->GroupsOf(*pw)) r.buffer->push_back(g->name);
    return r;
  }

  Status AddLocalGroupMember(const std::string& group, const std::string& domain_and_name) override {
    Locked lock(*this);
    const AccountDb::Passwd* pw = nullptr;
    const AccountDb::Group* g = nullptr;
    if (Status s = ResolveMembership(group, domain_and_name, &g, &pw); !s.ok()) return s;
    if (g->gid == pw->gid || g->member_set.count(pw->name)) return {kErrorMemberInAlias, {}};
    const std::string name = pw->name;
    if (Error err = db_->AddMember(g->name, name)) return Internal(err);
    pending_[name].groups.emplace_back(g->name, true);
    return Changed();
  }

  Status DelLocalGroupMember(const std::string& group, const std::string& domain_and_name) override {
    Locked lock(*this);
    const AccountDb::Passwd* pw = nullptr;
    const AccountDb::Group* g = nullptr;
    if (Status s = ResolveMembership(group, domain_and_name, &g, &pw); !s.ok()) return s;
    // A primary group cannot be left. Most grant nothing ("users", the account's own
    // group) and count as left already, like a group the account is not in; the
    // administrators' group grants administration, so a claim to have left it would
    // be false and is refused.
    if (g->gid == pw->gid && g->name == AdministratorsGroup(*db_)) {
      return {kErrorAccessDenied, Errorf("{} is the primary group of {}", g->name, pw->name)};
    }
    if (!g->member_set.count(pw->name)) return {kErrorMemberNotInAlias, {}};
    const std::string name = pw->name;
    if (Error err = db_->DelMember(g->name, name)) return Internal(err);
    pending_[name].groups.emplace_back(g->name, false);
    return Changed();
  }

  Result<std::vector<SessionInfo>> EnumerateSessions() override {
    auto sessions = AgentSessions();
    if (!sessions.ok()) return sessions.error();
    std::vector<SessionInfo> out;
    for (const auto& s : *sessions) out.push_back({s.id, s.station});
    return out;
  }

  Result<std::string> QuerySessionUserName(const std::string& session_id) override {
    auto sessions = AgentSessions();
    if (!sessions.ok()) return sessions.error();
    for (const auto& s : *sessions) {
      if (s.id == session_id) return s.user;
    }
    return Errorf("no login session {}", session_id);
  }

  Error LogoffSession(const std::string& session_id, bool /*wait*/) override {
    auto sessions = AgentSessions();
    if (!sessions.ok()) return sessions.error();
    if (std::none_of(sessions->begin(), sessions->end(), [&](const auto& s) { return s.id == session_id; })) {
      return Errorf("no login session {}", session_id);
    }
    return linux_impl::EndLoginSession(o_.root, session_id, o_.loginctl);
  }

  Status GetComputerNameEx(int format, uint32_t* size, std::string* name) override {
    if (format != kComputerNamePhysicalNetBIOS) return {kErrorInvalidParameter, {}};
    Locked lock(*this);
    auto computer = ComputerName();
    if (!computer.ok()) return Internal(computer.error());
    return AnswerComputerName(*computer, size, name);
  }

  Result<std::string> CreateWellKnownSid(int sid_type) override {
    if (sid_type == kWinBuiltinAdministratorsSid) return std::string(kAdministratorsSid);
    if (sid_type == kWinBuiltinUsersSid) return std::string(kUsersSid);
    return Error::Code("The parameter is incorrect.", "win32", kErrorInvalidParameter);
  }

  // The administrators' group is "sudo" (Debian, Ubuntu) or else "wheel"; the users'
  // group is "users". A user's SID names the account of that uid.
  Status LookupAccountSid(const std::string& sid, uint32_t* name_size, std::string* name, uint32_t* domain_size,
                          std::string* domain) override {
    Locked lock(*this);
    auto db = Db();
    if (!db.ok()) return Internal(db.error());
    std::string found, found_domain = "BUILTIN";
    if (sid == kAdministratorsSid) found = AdministratorsGroup(**db);
    if (sid == kUsersSid && (*db)->GroupByName("users")) found = "users";
    if (sid.rfind(kUnixUserSid, 0) == 0) {
      const auto uid = linux_impl::ParseNumber<uint32_t>(sid.substr(std::string_view(kUnixUserSid).size()));
      if (uid) {
        if (const auto* pw = (*db)->ByUid(*uid)) {
          auto computer = ComputerName();
          if (!computer.ok()) return Internal(computer.error());
          found = pw->name;
          found_domain = *computer;
        }
      }
    }
    if (found.empty()) return {kErrorNoneMapped, {}};
    return AnswerAccountName(found, found_domain, name_size, name, domain_size, domain);
  }

  Error BeginPass() override {
    Locked lock(*this);
    if (depth_++ > 0) return {};
    // The pass reads the files once, here.
    if (db_ && db_->Stale() && !db_->Dirty()) db_.reset();
    auto db = Db();
    if (!db.ok()) {
      --depth_;
      return db.error();
    }
    return {};
  }

  Error EndPass() override {
    Locked lock(*this);
    if (depth_ == 0 || --depth_ > 0) return {};
    return Flush();
  }

 private:
  // SIDs of Unix accounts, as Samba forms them: this and the uid.
  static constexpr const char* kUnixUserSid = "S-1-22-1-";

  bool IsSystemRoot() const { return o_.root == "/"; }

  // The lock of one call. Within it the database is looked at once: what a call found
  // stays valid until it returns.
  class Locked {
   public:
    explicit Locked(SystemAccounts& s) : s_(s), l_(s.mu_) {
      if (s_.calls_++ == 0) s_.checked_ = false;
    }
    ~Locked() { --s_.calls_; }

   private:
    SystemAccounts& s_;
    std::unique_lock<std::recursive_mutex> l_;
  };

  // The database to answer from (mu_ held): inside a pass the one the pass read; else
  // the files as they are now, read again only when one changed since.
  Result<AccountDb*> Db() {
    if (db_ && (depth_ > 0 || checked_ || db_->Dirty() || !db_->Stale())) {
      checked_ = true;
      return db_.get();
    }
    auto db = AccountDb::Load(o_.root);
    if (!db.ok()) {
      db_.reset();
      return db.error();
    }
    db_ = std::move(*db);
    pending_.clear();
    checked_ = true;
    return db_.get();
  }

  // A change made in memory (and noted in pending_) lasts at the pass's end; outside a
  // pass it is written at once.
  Status Changed() {
    if (depth_ > 0) return {};
    return FlushStatus();
  }

  // What this process changed per account since the files were last written: the state
  // it set (not each step), to be made again on the files should another program change
  // them meanwhile.
  struct Pending {
    std::optional<std::string> gecos;
    std::optional<bool> disabled;
    std::vector<std::pair<std::string, bool>> groups;  // group, joined (else left), in order
  };
  void Redo(AccountDb& db) const {
    // A change that no longer applies (the account went away) is dropped.
    if (renamed_) (void)db.Rename(renamed_->first, renamed_->second);
    for (const auto& [name, p] : pending_) {
      if (p.gecos) (void)db.SetGecos(name, *p.gecos);
      if (p.disabled) (void)db.SetDisabled(name, *p.disabled);
      for (const auto& [group, join] : p.groups) (void)(join ? db.AddMember(group, name) : db.DelMember(group, name));
    }
  }

  Status FlushStatus() {
    if (Error err = Flush()) return Internal(err);
    return {};
  }

  // Writes what changed (mu_ held): under the shadow suite's locks; when a file changed
  // since it was read, the changes are made again on what the files now hold, so that
  // another program's change is not undone.
  Error Flush() {
    struct Forget {
      SystemAccounts& s;
      ~Forget() {
        s.pending_.clear();
        s.renamed_.reset();
      }
    } forget{*this};
    if (!db_ || !db_->Dirty()) return {};
    auto lock = linux_impl::AccountFilesLock::Acquire(o_.root, o_.files_lock_timeout);
    if (!lock.ok()) {
      db_.reset();
      return lock.error();
    }
    if (db_->Stale()) {
      auto fresh = AccountDb::Load(o_.root);
      if (!fresh.ok()) {
        db_.reset();
        return fresh.error();
      }
      Redo(**fresh);
      db_ = std::move(*fresh);
    }
    Error err = db_->Write();
    if (err) db_.reset();
    return err;
  }

  static std::string FullName(const std::string& gecos) { return gecos.substr(0, gecos.find(',')); }

  // The group that stands for Administrators: "sudo", else "wheel" (empty: neither).
  static std::string AdministratorsGroup(const AccountDb& db) {
    for (const char* name : {"sudo", "wheel"}) {
      if (db.GroupByName(name)) return name;
    }
    return "";
  }

  // The sessions of normal accounts: those of system accounts (root's included) are as
  // far out of reach as the accounts themselves.
  Result<std::vector<linux_impl::LoginSession>> AgentSessions() {
    auto sessions = linux_impl::ListLoginSessions(o_.root);
    if (!sessions.ok()) return sessions.error();
    Locked lock(*this);
    auto db = Db();
    if (!db.ok()) return db.error();
    std::erase_if(*sessions, [&](const linux_impl::LoginSession& s) {
      const auto* pw = (*db)->ByName(s.user);
      return !pw || !pw->normal;
    });
    return sessions;
  }

  // The normal account a name stands for (mu_ held): the one of exactly that name, else
  // the first that equals it without regard to case.
  Status Resolve(const std::string& name, const AccountDb::Passwd** out) {
    auto db = Db();
    if (!db.ok()) return Internal(db.error());
    *out = (*db)->Resolve(name);
    if (!*out) return {kNerrUserNotFound, {}};
    return {};
  }

  // Whether `name` may become an account's name: no account has it exactly (system
  // accounts included), and no other normal account has it in another case.
  Status NameFree(const std::string& name, const AccountDb::Passwd* self) {
    auto db = Db();
    if (!db.ok()) return Internal(db.error());
    auto is_self = [&](const AccountDb::Passwd* pw) { return self && pw->name == self->name; };
    if (const auto* exact = (*db)->ByName(name); exact && !is_self(exact)) return {kNerrUserExists, {}};
    for (const auto* pw : (*db)->NormalFolded(name)) {
      if (!is_self(pw)) return {kNerrUserExists, {}};
    }
    return {};
  }

  static uint32_t Flags(const AccountDb& db, const AccountDb::Passwd& pw) {
    uint32_t flags = kUfScript | kUfNormalAccount;
    const auto shadow = db.ShadowFields(pw.name);
    if (!shadow) return flags | kUfDontExpirePasswd;
    const auto& f = *shadow;
    const auto max = linux_impl::ParseNumber<long>(f[4]);
    const auto expire = linux_impl::ParseNumber<long>(f[7]);
    bool locked = !f[1].empty() && f[1][0] == '!';
    bool expired = expire && *expire >= 0 && *expire <= Today();
    if (locked && expired) flags |= kUfAccountDisable;
    if (!max || *max < 0 || *max >= kNeverExpires) flags |= kUfDontExpirePasswd;
    return flags;
  }

  Status ResolveMembership(const std::string& group, const std::string& domain_and_name,
                           const AccountDb::Group** g, const AccountDb::Passwd** pw) {
    std::string member = domain_and_name;
    if (auto slash = member.find('\\'); slash != std::string::npos) {
      auto computer = ComputerName();
      if (!computer.ok()) return Internal(computer.error());
      if (!EqualFold(member.substr(0, slash), *computer)) return {kErrorNoSuchMember, {}};
      member = member.substr(slash + 1);
    }
    auto db = Db();
    if (!db.ok()) return Internal(db.error());
    *g = (*db)->ResolveGroup(group);
    if (!*g) return {kNerrGroupNotFound, {}};
    Status s = Resolve(member, pw);
    return s.code == kNerrUserNotFound ? Status{kErrorNoSuchMember, {}} : s;
  }

  // The host name as a NetBIOS name: its first label, upper case, at most 15 bytes.
  // Under another root, that root's etc/hostname when it has one (mu_ held).
  Result<std::string> ComputerName() {
    std::string host;
    if (!IsSystemRoot()) {
      auto db = Db();
      if (db.ok()) host = (*db)->hostname();
    }
    if (host.empty()) {
      char buf[256] = {};
      if (::gethostname(buf, sizeof buf - 1) != 0) return OsError("gethostname", "", errno);
      host = buf;
    }
    host = host.substr(0, host.find('.'));
    for (char& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return host.substr(0, kMaxNetBiosName);
  }

  // A password hash in the method login.defs names (yescrypt or SHA-512).
  static Result<std::string> HashPassword(const std::string& password, const std::string& method) {
    const char* prefix = method == "YESCRYPT" ? "$y$" : method == "SHA256" ? "$5$" : "$6$";
    char* setting = ::crypt_gensalt_ra(prefix, 0, nullptr, 0);
    if (!setting) return OsError("crypt_gensalt", method, errno);
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* hash = ::crypt_r(password.c_str(), setting, data.get());
    std::free(setting);
    std::string out = hash && hash[0] != '*' ? hash : "";
    ::explicit_bzero(data.get(), sizeof(crypt_data));
    if (out.empty()) return Errorf("unable to hash the password with {}", method);
    return out;
  }

  // Runs a shadow tool on the account files under the root.
  Status Tool(const std::string& program, std::vector<std::string> args) const {
    if (!IsSystemRoot()) args.insert(args.begin(), {"-P", o_.root});
    return RunStatus(program, args, {});
  }

  static Status RunStatus(const std::string& program, const std::vector<std::string>& args, std::string_view input) {
    auto run = linux_impl::RunTool(program, args, input);
    if (!run.ok()) return Internal(run.error());
    if (run->exit_code == 0) return {};
    std::string base = program.substr(program.rfind('/') + 1);
    Error detail = Error::Code(fmt::format("{} failed ({}): {}", base, run->exit_code, Trim(run->output)), "shadow",
                               run->exit_code);
    switch (run->exit_code) {
      case kToolNoSuchUser: return {kNerrUserNotFound, detail};
      case kToolNameInUse: return {kNerrUserExists, detail};
      case kToolUserBusy: return {kErrorBusy, detail};
      case kToolBadSyntax:
      case kToolBadArgument: return {kErrorInvalidParameter, detail};
      default: return {kNerrInternalError, detail};
    }
  }

  SystemOptions o_;
  // Guards the database, the passes and the changes not yet written; the locks of the
  // files keep other programs out while this process writes.
  std::recursive_mutex mu_;
  std::unique_ptr<AccountDb> db_;
  int depth_ = 0;
  int calls_ = 0;         // Locked scopes open (one call and what it calls)
  bool checked_ = false;  // the files were looked at in the open call
  std::unordered_map<std::string, Pending> pending_;
  std::optional<std::pair<std::string, std::string>> renamed_;  // the rename being written
};

}  // namespace

std::shared_ptr<AccountsApi> OpenSystemAccounts(SystemOptions options) {
  return std::make_shared<SystemAccounts>(std::move(options));
}

std::shared_ptr<AccountsApi> OpenAccounts() { return OpenSystemAccounts(); }

}  // namespace k7::platform::accounts
