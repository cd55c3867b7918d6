// The records of the random and activity stores, and the fixed error "user not found".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/user/context/user_ctx.h"
#include "lib/utils/error.h"

namespace k7::db {

// "user not found": no row for the user asked for.
const Error& ErrUserNotFound();

// One row of the random store's `user` table.
struct RandomDbUserCtx {
  std::string UserID;
  std::string Username;
  std::string FullName;
  bool PwDirty = false;
  std::string HashType;
  std::string HashMeta;
  int64_t LastLogin = 0;

  friend bool operator==(const RandomDbUserCtx&, const RandomDbUserCtx&) = default;
};

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// One cached activity.
struct ActivityCtx {
  uint64_t ID = 0;
  int Level = 0;
  TimePoint LogTime;
  std::string Actor;
  std::string Event;
  std::vector<std::string> DisplayArgs;

  friend bool operator==(const ActivityCtx&, const ActivityCtx&) = default;
};

// Texts of entries for error messages and log lines. Records that carry a verifier,
// salt, one-time-password key or hash parameters show only who they are about.
std::string EntryText(const user::UserCtx& u);
std::string EntryText(const RandomDbUserCtx& u);
std::string EntryText(const ActivityCtx& a);
std::string EntryText(uint64_t id);

// The stored form of a point in time: "2006-01-02 15:04:05.999999999+00:00" (fraction
// without trailing zeros, left out when zero; written in UTC).
std::string FormatTimestamp(TimePoint t);
// Reads the stored form with any zone offset.
Result<TimePoint> ParseTimestamp(std::string_view text);

}  // namespace k7::db
