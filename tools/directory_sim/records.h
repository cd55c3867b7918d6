// The files the directory simulator reads: its state (tenant, users, devices) and the
// registration of one device, which the provisioning tool writes. Header-only, so the
// provisioning tool can write a registration without the simulator's server.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lib/utils/json.h"

namespace k7::dirsim {

// One device known to the directory.
struct DeviceRegistration {
  std::string Uuid;       // the device identifier the agent sends (BIOS UUID of its signature)
  std::string PublicKey;  // PEM (SubjectPublicKeyInfo) of the key that signs the dial
  std::string MetaKey;    // base64 of the master key encrypted under the device's key2
  std::string Status;     // what "deviceStatus" answers; "updated" (approved) when empty
  static constexpr auto Fields() {
    using T = DeviceRegistration;
    return std::tuple{json::F("uuid", &T::Uuid), json::F("publicKey", &T::PublicKey),
                      json::F("metaKey", &T::MetaKey), json::F("status", &T::Status)};
  }
};

// One directory user as the operator describes it. Either a password (turned into a
// salt and verifier by the sign-in client's scheme when loaded, never kept) or a
// ready salt and verifier with their scheme.
struct UserSeed {
  std::string ID;  // "id-<username>" when empty
  std::string Username;
  std::string DisplayName;
  std::string Password;
  int64_t Iterations = 0;  // of the password scheme; its default when 0
  std::string SrpSalt;
  std::string SrpVerifier;
  std::string HashType;
  std::string HashMeta;
  std::string UserStatus;  // "Active" when empty
  std::string Privilege;   // "general" when empty
  int64_t UID = 0;
  int64_t GID = 0;
  std::string TOTPKey;
  int64_t Version = 0;  // 1 when 0
  bool Forbidden = false;
  static constexpr auto Fields() {
    using T = UserSeed;
    return std::tuple{json::F("id", &T::ID),
                      json::F("username", &T::Username),
                      json::F("displayName", &T::DisplayName),
                      json::F("password", &T::Password),
                      json::F("iterations", &T::Iterations),
                      json::F("srpSalt", &T::SrpSalt),
                      json::F("srpVerifier", &T::SrpVerifier),
                      json::F("hashType", &T::HashType),
                      json::F("hashMeta", &T::HashMeta),
                      json::F("userStatus", &T::UserStatus),
                      json::F("privilege", &T::Privilege),
                      json::F("uid", &T::UID),
                      json::F("gid", &T::GID),
                      json::F("totpKey", &T::TOTPKey),
                      json::F("version", &T::Version),
                      json::F("forbidden", &T::Forbidden)};
  }
};

// The simulator's state file.
struct StateFile {
  std::string Tenant;
  std::vector<UserSeed> Users;
  std::vector<DeviceRegistration> Devices;
  static constexpr auto Fields() {
    using T = StateFile;
    return std::tuple{json::F("tenant", &T::Tenant), json::F("users", &T::Users), json::F("devices", &T::Devices)};
  }
};

}  // namespace k7::dirsim
