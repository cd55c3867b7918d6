// Local accounts, local groups and sessions.
//
// The interface has the shape of the Windows network-management and terminal-services
// calls (NetUserEnum, NetUserGetInfo, NetUserSetInfo, NetUserGetLocalGroups,
// NetLocalGroupAddMembers/DelMembers, WTSEnumerateSessions, WTSLogoffSession,
// GetComputerNameEx, LookupAccountSid), with their status codes as values, so the
// account logic above it runs unchanged on every realisation:
//
//   - SystemAccounts: the machine's own accounts (Linux: the account files and the
//     shadow tools, sessions from logind or utmp);
//   - AccountsModel: an in-memory model of the Windows semantics (tests);
//   - SandboxAccounts: that model kept in a JSON file of its own (demonstrations).
//
// Names are UTF-8 texts. Buffers are values: a call that hands out no buffer leaves
// the optional empty, and nothing has to be freed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/utils/error.h"
#include "lib/utils/json.h"

namespace k7::platform::accounts {

// ---- status codes (NET_API_STATUS and Windows system errors) ----
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorBusy = 170;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorNoneMapped = 1332;
inline constexpr uint32_t kErrorMemberNotInAlias = 1377;
inline constexpr uint32_t kErrorMemberInAlias = 1378;
inline constexpr uint32_t kErrorNoSuchMember = 1387;
inline constexpr uint32_t kNerrInternalError = 2140;
inline constexpr uint32_t kNerrBadUsername = 2202;
inline constexpr uint32_t kNerrGroupNotFound = 2220;
inline constexpr uint32_t kNerrUserNotFound = 2221;
inline constexpr uint32_t kNerrGroupExists = 2223;
inline constexpr uint32_t kNerrUserExists = 2224;

// ---- account flags (USER_INFO_1) ----
inline constexpr uint32_t kUfScript = 0x0001;
inline constexpr uint32_t kUfAccountDisable = 0x0002;
inline constexpr uint32_t kUfPasswdCantChange = 0x0040;
inline constexpr uint32_t kUfNormalAccount = 0x0200;
inline constexpr uint32_t kUfDontExpirePasswd = 0x10000;

inline constexpr uint32_t kUserPrivUser = 1;

// Well-known SID types of the two built-in groups.
inline constexpr int kWinBuiltinAdministratorsSid = 26;
inline constexpr int kWinBuiltinUsersSid = 27;

// GetComputerNameEx format of the NetBIOS name.
inline constexpr int kComputerNamePhysicalNetBIOS = 4;

// The outcome of a call that reports a status code. `detail` carries what the
// platform says beyond the code (the tool's message, the OS error), when anything.
struct Status {
  uint32_t code = kSuccess;
  Error detail;
  bool ok() const { return code == kSuccess; }
};
// A readable text for a status: the detail when there is one, else the Windows
// message of the code ("The user name could not be found.").
std::string StatusText(const Status& status);

// USER_INFO_1 (the password is only ever given, never read back).
struct UserInfo1 {
  std::string name;
  std::string password;
  uint32_t password_age = 0;
  uint32_t priv = kUserPrivUser;
  std::string home_dir;
  std::string comment;
  uint32_t flags = 0;
  std::string script_path;
};

// USER_INFO_10.
struct UserInfo10 {
  std::string name;
  std::string comment;
  std::string usr_comment;
  std::string full_name;
};

// USER_INFO_23: the account's identity. `sid` is the text form of its security
// identifier ("S-1-5-21-...-500"; on Linux "S-1-22-1-<uid>", the form Samba gives Unix
// accounts). `builtin` is the realisation's reading of that identity: an account of the
// system rather than of a person (on Windows a relative identifier below 1000: the
// administrator 500, the guest 501, DefaultAccount 503, WDAGUtilityAccount 504; on Linux
// uid 0 and the system accounts). Names can change; the identity cannot.
struct UserInfo23 {
  std::string name;
  std::string full_name;
  std::string comment;
  uint32_t flags = 0;
  std::string sid;
  bool builtin = false;
};

// The relative identifier of the built-in administrator account.
inline constexpr uint32_t kAdministratorRid = 500;
// The last sub-authority of a SID text ("S-1-5-21-1-2-3-500" -> 500); none for a text that
// is not a SID of at least one sub-authority.
std::optional<uint32_t> SidRid(std::string_view sid);
// Whether a SID names an account of the machine's own domain (S-1-5-21-...) whose
// relative identifier is one of the well-known ones (below 1000).
bool IsWellKnownMachineAccount(std::string_view sid);

template <class T>
struct Reply {
  Status status;
  std::optional<T> buffer;
};

// One page of NetUserEnum: `entries_read` names in `buffer`, `total_entries` the
// entries that could be enumerated from the page's start.
struct UserPage {
  Status status;
  std::optional<std::vector<std::string>> buffer;
  uint32_t entries_read = 0;
  uint32_t total_entries = 0;
};

// WTS_SESSION_INFO: a session of this computer. `id` is opaque to the caller.
struct SessionInfo {
  std::string id;
  std::string station;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

class AccountsApi {
 public:
  virtual ~AccountsApi() = default;

