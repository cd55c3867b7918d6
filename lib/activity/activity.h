// Activities: what happened to the directory's users and to the device. Each one is
// first written to the activity store, so nothing is lost while the device is offline,
// and an uploader per cloud connection sends the stored activities in batches on the
// channel "log", rendered into display texts, and deletes what it has sent.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/db/records.h"
#include "lib/protocol/messages.h"
#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace k7::activity {

inline constexpr int kLevelInfo = 0;
inline constexpr int kLevelWarning = 1;
inline constexpr int kLevelError = 2;
inline constexpr const char* kActorSystem = "system";
inline constexpr const char* kLogChannel = "log";
inline constexpr int kBatchSize = 100;

// Event keys.
inline constexpr const char* kUserEnabled = "user_enabled";
inline constexpr const char* kUserDisabled = "user_disabled";
inline constexpr const char* kUserRenamed = "user_renamed";
inline constexpr const char* kUserPrivilegeChanged = "user_privilege_changed";
inline constexpr const char* kUserSignedOut = "user_signed_out";
inline constexpr const char* kAgentApproved = "agent_approved";
inline constexpr const char* kAgentUpgraded = "agent_upgraded";
inline constexpr const char* kAgentUpgradeRefused = "agent_upgrade_refused";
inline constexpr const char* kAgentUninstalled = "agent_uninstalled";
inline constexpr const char* kUserLoginSucceeded = "user_login_succeeded";
inline constexpr const char* kUserLoginFailed = "user_login_failed";
inline constexpr const char* kUserCreated = "user_created";
inline constexpr const char* kUserPasswordUpdated = "user_password_updated";
// The agent's own warnings, beyond the catalogue the directory defines: a directory user
// that no local account may take (several match it, or it names a built-in account), and
// a message from the directory too large to take.
inline constexpr const char* kUserNotApplied = "user_not_applied";
inline constexpr const char* kAgentMessageDropped = "agent_message_dropped";
// The agent's own, beyond the directory's catalogue: sign-ins refused for a while after
// too many wrong passwords.
inline constexpr const char* kUserLockedOut = "user_locked_out";

// Event key -> display text, "[n]" standing for the n-th display argument.
const std::map<std::string, std::string, std::less<>>& Catalogue();
// "admin", "admin (password required sudo)" or "general user".
std::string PrivilegeDisplayName(std::string_view privilege);
// "info", "warning", "error", or empty for any other level.
std::string LevelName(int level);
// The computer's host name, read once.
const std::string& HostName();

// Stores one activity and sets the pending flag (also when storing failed). Returns
// why storing failed, so that a caller who answers for the activity can say so.
Error AddToCache(uint64_t id, int level, db::TimePoint time, std::string actor, std::string event,
                std::vector<std::string> displayArgs);

// While one lives, the activities this thread records are kept and written together
// when it is flushed or ends (one transaction for all, not one each): a pass that records
// thousands of changes costs one commit per piece.
class Gathering {
 public:
  Gathering();
  ~Gathering();
  Gathering(const Gathering&) = delete;
  Gathering& operator=(const Gathering&) = delete;
  // Writes what was gathered so far.
  void Flush();
  void Hold(db::ActivityCtx a) { held_.push_back(std::move(a)); }

 private:
  std::vector<db::ActivityCtx> held_;
  Gathering* outer_;
};

// Activities of the agent itself: now, level info, actor "system".
void AddUserEnabled(const std::string& name);
void AddUserDisabled(const std::string& name);
void AddUserRenamed(const std::string& oldName, const std::string& newName);
void AddUserPrivilegeChanged(const std::string& name, const std::string& oldPrivilege,
                             const std::string& newPrivilege);
void AddUserSignedOut(const std::string& name);
void AddAgentApproved();
void AddAgentUpgraded(const std::string& version);
// Level warning: `why` says what stopped the user from being applied.
void AddUserNotApplied(const std::string& name, const std::string& why);
void AddAgentMessageDropped(uint64_t size, bool at_least, uint64_t limit);
// An upgrade order the agent refused (level error): the build ordered and why.
void AddAgentUpgradeRefused(const std::string& build, const std::string& reason);
// Level warning: the user was locked out after `failures` refused proofs in a row.
void AddUserLockedOut(const std::string& name, int failures);

// Records "agent_upgraded" when "agent_version" differs from `agentVersion` (or is
// missing), after writing the new value.
void UpdateIfAgentUpgraded(const std::string& agentVersion);

// Replaces every "[n]" of the template by argument n. Fails with "index out of range"
// for an argument that is not there.
Result<std::string> replaceWithArgs(std::string_view tmpl, const std::vector<std::string>& args);
// The wire form of one activity; fails for an unknown event or a failed rendering.
Result<protocol::ActivityMessage> ToMessage(const db::ActivityCtx& activity);

// Queues one batch on the cloud channel.
using Sender = std::function<Error(const std::vector<protocol::ActivityMessage>&)>;
// The default sender: the batch queued on the process-wide conversation, and written to
// the connection before it returns without error.
Error SendOnConversation(const std::vector<protocol::ActivityMessage>& batch);

// Sends one batch and, once it is sent, deletes every listed activity from the store
// (those that failed to convert included).
void uploadActivity(const std::vector<db::ActivityCtx>& list, const Sender& send = SendOnConversation);

// A boolean with its own lock.
class atomicSetter {
 public:
  void Set(bool value);
  bool Get();
  // Runs `step` under the lock and stores its value when it reports no error.
  Error Fetch(const std::function<Result<bool>()>& step);
  // True as soon as the value is true; false when `stop` is raised first.
  bool Wait(const StopSignal& stop);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool value_ = false;
};

// The process-wide pending flag: true when the store may hold activities to send.
atomicSetter& Pending();
// Sets the pending flag from whether the activity store holds activities (at start,
// so that activities of an earlier run do not wait for a new one).
Error InitPendingFlag();

struct UploaderOptions {
  Duration pause = std::chrono::seconds(60);  // after every batch and after a failed listing
  Sender send = SendOnConversation;
};

// The uploader of one cloud connection; ends when `stop` is raised and counts itself
// out of `done`.
void RunUploader(const StopSignal& stop, WaitGroup& done, const UploaderOptions& options = {});

}  // namespace k7::activity
