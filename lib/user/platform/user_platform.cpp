#include "lib/user/platform/user_platform.h"

#include <cerrno>

#include "lib/user/log.h"

namespace k7::user {

namespace acc = platform::accounts;

namespace {

constexpr const char* kCreateComment = "Ostrinda K7 Identity Agent service account";
constexpr uint32_t kCreateFlags = acc::kUfScript | acc::kUfPasswdCantChange | acc::kUfNormalAccount |
                                  acc::kUfDontExpirePasswd;  // 0x10241
constexpr uint32_t kComputerNameStart = 64;                  // UTF-16 units
constexpr int kComputerNameTries = 4;
constexpr size_t kMaxConflictName = 20;  // bytes: the Windows limit on account names

// A text that cannot be handed to the platform: it holds a zero character, which
// would end it early and name something else.
const Error& ErrInvalidArgument() {
  static const Error e = Error::Code("invalid argument", "os", EINVAL, EINVAL);
  return e;
}

Error Encode(std::string_view text) { return text.find('\0') != std::string_view::npos ? ErrInvalidArgument() : Error{}; }

// The platform's status as an error (domain "netapi", the status as code).
Error StatusError(const acc::Status& st) { return Error::Code(acc::StatusText(st), "netapi", st.code); }

// A fixed text for the caller, with the platform's status kept underneath.
template <class... Args>
Error Failed(const acc::Status& st, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrapped(fmt::format(f, std::forward<Args>(args)...), StatusError(st));
}

bool IsMembershipSuccess(uint32_t code) {
  return code == acc::kSuccess || code == acc::kErrorMemberNotInAlias || code == acc::kErrorMemberInAlias;
}

// One lookup of a well-known group's name: a dry run for the sizes, then the call.
Result<std::pair<std::string, std::string>> LookupWellKnownGroup(acc::AccountsApi& api, int sid_type) {
  auto sid = api.CreateWellKnownSid(sid_type);
  if (!sid.ok()) return sid.error();
  uint32_t name_size = 0, domain_size = 0;
  std::string name, domain;
  acc::Status st = api.LookupAccountSid(*sid, &name_size, &name, &domain_size, &domain);
  if (st.ok()) return Errorf("get name of sid {} but no data", *sid);
  if (st.code != acc::kErrorInsufficientBuffer) return Error::Wrap("LookupAccountSid dry run", StatusError(st));
  st = api.LookupAccountSid(*sid, &name_size, &name, &domain_size, &domain);
  if (!st.ok()) return Error::Wrap("LookupAccountSid", StatusError(st));
  return std::pair{name, domain};
}

// Formats a conflict pattern with the name and the number: fmt's "{}-{}", or the
// printf verbs %s, %v and %d taken in order ("%s-%d").
Result<std::string> FormatPattern(const std::string& pattern, const std::string& name, int i) {
  if (pattern.find('%') == std::string::npos) {
    try {
      return fmt::format(fmt::runtime(pattern), name, i);
    } catch (const fmt::format_error& e) {
      return Errorf("bad conflict pattern \"{}\" ({})", pattern, e.what());
    }
  }
  std::string out;
  int arg = 0;
  for (size_t k = 0; k < pattern.size(); ++k) {
    if (pattern[k] != '%') {
      out += pattern[k];
      continue;
    }
    char verb = k + 1 < pattern.size() ? pattern[++k] : '\0';
    if (verb == '%') {
      out += '%';
    } else if ((verb == 's' || verb == 'v' || verb == 'd') && arg < 2) {
      out += arg++ == 0 ? name : std::to_string(i);
    } else {
      return Errorf("bad conflict pattern \"{}\"", pattern);
    }
  }
  return out;
}

}  // namespace

GroupNames LookupGroupNames(acc::AccountsApi& api) {
  GroupNames names;
  auto admins = LookupWellKnownGroup(api, acc::kWinBuiltinAdministratorsSid);
  if (!admins.ok()) {
    Log().Error("Unable to get admins group name: {}", admins.error());
  } else if (!admins->first.empty() && !admins->second.empty()) {
    names.administrators = admins->first;
  }
  auto users = LookupWellKnownGroup(api, acc::kWinBuiltinUsersSid);
  if (!users.ok()) {
    Log().Error("Unable to get users group name: {}", users.error());
  } else if (!users->first.empty() && !users->second.empty()) {
    names.users = users->first;
  }
  return names;
}

Result<std::string> ConflictName(const std::string& pattern, const std::string& name, int i) {
  auto full = FormatPattern(pattern, name, i);
  if (!full.ok() || full->size() <= kMaxConflictName) return full;
  size_t excess = full->size() - kMaxConflictName;
  size_t keep = name.size() > excess ? name.size() - excess : 0;
  // Never split a character: back up to the start of the one that would be cut.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return FormatPattern(pattern, name.substr(0, keep), i);
}

UserPlatform::UserPlatform(std::shared_ptr<acc::AccountsApi> api) : api_(std::move(api)) {
  groups_ = LookupGroupNames(*api_);
}

Error UserPlatform::CleanupUserSetting(const std::string& /*name*/) { return {}; }

Error UserPlatform::Create(const UserCtx& user, const std::string& password) {
  Log().Info("Add user '{}'", user.Username);
  if (auto err = Encode(user.Username)) return Errorf("unable to encode username to UTF16: {}", err);
  if (auto err = Encode(password)) return Errorf("unable to encode password to UTF16: {}", err);
  if (auto err = Encode(kCreateComment)) return Errorf("unable to encode comment to UTF16: {}", err);
  acc::UserInfo1 info{user.Username, password, 0, acc::kUserPrivUser, "", kCreateComment, kCreateFlags, ""};
  uint32_t parm_err = 0;
  acc::Status st = api_->AddUser(info, &parm_err);
  if (!st.ok()) return Failed(st, "unable to process: status={} error={}", st.code, parm_err);
  if (!user.DisplayName.empty()) {
    if (auto err = SetDisplayName(user.Username, user.DisplayName)) return err;
  }
  return SetPrivilege(user.Username, user.Privilege);
}

Error UserPlatform::Remove(const UserCtx& user) {
  Log().Info("Remove user '{}'", user.Username);
  if (Encode(user.Username)) return Errorf("unable to encode username to UTF16");
  acc::Status st = api_->DeleteUser(user.Username);
  if (!st.ok()) return Failed(st, "unable to process. {}", st.code);
  return {};
}

Error UserPlatform::Modify(const UserCtx& user) {
  Log().Info("Modify user '{}'", user.Username);
  Error err = SetDisplayName(user.Username, user.DisplayName);
  if (!err) err = SetPrivilege(user.Username, user.Privilege);
  if (!err) return SetEnabled(user.Username, user.IsEnabled());
  // An account the directory disabled must not stay usable because its name or its
  // groups could not be changed: it is disabled all the same, and the first failure
  // is still the result.
  if (!user.IsEnabled()) (void)SetEnabled(user.Username, false);
  return err;
}

Result<UserPlatform::Account> UserPlatform::ReadAccount(const std::string& name) {
  if (Encode(name)) return Errorf("unable to encode username to UTF16");
  // Only whether the buffers came back counts, not the statuses.
  auto info1 = api_->GetUserInfo1(name);
  auto info10 = api_->GetUserInfo10(name);
  if (!info1.buffer || !info10.buffer) return Errorf("unable to get data structure");
  return Account{info1.buffer->flags, info10.buffer->full_name};
}

Result<std::string> UserPlatform::GetDisplayName(const std::string& name) {
  auto account = ReadAccount(name);
  if (!account.ok()) return account.error();
  return account->full_name;
}

Result<bool> UserPlatform::GetEnabled(const std::string& name) {
  auto account = ReadAccount(name);
  if (!account.ok()) return account.error();
  return (account->flags & acc::kUfAccountDisable) == 0;
}

Error UserPlatform::SetEnabled(const std::string& name, bool enabled) {
  auto account = ReadAccount(name);
  if (!account.ok()) return account.error();
  uint32_t flags = enabled ? account->flags & ~acc::kUfAccountDisable : account->flags | acc::kUfAccountDisable;
  acc::Status st = api_->SetUserFlags(name, flags);
  if (!st.ok()) return Failed(st, "unable to process. {}", st.code);
  return {};
}

Error UserPlatform::SetDisplayName(const std::string& name, const std::string& display_name) {
  if (auto err = Encode(name)) return err;
  if (auto err = Encode(display_name)) return err;
  acc::Status st = api_->SetUserFullName(name, display_name);
  if (!st.ok()) return Wrapf(StatusError(st), "SetDisplayName procNetUserSetInfo.Call failed, {}", StatusError(st));
  return {};
}

Error UserPlatform::Rename(const std::string& old_name, const std::string& new_name) {
  if (auto err = Encode(old_name)) return err;
  if (auto err = Encode(new_name)) return err;
  acc::Status st = api_->SetUserName(old_name, new_name);
  if (st.code == acc::kNerrUserExists) return ErrUserExistsWhileRename();
  if (!st.ok()) return Wrapf(StatusError(st), "Rename procNetUserSetInfo.Call failed, {}", StatusError(st));
  return {};
}

Result<bool> UserPlatform::IsExists(const std::string& name) {
  if (Encode(name)) return Errorf("unable to encode username to UTF16");
  auto info = api_->GetUserInfo1(name);
  if (info.buffer) return true;
  if (info.status.code == acc::kNerrUserNotFound) return false;
  return StatusError(info.status);
}

Result<std::vector<std::string>> UserPlatform::List() {
  std::vector<std::string> names;
  uint32_t resume = 0;
  // One page per round; ErrUserEnumDone says the last page was read.
  auto fetch_page = [&]() -> Error {
    acc::UserPage page = api_->EnumUsers(&resume);
    if (page.status.code != acc::kSuccess && page.status.code != acc::kErrorMoreData) {
      return Errorf("error fetching user entry, {}:ret={},read={},total={}", acc::StatusText(page.status),
                    page.status.code, page.entries_read, page.total_entries);
    }
    // Without a resume handle the next page would start over, for ever.
    bool more = page.entries_read < page.total_entries;
    if ((page.status.code == acc::kErrorMoreData || more) && resume == 0) return Errorf("no resume handle");
    if (!page.buffer) return Errorf("null pointer while fetching entry");
    size_t n = std::min<size_t>(page.entries_read, page.buffer->size());
    names.insert(names.end(), page.buffer->begin(), page.buffer->begin() + static_cast<std::ptrdiff_t>(n));
    return more ? Error{} : ErrUserEnumDone();
  };
  for (;;) {
    Error err = fetch_page();
    if (err.Is(ErrUserEnumDone())) return names;
    if (err) return err;
  }
}

Result<std::string> UserPlatform::GetPrivilege(const std::string& name) {
  if (auto err = Encode(name)) return err;
  auto groups = api_->GetLocalGroups(name);
  if (!groups.status.ok() || !groups.buffer) return Errorf("error fetching user entry");
  for (const auto& g : *groups.buffer) {
    if (g == groups_.administrators) return std::string(kPrivilegeAdministrator);
  }
  return std::string(kPrivilegeGeneral);
}

Result<bool> UserPlatform::IsUserInAdminGroup(const std::string& name) {
  auto privilege = GetPrivilege(name);
  if (!privilege.ok()) return privilege.error();
  return *privilege != kPrivilegeGeneral;
}

Result<std::string> UserPlatform::ComputerName() {
  uint32_t size = kComputerNameStart;
  for (int attempt = 0; attempt < kComputerNameTries; ++attempt) {
    uint32_t capacity = size;
    std::string name;
    acc::Status st = api_->GetComputerNameEx(acc::kComputerNamePhysicalNetBIOS, &size, &name);
    if (st.ok()) return name;
    if (st.code == acc::kErrorMoreData && size > capacity) continue;  // grow the buffer
    return Wrapf(StatusError(st), "unable to get computer name ({})", StatusError(st));
  }
  auto err = Errorf("the name kept growing");
  return Wrapf(err, "unable to get computer name ({})", err);
}

Error UserPlatform::SetPrivilege(const std::string& name, const std::string& privilege) {
  bool admin = privilege == kPrivilegeAdministrator;
  const std::string& leave = admin ? groups_.users : groups_.administrators;
  const std::string& join = admin ? groups_.administrators : groups_.users;
  auto computer = ComputerName();
  if (!computer.ok()) return Wrapf(computer.error(), "unable to get computer name ({})", computer.error());
  if (Encode(leave) || Encode(join)) return Errorf("unable to encode group name to UTF16");
  std::string member = *computer + "\\" + name;
  if (Encode(member)) return Errorf("unable to encode username to UTF16");
  acc::Status st = api_->DelLocalGroupMember(leave, member);
  if (!IsMembershipSuccess(st.code)) return Failed(st, "unable to process. {}", st.code);
  st = api_->AddLocalGroupMember(join, member);
  if (!IsMembershipSuccess(st.code)) return Failed(st, "unable to process. {}", st.code);
  return {};
}

Result<std::string> UserPlatform::FindSession(const std::string& name) {
  auto sessions = api_->EnumerateSessions();
  if (!sessions.ok()) return sessions.error();
  for (const auto& s : *sessions) {
    auto user = api_->QuerySessionUserName(s.id);
    if (!user.ok()) return user.error();
    // A zero-terminated text: what follows a zero is not part of the name.
    std::string session_user = user->substr(0, user->find('\0'));
    // A session without a user (the services session) belongs to no account, not
    // even to an empty name.
    if (session_user.empty() || !SameUsername(session_user, name)) continue;
    if (session_user == name || SameAccount(session_user, name)) return s.id;
  }
  return std::string();
}

bool UserPlatform::SameAccount(const std::string& a, const std::string& b) {
  // Names that differ only by case are one account where the platform matches names
  // without regard to case, but two where it keeps them apart (Linux can hold both
  // "alice" and "Alice"): ask which account each stands for. When either is no
  // account, the case-insensitive rule alone decides.
  auto first = api_->GetUserInfo10(a);
  auto second = api_->GetUserInfo10(b);
  if (!first.buffer || !second.buffer) return true;
  return first.buffer->name == second.buffer->name;
}

Error UserPlatform::LogoutSession(const std::string& name, bool must_have_session) {
  Log().Info("Logout user: '{}'", name);
  auto session = FindSession(name);
  if (!session.ok()) return session.error();
  if (session->empty()) return must_have_session ? ErrUserAlreadyLoggedOut() : Error{};
  Log().Info("Logout: do system logout");
  if (auto err = api_->LogoffSession(*session, false)) return Wrapf(err, "Logout user failed ({})", err);
  return {};
}

Error UserPlatform::Logout(const std::string& name) { return LogoutSession(name, true); }

Error UserPlatform::LogoutWithoutCheck(const std::string& name) { return LogoutSession(name, false); }

Error UserPlatform::ForceRename(const std::string& old_name, const std::string& new_name, const std::string& pattern,
                                int limit) {
  Error err = Rename(old_name, new_name);
  if (!err.Is(ErrUserExistsWhileRename())) return err;
  // The name belongs to another account: sign it out and move it out of the way.
  if (auto out = Logout(new_name); out && !out.Is(ErrUserAlreadyLoggedOut())) {
    Log().Error("LogoutWithoutCheck {}: {}", new_name, out);
    return out;
  }
  for (int i = 1; i <= limit; ++i) {
    auto conflict = ConflictName(pattern, new_name, i);
    if (!conflict.ok()) return conflict.error();
    Error moved = Rename(new_name, *conflict);
    if (!moved) {
      Log().Info("Conflict user '{}' is renamed to '{}'", new_name, *conflict);
      return Rename(old_name, new_name);
    }
    if (!moved.Is(ErrUserExistsWhileRename())) return moved;
  }
  return ErrUserExistsWhileRename();
}

bool UserPlatform::SameUsername(std::string_view a, std::string_view b) const { return user::SameUsername(a, b); }

Result<std::vector<std::string>> UserPlatform::FindAccounts(const std::string& name) {
  if (Encode(name)) return Errorf("unable to encode username to UTF16");
  auto found = api_->FindUsers(name);
  if (!found.status.ok() || !found.buffer) return StatusError(found.status);
  return std::move(*found.buffer);
}

Result<std::optional<AccountIdentity>> UserPlatform::GetIdentity(const std::string& name) {
  if (Encode(name)) return Errorf("unable to encode username to UTF16");
  auto info = api_->GetUserInfo23(name);
  if (info.status.code == acc::kNerrUserNotFound) return std::optional<AccountIdentity>();
  if (!info.status.ok() || !info.buffer) return StatusError(info.status);
  return std::optional<AccountIdentity>(AccountIdentity{info.buffer->name, info.buffer->sid, info.buffer->builtin});
}

Result<std::optional<std::string>> UserPlatform::NameOfSid(const std::string& sid) {
  if (Encode(sid)) return Errorf("unable to encode SID to UTF16");
  // The buffer protocol of the SID lookup: a dry run for the sizes, then the call.
  uint32_t name_size = 0, domain_size = 0;
  std::string name, domain;
  acc::Status st = api_->LookupAccountSid(sid, &name_size, &name, &domain_size, &domain);
  if (st.code == acc::kErrorNoneMapped) return std::optional<std::string>();
  if (st.code == acc::kErrorInsufficientBuffer) {
    st = api_->LookupAccountSid(sid, &name_size, &name, &domain_size, &domain);
  }
  if (st.code == acc::kErrorNoneMapped) return std::optional<std::string>();
  if (!st.ok()) return Error::Wrap("LookupAccountSid", StatusError(st));
  return std::optional<std::string>(name);
}

Error UserPlatform::BeginPass() { return api_->BeginPass(); }
Error UserPlatform::EndPass() { return api_->EndPass(); }

}  // namespace k7::user