  // NetUserEnum, level 0, FILTER_NORMAL_ACCOUNT, MAX_PREFERRED_LENGTH. Starts at
  // `*resume_handle` (0: the beginning) and sets it for the next page; 0 after the last.
  virtual UserPage EnumUsers(uint32_t* resume_handle) = 0;
  // NetUserGetInfo, levels 1 and 10.
  virtual Reply<UserInfo1> GetUserInfo1(const std::string& name) = 0;
  virtual Reply<UserInfo10> GetUserInfo10(const std::string& name) = 0;
  // NetUserGetInfo, level 23. Unlike the other calls it also answers for the system's
  // own accounts where a realisation otherwise keeps them out of reach (Linux), so that
  // a name they hold is known to be taken by a built-in account.
  virtual Reply<UserInfo23> GetUserInfo23(const std::string& name) = 0;
  // The normal accounts whose names equal `name` under the case rule: the account of
  // exactly that name first, then the others in enumeration order. On Windows, where
  // names are unique without regard to case, at most one; Linux can hold "alicia" and
  // "ALICIA" side by side.
  virtual Reply<std::vector<std::string>> FindUsers(const std::string& name) = 0;
  // NetUserAdd, level 1. On a bad field, `*parm_err` is its index.
  virtual Status AddUser(const UserInfo1& info, uint32_t* parm_err) = 0;
  // NetUserDel.
  virtual Status DeleteUser(const std::string& name) = 0;
  // NetUserSetInfo, levels 0 (name), 1008 (flags) and 1011 (full name).
  virtual Status SetUserName(const std::string& name, const std::string& new_name) = 0;
  virtual Status SetUserFlags(const std::string& name, uint32_t flags) = 0;
  virtual Status SetUserFullName(const std::string& name, const std::string& full_name) = 0;
  // NetUserGetLocalGroups, level 0, LG_INCLUDE_INDIRECT.
  virtual Reply<std::vector<std::string>> GetLocalGroups(const std::string& name) = 0;
  // NetLocalGroupAddMembers / NetLocalGroupDelMembers, level 3, one member named
  // "COMPUTER\account".
  virtual Status AddLocalGroupMember(const std::string& group, const std::string& domain_and_name) = 0;
  virtual Status DelLocalGroupMember(const std::string& group, const std::string& domain_and_name) = 0;

  // WTSEnumerateSessions.
  virtual Result<std::vector<SessionInfo>> EnumerateSessions() = 0;
  // WTSQuerySessionInformation(WTSUserName): the user name, as the platform gives it
  // (possibly empty, possibly with a terminating zero).
  virtual Result<std::string> QuerySessionUserName(const std::string& session_id) = 0;
  // WTSLogoffSession.
  virtual Error LogoffSession(const std::string& session_id, bool wait) = 0;

  // GetComputerNameEx. `*size` is the buffer's capacity in UTF-16 units; when it is
  // too small the call fails with kErrorMoreData and sets `*size` to the units needed
  // (terminating zero included). On success `*size` is the name's length.
  virtual Status GetComputerNameEx(int format, uint32_t* size, std::string* name) = 0;
  // CreateWellKnownSid: the SID of a well-known type, as its text form.
  virtual Result<std::string> CreateWellKnownSid(int sid_type) = 0;
  // LookupAccountSid. `*name_size` and `*domain_size` are the capacities in UTF-16
  // units; when one is too small the call fails with kErrorInsufficientBuffer and
  // sets both to the units needed.
  // Answers for group SIDs and for the user SIDs of GetUserInfo23.
  virtual Status LookupAccountSid(const std::string& sid, uint32_t* name_size, std::string* name,
                                  uint32_t* domain_size, std::string* domain) = 0;

