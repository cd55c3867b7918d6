// The machine's local accounts on Linux.
//
// Normal accounts are the login accounts (a login shell) whose UID lies in the range
// of login.defs; system accounts are outside the agent's reach and look absent. Names
// are matched like on Windows: exactly, else without regard to case. Reading parses
// the account files; every change runs a shadow tool (useradd, usermod, userdel,
// chpasswd) with an argument vector, and the names passed to it are the account's own
// names from the files, or new names that passed the checks below.
#include <crypt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/accounts.h"
#include "platform/fs.h"
#include "platform/linux/account_files.h"
#include "platform/linux/login_sessions.h"
#include "platform/linux/run_tool.h"

namespace k7::platform::accounts {

using linux_impl::GroupEntry;
using linux_impl::PasswdEntry;
using linux_impl::ShadowEntry;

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

bool IsLoginShell(const std::string& shell) {
  auto base = shell.substr(shell.rfind('/') == std::string::npos ? 0 : shell.rfind('/') + 1);
  return base != "nologin" && base != "false";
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
    auto normal = NormalAccounts();
    if (!normal.ok()) {
      page.status = Internal(normal.error());
      return page;
    }
    std::vector<std::string> names;
    for (const auto& pw : *normal) names.push_back(pw.name);
    return PageOfNames(names, o_.page_size, resume_handle);
  }

  Reply<UserInfo1> GetUserInfo1(const std::string& name) override {
    Reply<UserInfo1> r;
    PasswdEntry pw;
    if (r.status = Resolve(name, &pw); !r.status.ok()) return r;
    auto flags = Flags(pw);
    if (!flags.ok()) {
      r.status = {kErrorAccessDenied, flags.error()};
      return r;
    }
    r.buffer = UserInfo1{pw.name, "", 0, kUserPrivUser, pw.home, "", *flags, ""};
    return r;
  }

  Reply<UserInfo10> GetUserInfo10(const std::string& name) override {
    Reply<UserInfo10> r;
    PasswdEntry pw;
    if (r.status = Resolve(name, &pw); !r.status.ok()) return r;
    r.buffer = UserInfo10{pw.name, "", "", FullName(pw.gecos)};
    return r;
  }

  Status AddUser(const UserInfo1& info, uint32_t* parm_err) override {
    std::lock_guard lock(mu_);
    if (!ValidNewName(info.name)) {
      if (parm_err) *parm_err = kUserNameParmNum;
      return {kNerrBadUsername, {}};
    }
    if (Status s = NameFree(info.name, nullptr); !s.ok()) return s;
    auto groups = linux_impl::ReadGroups(o_.root);
    if (!groups.ok()) return Internal(groups.error());
    if (std::any_of(groups->begin(), groups->end(), [&](const GroupEntry& g) { return g.name == info.name; })) {
      return {kNerrGroupExists, {}};  // the account's own group would clash
    }
    auto hash = HashPassword(info.password);
    if (!hash.ok()) {
      if (parm_err) *parm_err = kPasswordParmNum;
      return {kErrorInvalidParameter, hash.error()};
    }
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
    std::lock_guard lock(mu_);
    PasswdEntry pw;
    if (Status s = Resolve(name, &pw); !s.ok()) return s;
    return Tool(o_.userdel, {"--", pw.name});
  }

  Status SetUserName(const std::string& name, const std::string& new_name) override {
    std::lock_guard lock(mu_);
    PasswdEntry pw;
    if (Status s = Resolve(name, &pw); !s.ok()) return s;
    if (!ValidNewName(new_name)) return {kNerrBadUsername, {}};
    if (Status s = NameFree(new_name, &pw); !s.ok()) return s;
    if (new_name == pw.name) return {};
    // usermod refuses to rename an account with running processes, and a session just
    // logged off takes a moment to end: wait for them, within bounds.
    if (auto left = linux_impl::WaitForProcessesOfUser(pw.uid, o_.rename_wait); !left.empty()) {
      return {kErrorBusy, Errorf("{} still has {} running process(es), process {} among them, after {} ms", pw.name,
                                 left.size(), left.front(), o_.rename_wait.count())};
    }
    return Tool(o_.usermod, {"-l", new_name, "--", pw.name});
  }

  Status SetUserFlags(const std::string& name, uint32_t flags) override {
    std::lock_guard lock(mu_);
    PasswdEntry pw;
    if (Status s = Resolve(name, &pw); !s.ok()) return s;
    auto current = Flags(pw);
    if (!current.ok()) return {kErrorAccessDenied, current.error()};
    if ((flags ^ *current) & ~kUfAccountDisable) {
      return {kErrorInvalidParameter, Errorf("only the disabled flag of {} can change on this system", pw.name)};
    }
    if (flags == *current) return {};
    // Disabled: the password locked and the account expired since 1970-01-02.
    // Enabled: expiry cleared and the password unlocked (usermod leaves a lock
    // that would unlock to an empty password in place).
    if (flags & kUfAccountDisable) return Tool(o_.usermod, {"-L", "-e", "1", "--", pw.name});
    return Tool(o_.usermod, {"-U", "-e", "", "--", pw.name});
  }

