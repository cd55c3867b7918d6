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
// The agent's state for administrators (k7-status); offered in every device status.
inline constexpr std::string_view kActionStatus = "status";

// {} (the results of set_connected, check_login and add_activity).
struct EmptyResult {
  // With no fields listed there is nothing to encode, which gives the empty object.
  static constexpr auto Fields() { return std::tuple{}; }
};

struct SetConnectedRequest {
  bool Connected = false;
  // The JSON key is spelled out apart from the member name: the member can be renamed freely, but
  // a changed key breaks the peers built with the old one.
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

// Shared by two actions through the aliases below, so a field added here shows up in both results.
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
  // For example, 86400000 is 1970-01-02 00:00 UTC.
  int64_t LogTime = 0;  // milliseconds since 1970-01-01 00:00 UTC
  std::string Actor;
  std::string Event;
  std::vector<std::string> DisplayArgs;
  static constexpr auto Fields() {
    using T = AddActivityRequest;
    // A member left out of this list is not part of the JSON form, so a new one must be added here
    // as well.
    return std::tuple{json::F("level", &T::Level), json::F("log_time", &T::LogTime), json::F("actor", &T::Actor),
                      json::F("event", &T::Event), json::F("display_args", &T::DisplayArgs)};
  }
};
using AddActivityResponse = EmptyResult;

// The result of "status" (its argument is ignored). Times are milliseconds since
// 1970-01-01 00:00 UTC, 0 for never; counts are -1 when the store cannot tell. Nothing
// secret: no key, verifier or user record.
struct StatusResult {
  std::string Version;
  int64_t Started = 0;
  std::string StartupFailure;  // the start-up step that failed; empty when it did not
  std::string Tenant;          // empty when not configured
  std::string Domain;
  std::string DeviceStatus;
  bool DeviceStatusConfirmed = false;  // the directory gave it on the current connection
  bool Connected = false;
  int64_t ConnectedSince = 0;
  int64_t LastConnected = 0;
  std::string ConnectionError;  // why the last attempt failed
  int64_t ConnectionErrorAt = 0;
  std::string NotConnecting;    // why the agent stopped connecting until its next start
  int64_t LastFullSync = 0;
  std::string LastFullSyncResult;  // "ok" or its error
  bool MasterKey = false;
  bool VerifierStore = false;
  int64_t StoredUsers = -1;    // users in the random store
  int64_t VerifierUsers = -1;  // users in the verifier store (-1 while it is not open)
  int64_t PendingActivities = -1;
  std::string DataFolder;
  std::string LogFile;
  static constexpr auto Fields() {
    using T = StatusResult;
    return std::tuple{json::F("version", &T::Version),
                      json::F("started", &T::Started),
                      json::F("startup_failure", &T::StartupFailure),
                      json::F("tenant", &T::Tenant),
                      json::F("domain", &T::Domain),
                      json::F("device_status", &T::DeviceStatus),
                      json::F("device_status_confirmed", &T::DeviceStatusConfirmed),
                      json::F("connected", &T::Connected),
                      json::F("connected_since", &T::ConnectedSince),
                      json::F("last_connected", &T::LastConnected),
                      json::F("connection_error", &T::ConnectionError),
                      json::F("connection_error_at", &T::ConnectionErrorAt),
                      json::F("not_connecting", &T::NotConnecting),
                      json::F("last_full_sync", &T::LastFullSync),
                      json::F("last_full_sync_result", &T::LastFullSyncResult),
                      json::F("master_key", &T::MasterKey),
                      json::F("verifier_store", &T::VerifierStore),
                      json::F("stored_users", &T::StoredUsers),
                      json::F("verifier_users", &T::VerifierUsers),
                      json::F("pending_activities", &T::PendingActivities),
                      json::F("data_folder", &T::DataFolder),
                      json::F("log_file", &T::LogFile)};
  }
};

}  // namespace k7::ipc
