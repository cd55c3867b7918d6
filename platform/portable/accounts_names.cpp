// Account-name helpers and status texts shared by every realisation.
#include <algorithm>
#include <array>
#include <cstdint>

#include "lib/utils/utf8.h"
#include "platform/accounts.h"

namespace k7::platform::accounts {
namespace {

// Folds, compares and measures UTF-8 names, and builds the answers whose size rules callers depend
// on. FoldCase decodes a name and passes each code point to SimpleFold, which searches a sorted
// table of ranges; EqualFold compares the results. The Answer functions and PageOfNames follow the
// Windows habit of reporting the room needed or the place to resume through the caller's own
// variables. They keep no state between calls.
struct FoldRange {
  uint32_t first;
  uint32_t last;
  // With step 2, first and first + 2 fold but first + 1 does not. Must not be zero, since
  // SimpleFold divides by it.
  uint32_t step;
  int32_t delta;
};

// Must be sorted by first, without overlaps: SimpleFold uses a binary search and looks at one
// range only.
constexpr FoldRange kFoldRanges[] = {
#include "platform/portable/casefold_table.inc"
};

}  // namespace

char32_t SimpleFold(char32_t c) {
  // The last range that starts at or before c.
  auto it = std::upper_bound(std::begin(kFoldRanges), std::end(kFoldRanges), static_cast<uint32_t>(c),
                             [](uint32_t v, const FoldRange& r) { return v < r.first; });
  if (it == std::begin(kFoldRanges)) return c;
  const FoldRange& r = *(it - 1);
  // A range with first 0x41, last 0x5A, step 1 and delta 32 would turn 0x41 into 0x61 and leave
  // 0x5B alone.
  if (c > r.last || (c - r.first) % r.step != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + r.delta);
}

// Folds one code point to one code point, so a letter never becomes several. The result serves as
// an index key and for comparison, not for display.
std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = DecodeUtf8(text, i, &cp);
    if (n == 0) {
      out += text[i++];  // not UTF-8: the byte stands for itself
      continue;
    }
    AppendUtf8(out, SimpleFold(cp));
    i += n;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return a == b || FoldCase(a) == FoldCase(b); }

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = DecodeUtf8(text, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t Utf16Length(std::string_view text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = DecodeUtf8(text, i, &cp);
    // A byte that does not decode counts as one unit, like the replacement character, and the loop
    // moves on by one byte.
    if (n == 0) n = 1, cp = 0xFFFD;
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

// Sizes include the terminator on entry and in a refusal, but not on success. For "PC", a size of
// 2 is refused and set to 3; a size of 3 succeeds and becomes 2.
Status AnswerComputerName(const std::string& computer, uint32_t* size, std::string* out) {
  auto need = static_cast<uint32_t>(Utf16Length(computer) + 1);
  if (*size < need) {
    *size = need;
    return {kErrorMoreData, {}};
  }
  *out = computer;
  *size = need - 1;
  return {};
}

Status AnswerAccountName(const std::string& name, const std::string& domain, uint32_t* name_size,
                         std::string* name_out, uint32_t* domain_size, std::string* domain_out) {
  auto need_name = static_cast<uint32_t>(Utf16Length(name) + 1);
  auto need_domain = static_cast<uint32_t>(Utf16Length(domain) + 1);
  // One short buffer fails the call, but both needs are reported, so one retry is enough. "Users"
  // and "BUILTIN" with sizes 0 and 0 give 6 and 8, and the retry ends with 5 and 7.
  if (*name_size < need_name || *domain_size < need_domain) {
    *name_size = need_name;
    *domain_size = need_domain;
    return {kErrorInsufficientBuffer, {}};
  }
  *name_out = name;
  *domain_out = domain;
  *name_size = need_name - 1;
  *domain_size = need_domain - 1;
  return {};
}

UserPage PageOfNames(const std::vector<std::string>& names, uint32_t page_size, uint32_t* resume_handle) {
  UserPage page;
  // A handle beyond the end is cut back to it and gives an empty last page.
  size_t start = std::min<size_t>(*resume_handle, names.size());
  size_t remaining = names.size() - start;
  // A page size of 0 means no limit. Five names in pages of two give handles 2, 4 and 0, and
  // total_entries of 5, 3 and 1, as it counts from the start of the page.
  size_t count = page_size == 0 ? remaining : std::min<size_t>(remaining, page_size);
  page.buffer.emplace(names.begin() + static_cast<std::ptrdiff_t>(start),
                      names.begin() + static_cast<std::ptrdiff_t>(start + count));
  page.entries_read = static_cast<uint32_t>(count);
  page.total_entries = static_cast<uint32_t>(remaining);
  if (count < remaining) {
    page.status.code = kErrorMoreData;
    *resume_handle = static_cast<uint32_t>(start + count);
  } else {
    *resume_handle = 0;
  }
  return page;
}

std::optional<uint32_t> SidRid(std::string_view sid) {
  if (sid.rfind("S-", 0) != 0) return std::nullopt;
  const size_t dash = sid.rfind('-');
  std::string_view last = sid.substr(dash + 1);
  // "S-1" alone has no sub-authority.
  if (dash < 3 || std::count(sid.begin(), sid.end(), '-') < 3) return std::nullopt;
  if (last.empty() || last.size() > 10 || last.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const uint64_t v = std::stoull(std::string(last));
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

bool IsWellKnownMachineAccount(std::string_view sid) {
  if (sid.rfind("S-1-5-21-", 0) != 0) return false;
  auto rid = SidRid(sid);
  return rid && *rid < 1000;
}

std::string StatusText(const Status& status) {
  // A detail says more than the code, so it wins; this is how the cause of a sandbox failure
  // reaches the text.
  if (status.detail) return status.detail.message();
  switch (status.code) {
    case kSuccess: return "The operation completed successfully.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorInsufficientBuffer: return "The data area passed to a system call is too small.";
    case kErrorBusy: return "The requested resource is in use.";
    case kErrorMoreData: return "More data is available.";
    case kErrorNoneMapped: return "No mapping between account names and security IDs was done.";
    case kErrorMemberNotInAlias: return "The specified account name is not a member of the group.";
    case kErrorMemberInAlias: return "The specified account name is already a member of the group.";
    case kErrorNoSuchMember: return "A member could not be added to or removed from the local group because the member does not exist.";
    case kNerrInternalError: return "An internal error occurred.";
    case kNerrBadUsername: return "The user name or group name parameter is invalid.";
    case kNerrGroupNotFound: return "The group name could not be found.";
    case kNerrUserNotFound: return "The user name could not be found.";
    case kNerrUserExists: return "The account already exists.";
    default: return fmt::format("status {}", status.code);
  }
}

}  // namespace k7::platform::accounts