  // A pass: many calls in a row (a full sync). A realisation over account files may
  // read them once for the whole pass and write each changed file once, when the pass
  // ends; every call made meanwhile, from any thread, sees the pass's changes. Passes
  // nest (the outermost end writes) and must be ended on every path. A change whose
  // loss would cut a user off (a rename) is written at once, also inside a pass. The
  // network-management calls change the machine at each call: there a pass is nothing.
  virtual Error BeginPass() { return {}; }
  // Writes what the pass changed; the error of that write.
  virtual Error EndPass() { return {}; }
};

// ---- names ----

// Unicode simple case folding of one code point.
char32_t SimpleFold(char32_t c);
// The text with every code point simply case-folded (bytes that are not UTF-8 stay).
std::string FoldCase(std::string_view text);
// Equality under simple case folding: the rule for comparing account names.
bool EqualFold(std::string_view a, std::string_view b);
// Whether the text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);
// The length of the text in UTF-16 units.
size_t Utf16Length(std::string_view text);

// ---- for realisations ----

// The buffer protocols: GetComputerNameEx (kErrorMoreData and the units needed when
// `*size` is too small) and LookupAccountSid (kErrorInsufficientBuffer and both sizes
// needed when either is too small).
Status AnswerComputerName(const std::string& computer, uint32_t* size, std::string* out);
Status AnswerAccountName(const std::string& name, const std::string& domain, uint32_t* name_size,
                         std::string* name_out, uint32_t* domain_size, std::string* domain_out);

// One page of `names` from `*resume_handle` as NetUserEnum gives it: at most
// `page_size` names (0: all), kErrorMoreData and the next resume handle while more
// remain, a resume handle of 0 after the last page.
UserPage PageOfNames(const std::vector<std::string>& names, uint32_t page_size, uint32_t* resume_handle);

// ---- realisations ----

// The machine's own local accounts: what the agent keeps in step.
std::shared_ptr<AccountsApi> OpenAccounts();

// For tools and the test build of the agent, the realisation a setting chooses (see
// docs/platform-linux.md): empty or "system": the machine's accounts; "system:<root>"
// (Linux): the account files under another root; "sandbox:<file>": a sandbox computer
// kept in that file. A setting that cannot be used gives accounts whose every call
// fails with its error. ...FromEnvironment reads the setting from K7_ACCOUNTS.
std::shared_ptr<AccountsApi> OpenAccountsFromSetting(const std::string& setting);
std::shared_ptr<AccountsApi> OpenAccountsFromEnvironment();

// The machine's local accounts, reading and changing the account files under `root`.
struct SystemOptions {
  std::string root = "/";
  // The programs that change accounts and end sessions.
  std::string useradd = "/usr/sbin/useradd";
  std::string usermod = "/usr/sbin/usermod";
  std::string userdel = "/usr/sbin/userdel";
  std::string chpasswd = "/usr/sbin/chpasswd";
  std::string loginctl = "/usr/bin/loginctl";
  // Names per enumeration page; 0: all in one page.
  uint32_t page_size = 0;
  // How long a rename waits for the account's processes to end (a session just logged
  // off, the user's service manager that logind stops 10 s after the last session).
  std::chrono::milliseconds rename_wait = std::chrono::seconds(15);
  // How long a write waits for the shadow suite's locks on the files (lckpwdf's 15 s).
  std::chrono::milliseconds files_lock_timeout = std::chrono::seconds(15);
};
std::shared_ptr<AccountsApi> OpenSystemAccounts(SystemOptions options = {});

// Accounts whose every call fails with `why` (a setting that cannot be used, a facility
// the system lacks).
std::shared_ptr<AccountsApi> UnusableAccounts(Error why);

// An in-memory computer with Windows semantics: names unique and matched without
// regard to case, paging with a resume handle, status codes, membership by
// "COMPUTER\account", sessions. Thread-safe. Tests can inject failures and read the
// calls made.
class AccountsModel : public AccountsApi {
 public:
  struct Account {
    std::string name;
    uint32_t flags = kUfScript | kUfNormalAccount;
    std::string full_name;
    std::string comment;
    uint32_t priv = kUserPrivUser;
    bool has_password = false;  // the password itself is never kept
    // The relative identifier of the account's SID (the machine SID and this). 0: none
    // given (a file of an older sandbox): one is assigned when the model first looks,
    // 500 and 501 to accounts named Administrator and Guest, else the next free from 1000.
    uint32_t rid = 0;
    static constexpr auto Fields() {
      return std::tuple{json::F("name", &Account::name),         json::F("flags", &Account::flags),
                        json::F("full_name", &Account::full_name), json::F("comment", &Account::comment),
                        json::F("priv", &Account::priv),         json::F("has_password", &Account::has_password),
                        json::F("rid", &Account::rid)};
    }
  };
  // A local group. Members are account names, or names of other groups whose members
  // belong to this one indirectly.
  struct Group {
    std::string name;
    std::vector<std::string> members;
    static constexpr auto Fields() {
      return std::tuple{json::F("name", &Group::name), json::F("members", &Group::members)};
    }
  };
  struct Session {
    std::string id;
    std::string station;
    std::string user;  // empty: no user (the services session)
    static constexpr auto Fields() {
      return std::tuple{json::F("id", &Session::id), json::F("station", &Session::station),
                        json::F("user", &Session::user)};
    }
  };
  struct State {
    std::string computer_name = "K7-SANDBOX";
    // The machine's SID; an account's SID is this, a hyphen and its relative identifier.
    std::string machine_sid = "S-1-5-21-1004336348-1177238915-682003330";
    // The names the well-known SIDs of the built-in groups resolve to.
    std::string administrators_group = "Administrators";
    std::string users_group = "Users";
    uint32_t page_size = 0;  // names per enumeration page; 0: all
    std::vector<Account> accounts;
    std::vector<Group> groups;
    std::vector<Session> sessions;
    static constexpr auto Fields() {
      return std::tuple{json::F("computer_name", &State::computer_name), json::F("machine_sid", &State::machine_sid),
                        json::F("administrators_group", &State::administrators_group),
                        json::F("users_group", &State::users_group), json::F("page_size", &State::page_size),
                        json::F("accounts", &State::accounts), json::F("groups", &State::groups),
                        json::F("sessions", &State::sessions)};
    }
  };
  // A small Windows computer: Administrator (disabled), Guest (disabled), the agent's
  // own account zarnk7iaaccount (an administrator), and the two built-in groups.
  static State DefaultComputer();

