// The quit manager: when the device leaves the directory's management, the computer
// must not be left without a usable local administrator. At the first approval it
// records whether the built-in administrator account was enabled; on quitting, when
// no administrator other than the agent's own account is enabled, it re-enables every
// disabled administrator and then restores the recorded state of the built-in one.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "lib/utils/error.h"
#include "lib/utils/json.h"
#include "lib/utils/sync.h"

namespace k7::quit_manager {

// The tracking file in the data folder. It is written once and never deleted.
inline constexpr const char* kTrackingFile = "quit_manager";

// The accounts whose state at the first approval is recorded. "Administrator" is the
// built-in administrator account, found by its identity (relative identifier 500),
// whatever it is called: a rename can neither hide it nor pass its name to another.
const std::vector<std::string>& TrackedNames();

struct UserContext {
  bool Enabled = false;
  // The account's SID, so that the recovery changes exactly the account tracked even
  // after renames. Files written before it (without "sid") are still read: their entry
  // stands for the built-in administrator, found again by its identity.
  std::string Sid;
  friend bool operator==(const UserContext&, const UserContext&) = default;
  static constexpr auto Fields() {
    return std::tuple{json::F("enabled", &UserContext::Enabled), json::F("sid", &UserContext::Sid)};
  }
};

struct QuitManager {
  // The tracked accounts that existed when tracking ran.
  std::map<std::string, UserContext> UserMap;
  static constexpr auto Fields() { return std::tuple{json::F("user_map", &QuitManager::UserMap)}; }
};

// The JSON text of the tracking file; an empty map is written as {} rather than null.
std::string EncodeTrackingFile(const QuitManager& qm);

// Records the tracked accounts' enabled state in the tracking file, unless the file
// exists already (tracking happens once, at the first approval).
Error Track();

// Returns the local accounts to their administrators (see the file comment). Holds
// SyncCritical for its whole run; every failure is logged, none is reported.
void DoQuit();

// The steps of DoQuit.
// Administrators among the local accounts, with their enabled state.
Result<std::map<std::string, bool>> getAdmins();
// Enables every disabled administrator of the map.
void enableAdmins(const std::map<std::string, bool>& admins);
// Applies the enabled state recorded in the tracking file.
void recoverTracked();
// The current name of a tracked account: the one of its SID (an entry of the earlier
// form: the built-in administrator, by its identity).
Result<std::string> accountOf(const std::string& name, const UserContext& ctx);

// The tracking file's path, resolved at first use; the cached value is forgotten by
// ResetForTest (tests switch data folders).
Result<std::string> TrackingFilePath();
// How long DoQuit waits for SyncCritical (5 seconds; tests shorten it).
void SetLockTimeout(Duration timeout);
void ResetForTest();

}  // namespace k7::quit_manager
