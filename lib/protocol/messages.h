// Every record carried in the "data" member of a cloud envelope, and the channel
// names. Each record is declared once; its JSON form follows from Fields().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/user/context/user_ctx.h"
#include "lib/utils/json.h"

namespace k7::protocol {

// Channel names.
inline constexpr std::string_view kChannelDeviceMetaKey = "deviceMetaKey";
inline constexpr std::string_view kChannelDeviceStatus = "deviceStatus";
inline constexpr std::string_view kChannelNotifyDevice = "notifyDevice";
inline constexpr std::string_view kChannelUser = "user";
inline constexpr std::string_view kChannelUserChangedEvent = "userChangedEvent";
inline constexpr std::string_view kChannelGroupChangedEvent = "groupChangedEvent";
inline constexpr std::string_view kChannelCommand = "command";
inline constexpr std::string_view kChannelError = "error";
inline constexpr std::string_view kChannelDeviceUpgrade = "deviceUpgrade";
inline constexpr std::string_view kChannelSystemInfo = "systemInfo";
inline constexpr std::string_view kChannelSystemStatus = "systemStatus";
inline constexpr std::string_view kChannelLog = "log";
// CollectLogs in lib/logger/report.cpp searches log lines for the literal ">>> [deviceLog]", so a
// change of this name must be made there too, or earlier reports would be collected again.
inline constexpr std::string_view kChannelDeviceLog = "deviceLog";

using json::F;

// ---- sent by the agent ----

// Asks for the master key.
struct GetDeviceMetaKey {
  // The tuple is empty because the request has no members; Fields() is still declared, since the
  // JSON form follows from it.
  static constexpr auto Fields() { return std::tuple{}; }
};

// Asks for the device status.
struct GetDeviceStatus {
  static constexpr auto Fields() { return std::tuple{}; }
};

// loginManager::Request fills this by position with the user name and 0, so the order of the two
// members matters as well as their wire names.
struct GetSingleUser {
  std::string ID;       // directory identifier or user name, see GetUsers::IDType
  int64_t Version = 0;  // the version held; 0 when none
  static constexpr auto Fields() { return std::tuple{F("id", &GetSingleUser::ID), F("version", &GetSingleUser::Version)}; }
};

inline constexpr std::string_view kIDTypeID = "ID";
inline constexpr std::string_view kIDTypeUsername = "Username";

// One IDType covers the whole list, so identifiers and user names cannot be mixed in a query. A
// sign-in by "alice" sends Users = {{"alice", 0}} with IDType = "Username".
struct GetUsers {
  std::vector<GetSingleUser> Users;
  std::string IDType;  // "ID" or "Username"
  static constexpr auto Fields() { return std::tuple{F("users", &GetUsers::Users), F("idType", &GetUsers::IDType)}; }
};

// The numbers start at 0 and the texts empty, so a value that is not filled in is still defined.
struct SystemInfo {
  std::string Platform;
  std::string Hostname;
  std::string AgentVersion;
  std::string AgentAPIVersion;
  std::string CPUBrand;
  int32_t CPUPhysicalCores = 0;
  int32_t CPULogicalCores = 0;
  int64_t Memory = 0;
  std::string UUID;
  std::string SerialNumber;
  std::string OS;
  std::string OSVersion;
  std::string Arch;
  // Each wire name is spelled out beside its member and may differ in more than the first letter:
  // AgentAPIVersion travels as agentApiVersion. A new member needs an entry here to appear in the
  // JSON, while renaming a C++ member leaves the wire name alone.
  static constexpr auto Fields() {
    using T = SystemInfo;
    return std::tuple{F("platform", &T::Platform),         F("hostname", &T::Hostname),
                      F("agentVersion", &T::AgentVersion), F("agentApiVersion", &T::AgentAPIVersion),
                      F("cpuBrand", &T::CPUBrand),         F("cpuPhysicalCores", &T::CPUPhysicalCores),
                      F("cpuLogicalCores", &T::CPULogicalCores), F("memory", &T::Memory),
                      F("uuid", &T::UUID),                 F("serialNumber", &T::SerialNumber),
                      F("os", &T::OS),                     F("osVersion", &T::OSVersion),
                      F("arch", &T::Arch)};
  }
};

struct SystemStatus {
  // A machine booted one day after the epoch has 86400 here, however long it has been running; the
  // running time is the current time minus this value.
  int64_t Uptime = 0;  // boot time, seconds since 1970-01-01 UTC
  int64_t StorageTotal = 0;
  int64_t StorageUsage = 0;
  bool DiskEncrypted = false;
  std::string PrimaryIP;
  static constexpr auto Fields() {
    using T = SystemStatus;
    return std::tuple{F("uptime", &T::Uptime), F("storageTotal", &T::StorageTotal),
                      F("storageUsage", &T::StorageUsage), F("diskEncrypted", &T::DiskEncrypted),
                      F("primaryIp", &T::PrimaryIP)};
  }
};

// One entry of the list sent on "log".
struct ActivityMessage {
  std::string Level;
  int64_t Timestamp = 0;
  std::string Actor;
  std::string Event;
  static constexpr auto Fields() {
    using T = ActivityMessage;
    return std::tuple{F("level", &T::Level), F("timestamp", &T::Timestamp), F("actor", &T::Actor),
                      F("event", &T::Event)};
  }
};

// Has the shape of one entry of the map CollectLogs returns: a file name and the lines kept from
// that file.
struct DeviceLogMessage {
  std::string File;
  std::vector<std::string> Logs;
  static constexpr auto Fields() { return std::tuple{F("file", &DeviceLogMessage::File), F("logs", &DeviceLogMessage::Logs)}; }
};

// ---- received by the agent ----

struct DeviceMetaKeyMessage {
  std::string Key;  // base64 of the master key encrypted under the hardware-bound key
  static constexpr auto Fields() { return std::tuple{F("key", &DeviceMetaKeyMessage::Key)}; }
};

struct DeviceStatusMessage {
  std::string Status;
  static constexpr auto Fields() { return std::tuple{F("status", &DeviceStatusMessage::Status)}; }
};

struct NotifyDeviceMessage {
  std::string Action;  // "remove", "approve", "restrict", "unrestrict" or "fullsync"
  static constexpr auto Fields() { return std::tuple{F("action", &NotifyDeviceMessage::Action)}; }
};

// The directory's user record: the shared in-process record under its wire name.
using UserInfo = user::UserCtx;

// The outcomes are kept apart: NotFound and Forbidden are lists of bare strings, and only Users
// holds full records. A forbidden user thus comes without a record, which fits
// ILoginManager::Done, where such a record carries only the name.
struct UserInfos {
  std::vector<std::string> NotFound;
  std::vector<std::string> Forbidden;
  std::vector<UserInfo> Users;
  std::string IDType;
  static constexpr auto Fields() {
    using T = UserInfos;
    return std::tuple{F("notFound", &T::NotFound), F("forbidden", &T::Forbidden), F("users", &T::Users),
                      F("idType", &T::IDType)};
  }
};

struct UserChangeMessage {
  std::string UserID;
  std::string Username;
  std::string Event;
  std::string Meta;
  int64_t Version = 0;
  static constexpr auto Fields() {
    using T = UserChangeMessage;
    // UserID travels as "id", not under its member name.
    return std::tuple{F("id", &T::UserID), F("username", &T::Username), F("event", &T::Event), F("meta", &T::Meta),
                      F("version", &T::Version)};
  }
};

// Unlike UserChangeMessage, this has no identifier or name member, so the group cannot be read
// from a field of its own.
struct GroupChangeMessage {
  std::string Event;
  std::string Meta;
  int64_t Version = 0;
  static constexpr auto Fields() {
    using T = GroupChangeMessage;
    return std::tuple{F("event", &T::Event), F("meta", &T::Meta), F("version", &T::Version)};
  }
};

struct CommandMessage {
  std::string UUID;
  std::string Script;
  std::string Action;
  int64_t Timestamp = 0;
  static constexpr auto Fields() {
    using T = CommandMessage;
    return std::tuple{F("uuid", &T::UUID), F("script", &T::Script), F("action", &T::Action),
                      F("timestamp", &T::Timestamp)};
  }
};

struct ErrorMessage {
  // The default 0 is none of the listed codes, so an unfilled message cannot pass for one of them.
  int64_t Code = 0;  // 3 removed, 4 duplicate device identifier, 5 restricted
  std::string Message;
  int64_t Timestamp = 0;
  static constexpr auto Fields() {
    using T = ErrorMessage;
    return std::tuple{F("code", &T::Code), F("message", &T::Message), F("timestamp", &T::Timestamp)};
  }
};

// The version parts are text, so ordering two versions needs a conversion to numbers first: as
// strings, "10" sorts before "9".
struct DeviceUpgrade {
  std::string Major;
  std::string Minor;
  std::string Hotfix;
  std::string BuildNumber;
  std::string Url;
  std::string Checksum;  // MD5 of the package, lower-case hexadecimal
  static constexpr auto Fields() {
    using T = DeviceUpgrade;
    // build_number is written with an underscore, unlike the other wire names here, and must keep
    // it to be matched.
    return std::tuple{F("major", &T::Major), F("minor", &T::Minor), F("hotfix", &T::Hotfix),
                      F("build_number", &T::BuildNumber), F("url", &T::Url), F("checksum", &T::Checksum)};
  }
};

}  // namespace k7::protocol