  // An injected failure: the call answers `status` (calls with a status) or `error`
  // (session and SID calls) without any change, and hands out no buffer; with
  // `zero_resume`, EnumUsers answers kErrorMoreData with a resume handle of 0.
  struct Fault {
    uint32_t status = kSuccess;
    Error error;
    bool zero_resume = false;
  };
  // Called before every call with the call's name and arguments ("SetUserFlags",
  // {"alice", "0x10243"}); a Fault makes the call fail without any change.
  using FaultHook = std::function<std::optional<Fault>(std::string_view op, const std::vector<std::string>& args)>;

  AccountsModel() : AccountsModel(DefaultComputer()) {}
  explicit AccountsModel(State state);

  State state() const;
  void set_state(State state);
  void SetFaultHook(FaultHook hook);
  // Every call made, as "Op(arg, arg)", in order (unless recording is off: a sandbox
  // keeps one model for many calls).
  std::vector<std::string> Calls() const;
  void ClearCalls();
  void RecordCalls(bool on);
  // Counts the calls that changed the state: a caller that keeps the state elsewhere
  // saves it only when this moved.
  uint64_t Changes() const;
  // The SID of an account of the model (empty when there is none).
  std::string SidOf(const Account& a) const;

  // Test and sandbox helpers (not calls of the interface).
  void PutAccount(Account account);
  void PutGroup(Group group);
  void AddSession(Session session);

  UserPage EnumUsers(uint32_t* resume_handle) override;
  Reply<UserInfo1> GetUserInfo1(const std::string& name) override;
  Reply<UserInfo10> GetUserInfo10(const std::string& name) override;
  Reply<UserInfo23> GetUserInfo23(const std::string& name) override;
  Reply<std::vector<std::string>> FindUsers(const std::string& name) override;
  Status AddUser(const UserInfo1& info, uint32_t* parm_err) override;
  Status DeleteUser(const std::string& name) override;
  Status SetUserName(const std::string& name, const std::string& new_name) override;
  Status SetUserFlags(const std::string& name, uint32_t flags) override;
  Status SetUserFullName(const std::string& name, const std::string& full_name) override;
  Reply<std::vector<std::string>> GetLocalGroups(const std::string& name) override;
  Status AddLocalGroupMember(const std::string& group, const std::string& domain_and_name) override;
  Status DelLocalGroupMember(const std::string& group, const std::string& domain_and_name) override;
  Result<std::vector<SessionInfo>> EnumerateSessions() override;
  Result<std::string> QuerySessionUserName(const std::string& session_id) override;
  Error LogoffSession(const std::string& session_id, bool wait) override;
  Status GetComputerNameEx(int format, uint32_t* size, std::string* name) override;
  Result<std::string> CreateWellKnownSid(int sid_type) override;
  Status LookupAccountSid(const std::string& sid, uint32_t* name_size, std::string* name, uint32_t* domain_size,
                          std::string* domain) override;

