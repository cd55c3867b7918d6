// A batch over the verifier and the random store together: one transaction of the
// engine over both files. A process killed at any write, sync or deletion of the
// commit leaves both files at the old version or both at the new one.
#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "lib/db/engine.h"
#include "lib/db/stores.h"
#include "tests/stores/fixtures.h"
#include "tests/support/support.h"

namespace k7test {
namespace {

using namespace k7;
using namespace k7::db;
using namespace std::chrono_literals;

// ---- a file system layer that kills the process at its n-th change ----
#ifndef _WIN32

std::atomic<long> g_countdown{-1};  // < 0: never
sqlite3_vfs* g_real = nullptr;

void Step() {
  if (g_countdown.load() < 0) return;
  if (g_countdown.fetch_sub(1) == 0) ::kill(::getpid(), SIGKILL);
}

struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
ShimFile* Shim(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }

int Close(sqlite3_file* f) { return Shim(f)->real()->pMethods->xClose(Shim(f)->real()); }
int Read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return Shim(f)->real()->pMethods->xRead(Shim(f)->real(), b, n, o);
}
int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  Step();
  return Shim(f)->real()->pMethods->xWrite(Shim(f)->real(), b, n, o);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  Step();
  return Shim(f)->real()->pMethods->xTruncate(Shim(f)->real(), size);
}
int Sync(sqlite3_file* f, int flags) {
  Step();
  return Shim(f)->real()->pMethods->xSync(Shim(f)->real(), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Shim(f)->real()->pMethods->xFileSize(Shim(f)->real(), size);
}
int Lock(sqlite3_file* f, int l) { return Shim(f)->real()->pMethods->xLock(Shim(f)->real(), l); }
int Unlock(sqlite3_file* f, int l) { return Shim(f)->real()->pMethods->xUnlock(Shim(f)->real(), l); }
int CheckReserved(sqlite3_file* f, int* out) {
  return Shim(f)->real()->pMethods->xCheckReservedLock(Shim(f)->real(), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Shim(f)->real()->pMethods->xFileControl(Shim(f)->real(), op, arg);
}
int SectorSize(sqlite3_file* f) { return Shim(f)->real()->pMethods->xSectorSize(Shim(f)->real()); }
int Characteristics(sqlite3_file* f) {
  return Shim(f)->real()->pMethods->xDeviceCharacteristics(Shim(f)->real());
}

// Version 1: rollback journals only, no shared memory or memory mapping.
const sqlite3_io_methods kShimIo = {1,    Close,         Read,        Write,      Truncate,
                                    Sync, FileSize,      Lock,        Unlock,     CheckReserved,
                                    FileControl, SectorSize, Characteristics};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out) {
  ShimFile* s = Shim(f);
  int rc = g_real->xOpen(g_real, name, s->real(), flags, out);
  s->base.pMethods = s->real()->pMethods ? &kShimIo : nullptr;
  return rc;
}
int Delete(sqlite3_vfs*, const char* name, int sync) {
  Step();
  return g_real->xDelete(g_real, name, sync);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
int Randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int CurrentTime(sqlite3_vfs*, double* t) { return g_real->xCurrentTime(g_real, t); }
int LastError(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }

// Made the default, so every connection the stores open goes through it.
void InstallShim() {
  static sqlite3_vfs shim;
  g_real = sqlite3_vfs_find(nullptr);
  shim = sqlite3_vfs{};
  shim.iVersion = 1;
  shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_real->szOsFile;
  shim.mxPathname = g_real->mxPathname;
  shim.zName = "k7-crash-shim";
  shim.xOpen = Open;
  shim.xDelete = Delete;
  shim.xAccess = Access;
  shim.xFullPathname = FullPathname;
  shim.xRandomness = Randomness;
  shim.xSleep = Sleep;
  shim.xCurrentTime = CurrentTime;
  shim.xGetLastError = LastError;
  sqlite3_vfs_register(&shim, 1);
}
#endif

// ---- the stores ----

constexpr int kUsers = 20;

user::UserCtx Record(int i, int version) {
  user::UserCtx u;
  u.UserID = "id" + std::to_string(i);
  u.Username = "user" + std::to_string(i);
  u.DisplayName = u.Username + " v" + std::to_string(version);
  u.SrpSalt = "salt";
  u.SrpVerifier = "verifier";
  u.UserStatus = "Active";
  u.Version = version;
  return u;
}

RandomDbUserCtx Row(const user::UserCtx& u) {
  RandomDbUserCtx r;
  r.UserID = u.UserID;
  r.Username = u.Username;
  r.FullName = u.DisplayName;
  r.HashType = "pbkdf2";
  r.HashMeta = "{}";
  return r;
}

class JointBatchTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(data_.Path("data")); }
  std::string VerifierPath() const { return data_.Path("data/verifier.db"); }
  std::string RandomPath() const { return data_.Path("random.db"); }

  // Every user's version in each store (-1: no row).
  struct Versions {
    std::vector<int> verifier, random;
  };
  Versions Read() {
    Versions v{std::vector<int>(kUsers, -1), std::vector<int>(kUsers, -1)};
    auto key = KeyHolder(0x5a);
    verifierDb vdb;
    EXPECT_FALSE(vdb.InitWithPath(*key, VerifierPath()));
    randomDb rdb;
    EXPECT_FALSE(rdb.InitWithPath(RandomPath()));
    auto version = [](const std::string& display) { return std::stoi(display.substr(display.rfind('v') + 1)); };
    for (const auto& u : vdb.ListUsers().value_or(std::vector<user::UserCtx>{})) {
      v.verifier[std::stoi(u.UserID.substr(2))] = version(u.DisplayName);
    }
    for (const auto& r : rdb.ListUsers().value_or(std::vector<RandomDbUserCtx>{})) {
      v.random[std::stoi(r.UserID.substr(2))] = version(r.FullName);
    }
    return v;
  }

  // Writes version `version` of every user into both stores: in one joint batch, or
  // (`joint` false) in a batch of each store, committed one after the other.
  static Error WriteVersion(verifierDb& v, randomDb& r, int version, bool joint = true) {
    std::optional<baseDb::Batch> batch, second;
    if (joint) {
      auto b = v.BeginJointBatch(r);
      if (!b.ok()) return b.error();
      batch.emplace(std::move(*b));
    } else {
      auto b = r.BeginBatch();
      if (!b.ok()) return b.error();
      batch.emplace(std::move(*b));
      auto c = v.BeginBatch();
      if (!c.ok()) return c.error();
      second.emplace(std::move(*c));
    }
    for (int i = 0; i < kUsers; ++i) {
      if (auto err = r.InsertUser({Row(Record(i, version))})) return err;
      if (auto err = v.Insert({Record(i, version)})) return err;
    }
    if (auto err = batch->Commit()) return err;
    return second ? second->Commit() : Error();
  }

#ifndef _WIN32
  // Kills a writer of the next version at its first, second, third ... change to any
  // file until one gets through; the number of runs that left a user torn across the
  // stores or the users at different versions.
  int TornRuns(bool joint, int* kills) {
    {
      auto key = KeyHolder(0x5a);
      verifierDb v;
      randomDb r;
      EXPECT_FALSE(v.InitWithPath(*key, VerifierPath()));
      EXPECT_FALSE(r.InitWithPath(RandomPath()));
      EXPECT_FALSE(WriteVersion(v, r, 1));
    }
    int version = 1, torn = 0;
    *kills = 0;
    for (long step = 0; step < 500; ++step) {
      const pid_t pid = ::fork();
      if (pid < 0) return -1;
      if (pid == 0) {
        InstallShim();
        auto key = KeyHolder(0x5a);
        verifierDb v;
        randomDb r;
        if (v.InitWithPath(*key, VerifierPath()) || r.InitWithPath(RandomPath())) ::_exit(2);
        g_countdown = step;
        ::_exit(WriteVersion(v, r, version + 1, joint) ? 3 : 0);
      }
      int status = 0;
      if (::waitpid(pid, &status, 0) != pid) return -1;
      const bool completed = WIFEXITED(status);
      EXPECT_TRUE(completed ? WEXITSTATUS(status) == 0 : WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "step " << step << ": the writer failed without a kill";
      if (!completed) ++*kills;
      Versions seen = Read();
      bool whole = true;
      for (int i = 0; i < kUsers; ++i) {
        whole = whole && seen.verifier[i] == seen.random[i] && seen.verifier[i] == seen.verifier[0];
      }
      if (!whole) {
        ++torn;
        // Both stores start the next round at one version again.
        auto key = KeyHolder(0x5a);
        verifierDb v;
        randomDb r;
        EXPECT_FALSE(v.InitWithPath(*key, VerifierPath()));
        EXPECT_FALSE(r.InitWithPath(RandomPath()));
        EXPECT_FALSE(WriteVersion(v, r, version));
      } else {
        version = seen.verifier[0];
      }
      if (completed) return torn;
    }
    ADD_FAILURE() << "no writer got through";
    return torn;
  }
#endif

  TempDataFolder data_;
};

TEST_F(JointBatchTest, BothStoresCommitTogetherAndOthersWaitForIt) {
  K7_SKIP_WITHOUT(ProxyPermissionsMissing);
  auto key = KeyHolder(0x5a);
  verifierDb v;
  ASSERT_FALSE(v.InitWithPath(*key, VerifierPath()));
  randomDb r;
  ASSERT_FALSE(r.InitWithPath(RandomPath()));
  {
    auto batch = v.BeginJointBatch(r);
    ASSERT_TRUE(batch.ok()) << batch.error();
    ASSERT_FALSE(r.InsertUser({Row(Record(0, 1))}));
    ASSERT_FALSE(v.Insert({Record(0, 1)}));
    // Another thread's operation on the random store waits for the batch.
    std::atomic<bool> read{false};
    std::thread other([&] {
      (void)r.ListUsers();
      read = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(read) << "the random store was used inside another thread's batch";
    ASSERT_FALSE(batch->Commit());
    other.join();
  }
  EXPECT_EQ(r.GetUser("id0", "").value_or(RandomDbUserCtx{}).FullName, "user0 v1");
  EXPECT_EQ(v.GetByUserID("id0").value_or(user::UserCtx{}).DisplayName, "user0 v1");
  // The other file is detached again: the stores work alone and join again.
  ASSERT_FALSE(r.InsertUser({Row(Record(3, 1))}));
  ASSERT_FALSE(WriteVersion(v, r, 2));
  EXPECT_EQ(v.ListUsers()->size(), static_cast<size_t>(kUsers));
  EXPECT_EQ(r.GetUser("id3", "").value_or(RandomDbUserCtx{}).FullName, "user3 v2");
  // Batches do not nest.
  auto first = v.BeginJointBatch(r);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(r.BeginBatch().ok());
}

// The process dies at the first, second, third ... change to any file during a joint
// batch and its commit, until a run gets through: every time, each user is at one
// version in both stores, and all users at the same one. Two batches committed one
// after the other, as the sync wrote before, tear at some step: the check finds it.
TEST_F(JointBatchTest, AKillAtAnyStepOfTheCommitLeavesBothStoresAtOneVersion) {
#ifdef _WIN32
  GTEST_SKIP() << "the writer killed at each step is a forked copy of the test process (fork is Linux's)";
#else
  int kills = 0;
  EXPECT_EQ(TornRuns(true, &kills), 0);
  EXPECT_GT(kills, 5);
  EXPECT_GT(TornRuns(false, &kills), 0) << "two separate commits were never caught between them";
  EXPECT_GT(kills, 5);
#endif
}

}  // namespace
}  // namespace k7test
