/*
 * Turns store records into short texts for messages and converts points in time to and from their
 * stored form. Writing normalises to UTC, while reading accepts a numeric offset and subtracts it,
 * so a formatted time parses back to the same nanosecond. Parsing is strict: a missing part, a
 * wrong separator or trailing text gives an error.
 */
#include "lib/db/records.h"

#include <fmt/format.h>

namespace k7::db {

const Error& ErrUserNotFound() {
  static const Error e = Error::New("user not found");
  return e;
}

std::string EntryText(const user::UserCtx& u) {
  return fmt::format("{{UserID:{} Username:{}}}", u.UserID, u.Username);
}

std::string EntryText(const RandomDbUserCtx& u) {
  return fmt::format("{{UserID:{} Username:{}}}", u.UserID, u.Username);
}

// Arguments are joined by single spaces without quoting, so "a b" and "c" print as [a b c], the
// same as three separate arguments.
std::string EntryText(const ActivityCtx& a) {
  return fmt::format("{{ID:{} Level:{} LogTime:{} Actor:{} Event:{} DisplayArgs:[{}]}}", a.ID, a.Level,
                     FormatTimestamp(a.LogTime), a.Actor, a.Event, fmt::join(a.DisplayArgs, " "));
}

std::string EntryText(uint64_t id) { return std::to_string(id); }

std::string FormatTimestamp(TimePoint t) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970: one second
  // before the epoch becomes 1969-12-31 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (auto ns = tod.subseconds().count(); ns != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000" and, once
    // trimmed, ".005".
    std::string frac = fmt::format("{:09}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "+00:00";
  return out;
}

namespace {

// Checks the range before reading, so callers may pass a position near the end. On failure, out
// may hold a partial value.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<TimePoint> ParseTimestamp(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Errorf("parsing time \"{}\": not in the stored form", s); };
  int y, mo, d, h, mi, se;
  // The length test comes before the first direct index, so the separators at 4 to 16 can be read
  // without further checks.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != ' ' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, se))
    return bad();
  size_t pos = 19;
  int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n >= 9) return bad();
      ns = ns * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return bad();
    // Scales the fraction to nanoseconds: ".12" gives 12 with two digits, then seven
    // multiplications make it 120000000.
    for (; n < 9; ++n) ns *= 10;
  }
  int oh = 0, om = 0, sign = 1;
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return bad();
  sign = s[pos] == '-' ? -1 : 1;
  if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om))
    return bad();
  pos += 6;
  if (pos != s.size()) return bad();
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 is let through for leap seconds and rolls over in the sum: 23:59:60 becomes 00:00:00
  // of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60 || oh > 23 || om > 59) return bad();
  TimePoint t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + nanoseconds{ns};
  // Local time minus offset is UTC: 12:00 at +02:00 gives 10:00, and 12:00 at -05:30 gives 17:30.
  return t - sign * (hours{oh} + minutes{om});
}

}  // namespace k7::db
