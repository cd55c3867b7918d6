#include "lib/activity/activity.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "lib/activity/log.h"
#include "lib/db/stores.h"
#include "lib/system/system.h"
#include "lib/utils/config.h"
#include "lib/utils/device_status.h"
#include "lib/utils/json.h"
#include "lib/websocket/conversation.h"

namespace k7::activity {

const std::map<std::string, std::string, std::less<>>& Catalogue() {
  static const auto* c = new std::map<std::string, std::string, std::less<>>{
      {kUserEnabled, "[0] has been taken over by K7 Identity successfully."},
      {kUserDisabled, "[0] has been disabled on [1] successfully."},
      {kUserRenamed, "[0] has been renamed to [1] on [2]."},
      {kUserPrivilegeChanged, "[0]'s privilege has been changed from [1] to [2] on [3] successfully."},
      {kUserSignedOut, "[0] has been forced to sign out on [1]."},
      {kAgentApproved, "[0] has been taken over by K7 Identity successfully."},
      {kAgentUpgraded, "Agent on [0] has been upgraded to [1] successfully."},
      {kAgentUpgradeRefused, "Agent on [0] refused the upgrade to build [1]: [2]."},
      {kAgentUninstalled,
       "[0] has been changed to Agent Removed status as the agent is detected to be uninstalled on the device."},
      {kUserLoginSucceeded, "[0] has signed in to [1] successfully."},
      {kUserLoginFailed, "[0] has failed to sign in to [1]."},
      {kUserCreated, "[0] has been created on [1] as a [2] successfully."},
      {kUserPasswordUpdated, "[0]'s password has been changed on [1]."},
      {kUserNotApplied, "[0] has not been applied to a local account on [1]: [2]."},
      {kAgentMessageDropped,
       "A directory message of [0] bytes to [1] was over the agent's limit of [2] bytes and has been dropped."},
      {kUserLockedOut, "[0] has been locked out on [1] after [2] failed sign-ins."},
  };
  return *c;
}

std::string PrivilegeDisplayName(std::string_view privilege) {
  std::string lower(privilege);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "administrator") return "admin";
  if (lower == "sudo") return "admin (password required sudo)";
  return "general user";
}

std::string LevelName(int level) {
  switch (level) {
    case kLevelInfo:
      return "info";
    case kLevelWarning:
      return "warning";
    case kLevelError:
      return "error";
    default:
      return "";
  }
}

const std::string& HostName() {
  static const std::string* name = [] {
    auto h = system::DefaultManager().Hostname();
    if (!h.ok()) Log().Error("Failed to get Hostname {}", h.error());
    return new std::string(h.ok() ? *h : "");
  }();
  return *name;
}

namespace {
thread_local Gathering* t_gathering = nullptr;
}  // namespace

Gathering::Gathering() : outer_(t_gathering) { t_gathering = this; }

Gathering::~Gathering() {
  Flush();
  t_gathering = outer_;
}

void Gathering::Flush() {
  if (held_.empty()) return;
  if (Error err = db::ActivityDb().InsertActivityCache(held_)) Log().Error("InsertActivityCache: {}", err);
  held_.clear();
  Pending().Set(true);
}

Error AddToCache(uint64_t id, int level, db::TimePoint time, std::string actor, std::string event,
                 std::vector<std::string> displayArgs) {
  db::ActivityCtx a{id, level, time, std::move(actor), std::move(event), std::move(displayArgs)};
  if (t_gathering) {
    t_gathering->Hold(std::move(a));
    return {};
  }
  Error err = db::ActivityDb().InsertActivityCache({a});
  if (err) Log().Error("InsertActivityCache: {}", err);
  Pending().Set(true);
  return err;
}

namespace {

void AddSystem(const char* event, std::vector<std::string> args, int level = kLevelInfo) {
  (void)AddToCache(0, level, std::chrono::system_clock::now(), kActorSystem, event, std::move(args));
}

}  // namespace

void AddUserEnabled(const std::string& name) { AddSystem(kUserEnabled, {name, HostName()}); }
void AddUserDisabled(const std::string& name) { AddSystem(kUserDisabled, {name, HostName()}); }
void AddUserRenamed(const std::string& oldName, const std::string& newName) {
  AddSystem(kUserRenamed, {oldName, newName, HostName()});
}
void AddUserPrivilegeChanged(const std::string& name, const std::string& oldPrivilege,
                             const std::string& newPrivilege) {
  AddSystem(kUserPrivilegeChanged,
            {name, PrivilegeDisplayName(oldPrivilege), PrivilegeDisplayName(newPrivilege), HostName()});
}
void AddUserSignedOut(const std::string& name) { AddSystem(kUserSignedOut, {name, HostName()}); }
void AddAgentApproved() { AddSystem(kAgentApproved, {HostName()}); }
void AddAgentUpgraded(const std::string& version) { AddSystem(kAgentUpgraded, {HostName(), version}); }
void AddUserNotApplied(const std::string& name, const std::string& why) {
  AddSystem(kUserNotApplied, {name, HostName(), why}, kLevelWarning);
}
void AddAgentMessageDropped(uint64_t size, bool at_least, uint64_t limit) {
  AddSystem(kAgentMessageDropped,
            {fmt::format("{}{}", at_least ? "more than " : "", size), HostName(), std::to_string(limit)},
            kLevelWarning);
}
void AddAgentUpgradeRefused(const std::string& build, const std::string& reason) {
  AddSystem(kAgentUpgradeRefused, {HostName(), build, reason}, kLevelError);
}
void AddUserLockedOut(const std::string& name, int failures) {
  AddSystem(kUserLockedOut, {name, HostName(), std::to_string(failures)}, kLevelWarning);
}

