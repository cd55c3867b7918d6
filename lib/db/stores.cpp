#include <atomic>
#include <cstdio>
#include <cerrno>
#include <mutex>

#include "lib/db/log.h"
#include "lib/db/stores.h"
#include "lib/utils/device_status.h"
#include "lib/utils/files.h"
#include "lib/utils/system_lock.h"
#include "platform/fs.h"

namespace k7::db {
namespace {

// Allocated and never freed, so it remains usable by code that runs during static destruction; the
// slot below is kept the same way.
std::mutex& VerifierMu() {
  static auto* m = new std::mutex();
  return *m;
}

std::shared_ptr<verifierDb>& VerifierSlot() {
  static auto* p = new std::shared_ptr<verifierDb>();
  return *p;
}

std::atomic<int64_t> g_lock_timeout_ns{std::chrono::duration_cast<Duration>(utils::kCriticalTimeout).count()};

Error cleanUpDB(bool onlyVerifier) {
  if (auto err = utils::EnterCritical(utils::DBCritical(), Duration(g_lock_timeout_ns.load()))) {
    if (err.Is(utils::ErrServiceAborted())) {
      Log().Error("lock DBCritical, service aborted");
    } else {
      Log().Error("lock DBCritical, {}", err);
    }
    // Nothing was cleaned up: the caller must not take this for success.
    return err;
  }
  Error result = DestroyVerifierDb();
  if (result) {
    Log().Error("DestroyVerifierDb ({})", result);
  } else {
    utils::Flags().set(false, {utils::VerifierDbReady});
  }
  if (!onlyVerifier) {
    result = RandomDb().DeleteAllUsers();
    if (result) Log().Error("RandomDb DeleteAllUsers ({})", result);
    // Both stores are empty: the directory manages no account of this device any more.
    // (A recovery of the verifier store alone keeps the list: the random store still
    // names the directory's users.)
    if (!result) WriteManagedAccounts({});
  }
  if (auto err = utils::DBCritical().Unlock()) Log().Error("unlock DBCritical, {}", err);
  return result;
}

}  // namespace

// The store is created closed and still needs Init. Callers share ownership, so an object they
// hold stays valid after DestroyVerifierDb empties the slot.
std::shared_ptr<verifierDb> VerifierDb() {
  std::lock_guard l(VerifierMu());
  auto& slot = VerifierSlot();
  if (!slot) slot = std::make_shared<verifierDb>();
  return slot;
}

randomDb& RandomDb() {
  static auto* db = new randomDb();
  return *db;
}

activityDb& ActivityDb() {
  static auto* db = new activityDb();
  return *db;
}

Result<std::string> GetVerifierDbPath() { return utils::GetDataFolder(kVerifierDbFile); }
Result<std::string> GetRandomDbPath() { return utils::GetDataFolder(kRandomDbFile); }

Error DestroyVerifierDb() {
  std::shared_ptr<verifierDb> current;
  {
    std::lock_guard l(VerifierMu());
    current = VerifierSlot();
  }
  // Closed before the file is removed, so the store's own connection does not hold it open.
  if (current) current->Close();
  auto path = GetVerifierDbPath();
  if (!path.ok()) {
    Log().Error("GetVerifierDbPath failed, {}", path.error());
    return path.error();
  }
  // A file that is not there counts as deleted: the recovery of a store that was never
  // created must not fail on it.
  std::error_code ec;
  std::filesystem::remove(utils::PathOf(*path), ec);
  if (ec) {
    Error err = platform::OsError("remove", *path, ec.value());
    Log().Warn("os.Remove failed, {}", err);
    return err;
  }
  std::lock_guard l(VerifierMu());
  // The mutex was free in the meantime, so the slot is compared again: it is emptied only if it
  // still holds the store closed above, not one put there since.
  if (VerifierSlot() == current) VerifierSlot().reset();
  return {};
}

void SetCleanUpLockTimeout(Duration timeout) { g_lock_timeout_ns.store(timeout.count()); }

Error CleanUpVDB() { return cleanUpDB(true); }
Error CleanUpRDBAndVDB() { return cleanUpDB(false); }

void ResetStoresForTest() {
  // Closed outside the slot's lock, as DestroyVerifierDb does: a batch holds the store
  // while it asks for the slot.
  std::shared_ptr<verifierDb> current;
  {
    std::lock_guard l(VerifierMu());
    current.swap(VerifierSlot());
  }
  if (current) current->Close();
  // These two are only closed, never replaced, because callers hold plain references to them.
  RandomDb().Close();
  ActivityDb().Close();
}

}  // namespace k7::db
