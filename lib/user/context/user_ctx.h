// The user record shared by the sync, the stores, the local accounts and the sign-in.
// On the wire it is the directory's UserInfo record, with the same fields in the
// same order.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "lib/utils/json.h"
#include "platform/memory.h"

namespace k7::user {

struct UserCtx {
  std::string UserID;
  std::string Username;
  std::string DisplayName;
  std::string HashType;
  std::string HashMeta;
  std::string SrpVerifier;
  std::string SrpSalt;
  std::string UserStatus;  // "Active" or "Disabled"
  int64_t UID = 0;
  int64_t GID = 0;
  std::string TOTPKey;
  std::string Privilege;  // "administrator", "sudo", "local_admin" or "general"
  int64_t Version = 0;

  // Enabled unless the status is exactly "Disabled".
  bool IsEnabled() const { return UserStatus != "Disabled"; }

  friend bool operator==(const UserCtx&, const UserCtx&) = default;

  static constexpr auto Fields() {
    using json::F;
    return std::tuple{F("id", &UserCtx::UserID),           F("username", &UserCtx::Username),
                      F("displayName", &UserCtx::DisplayName), F("hashType", &UserCtx::HashType),
                      F("hashMeta", &UserCtx::HashMeta),   F("srpVerifier", &UserCtx::SrpVerifier),
                      F("srpSalt", &UserCtx::SrpSalt),     F("userStatus", &UserCtx::UserStatus),
                      F("uid", &UserCtx::UID),             F("gid", &UserCtx::GID),
                      F("totpKey", &UserCtx::TOTPKey),     F("privilege", &UserCtx::Privilege),
                      F("version", &UserCtx::Version)};
  }
};

// Overwrites the record's secrets (verifier, salt, one-time-password key, hash
// parameters) where they lie, once the record has served: freed memory would keep them.
inline void WipeSecrets(UserCtx& u) {
  for (std::string* s : {&u.SrpVerifier, &u.SrpSalt, &u.TOTPKey, &u.HashMeta}) {
    platform::SecureZero(s->data(), s->size());
    s->clear();
  }
}

}  // namespace k7::user