void UpdateIfAgentUpgraded(const std::string& agentVersion) {
  auto current = utils::Config().GetConfig(utils::kAgentVersion);
  if (current.ok() && *current == agentVersion) return;
  if (auto err = utils::Config().SetConfig(utils::kAgentVersion, agentVersion)) {
    Log().Error("utils.SetConfig {}", err);
    return;
  }
  AddAgentUpgraded(agentVersion);
}

Result<std::string> replaceWithArgs(std::string_view tmpl, const std::vector<std::string>& args) {
  static const std::regex placeholder(R"(\[(\d+)\])");
  std::string out;
  auto begin = tmpl.begin();
  for (std::regex_iterator<std::string_view::const_iterator> it(tmpl.begin(), tmpl.end(), placeholder), end;
       it != end; ++it) {
    const auto& m = *it;
    out.append(begin, m[0].first);
    const std::string digits = m[1].str();
    int64_t n = 0;
    if (!utils::ParseDecimal(digits, n))
      return Errorf("strconv.Atoi: parsing \"{}\": value out of range", digits);
    if (n < 0 || static_cast<size_t>(n) >= args.size()) return Error::New("index out of range");
    out += args[static_cast<size_t>(n)];
    begin = m[0].second;
  }
  out.append(begin, tmpl.end());
  return out;
}

Result<protocol::ActivityMessage> ToMessage(const db::ActivityCtx& a) {
  const auto& catalogue = Catalogue();
  auto it = catalogue.find(a.Event);
  if (it == catalogue.end()) return Errorf("unknown event '{}'", a.Event);
  auto text = replaceWithArgs(it->second, a.DisplayArgs);
  if (!text.ok()) return text.error();
  protocol::ActivityMessage m;
  m.Level = LevelName(a.Level);
  m.Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(a.LogTime.time_since_epoch()).count();
  m.Actor = a.Actor;
  m.Event = std::move(*text);
  return m;
}

Error SendOnConversation(const std::vector<protocol::ActivityMessage>& batch) {
  // Always a list, an empty one included.
  json::Json list = json::Json::array();
  for (const auto& m : batch) list.push_back(json::ToJson(m));
  // Waits for the write and its acknowledgement by the directory's system: the batch
  // leaves the store only then, so a connection that drops, or a process that dies,
  // with the batch still queued or unacknowledged loses nothing (the batch goes out
  // again later; the directory may then see it twice).
  return websocket::GetConversation().SendRawResponse(kLogChannel, json::Dump(list));
}

void uploadActivity(const std::vector<db::ActivityCtx>& list, const Sender& send) {
  std::vector<uint64_t> ids;
  std::vector<protocol::ActivityMessage> batch;
  for (const auto& a : list) {
    ids.push_back(a.ID);
    auto m = ToMessage(a);
    if (!m.ok()) {
      Log().Error("convert to activity message failed: {}", db::EntryText(a));
      continue;
    }
    batch.push_back(std::move(*m));
  }
  if (auto err = send(batch)) {
    Log().Error("upload activity failed: {}", err);
    return;
  }
  if (auto err = db::ActivityDb().DeleteActivityCache(ids)) Log().Error("DeleteActivityCache: {}", err);
}

void atomicSetter::Set(bool value) {
  {
    std::lock_guard l(mu_);
    value_ = value;
  }
  cv_.notify_all();
}

bool atomicSetter::Get() {
  std::lock_guard l(mu_);
  return value_;
}

Error atomicSetter::Fetch(const std::function<Result<bool>()>& step) {
  std::unique_lock l(mu_);
  auto v = step();
  if (!v.ok()) return v.error();
  value_ = *v;
  l.unlock();
  cv_.notify_all();
  return {};
}

bool atomicSetter::Wait(const StopSignal& stop) {
  // Woken at once by Set and by the stop; the one-second check stays as a fallback.
  auto sub = stop.OnRaise([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  for (;;) {
    if (value_) return true;
    if (stop.IsRaised()) return false;
    cv_.wait_for(l, std::chrono::seconds(1));
  }
}

atomicSetter& Pending() {
  static auto* p = new atomicSetter();
  return *p;
}

Error InitPendingFlag() {
  return Pending().Fetch([]() -> Result<bool> {
    auto list = db::ActivityDb().ListActivityCache(1);
    if (!list.ok()) return list.error();
    return !list->empty();
  });
}

void RunUploader(const StopSignal& stop, WaitGroup& done, const UploaderOptions& options) {
  Log().Info("[activity upload thread] start");
  for (;;) {
    if (stop.IsRaised()) break;
    if (!utils::Flags().Wait(utils::WebsocketConnected, true, &stop, Duration(-1))) break;
    if (!Pending().Wait(stop)) break;
    std::vector<db::ActivityCtx> list;
    Error err = Pending().Fetch([&]() -> Result<bool> {
      auto l = db::ActivityDb().ListActivityCache(kBatchSize);
      if (!l.ok()) return l.error();
      list = std::move(*l);
      return !list.empty();
    });
    if (err) {
      Log().Error("ListActivityCache: {}", err);
      if (stop.WaitFor(options.pause)) break;
      continue;
    }
    if (list.empty()) continue;
    uploadActivity(list, options.send);
    // At most one batch per pause.
    if (stop.WaitFor(options.pause)) break;
  }
  Log().Info("[activity upload thread] stop");
  done.Done();
}

}  // namespace k7::activity
