// The websocket thread: keeps one connection to the cloud directory, initialises each
// new connection (master key, verifier store, device status) and then routes the
// directory's messages by device status. Reconnects with a capped exponential back-off.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "lib/activity/activity.h"
#include "lib/handler/sync_service.h"
#include "lib/service/reporter.h"
#include "lib/utils/error.h"
#include "lib/utils/sync.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/conversation.h"

namespace k7::service {

// The channel handlers the route maps are made of. Handlers keep no state between
// messages, so one set serves every route map.
struct Handlers {
  std::shared_ptr<websocket::MessageHandlerInterface> dummy;
  std::shared_ptr<websocket::MessageHandlerInterface> user;
  std::shared_ptr<websocket::MessageHandlerInterface> userChange;
  std::shared_ptr<websocket::MessageHandlerInterface> groupChange;         // with the sync service
  std::shared_ptr<websocket::MessageHandlerInterface> notifyDevice;        // with the sync service
  std::shared_ptr<websocket::MessageHandlerInterface> notifyDeviceNoSync;  // during initialisation
  std::shared_ptr<websocket::MessageHandlerInterface> deviceStatus;
  std::shared_ptr<websocket::MessageHandlerInterface> deviceMetaKey;
  std::shared_ptr<websocket::MessageHandlerInterface> error;
  std::shared_ptr<websocket::MessageHandlerInterface> command;
  std::shared_ptr<websocket::MessageHandlerInterface> deviceUpgrade;
};

// The real handlers, holding `sync` where a handler starts full syncs.
Handlers defaultHandlers(std::shared_ptr<handler::ISyncService> sync);

// Every known channel on the Dummy handler, so that known channels without an active
// handler are dropped quietly.
websocket::MessageRoute getDummyRouteMap(const Handlers& h);
// The route map of a settled connection; false for a status that gets none.
bool routeMapForStatus(const std::string& status, const Handlers& h, websocket::MessageRoute& out);
websocket::MessageRoute masterKeyRouteMap(const Handlers& h);
websocket::MessageRoute deviceStatusRouteMap(const Handlers& h);

// The wait before dial attempt number failures+1: min(2^failures - 1, 10) seconds.
// With jitter the wait is drawn uniformly between a tenth of it and 1.9 times it (its
// mean is the wait), so that a fleet of agents cut off by one outage does not redial in
// lockstep, and dials no more often than without jitter.
Duration backoffDelay(int failures, bool jitter, std::mt19937_64& rng);
// A duration as a person reads it: "0s", "1s", "2.5s", "1m30s".
std::string formatDuration(Duration d);

struct WebsocketOptions {
  Handlers handlers;
  std::shared_ptr<handler::ISyncService> sync;
  // The device identifier sent with the dial.
  std::function<std::string()> device_id;
  Duration init_wait = std::chrono::seconds(30);  // each readiness wait of the initialisation
  Duration mock_pause = std::chrono::seconds(1);  // between checks while disconnection is mocked
  Duration backoff_unit = std::chrono::seconds(1);
  bool jitter = true;
  websocket::DialOptions dial;
  ReporterOptions reporter;
  activity::UploaderOptions uploader;
};

// tenant, domain and the device's private key.
struct ConnectionInfo {
  std::string tenant;
  std::string domain;
  std::string private_key;
};
Result<ConnectionInfo> collectConnectionInfo();

// The initialisation of a fresh connection. Both waits end early when `conn_stop`
// is raised (the connection went away).
Error getInitInfo(const StopSignal& conn_stop, const WebsocketOptions& options);

// A connection in "reboot_needed" only reports the system once, directly.
Error rebootNeededDo(const WebsocketOptions& options);

// Runs until `stop` is raised (or the device status forbids connecting).
void websocketThread(const StopSignal& stop, const WebsocketOptions& options);

}  // namespace k7::service
