// Batches of store operations: one transaction, a savepoint per operation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "lib/db/engine.h"
#include "lib/db/stores.h"
#include "tests/support/support.h"

namespace k7test {
namespace {

using namespace k7;
using namespace std::chrono_literals;

db::RandomDbUserCtx Row(const std::string& name) { return {"id-" + name, name, name, false, "t", "m", 0}; }

class StoreBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    db::ResetStoresForTest();
    ASSERT_FALSE(store_.InitWithPath(df_.Path("random.db")));
  }
  void TearDown() override { db::ResetStoresForTest(); }
  // Rows as another connection (another process) sees them.
  int64_t CommittedRows() {
    auto c = db::Conn::Open(df_.Path("random.db"));
    auto st = c->Prepare("SELECT count(*) FROM user");
    EXPECT_TRUE(*st->Step());
    return *st->Int64(0);
  }

  TempDataFolder df_;
  db::randomDb store_;
};

TEST_F(StoreBatch, FailedOperationUndoesOnlyItselfAndTheRestCommitsOnce) {
  auto batch = store_.BeginBatch();
  ASSERT_TRUE(batch.ok()) << batch.error();
  ASSERT_FALSE(store_.InsertUser({Row("alice")}));
  // An operation that writes, then fails: its own write is undone.
  Error failed = store_.TxExec([](db::Tx& tx) -> Error {
    auto st = tx.Prepare("INSERT INTO user (userid, username, pw_dirty, hash_type, hash_meta) VALUES ('x','x',0,'','')");
    if (!st.ok()) return st.error();
    if (auto err = st->Exec()) return err;
    return Error::New("fails after writing");
  });
  EXPECT_TRUE(failed);
  ASSERT_FALSE(store_.InsertUser({Row("bob")}));
  EXPECT_TRUE(store_.BeginBatch().error()) << "batches do not nest";
  EXPECT_EQ(CommittedRows(), 0) << "nothing is visible outside before the commit";
  EXPECT_EQ(store_.ListUsers()->size(), 2u) << "the batch's thread reads its own writes";

  ASSERT_FALSE(batch->Commit());
  EXPECT_EQ(CommittedRows(), 2);
  EXPECT_TRUE(store_.GetUser("x", "").error().Is(db::ErrUserNotFound()));
  EXPECT_FALSE(store_.InsertUser({Row("carol")})) << "operations after the batch commit by themselves";
  EXPECT_EQ(CommittedRows(), 3);
}

TEST_F(StoreBatch, OtherThreadsWaitAndAnEndedBatchCommits) {
  std::atomic<bool> read{false};
  std::thread other;
  {
    auto batch = store_.BeginBatch();
    ASSERT_TRUE(batch.ok());
    ASSERT_FALSE(store_.InsertUser({Row("alice")}));
    other = std::thread([&] {
      auto rows = store_.ListUsers();
      EXPECT_EQ(rows->size(), 1u) << "sees the batch only once committed";
      read = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(read) << "another thread waits for the batch";
  }  // ends: commits
  other.join();
  EXPECT_TRUE(read);
  EXPECT_EQ(CommittedRows(), 1);
}

// A batch keeps its statements for reuse: each use must start afresh (new parameters,
// current rows), a failed operation must not poison the next, and once the batch is
// over nothing of it may hold the file.
TEST_F(StoreBatch, KeptStatementsStartAfreshAndEndWithTheBatch) {
  {
    auto batch = store_.BeginBatch();
    ASSERT_TRUE(batch.ok()) << batch.error();
    for (const char* name : {"alice", "bob"}) {
      ASSERT_FALSE(store_.InsertUser({Row(name)}));
      EXPECT_EQ(store_.GetUser("id-" + std::string(name), "")->Username, name);
    }
    auto renamed = Row("alice");
    renamed.Username = "alicia";
    ASSERT_FALSE(store_.InsertUser({renamed}));
    EXPECT_EQ(store_.GetUser("id-alice", "")->Username, "alicia") << "a kept read sees the row as it is now";
    EXPECT_TRUE(store_.GetUser("id-carol", "").error().Is(db::ErrUserNotFound()));

    // A statement whose run failed is handed out again in working order.
    auto insert = [&](const std::string& id) {
      return store_.TxExec([&](db::Tx& tx) -> Error {
        auto st = tx.Prepare("INSERT INTO user (userid, username, pw_dirty, hash_type, hash_meta) VALUES (?,?,0,'','')");
        if (!st.ok()) return st.error();
        return st->Run(id, "name-" + id);
      });
    };
    ASSERT_FALSE(insert("x1"));
    EXPECT_TRUE(insert("x1")) << "the same id twice";
    EXPECT_FALSE(insert("x2"));
    ASSERT_FALSE(store_.InsertUser({Row("erin")}));
    ASSERT_FALSE(batch->Commit());
  }
  EXPECT_EQ(CommittedRows(), 5);
  // Another connection (another process) can write at once: no statement of the batch
  // still reads the file.
  db::SetBusyTimeout(std::chrono::milliseconds(50));
  auto other = db::Conn::Open(df_.Path("random.db"));
  db::SetBusyTimeout(db::kDefaultBusyTimeout);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->ExecBatch("DELETE FROM user WHERE userid = 'id-bob'"));
  EXPECT_EQ(store_.ListUsers()->size(), 4u);
}

TEST_F(StoreBatch, ClosedStoreHasNoBatch) {
  store_.Close();
  EXPECT_TRUE(store_.BeginBatch().error());
}

}  // namespace
}  // namespace k7test
