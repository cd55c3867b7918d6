/*
 * Decides which local account a directory user's name stands for, and remembers which directory
 * users claim which name. Claims live in one process-wide book guarded by a mutex, indexed both by
 * user id and by folded name, so spellings that fold alike compete for the same entry.
 * AccountForUser reads that book only when by_claims is set, so claims have to be noted before
 * such a lookup for a conflict to show.
 */
#include "lib/user/account_map.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/accounts.h"

namespace k7::user {
namespace {

// The two maps mirror each other and change together under mu; a user id sits under at most one
// folded name.
struct ClaimBook {
  std::mutex mu;
  std::unordered_map<std::string, std::string> name_of;          // user id -> folded name
  std::unordered_map<std::string, std::set<std::string>> ids_of;  // folded name -> user ids
  std::set<std::string> reported;
};

ClaimBook& Book() {
  // Allocated once and not deleted, so the book stays usable while other static objects are
  // destroyed at exit.
  static auto* book = new ClaimBook();
  return *book;
}

// The caller must hold b.mu, which is not recursive. Emptied sets are removed, so a name in ids_of
// has at least one claimant.
void DropLocked(ClaimBook& b, const std::string& user_id) {
  auto it = b.name_of.find(user_id);
  if (it == b.name_of.end()) return;
  auto ids = b.ids_of.find(it->second);
  if (ids != b.ids_of.end()) {
    ids->second.erase(user_id);
    if (ids->second.empty()) b.ids_of.erase(ids);
  }
  b.name_of.erase(it);
}

}  // namespace

std::string AccountFor::Describe() const {
  auto list = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
  };
  switch (kind) {
    case kNone: return "no local account";
    case kOne: return "local account " + account;
    case kReserved: return "a reserved account";
    case kBuiltin: return "built-in account " + account;
    case kAmbiguous:
      // AccountForUser yields two kinds of ambiguity: several matching accounts, or a single
      // account wanted by several users.
      if (accounts.size() > 1) return fmt::format("{} local accounts: {}", accounts.size(), list(accounts));
      return fmt::format("local account {} claimed by {} directory users: {}", account, claimants.size(),
                         list(claimants));
  }
  return "";
}

void NoteClaim(const std::string& user_id, const std::string& name) {
  if (user_id.empty()) return;
  ClaimBook& b = Book();
  const std::string folded = platform::accounts::FoldCase(name);
  std::lock_guard l(b.mu);
  auto it = b.name_of.find(user_id);
  if (it != b.name_of.end() && it->second == folded) return;
  // A renamed user gives up the old name first; otherwise the id would remain a claimant of both.
  DropLocked(b, user_id);
  b.name_of[user_id] = folded;
  b.ids_of[folded].insert(user_id);
}

void ForgetClaim(const std::string& user_id) {
  ClaimBook& b = Book();
  std::lock_guard l(b.mu);
  DropLocked(b, user_id);
}

std::vector<std::string> Claimants(const std::string& name) {
  ClaimBook& b = Book();
  const std::string folded = platform::accounts::FoldCase(name);
  std::lock_guard l(b.mu);
  auto it = b.ids_of.find(folded);
  if (it == b.ids_of.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void ResetClaimsForTest() {
  ClaimBook& b = Book();
  std::lock_guard l(b.mu);
  b.name_of.clear();
  b.ids_of.clear();
  b.reported.clear();
}

bool FirstReport(const std::string& key) {
  ClaimBook& b = Book();
  std::lock_guard l(b.mu);
  // True only the first time a key is seen, until the book is reset.
  return b.reported.insert(key).second;
}

Result<AccountFor> AccountForUser(UserInterface& users, const std::string& name, const std::string& user_id,
                                  bool by_claims) {
  AccountFor out;
  if (IsReservedName(name)) {
    out.kind = AccountFor::kReserved;
    return out;
  }
  // A name a built-in account holds (Linux's system accounts included, which the
  // enumeration leaves out) is the system's, whoever asks for it.
  auto identity = users.GetIdentity(name);
  if (!identity.ok()) return identity.error();
  if (*identity && (*identity)->builtin) {
    out.kind = AccountFor::kBuiltin;
    out.account = (*identity)->name;
    out.sid = (*identity)->sid;
    return out;
  }
  auto found = users.FindAccounts(name);
  if (!found.ok()) return found.error();
  out.accounts = std::move(*found);
  if (out.accounts.empty()) return out;
  if (out.accounts.size() > 1) {
    out.kind = AccountFor::kAmbiguous;
    return out;
  }
  out.account = out.accounts.front();
  if (*identity) out.sid = (*identity)->sid;
  auto claimants = by_claims ? Claimants(name) : std::vector<std::string>();
  const bool other = std::any_of(claimants.begin(), claimants.end(), [&](const std::string& id) {
    return id != user_id;
  });
  // An empty user_id conflicts only when two or more users claim the name. With claimants {u1}, an
  // empty id gets kOne, while u2 gets kAmbiguous with u1 and u2 listed, even if u2 has not noted
  // its claim.
  if (other && (claimants.size() > 1 || !user_id.empty())) {
    if (!user_id.empty() && std::find(claimants.begin(), claimants.end(), user_id) == claimants.end()) {
      claimants.push_back(user_id);
    }
    out.kind = AccountFor::kAmbiguous;
    out.claimants = std::move(claimants);
    return out;
  }
  out.kind = AccountFor::kOne;
  return out;
}

Result<std::optional<AccountIdentity>> BuiltinAdministrator(UserInterface& users) {
  auto names = users.List();
  if (!names.ok()) return names.error();
  for (const auto& name : *names) {
    auto identity = users.GetIdentity(name);
    if (!identity.ok()) return identity.error();
    if (!*identity) continue;
    const auto rid = platform::accounts::SidRid((*identity)->sid);
    // Matched by the RID at the end of the SID, not by name, so a renamed administrator account is
    // still found. No match gives an empty optional, not an error.
    if ((*identity)->builtin && rid && *rid == platform::accounts::kAdministratorRid) return *identity;
  }
  return std::optional<AccountIdentity>();
}

}  // namespace k7::user