 private:
  std::optional<Fault> Enter(std::string_view op, std::vector<std::string> args);
  Status ReadAccount(std::string_view op, const std::string& name, std::optional<Account>* out);
  Account* FindAccount(std::string_view name);
  Group* FindGroup(std::string_view name);
  Status ResolveMember(const std::string& domain_and_name, Account** account);
  // Lookup tables over `state_`, so a computer of many thousand accounts answers each
  // call without a scan: folded account name -> position (the first of equal names),
  // and per group its folded name and the folded names of its members. Rebuilt on first use after a change
  // that moves accounts or rewrites groups; membership changes keep them current.
  void Reindex();
  void AssignRids();
  size_t GroupPos(const Group* g) const { return static_cast<size_t>(g - state_.groups.data()); }
  uint32_t NextRid() const;

  mutable std::mutex mu_;
  State state_;
  FaultHook hook_;
  std::vector<std::string> calls_;
  bool record_calls_ = true;
  uint64_t changes_ = 0;
  std::unordered_map<std::string, size_t> account_index_;
  std::vector<std::string> group_folded_;  // the groups' folded names, by position
  std::vector<std::unordered_set<std::string>> member_index_;
  bool indexed_ = false;
};

// A sandbox computer kept in a JSON file (mode 0600) of its own: the model above, kept
// in memory while the file does not change (its size and time of change are checked at
// each call) and saved after every call that changes it, under a lock file beside it
// ("<file>.lock") so several processes can share it. A missing file is a new
// DefaultComputer. In a pass the file is read once and saved once, at the end; should
// another process have changed it meanwhile, the pass's changes are made again on what
// the file then holds, so neither side's changes are lost.
class SandboxAccounts : public AccountsApi {
 public:
  explicit SandboxAccounts(std::string path);
  ~SandboxAccounts() override;
  const std::string& path() const { return path_; }

  Result<AccountsModel::State> Load();
  Error Save(const AccountsModel::State& state);
  // Runs `change` on the state under the lock and saves the result.
  Error Update(const std::function<void(AccountsModel::State&)>& change);

  UserPage EnumUsers(uint32_t* resume_handle) override;
  Reply<UserInfo1> GetUserInfo1(const std::string& name) override;
  Reply<UserInfo10> GetUserInfo10(const std::string& name) override;
  Reply<UserInfo23> GetUserInfo23(const std::string& name) override;
  Reply<std::vector<std::string>> FindUsers(const std::string& name) override;
  Status AddUser(const UserInfo1& info, uint32_t* parm_err) override;
  Status DeleteUser(const std::string& name) override;
  Status SetUserName(const std::string& name, const std::string& new_name) override;
  Status SetUserFlags(const std::string& name, uint32_t flags) override;
  Status SetUserFullName(const std::string& name, const std::string& full_name) override;
  Reply<std::vector<std::string>> GetLocalGroups(const std::string& name) override;
  Status AddLocalGroupMember(const std::string& group, const std::string& domain_and_name) override;
  Status DelLocalGroupMember(const std::string& group, const std::string& domain_and_name) override;
  Result<std::vector<SessionInfo>> EnumerateSessions() override;
  Result<std::string> QuerySessionUserName(const std::string& session_id) override;
  Error LogoffSession(const std::string& session_id, bool wait) override;
  Status GetComputerNameEx(int format, uint32_t* size, std::string* name) override;
  Result<std::string> CreateWellKnownSid(int sid_type) override;
  Status LookupAccountSid(const std::string& sid, uint32_t* name_size, std::string* name, uint32_t* domain_size,
                          std::string* domain) override;
  Error BeginPass() override;
  Error EndPass() override;

 private:
  struct Cache;
  // A call that only reads, on the current model.
  template <class R>
  R Read(const std::function<R(AccountsModel&)>& call, const std::function<R(const Error&)>& failed);
  // A call that may change the computer: saved at once outside a pass, remembered for
  // the pass's end inside one. `call` must own its arguments (it may run again).
  template <class R>
  R Write(std::function<R(AccountsModel&)> call, const std::function<R(const Error&)>& failed, bool now = false);

  std::string path_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace k7::platform::accounts
