#include "lib/service/ws_thread.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/key2.h"
#include "lib/protocol/messages.h"
#include "lib/service/log.h"
#include "lib/service/verifier_db.h"
#include "lib/utils/agent_state.h"
#include "lib/utils/config.h"
#include "lib/utils/device_status.h"

namespace k7::service {

namespace {
// A channel missing from this list gets no dummy entry, so a new channel has to be added here as
// well as to the maps that activate it.
constexpr const char* kKnownChannels[] = {"notifyDevice", "deviceStatus", "deviceMetaKey",
                                          "user",         "userChangedEvent", "groupChangedEvent",
                                          "command",      "error",        "deviceUpgrade"};

// These statuses end the connect loop for good: connectionTask returns, and a later change of
// status does not restart it.
bool unusableStatus(const std::string& s) {
  return s == utils::kStatusRemoved || s == utils::kStatusDeviceSignatureChanged ||
         s == utils::kStatusDeviceUuidDuplicated;
}
}  // namespace

websocket::MessageRoute getDummyRouteMap(const Handlers& h) {
  websocket::MessageRoute r;
  for (const char* ch : kKnownChannels) r.routeMap[ch] = h.dummy;
  return r;
}

bool routeMapForStatus(const std::string& status, const Handlers& h, websocket::MessageRoute& out) {
  // `out` is overwritten even when the result is false; it then holds the dummy map.
  out = getDummyRouteMap(h);
  auto& m = out.routeMap;
  if (status == utils::kStatusStaged) {
    m["notifyDevice"] = h.notifyDevice;
    m["error"] = h.error;
    m["deviceUpgrade"] = h.deviceUpgrade;
  } else if (status == utils::kStatusRestricted) {
    m["notifyDevice"] = h.notifyDevice;
    m["error"] = h.error;
  } else if (status == utils::kStatusApproved) {
    m["notifyDevice"] = h.notifyDevice;
    m["user"] = h.user;
    m["userChangedEvent"] = h.userChange;
    m["groupChangedEvent"] = h.groupChange;
    m["command"] = h.command;
    m["error"] = h.error;
    m["deviceUpgrade"] = h.deviceUpgrade;
  } else {
    return false;
  }
  return true;
}

websocket::MessageRoute masterKeyRouteMap(const Handlers& h) {
  auto r = getDummyRouteMap(h);
  r.routeMap["deviceMetaKey"] = h.deviceMetaKey;
  r.routeMap["error"] = h.error;
  // The verifier store may not be open yet at this stage, so notifications go to the handler that
  // starts no sync.
  r.routeMap["notifyDevice"] = h.notifyDeviceNoSync;
  return r;
}

websocket::MessageRoute deviceStatusRouteMap(const Handlers& h) {
  auto r = getDummyRouteMap(h);
  r.routeMap["deviceStatus"] = h.deviceStatus;
  r.routeMap["error"] = h.error;
  r.routeMap["notifyDevice"] = h.notifyDeviceNoSync;
  return r;
}

Duration backoffDelay(int failures, bool jitter, std::mt19937_64& rng) {
  using std::chrono::milliseconds;
  // 2^failures - 1 seconds, capped at 10; failures beyond 4 are capped anyway.
  const int64_t seconds = failures >= 4 ? 10 : std::min<int64_t>((int64_t{1} << failures) - 1, 10);
  const int64_t full_ms = seconds * 1000;
  if (!jitter || full_ms == 0) return milliseconds(full_ms);
  // Uniform between a tenth of the wait and 1.9 times it: its mean is the wait itself,
  // so a fleet dials as often as without jitter, only not in step, and spread nearly as
  // widely as that mean allows; never at once, though (a redial after a message over
  // the limit must wait).
  std::uniform_int_distribution<int64_t> pick(full_ms / 10, full_ms * 19 / 10);
  return milliseconds(pick(rng));
}

// Anything below a millisecond is cut off. 3600500 ms becomes "1h0m0.5s": once hours are written,
// the minutes follow even when they are zero.
std::string formatDuration(Duration d) {
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(d).count();
  if (ms == 0) return "0s";
  std::string out;
  int64_t rest = ms;
  if (rest >= 3600000) {
    out += fmt::format("{}h", rest / 3600000);
    rest %= 3600000;
  }
  if (rest >= 60000 || !out.empty()) {
    out += fmt::format("{}m", rest / 60000);
    rest %= 60000;
  }
  const int64_t s = rest / 1000, frac = rest % 1000;
  if (frac == 0) return out + fmt::format("{}s", s);
  // Padding to three digits keeps the leading zeros: 50 ms is "050", trimmed to "05", and prints
  // as "0.05s". The trimming stops because frac is not zero here.
  std::string f = fmt::format("{:03}", frac);
  while (f.back() == '0') f.pop_back();
  return out + fmt::format("{}.{}s", s, f);
}

Result<ConnectionInfo> collectConnectionInfo() {
  ConnectionInfo info;
  auto tenant = utils::Config().GetConfig(utils::kTenant);
  if (!tenant.ok()) {
    Log().Error("GetConfig for tenant failed {}", tenant.error());
    return tenant.error();
  }
  auto domain = utils::Config().GetConfig(utils::kDomain);
  if (!domain.ok()) {
    Log().Error("GetConfig for domain failed {}", domain.error());
    return domain.error();
  }
  auto key = crypto::GetPrivateKey();
  if (!key.ok()) {
    Log().Error("GetPrivateKey failed {}", key.error());
    return key.error();
  }
  info.tenant = *tenant;
  info.domain = *domain;
  info.private_key = std::move(*key);
  return info;
}

Error getInitInfo(const StopSignal& conn_stop, const WebsocketOptions& o) {
  auto& conv = websocket::GetConversation();
  utils::Flags().set(false, {utils::DeviceStatusReady});
  if (crypto::MasterKey().IsEmpty()) {
    conv.SetRouteMap(masterKeyRouteMap(o.handlers));
    if (auto err = conv.BufferResponse("deviceMetaKey", protocol::GetDeviceMetaKey{})) {
      Log().Error("Failed to BufferResponse {}", err);
      return err;
    }
    if (!utils::Flags().Wait(utils::MasterKeyReady, true, &conn_stop, o.init_wait)) {
      return Error::New("master key is not ready in time");
    }
  }
  // Opened on every connection until an opening succeeds, not only on the one that
  // brought the master key: after one failed opening the key is held, and the store
  // would otherwise stay closed for the life of the process.
  if (!utils::Flags().Get(utils::VerifierDbReady)) {
    if (auto err = initializeVerifierDb()) return err;
    utils::Flags().set(true, {utils::VerifierDbReady});
    Log().Info("Verifier db ready");
  }
  conv.SetRouteMap(deviceStatusRouteMap(o.handlers));
  if (auto err = conv.BufferResponse("deviceStatus", protocol::GetDeviceStatus{})) {
    Log().Error("Failed to BufferResponse {}", err);
    return err;
  }
  if (!utils::Flags().Wait(utils::DeviceStatusReady, true, &conn_stop, o.init_wait)) {
    return Error::New("device status is not ready in time");
  }
  return {};
}

// The conversation runner is not started on this path, so each report is pushed out by a direct
// SendResponse. The two reports are independent: a failure of the first does not hold back the
// second, and the later error is the one returned.
Error rebootNeededDo(const WebsocketOptions& o) {
  auto& conv = websocket::GetConversation();
  conv.SetRouteMap(getDummyRouteMap(o.handlers));
  Error last;
  if (auto err = reportSystemStatus()) {
    Log().Error("reportSystemStatus failed {}", err);
    last = err;
  } else if (auto err2 = conv.SendResponse()) {
    Log().Error("SendResponse for reportSystemStatus failed {}", err2);
    last = err2;
  }
  if (auto err = reportSystemInfo()) {
    Log().Error("reportSystemInfo failed {}", err);
    last = err;
  } else if (auto err2 = conv.SendResponse()) {
    Log().Error("SendResponse for reportSystemInfo failed {}", err2);
    last = err2;
  }
  return last;
}

namespace {

// The device tells the directory once (per process) that a message was too large for
// it; each time it happens is in the log.
void reportMessageTooLarge(const websocket::TooLarge& big) {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  activity::AddAgentMessageDropped(big.size, big.at_least, big.limit);
}

// The current connection, shared between the connection task and the stop path.
struct connectionSlot {
  // Held while the connection task stores conn and while the stop path reads and closes it.
  std::mutex lock;
  std::shared_ptr<websocket::ConnectionInterface> conn;
};

// Threads of one connection: the conversation runner, the reporter and the uploader.
struct connectionThreads {
  WaitGroup group;
  // Raised when the conversation ends; it cuts short the waits in getInitInfo and is the stop
  // signal given to the reporter and the uploader.
  StopSignal stop;
};

void connectionTask(const StopSignal& stop, connectionSlot& slot, const WebsocketOptions& o) {
  auto& flags = utils::Flags();
  auto& conv = websocket::GetConversation();
  std::mt19937_64 rng(std::random_device{}());
  int failures = 0;
  for (;;) {
    if (stop.IsRaised()) return;
    if (flags.Get(utils::DisconnectedMock)) {
      Log().Info("DisconnectedMock set, don't connect");
      if (stop.WaitFor(o.mock_pause)) return;
      continue;
    }
    const std::string status = utils::GetDeviceStatus();
    if (unusableStatus(status)) {
      Log().Info("deviceStatus go into {}, break", status);
      utils::State().StoppedConnecting("device status " + status + ": no directory connection until the next start");
      return;
    }
    auto delay = backoffDelay(failures, o.jitter, rng);
    delay = std::chrono::duration_cast<Duration>(delay * (static_cast<double>(o.backoff_unit.count()) / 1e9));
    Log().Info("sleep {}", formatDuration(delay));
    if (stop.WaitFor(delay)) return;

    auto info = collectConnectionInfo();
    if (!info.ok()) {
      utils::State().ConnectionFailed(fmt::format("tenant, domain or device key unreadable ({})", info.error()));
      ++failures;
      continue;
    }
    Log().Info("connect to server '{}'", info->domain);

    // The stop cancels the dial: it ends at once however long the directory hangs.
    websocket::DialOptions dial = o.dial;
    dial.cancel = stop;
    auto dialled = websocket::GetConnection(o.device_id ? o.device_id() : std::string(), info->tenant, info->domain,
                                            info->private_key, dial);
    // The key's text served the dial's signature only: it does not stay for the connection.
    crypto::WipeBytes(info->private_key);
    std::shared_ptr<websocket::ConnectionInterface> conn;
    {
      // Under the slot's lock: a stop raised from here on finds the connection in the slot.
      std::lock_guard l(slot.lock);
      if (stop.IsRaised()) {
        if (dialled.ok()) (void)(*dialled)->Close();
        return;
      }
      if (dialled.ok()) slot.conn = conn = *dialled;
    }
    if (!conn) {
      Log().Warn("create connection failed: {}", dialled.error());
      utils::State().ConnectionFailed(fmt::format("dialling {} failed ({})", info->domain, dialled.error()));
      ++failures;
      continue;
    }
    Log().Info("connect to server '{}' success", info->domain);
    conv.SetConnection(conn);

    if (status == utils::kStatusRebootNeeded) {
      (void)rebootNeededDo(o);
      utils::State().StoppedConnecting(
          "reported to the directory after the installation: restart the service (or the computer) to go on");
      return;
    }

    // The threads outlive this pass when the task ends with the connection running.
    auto threads = std::make_shared<connectionThreads>();
    threads->group.Add(3);
    std::thread([threads, ro = o.reporter] { runReporter(threads->group, threads->stop, ro); }).detach();
    std::thread([threads, &conv] {
      Log().Info("Conversation start");
      conv.Run();
      threads->stop.Raise();
      threads->group.Done();
      Log().Info("Conversation stop");
    }).detach();
    std::thread([threads, uo = o.uploader] { activity::RunUploader(threads->stop, threads->group, uo); }).detach();

    // A connection that ends on a message over the limit counts as a failed dial: the
    // directory would send the same message again at once.
    auto overLimit = [&] {
      auto big = websocket::TooLargeOf(conv.EndError());
      if (!big) return false;
      reportMessageTooLarge(*big);
      return true;
    };
    const int failedBefore = failures;
    if (auto err = getInitInfo(threads->stop, o)) {
      if (utils::GetDeviceStatus() != utils::kStatusRestricted) {
        Log().Error("getInitInfo failed: {}", err);
        utils::State().ConnectionFailed(fmt::format("setting up the connection failed ({})", err));
        ++failures;
        (void)conn->Close();
        threads->group.Wait();
        (void)overLimit();
        continue;
      }
      Log().Warn("getInitInfo failed: {}", err);
    }
    failures = 0;

    const std::string settled = utils::GetDeviceStatus();
    websocket::MessageRoute route;
    if (!routeMapForStatus(settled, o.handlers, route)) {
      Log().Info("deviceStatus go into {}, break", settled);
      utils::State().StoppedConnecting("device status " + settled + ": no directory connection until the next start");
      return;
    }
    conv.SetRouteMap(std::move(route));
    if (settled == utils::kStatusApproved && o.sync) (void)o.sync->SyncUser(false);
    flags.set(true, {utils::WebsocketConnected});
    utils::State().Connected(true);
    threads->group.Wait();
    (void)conn->Close();
    flags.set(false, {utils::WebsocketConnected});
    utils::State().Connected(false);
    if (overLimit()) failures = failedBefore + 1;
  }
}

}  // namespace

void websocketThread(const StopSignal& stop, const WebsocketOptions& options) {
  Log().Info("[websocketThreads] start");
  connectionSlot slot;
  std::thread task([&] { connectionTask(stop, slot, options); });
  // Waits for the stop, not for the task: if the task has returned by itself, this thread still
  // stays until the stop is raised.
  stop.Wait();
  {
    std::lock_guard l(slot.lock);
    if (slot.conn) (void)slot.conn->Close();
  }
  // The task refers to slot, stop and options, so it must end before this function returns.
  task.join();
  Log().Info("[websocketThreads] stopped");
}

}  // namespace k7::service