  Status SetUserFullName(const std::string& name, const std::string& full_name) override {
    std::lock_guard lock(mu_);
    PasswdEntry pw;
    if (Status s = Resolve(name, &pw); !s.ok()) return s;
    auto fields = linux_impl::SplitFields(pw.gecos, ',');
    fields[0] = GecosSafe(full_name);
    std::string gecos = fields[0];
    for (size_t i = 1; i < fields.size(); ++i) gecos += "," + fields[i];
    if (gecos == pw.gecos) return {};
    return Tool(o_.usermod, {"-c", gecos, "--", pw.name});
  }

  Reply<std::vector<std::string>> GetLocalGroups(const std::string& name) override {
    Reply<std::vector<std::string>> r;
    PasswdEntry pw;
    if (r.status = Resolve(name, &pw); !r.status.ok()) return r;
    auto groups = linux_impl::ReadGroups(o_.root);
    if (!groups.ok()) {
      r.status = Internal(groups.error());
      return r;
    }
    // Supplementary groups, and the primary group (the nearest thing to an indirect
    // membership here).
    r.buffer.emplace();
    for (const auto& g : *groups) {
      if (g.gid == pw.gid || Contains(g.members, pw.name)) r.buffer->push_back(g.name);
    }
    return r;
  }

  Status AddLocalGroupMember(const std::string& group, const std::string& domain_and_name) override {
    std::lock_guard lock(mu_);
    PasswdEntry pw;
    GroupEntry g;
    if (Status s = ResolveMembership(group, domain_and_name, &g, &pw); !s.ok()) return s;
    if (g.gid == pw.gid || Contains(g.members, pw.name)) return {kErrorMemberInAlias, {}};
    return Tool(o_.usermod, {"-a", "-G", g.name, "--", pw.name});
  }

  Status DelLocalGroupMember(const std::string& group, const std::string& domain_and_name) override {
    std::lock_guard lock(mu_);
    PasswdEntry pw;
    GroupEntry g;
    if (Status s = ResolveMembership(group, domain_and_name, &g, &pw); !s.ok()) return s;
    // A primary group cannot be left. Most grant nothing ("users", the account's own
    // group) and count as left already, like a group the account is not in; the
    // administrators' group grants administration, so a claim to have left it would
    // be false and is refused.
    if (g.gid == pw.gid) {
      auto groups = linux_impl::ReadGroups(o_.root);
      if (!groups.ok()) return Internal(groups.error());
      if (g.name == AdministratorsGroup(*groups)) {
        return {kErrorAccessDenied, Errorf("{} is the primary group of {}", g.name, pw.name)};
      }
    }
    if (!Contains(g.members, pw.name)) return {kErrorMemberNotInAlias, {}};
    return Tool(o_.usermod, {"-r", "-G", g.name, "--", pw.name});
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
  // group is "users".
  Status LookupAccountSid(const std::string& sid, uint32_t* name_size, std::string* name, uint32_t* domain_size,
                          std::string* domain) override {
    auto groups = linux_impl::ReadGroups(o_.root);
    if (!groups.ok()) return Internal(groups.error());
    auto exists = [&](const char* n) {
      return std::any_of(groups->begin(), groups->end(), [&](const GroupEntry& g) { return g.name == n; });
    };
    std::string found;
    if (sid == kAdministratorsSid) found = AdministratorsGroup(*groups);
    if (sid == kUsersSid && exists("users")) found = "users";
    if (found.empty()) return {kErrorNoneMapped, {}};
    return AnswerAccountName(found, "BUILTIN", name_size, name, domain_size, domain);
  }

 private:
  bool IsSystemRoot() const { return o_.root == "/"; }

  static bool Contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }

  // The group that stands for Administrators: "sudo", else "wheel" (empty: neither).
  static std::string AdministratorsGroup(const std::vector<GroupEntry>& groups) {
    for (const char* name : {"sudo", "wheel"}) {
      if (std::any_of(groups.begin(), groups.end(), [&](const GroupEntry& g) { return g.name == name; })) return name;
    }
    return "";
  }

  static std::string FullName(const std::string& gecos) { return gecos.substr(0, gecos.find(',')); }

  Result<std::vector<PasswdEntry>> NormalAccounts() const {
    auto all = linux_impl::ReadPasswd(o_.root);
    if (!all.ok()) return all.error();
    auto defs = linux_impl::ReadLoginDefs(o_.root);
    std::vector<PasswdEntry> out;
    for (auto& pw : *all) {
      if (pw.uid >= defs.uid_min && pw.uid <= defs.uid_max && IsLoginShell(pw.shell)) out.push_back(std::move(pw));
    }
    return out;
  }

