// An in-memory computer with the semantics of the Windows account calls.
#include <algorithm>
#include <set>

#include "platform/accounts.h"

namespace k7::platform::accounts {
namespace {

constexpr uint32_t kUserNameParmNum = 1;
constexpr size_t kMaxWindowsName = 20;  // UTF-16 units

// Windows refuses these characters in account names, and names made only of
// periods and blanks.
bool ValidWindowsName(std::string_view name) {
  // The UTF-8 check comes first, so the length is measured on well-formed text. Exactly 20 units
  // pass; a character beyond U+FFFF counts as two, so ten of them fill a name.
  if (name.empty() || !IsValidUtf8(name) || Utf16Length(name) > kMaxWindowsName) return false;
  if (name.find_first_not_of(". ") == std::string_view::npos) return false;
  // The unsigned type matters: the bytes of a non-ASCII character are 0x80 and above, and as
  // signed values they would fall below 0x20 and be refused. None of them can equal an ASCII
  // character in the list below.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    if (std::string_view("\"/\\[]:;|=,+*?<>").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

Error NotFound() { return Error::Code("The system cannot find the file specified.", "win32", 2); }

std::string Hex(uint32_t v) { return fmt::format("{:#x}", v); }

}  // namespace

// The rids are all set here, so AssignRids leaves them alone. The highest is 1000, so the next
// account added gets 1001.
AccountsModel::State AccountsModel::DefaultComputer() {
  State s;
  constexpr uint32_t kBuiltin = kUfScript | kUfNormalAccount | kUfDontExpirePasswd;
  s.accounts = {
      {"Administrator", kBuiltin | kUfAccountDisable, "", "Built-in account for administering the computer/domain", 2,
       true, kAdministratorRid},
      {"Guest", kBuiltin | kUfAccountDisable | kUfPasswdCantChange, "",
       "Built-in account for guest access to the computer/domain", 0, false, 501},
      {"zarnk7iaaccount", kBuiltin, "Ostrinda K7 Identity Agent", "", kUserPrivUser, true, 1000},
  };
  s.groups = {{"Administrators", {"Administrator", "zarnk7iaaccount"}}, {"Users", {}}, {"Guests", {"Guest"}}};
  return s;
}

AccountsModel::State AccountsModel::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

AccountsModel::AccountsModel(State state) : state_(std::move(state)) { AssignRids(); }

// Replaces everything at once. The index still describes the old vectors, so it is dropped and the
// next FindAccount rebuilds it.
void AccountsModel::set_state(State state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
  AssignRids();
  indexed_ = false;
  ++changes_;
}

void AccountsModel::RecordCalls(bool on) {
  std::lock_guard lock(mu_);
  record_calls_ = on;
  if (!on) calls_.clear();
}

// set_state, PutAccount and PutGroup raise this count even when they store equal values;
// SetUserFlags and SetUserFullName raise it only for a different value.
uint64_t AccountsModel::Changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

// With machine_sid S-1-5-21-1-2-3 and rid 1000 the result is S-1-5-21-1-2-3-1000; without a rid it
// is empty. It reads state_, so callers hold mu_.
std::string AccountsModel::SidOf(const Account& a) const {
  return a.rid ? fmt::format("{}-{}", state_.machine_sid, a.rid) : std::string();
}

// One above the highest rid in use, but at least 1000: with only 500 and 501 taken it gives 1000,
// with 1000 taken as well it gives 1001. It does not lock; callers hold mu_ or are still
// constructing the model.
uint32_t AccountsModel::NextRid() const {
  uint32_t next = 1000;
  for (const auto& a : state_.accounts) next = std::max(next, a.rid + 1);
  return next;
}

void AccountsModel::SetFaultHook(FaultHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<std::string> AccountsModel::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void AccountsModel::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// Adds an account, or replaces the one whose name matches without regard to case. A replacement
// that brings no rid keeps the old one, so the account's SID survives the update. Unlike AddUser,
// it checks neither the name's characters nor a clash with a group.
void AccountsModel::PutAccount(Account account) {
  std::lock_guard lock(mu_);
  if (Account* a = FindAccount(account.name)) {
    if (account.rid == 0) account.rid = a->rid;
    *a = std::move(account);
  } else {
    if (account.rid == 0) account.rid = NextRid();
    state_.accounts.push_back(std::move(account));
  }
  // After the change: the lookup above may have indexed the state as it was.
  indexed_ = false;
  ++changes_;
}

void AccountsModel::PutGroup(Group group) {
  std::lock_guard lock(mu_);
  if (Group* g = FindGroup(group.name)) {
    *g = std::move(group);
  } else {
    state_.groups.push_back(std::move(group));
  }
  indexed_ = false;
  ++changes_;
}

// The index covers accounts and groups only, so it stays valid here.
void AccountsModel::AddSession(Session session) {
  std::lock_guard lock(mu_);
  state_.sessions.push_back(std::move(session));
  ++changes_;
}

// The modelled system calls come here before they take mu_ themselves. A call is recorded as text,
// for example SetUserName(ann, bob), even when a fault then replaces its result. A returned fault
// is for the caller to answer with; nullopt means the call goes on as normal.
std::optional<AccountsModel::Fault> AccountsModel::Enter(std::string_view op, std::vector<std::string> args) {
  FaultHook hook;
  {
    std::lock_guard lock(mu_);
    if (record_calls_) {
      std::string text(op);
      text += '(';
      for (size_t i = 0; i < args.size(); ++i) text += (i ? ", " : "") + args[i];
      text += ')';
      calls_.push_back(std::move(text));
    }
    // The hook is copied under the lock, so SetFaultHook can replace it while the copy runs.
    hook = hook_;
  }
  // Outside the lock: a hook may look at the model.
  if (!hook) return std::nullopt;
  return hook(op, args);
}

// Numbers only the accounts whose rid is 0. The two built-in names get their fixed rid unless
// another account holds it, and otherwise fall back to NextRid like the rest. Each rid is stored
// before the next account is looked at, so two unnumbered accounts get 1000 and 1001, not the same
// number.
void AccountsModel::AssignRids() {
  // Accounts of an older sandbox file have no relative identifier yet.
  for (auto& a : state_.accounts) {
    if (a.rid != 0) continue;
    auto taken = [&](uint32_t rid) {
      return std::any_of(state_.accounts.begin(), state_.accounts.end(), [&](const Account& x) { return x.rid == rid; });
    };
    if (EqualFold(a.name, "Administrator") && !taken(kAdministratorRid)) {
      a.rid = kAdministratorRid;
    } else if (EqualFold(a.name, "Guest") && !taken(501)) {
      a.rid = 501;
    } else {
      a.rid = NextRid();
    }
  }
}

// Maps each folded account name to its position, and keeps each group's folded name and folded
// members at the group's own position in state_.groups. Since positions are stored, code that
// removes, renames or replaces entries must clear indexed_ or update these tables in step.
void AccountsModel::Reindex() {
  account_index_.clear();
  for (size_t i = 0; i < state_.accounts.size(); ++i) account_index_.emplace(FoldCase(state_.accounts[i].name), i);
  group_folded_.clear();
  member_index_.assign(state_.groups.size(), {});
  for (size_t g = 0; g < state_.groups.size(); ++g) {
    group_folded_.push_back(FoldCase(state_.groups[g].name));
    for (const auto& m : state_.groups[g].members) member_index_[g].insert(FoldCase(m));
  }
  indexed_ = true;
}

// The caller holds mu_. The pointer leads into state_.accounts and is good only until that vector
// gains or loses an element.
AccountsModel::Account* AccountsModel::FindAccount(std::string_view name) {
  if (!indexed_) Reindex();
  auto it = account_index_.find(FoldCase(name));
  return it == account_index_.end() ? nullptr : &state_.accounts[it->second];
}

AccountsModel::Group* AccountsModel::FindGroup(std::string_view name) {
  for (auto& g : state_.groups) {
    if (EqualFold(g.name, name)) return &g;
  }
  return nullptr;
}

UserPage AccountsModel::EnumUsers(uint32_t* resume_handle) {
  UserPage page;
  if (auto f = Enter("EnumUsers", {std::to_string(*resume_handle)})) {
    page.status.code = f->status;
    // This kind of fault reports more data with an empty page and a resume handle of 0, so a
    // caller that loops until the listing ends would start over from the beginning.
    if (f->zero_resume) {
      page.status.code = kErrorMoreData;
      page.buffer.emplace();
      *resume_handle = 0;
    }
    return page;
  }
  std::lock_guard lock(mu_);
  std::vector<std::string> normal;
  for (const auto& a : state_.accounts) {
    if (a.flags & kUfNormalAccount) normal.push_back(a.name);
  }
  return PageOfNames(normal, state_.page_size, resume_handle);
}

// A read of one account: the account when the call hands out a buffer.
Status AccountsModel::ReadAccount(std::string_view op, const std::string& name, std::optional<Account>* out) {
  // A fault ends the read with `out` unset, even if its status is a success code, so the callers
  // can return a success without a buffer. Otherwise `out` receives a copy, which stays usable
  // after the lock is released.
  if (auto f = Enter(op, {name})) return {f->status, f->error};
  std::lock_guard lock(mu_);
  const Account* a = FindAccount(name);
  if (!a) return {kNerrUserNotFound, {}};
  *out = *a;
  return {};
}

Reply<UserInfo1> AccountsModel::GetUserInfo1(const std::string& name) {
  Reply<UserInfo1> r;
  std::optional<Account> a;
  r.status = ReadAccount("GetUserInfo1", name, &a);
  if (a) r.buffer = UserInfo1{a->name, "", 0, a->priv, "", a->comment, a->flags, ""};
  return r;
}

Reply<UserInfo10> AccountsModel::GetUserInfo10(const std::string& name) {
  Reply<UserInfo10> r;
  std::optional<Account> a;
  r.status = ReadAccount("GetUserInfo10", name, &a);
  if (a) r.buffer = UserInfo10{a->name, a->comment, "", a->full_name};
  return r;
}

Reply<UserInfo23> AccountsModel::GetUserInfo23(const std::string& name) {
  Reply<UserInfo23> r;
  if (auto f = Enter("GetUserInfo23", {name})) {
    r.status = {f->status, f->error};
    return r;
  }
  std::lock_guard lock(mu_);
  const Account* a = FindAccount(name);
  if (!a) {
    r.status = {kNerrUserNotFound, {}};
    return r;
  }
  // SidOf needs state_.machine_sid, so the SID is built while the lock is still held.
  const std::string sid = SidOf(*a);
  r.buffer = UserInfo23{a->name, a->full_name, a->comment, a->flags, sid, IsWellKnownMachineAccount(sid)};
  return r;
}

Reply<std::vector<std::string>> AccountsModel::FindUsers(const std::string& name) {
  Reply<std::vector<std::string>> r;
  if (auto f = Enter("FindUsers", {name})) {
    r.status = {f->status, f->error};
    return r;
  }
  std::lock_guard lock(mu_);
  // The list exists before the lookup, so an unknown name gives an empty list and not
  // kNerrUserNotFound.
  r.buffer.emplace();
  // Names are unique without regard to case here, as on Windows.
  if (const Account* a = FindAccount(name); a && (a->flags & kUfNormalAccount)) r.buffer->push_back(a->name);
  return r;
}

Status AccountsModel::AddUser(const UserInfo1& info, uint32_t* parm_err) {
  // The password is a secret: it is neither recorded nor kept.
  if (auto f = Enter("AddUser", {info.name, Hex(info.flags)})) return {f->status, f->error};
  std::lock_guard lock(mu_);
  // A bad name is reported before a clash with an account or a group, and it is the only failure
  // here that writes parm_err, which may be null.
  if (!ValidWindowsName(info.name)) {
    if (parm_err) *parm_err = kUserNameParmNum;
    return {kNerrBadUsername, {}};
  }
  if (FindAccount(info.name)) return {kNerrUserExists, {}};
  if (FindGroup(info.name)) return {kNerrGroupExists, {}};
  state_.accounts.push_back({info.name, info.flags, "", info.comment, info.priv, !info.password.empty(), NextRid()});
  // The index is extended, not dropped: FindAccount above has built it, push_back shifts no
  // position, and the name was just found to be free.
  account_index_.emplace(FoldCase(info.name), state_.accounts.size() - 1);
  ++changes_;
  return {};
}

Status AccountsModel::DeleteUser(const std::string& name) {
  if (auto f = Enter("DeleteUser", {name})) return {f->status, f->error};
  std::lock_guard lock(mu_);
  const Account* a = FindAccount(name);
  if (!a) return {kNerrUserNotFound, {}};
  // A copy, because `a` points into the vector that erase_if rearranges below.
  std::string actual = a->name;
  for (auto& g : state_.groups) {
    std::erase_if(g.members, [&](const std::string& m) { return EqualFold(m, actual); });
  }
  std::erase_if(state_.accounts, [&](const Account& x) { return x.name == actual; });
  // Accounts behind the removed one have moved down a position, and the member sets still hold its
  // name.
  indexed_ = false;
  ++changes_;
  return {};
}

Status AccountsModel::SetUserName(const std::string& name, const std::string& new_name) {
  if (auto f = Enter("SetUserName", {name, new_name})) return {f->status, f->error};
  std::lock_guard lock(mu_);
  Account* a = FindAccount(name);
  if (!a) return {kNerrUserNotFound, {}};
  if (!ValidWindowsName(new_name)) return {kNerrBadUsername, {}};
  // Finding the same account is allowed, so a rename that changes only the case, ann to Ann, goes
  // through.
  if (Account* other = FindAccount(new_name); other && other != a) return {kNerrUserExists, {}};
  if (FindGroup(new_name)) return {kNerrGroupExists, {}};
  // Memberships belong to the account, not to its name.
  for (auto& g : state_.groups) {
    for (auto& m : g.members) {
      if (EqualFold(m, a->name)) m = new_name;
    }
  }
  if (a->name == new_name) return {};
  // This comes after the loop above, which finds the memberships by the old name.
  a->name = new_name;
  indexed_ = false;
  ++changes_;
  return {};
}

Status AccountsModel::SetUserFlags(const std::string& name, uint32_t flags) {
  if (auto f = Enter("SetUserFlags", {name, Hex(flags)})) return {f->status, f->error};
  std::lock_guard lock(mu_);
  Account* a = FindAccount(name);
  if (!a) return {kNerrUserNotFound, {}};
  if (a->flags != flags) ++changes_;
  a->flags = flags;
  return {};
}

Status AccountsModel::SetUserFullName(const std::string& name, const std::string& full_name) {
  if (auto f = Enter("SetUserFullName", {name, full_name})) return {f->status, f->error};
  std::lock_guard lock(mu_);
  Account* a = FindAccount(name);
  if (!a) return {kNerrUserNotFound, {}};
  if (a->full_name != full_name) ++changes_;
  a->full_name = full_name;
  return {};
}

Reply<std::vector<std::string>> AccountsModel::GetLocalGroups(const std::string& name) {
  Reply<std::vector<std::string>> r;
  if (auto f = Enter("GetLocalGroups", {name})) {
    r.status.code = f->status;
    return r;
  }
  std::lock_guard lock(mu_);
  const Account* a = FindAccount(name);
  if (!a) {
    r.status.code = kNerrUserNotFound;
    return r;
  }
  // Direct membership, then membership through groups that are members, to any depth.
  std::set<std::string> in;  // folded group names
  in.insert(FoldCase(a->name));
  // The set starts with the account and takes in each group that has a member in it, until a full
  // pass adds none. If ann is in Staff and Staff is a member of Users, both are found, whichever
  // group is listed first. A group enters the set once, so groups that contain each other cannot
  // keep the loop going.
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t gi = 0; gi < state_.groups.size(); ++gi) {
      const std::string& folded = group_folded_[gi];
      if (in.count(folded)) continue;
      for (const auto& x : in) {
        if (member_index_[gi].count(x)) {
          in.insert(folded);
          grew = true;
          break;
        }
      }
    }
  }
  r.buffer.emplace();
  // The set holds folded names in sorted order; this pass returns the groups in their stored order
  // and spelling.
  for (size_t gi = 0; gi < state_.groups.size(); ++gi) {
    if (in.count(group_folded_[gi])) r.buffer->push_back(state_.groups[gi].name);
  }
  return r;
}

// "COMPUTER\account" or "account": the local account it names.
Status AccountsModel::ResolveMember(const std::string& domain_and_name, Account** account) {
  std::string_view member = domain_and_name;
  // Text without a backslash is taken as the account name. HOST\ann is accepted only when HOST is
  // this computer's name, in any case; another domain ends as kErrorNoSuchMember.
  if (auto slash = member.find('\\'); slash != std::string_view::npos) {
    std::string_view domain = member.substr(0, slash);
    if (!EqualFold(domain, state_.computer_name)) return {kErrorNoSuchMember, {}};
    member = member.substr(slash + 1);
  }
  *account = FindAccount(member);
  return *account ? Status{} : Status{kErrorNoSuchMember, {}};
}

Status AccountsModel::AddLocalGroupMember(const std::string& group, const std::string& domain_and_name) {
  if (auto f = Enter("AddLocalGroupMember", {group, domain_and_name})) return {f->status, f->error};
  std::lock_guard lock(mu_);
  Group* g = FindGroup(group);
  if (!g) return {kNerrGroupNotFound, {}};
  Account* a = nullptr;
  if (Status s = ResolveMember(domain_and_name, &a); !s.ok()) return s;
  if (!indexed_) Reindex();
  // The indexed set and the group's own list must change together: indexed_ stays true, so no
  // rebuild would bring them back in line.
  auto& members = member_index_[GroupPos(g)];
  if (members.count(FoldCase(a->name))) return {kErrorMemberInAlias, {}};
  g->members.push_back(a->name);
  members.insert(FoldCase(a->name));
  ++changes_;
  return {};
}

Status AccountsModel::DelLocalGroupMember(const std::string& group, const std::string& domain_and_name) {
  if (auto f = Enter("DelLocalGroupMember", {group, domain_and_name})) return {f->status, f->error};
  std::lock_guard lock(mu_);
  Group* g = FindGroup(group);
  if (!g) return {kNerrGroupNotFound, {}};
  Account* a = nullptr;
  if (Status s = ResolveMember(domain_and_name, &a); !s.ok()) return s;
  if (!indexed_) Reindex();
  auto& members = member_index_[GroupPos(g)];
  // The erase is test and removal in one: when it removes nothing, the account is not a member and
  // the list stays untouched.
  if (!members.erase(FoldCase(a->name))) return {kErrorMemberNotInAlias, {}};
  // Members are written as their accounts' names: the exact one is found without
  // folding every member of a large group.
  if (auto it = std::find(g->members.begin(), g->members.end(), a->name); it != g->members.end()) {
    g->members.erase(it);
  } else {
    std::erase_if(g->members, [&](const std::string& m) { return EqualFold(m, a->name); });
  }
  ++changes_;
  return {};
}

Result<std::vector<SessionInfo>> AccountsModel::EnumerateSessions() {
  // Only a fault that carries an error ends the call; one with just a status is passed over and
  // the normal answer follows.
  if (auto f = Enter("EnumerateSessions", {}); f && f->error) return f->error;
  std::lock_guard lock(mu_);
  std::vector<SessionInfo> out;
  for (const auto& s : state_.sessions) out.push_back({s.id, s.station});
  return out;
}

Result<std::string> AccountsModel::QuerySessionUserName(const std::string& session_id) {
  if (auto f = Enter("QuerySessionUserName", {session_id}); f && f->error) return f->error;
  std::lock_guard lock(mu_);
  for (const auto& s : state_.sessions) {
    if (s.id == session_id) return s.user;
  }
  return NotFound();
}

// Removes every session with this id, so a second logoff finds none and returns NotFound. `wait`
// changes only the recorded text.
Error AccountsModel::LogoffSession(const std::string& session_id, bool wait) {
  if (auto f = Enter("LogoffSession", {session_id, wait ? "wait" : "nowait"}); f && f->error) return f->error;
  std::lock_guard lock(mu_);
  auto removed = std::erase_if(state_.sessions, [&](const Session& s) { return s.id == session_id; });
  if (removed) ++changes_;
  return removed ? Error{} : NotFound();
}

Status AccountsModel::GetComputerNameEx(int format, uint32_t* size, std::string* name) {
  if (auto f = Enter("GetComputerNameEx", {std::to_string(format), std::to_string(*size)})) {
    return {f->status, f->error};
  }
  std::lock_guard lock(mu_);
  if (format != kComputerNamePhysicalNetBIOS) return {kErrorInvalidParameter, {}};
  return AnswerComputerName(state_.computer_name, size, name);
}

Result<std::string> AccountsModel::CreateWellKnownSid(int sid_type) {
  if (auto f = Enter("CreateWellKnownSid", {std::to_string(sid_type)}); f && f->error) return f->error;
  // The answers are constants and touch no state, so no lock is taken.
  if (sid_type == kWinBuiltinAdministratorsSid) return std::string("S-1-5-32-544");
  if (sid_type == kWinBuiltinUsersSid) return std::string("S-1-5-32-545");
  return Error::Code("The parameter is incorrect.", "win32", kErrorInvalidParameter);
}

Status AccountsModel::LookupAccountSid(const std::string& sid, uint32_t* name_size, std::string* name,
                                       uint32_t* domain_size, std::string* domain) {
  if (auto f = Enter("LookupAccountSid", {sid, std::to_string(*name_size), std::to_string(*domain_size)})) {
    return {f->status, f->error};
  }
  std::lock_guard lock(mu_);
  std::string found;
  // The two built-in groups are named from their own fields in the state, not from state_.groups,
  // so a state can give them other names, such as localized ones. If the field is empty, the
  // search goes on among the accounts.
  if (sid == "S-1-5-32-544") found = state_.administrators_group;
  if (sid == "S-1-5-32-545") found = state_.users_group;
  if (!found.empty()) return AnswerAccountName(found, "BUILTIN", name_size, name, domain_size, domain);
  if (!indexed_) Reindex();
  for (const auto& a : state_.accounts) {
    if (SidOf(a) == sid) return AnswerAccountName(a.name, state_.computer_name, name_size, name, domain_size, domain);
  }
  return {kErrorNoneMapped, {}};
}

}  // namespace k7::platform::accounts
