#include "lib/quit_manager/quit_manager.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "lib/quit_manager/log.h"
#include "lib/user/account_map.h"
#include "lib/user/user.h"
#include "lib/utils/files.h"
#include "lib/utils/system_lock.h"

namespace k7::quit_manager {

namespace {

// Kept as a bare count so that it can be atomic: SetLockTimeout can store a new value while DoQuit
// loads it, with no mutex.
std::atomic<int64_t> g_lock_timeout_ns{std::chrono::nanoseconds(utils::kCriticalTimeout).count()};

std::mutex& StateMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
// The process's QuitManager: filled by tracking, read back by the recovery.
QuitManager& State() {
  static auto* qm = new QuitManager();
  return *qm;
}
// Empty means not resolved yet. A filled slot holds either outcome of the lookup, the path or its
// error.
std::optional<Result<std::string>>& PathSlot() {
  static auto* slot = new std::optional<Result<std::string>>();
  return *slot;
}

}  // namespace

const std::vector<std::string>& TrackedNames() {
  static const std::vector<std::string> names = {"Administrator"};
  return names;
}

// Takes StateMu, which is not recursive, so callers must not hold it. Track and recoverTracked
// therefore call this before they lock.
Result<std::string> TrackingFilePath() {
  std::lock_guard l(StateMu());
  auto& slot = PathSlot();
  if (!slot) slot = utils::GetDataFolder(kTrackingFile);
  return *slot;
}

void SetLockTimeout(Duration timeout) { g_lock_timeout_ns.store(timeout.count()); }

void ResetForTest() {
  std::lock_guard l(StateMu());
  PathSlot().reset();
  State() = QuitManager{};
  g_lock_timeout_ns.store(std::chrono::nanoseconds(utils::kCriticalTimeout).count());
}

std::string EncodeTrackingFile(const QuitManager& qm) {
  json::Json j = json::ToJson(qm);
  // The record's generic form writes an empty map as null; the file says {} for "no
  // tracked account existed", which is what recovery reads back.
  if (j["user_map"].is_null()) j["user_map"] = json::Json::object();
  return json::Dump(j);
}

Error Track() {
  auto path = TrackingFilePath();
  if (!path.ok()) return path.error();
  std::error_code ec;
  if (std::filesystem::exists(utils::PathOf(*path), ec)) return {};

  QuitManager qm;
  auto& users = user::Get();
  for (const auto& name : TrackedNames()) {
    auto builtin = user::BuiltinAdministrator(users);
    if (!builtin.ok()) {
      Log().Error("user.IsExists failed {}", builtin.error());
      continue;
    }
    if (!*builtin) {
      Log().Info("quit_manager track for {} not exists", name);
      continue;
    }
    auto enabled = users.GetEnabled((*builtin)->name);
    if (!enabled.ok()) {
      Log().Error("user.GetEnabled failed {}", enabled.error());
      continue;
    }
    qm.UserMap[name] = UserContext{*enabled, (*builtin)->sid};
  }

  std::string text;
  try {
    text = EncodeTrackingFile(qm);
  } catch (const std::exception& e) {
    return Errorf("Fail to encode quit_manager: {}", e.what());
  }
  if (auto err = utils::WriteFileAtomic(*path, text, 0600)) return err;
  std::lock_guard l(StateMu());
  State() = std::move(qm);
  return {};
}

// Maps administrators to their enabled state, for example {a: true, b: false}. An account whose
// group or state cannot be read is left out, so DoQuit does not count it as enabled and
// enableAdmins does not turn it on.
Result<std::map<std::string, bool>> getAdmins() {
  auto& users = user::Get();
  auto names = users.List();
  if (!names.ok()) return names.error();
  std::map<std::string, bool> admins;
  for (const auto& name : *names) {
    auto is_admin = users.IsUserInAdminGroup(name);
    if (!is_admin.ok()) {
      Log().Error("enableAdmins: IsUserInAdminGroup for {} failed, {}", name, is_admin.error());
      continue;
    }
    if (!*is_admin) continue;
    auto enabled = users.GetEnabled(name);
    if (!enabled.ok()) {
      Log().Error("enableAdmins: GetEnabled for {} failed, {}", name, enabled.error());
      continue;
    }
    admins[name] = *enabled;
  }
  return admins;
}

void enableAdmins(const std::map<std::string, bool>& admins) {
  auto& users = user::Get();
  for (const auto& [name, enabled] : admins) {
    if (enabled) continue;
    Log().Info("enableAdmins: re-enable {}", name);
    if (auto err = users.SetEnabled(name, true)) {
      Log().Error("enableAdmins: SetEnabled for {} failed, {}", name, err);
    }
  }
}

Result<std::string> accountOf(const std::string& name, const UserContext& ctx) {
  auto& users = user::Get();
  if (!ctx.Sid.empty()) {
    auto now = users.NameOfSid(ctx.Sid);
    if (!now.ok()) return now.error();
    if (!*now) return Errorf("no account has the SID {} any more", ctx.Sid);
    return **now;
  }
  // A file of the earlier form: the one tracked name is the built-in administrator's.
  auto builtin = user::BuiltinAdministrator(users);
  if (!builtin.ok()) return builtin.error();
  if (!*builtin) return Errorf("the built-in administrator account tracked as {} cannot be found", name);
  return (*builtin)->name;
}

void recoverTracked() {
  QuitManager qm;
  Error err;
  if (auto path = TrackingFilePath(); !path.ok()) {
    err = path.error();
  } else {
    err = utils::ReadFileToStruct(*path, qm);
  }
  if (err) {
    Log().Error("recoverTracked: ReadFileToStruct failed, {}", err);
    return;
  }
  {
    std::lock_guard l(StateMu());
    State() = qm;
  }
  auto& users = user::Get();
  for (const auto& [name, ctx] : qm.UserMap) {
    const std::string entry = fmt::format("{{enabled:{}}}", ctx.Enabled);
    Log().Info("DoQuitRecover for {}, {}", name, entry);
    // The account tracked, by its identity: the name it has now may be another's.
    auto current = accountOf(name, ctx);
    if (!current.ok()) {
      Log().Error("DoQuitRecover for {}, {} failed {}", name, entry, current.error());
      continue;
    }
    if (auto set_err = users.SetEnabled(*current, ctx.Enabled)) {
      Log().Error("DoQuitRecover for {}, {} failed {}", name, entry, set_err);
    }
  }
}

void DoQuit() {
  // Without the lock no account is touched, and Unlock is skipped because nothing was acquired.
  if (auto err = utils::EnterCritical(utils::SyncCritical(), Duration(g_lock_timeout_ns.load()))) {
    if (err.Is(utils::ErrServiceAborted())) {
      Log().Error("lock user.SyncCritical, service aborted");
    } else {
      Log().Error("lock user.SyncCritical, {}", err);
    }
    return;
  }
  // The steps sit in a lambda so that its early returns still reach the Unlock below.
  [] {
    auto& users = user::Get();
    auto names = users.List();
    if (!names.ok()) {
      // Nothing can be re-enabled without the accounts; say so, since the computer may
      // now be left without an enabled administrator.
      Log().Error("DoQuit: List failed, {}", names.error());
      return;
    }
    for (const auto& name : *names) (void)users.CleanupUserSetting(name);

    auto admins = getAdmins();
    if (!admins.ok()) {
      Log().Error("DoQuit: getAdmins failed, {}", admins.error());
      return;
    }
    for (const auto& [name, enabled] : *admins) {
      // The agent's own account does not count. With {agent: true, Administrator: false} the loop
      // finishes and the recovery goes on; one more enabled administrator stops it here.
      if (enabled && !users.SameUsername(name, user::kAgentAccount)) {
        Log().Info("DoQuit: There's an enabled admin ({}), skip", name);
        return;
      }
    }
    Log().Info("DoQuit: There's no enabled admin, do quit");
    // The order gives the recorded state the last word: a tracked administrator recorded as
    // disabled is turned on by enableAdmins and off again by recoverTracked.
    enableAdmins(*admins);
    recoverTracked();
  }();
  if (auto err = utils::SyncCritical().Unlock()) Log().Error("unlock user.SyncCritical, {}", err);
}

}  // namespace k7::quit_manager