  // The sessions of normal accounts: those of system accounts (root's included) are as
  // far out of reach as the accounts themselves.
  Result<std::vector<linux_impl::LoginSession>> AgentSessions() const {
    auto sessions = linux_impl::ListLoginSessions(o_.root);
    if (!sessions.ok()) return sessions.error();
    auto normal = NormalAccounts();
    if (!normal.ok()) return normal.error();
    std::erase_if(*sessions, [&](const linux_impl::LoginSession& s) {
      return std::none_of(normal->begin(), normal->end(), [&](const PasswdEntry& pw) { return pw.name == s.user; });
    });
    return sessions;
  }

  // The normal account a name stands for: the one of exactly that name, else the
  // first that equals it without regard to case.
  Status Resolve(const std::string& name, PasswdEntry* out) const {
    auto normal = NormalAccounts();
    if (!normal.ok()) return Internal(normal.error());
    auto it = std::find_if(normal->begin(), normal->end(), [&](const PasswdEntry& pw) { return pw.name == name; });
    if (it == normal->end()) {
      it = std::find_if(normal->begin(), normal->end(), [&](const PasswdEntry& pw) { return EqualFold(pw.name, name); });
    }
    if (it == normal->end()) return {kNerrUserNotFound, {}};
    *out = *it;
    return {};
  }

  // Whether `name` may become an account's name: no account has it exactly (system
  // accounts included), and no other normal account has it in another case.
  Status NameFree(const std::string& name, const PasswdEntry* self) const {
    auto all = linux_impl::ReadPasswd(o_.root);
    if (!all.ok()) return Internal(all.error());
    auto normal = NormalAccounts();
    if (!normal.ok()) return Internal(normal.error());
    auto is_self = [&](const PasswdEntry& pw) { return self && pw.name == self->name; };
    for (const auto& pw : *all) {
      if (pw.name == name && !is_self(pw)) return {kNerrUserExists, {}};
    }
    for (const auto& pw : *normal) {
      if (!is_self(pw) && EqualFold(pw.name, name)) return {kNerrUserExists, {}};
    }
    return {};
  }

  Result<uint32_t> Flags(const PasswdEntry& pw) const {
    auto shadow = linux_impl::ReadShadow(o_.root);
    if (!shadow.ok()) return shadow.error();
    uint32_t flags = kUfScript | kUfNormalAccount;
    auto it = std::find_if(shadow->begin(), shadow->end(), [&](const ShadowEntry& s) { return s.name == pw.name; });
    if (it == shadow->end()) return flags | kUfDontExpirePasswd;
    bool locked = !it->password.empty() && it->password[0] == '!';
    bool expired = it->expire && *it->expire >= 0 && *it->expire <= Today();
    if (locked && expired) flags |= kUfAccountDisable;
    if (!it->max || *it->max < 0 || *it->max >= kNeverExpires) flags |= kUfDontExpirePasswd;
    return flags;
  }

  Status ResolveMembership(const std::string& group, const std::string& domain_and_name, GroupEntry* g,
                           PasswdEntry* pw) const {
    std::string member = domain_and_name;
    if (auto slash = member.find('\\'); slash != std::string::npos) {
      auto computer = ComputerName();
      if (!computer.ok()) return Internal(computer.error());
      if (!EqualFold(member.substr(0, slash), *computer)) return {kErrorNoSuchMember, {}};
      member = member.substr(slash + 1);
    }
    auto groups = linux_impl::ReadGroups(o_.root);
    if (!groups.ok()) return Internal(groups.error());
    auto it = std::find_if(groups->begin(), groups->end(), [&](const GroupEntry& e) { return e.name == group; });
    if (it == groups->end()) {
      it = std::find_if(groups->begin(), groups->end(), [&](const GroupEntry& e) { return EqualFold(e.name, group); });
    }
    if (it == groups->end()) return {kNerrGroupNotFound, {}};
    *g = *it;
    Status s = Resolve(member, pw);
    return s.code == kNerrUserNotFound ? Status{kErrorNoSuchMember, {}} : s;
  }

  // The host name as a NetBIOS name: its first label, upper case, at most 15 bytes.
  // Under another root, that root's etc/hostname when it has one.
  Result<std::string> ComputerName() const {
    std::string host;
    if (!IsSystemRoot()) {
      if (auto text = ReadFile(linux_impl::UnderRoot(o_.root, "etc/hostname")); text.ok()) host = Trim(*text);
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
  Result<std::string> HashPassword(const std::string& password) const {
    auto method = linux_impl::ReadLoginDefs(o_.root).encrypt_method;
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
  // Changes by this process one at a time; the tools lock the files against others.
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<AccountsApi> OpenSystemAccounts(SystemOptions options) {
  return std::make_shared<SystemAccounts>(std::move(options));
}

std::shared_ptr<AccountsApi> OpenAccounts() { return OpenSystemAccounts(); }

}  // namespace k7::platform::accounts
