// The agent's three stores: the verifier store (users' SRP verifiers, encrypted by the
// engine under the device's random key), the random store (a local index of users and
// the table of key material) and the activity store (activities waiting for upload).
// Each is one process-wide object created on first use.
#pragma once

#include <memory>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/crypto/protector.h"
#include "lib/db/base_db.h"
#include "lib/db/records.h"
#include "lib/user/context/user_ctx.h"
#include "lib/utils/sync.h"

namespace k7::db {

inline constexpr const char* kVerifierDbFile = "data/verifier.db";
inline constexpr const char* kRandomDbFile = "random.db";
inline constexpr const char* kActivityDbFile = "activity.db";

// Values of the configuration key "file_protection".
inline constexpr const char* kProtectionAgent = "agent";
inline constexpr const char* kProtectionSystem = "system";

// `random.type` of the row that holds the device's random key under the master key.
inline constexpr int kEncTypeMaster = 1;

class verifierDb : public baseDb {
 public:
  // Opens "data/verifier.db" in the data folder.
  Error Init(crypto::Protector& keyHolder);
  // Opens the file keyed by the hexadecimal text of the random key in `keyHolder`
  // (with "file_protection" "agent"). The text is taken from the holder only while
  // the store opens; its view is cleared before this returns.
  Error InitWithPath(crypto::Protector& keyHolder, const std::string& path);

  Error Insert(const std::vector<user::UserCtx>& users);
  Error Delete(const std::vector<user::UserCtx>& users);
  // Rows of one user id; every row for an empty id.
  Result<std::vector<user::UserCtx>> Get(const std::string& userID);
  // Exactly one row, else "user not found".
  Result<user::UserCtx> GetByUserID(const std::string& userID);
  // The record whose name equals `username` under the account-name rule (SameUsername),
  // else "user not found". The name index matches ASCII letters without regard to
  // case; for a name with other letters the other names are looked through as well, so
  // the store answers by the same rule as the accounts.
  Result<user::UserCtx> GetByUsername(const std::string& username);
  // Gives the user's record another name (renames in one answer pass through names of
  // their own, so that no two records hold one name at any moment).
  Error SetUsername(const std::string& userID, const std::string& username);
  Result<std::vector<user::UserCtx>> ListUsers() { return Get(""); }
  // Every record without its salt, verifier, scheme and one-time-password key: what a
  // full sync needs of each (id, name, display name, status, privilege, version).
  Result<std::vector<user::UserCtx>> ListUserSummaries();
  Result<int64_t> CountUsers();
  // While one lives, the managed-accounts list is written at most once, when it ends (a
  // pass over many users changes it once, not once a piece).
  class PublishHold {
   public:
    explicit PublishHold(verifierDb& db);
    ~PublishHold();
    PublishHold(const PublishHold&) = delete;
    PublishHold& operator=(const PublishHold&) = delete;

   private:
    verifierDb& db_;
  };

 protected:
  void afterBatch(bool committed) override;

 private:
  // The names of the users the store holds are published as the data folder's
  // "managed_accounts" (one user name a line) whenever a write changes that set: the
  // accounts the agent keeps in step with the directory, which the Linux sign-in module
  // must never leave to a local password. The list is read from the store itself. The
  // caller holds `mu_`.
  void loadNames();
  void publishNames();
  bool namesChange(const user::UserCtx& u);
  bool namesChanged_ = false;
  int publishHeld_ = 0;
};

// The list of the accounts the directory manages (see verifierDb), one user name a line.
inline constexpr const char* kManagedAccountsFile = "managed_accounts";
// Its place: beside the data folder, in the folder that holds it (on Linux
// /var/lib/Ostrinda/managed_accounts), readable by everyone: the data folder is the
// agent's alone, and sign-in programs that do not run as root must read the list too.
// The names are those of local accounts, no secret.
Result<std::string> GetManagedAccountsPath();
// Writes the list with the given user names (empty: no account is managed).
void WriteManagedAccounts(const std::vector<std::string>& names);
// The list from the random store, which opens at start without the directory: the
// accounts stay listed while the verifier store waits for the master key.
void PublishManagedAccountsFromRandomStore();

class randomDb : public baseDb {
 public:
  Error Init();
  // Opens the file and creates the schema; an opened store stays as it is.
  Error InitWithPath(const std::string& path);

  // Insert or replace, keeping the stored last login of an existing user id.
  Error InsertUser(const std::vector<RandomDbUserCtx>& users);
  // Deletes the user's rows of `user` and `random` (by UserID only).
  Error DeleteUser(const RandomDbUserCtx& user);
  Error DeleteAllUsers();
  // By id, or by name (any letter case) when the id is empty.
  Result<RandomDbUserCtx> GetUser(const std::string& userID, const std::string& username);
  // Gives the user's row another name, keeping everything else (see verifierDb).
  Error SetUsername(const std::string& userID, const std::string& username);
  Result<std::vector<RandomDbUserCtx>> ListUsers();
  // Calls `each` with every user's name in the order the store sorts them (without
  // regard to ASCII case), without holding them all at once.
  Error ForEachUsername(const std::function<void(std::string_view)>& each);
  Result<int64_t> CountUsers();
  // The random key encrypted under the master key.
  Result<Bytes> RandomKeyByMaster();
};

class activityDb : public baseDb {
 public:
  Error Init();
  Error InitWithPath(const std::string& path);

  Error InsertActivityCache(const std::vector<ActivityCtx>& list);
  Error DeleteActivityCache(const std::vector<uint64_t>& ids);
  // The oldest records, at most `limit`, oldest first.
  Result<std::vector<ActivityCtx>> ListActivityCache(int limit);
  Result<int64_t> CountActivityCache();
};

// The process-wide stores. DestroyVerifierDb discards the verifier object; a holder of
// the old one then finds it closed.
std::shared_ptr<verifierDb> VerifierDb();
randomDb& RandomDb();
activityDb& ActivityDb();

Result<std::string> GetVerifierDbPath();
Result<std::string> GetRandomDbPath();

// Closes the verifier store and deletes its file.
Error DestroyVerifierDb();
// Verifier-only clean-up: the verifier file is deleted and VerifierDbReady cleared.
Error CleanUpVDB();
// Full clean-up: in addition both tables of the random store are emptied.
Error CleanUpRDBAndVDB();

// How long the clean-up waits for DBCritical (5 seconds; tests shorten it).
void SetCleanUpLockTimeout(Duration timeout);

// Closes every store and forgets the verifier object (tests that switch data folders).
void ResetStoresForTest();

}  // namespace k7::db
