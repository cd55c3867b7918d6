// The full user sync, the device's half: prune stored users whose local account is
// gone, then ask the directory about everything held and every unknown local account,
// or re-apply the stored records to the accounts without the directory. The directory's
// answers are applied by the "user" channel handler (user.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/db/stores.h"
#include "lib/handler/sync_service.h"
#include "lib/utils/sync.h"

namespace k7::handler {

class AgentSyncService final : public ISyncService {
 public:
  Error SyncUser(bool syncLocally) override;
};

// The local account names (reserved names left out) that the last SyncUser saw; empty
// at process start. Read and written under SyncCritical.
std::vector<std::string> lastLocalUsernames();
// Forgets them, as a process start would (tests).
void ResetLastLocalUsernamesForTest();

// How long the sync and the "user" handler wait for each critical section (5 seconds;
// tests shorten it).
void SetCriticalTimeout(Duration timeout);
Duration CriticalTimeout();

// SyncCritical for a whole pass: entered by the constructor (5 s), each failure logged
// with the sync's texts; left by the destructor.
class SyncSection {
 public:
  SyncSection();
  ~SyncSection();
  SyncSection(const SyncSection&) = delete;
  SyncSection& operator=(const SyncSection&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// DBCritical for the store work of a pass, entered and left piece by piece so that the
// sign-in service's store lookups are not held up for a whole pass. Always inside a
// SyncSection (SyncCritical first). Left by the destructor when still held.
class DbSection {
 public:
  DbSection() = default;
  ~DbSection() { Leave(); }
  DbSection(const DbSection&) = delete;
  DbSection& operator=(const DbSection&) = delete;
  // Enters (5 s) unless held; a failure is logged with the sync's texts.
  bool Enter();
  // Leaves, unless kept.
  void Leave();
  bool held() const { return held_; }
  // The pass of one user is one user's step: DBCritical is kept through it (Leave does
  // nothing until Keep(false)).
  void Keep(bool keep) { kept_ = keep; }

 private:
  bool held_ = false;
  bool kept_ = false;
};

// The store writes of one pass: one transaction over the verifier and the random store
// together, so that each user's record and row are committed as one (a crash never
// leaves a user's row of one version beside a record of another). Every write stays
// its own all-or-nothing step inside it, and the whole is on disk when Commit returns.
// When the joint transaction cannot start, each store gets a transaction of its own.
class StoreBatches {
 public:
  explicit StoreBatches(db::verifierDb& verifier);
  ~StoreBatches() { Commit(); }
  StoreBatches(const StoreBatches&) = delete;
  StoreBatches& operator=(const StoreBatches&) = delete;
  void Commit();

 private:
  std::optional<db::baseDb::Batch> joint_, verifier_, random_;
};

}  // namespace k7::handler
