// The actions of the sign-in pipe after "auth": their names and argument and result
// records, declared once for the service and its clients.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/utils/json.h"

namespace k7::ipc {

inline constexpr std::string_view kActionAuth = "auth";
inline constexpr std::string_view kActionSetConnected = "set_connected";
inline constexpr std::string_view kActionGetRandomKey = "get_random_key";
inline constexpr std::string_view kActionCheckWebsocketConnected = "check_websocket_connected";
inline constexpr std::string_view kActionCheckMasterKey = "check_master_key";
inline constexpr std::string_view kActionCheckLogin = "check_login";
inline constexpr std::string_view kActionAddActivity = "add_activity";

// {} (the results of set_connected, check_login and add_activity).
struct EmptyResult {
  static constexpr auto Fields() { return std::tuple{}; }
};

struct SetConnectedRequest {
  bool Connected = false;
  static constexpr auto Fields() { return std::tuple{json::F("connected", &SetConnectedRequest::Connected)}; }
};
// The state the cloud connection reached when the request's wait ended.
struct SetConnectedResponse {
  bool Connected = false;
  static constexpr auto Fields() { return std::tuple{json::F("connected", &SetConnectedResponse::Connected)}; }
};

struct GetRandomKeyRequest {
  std::string Username;
  static constexpr auto Fields() { return std::tuple{json::F("username", &GetRandomKeyRequest::Username)}; }
};

struct GetRandomKeyResult {
  std::string Key;  // base64
  static constexpr auto Fields() { return std::tuple{json::F("key", &GetRandomKeyResult::Key)}; }
};

struct CheckReadyResult {
  bool Ready = false;
  static constexpr auto Fields() { return std::tuple{json::F("ready", &CheckReadyResult::Ready)}; }
};
using CheckWebsocketConnectedResult = CheckReadyResult;
using CheckMasterKeyResult = CheckReadyResult;

struct CheckLoginRequest {
  uint64_t ProcessID = 0;
  static constexpr auto Fields() { return std::tuple{json::F("process_id", &CheckLoginRequest::ProcessID)}; }
};
using CheckLoginResponse = EmptyResult;

struct AddActivityRequest {
  int Level = 0;
  int64_t LogTime = 0;  // milliseconds since 1970-01-01 00:00 UTC
  std::string Actor;
  std::string Event;
  std::vector<std::string> DisplayArgs;
  static constexpr auto Fields() {
    using T = AddActivityRequest;
    return std::tuple{json::F("level", &T::Level), json::F("log_time", &T::LogTime), json::F("actor", &T::Actor),
                      json::F("event", &T::Event), json::F("display_args", &T::DisplayArgs)};
  }
};
using AddActivityResponse = EmptyResult;

}  // namespace k7::ipc
