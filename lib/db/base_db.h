// The transactional helpers every store shares. A store works on one engine
// connection; its operations are serialised in the process, and other processes meet
// the engine's busy time-out.
#pragma once

#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/db/engine.h"
#include "lib/db/records.h"
#include "lib/utils/error.h"

namespace k7::db {

// The statements of one transaction.
class Tx {
 public:
  explicit Tx(Conn& conn) : conn_(conn) {}
  Result<Stmt> Prepare(std::string_view sql) { return conn_.Prepare(sql); }

 private:
  Conn& conn_;
};

class baseDb {
 public:
  // A transaction over several operations of this store, held by the thread that began
  // it. Each operation inside runs in a savepoint of its own, so a failed operation
  // undoes only its own changes while the others stay; everything is committed, with one
  // disk sync, when the batch ends. Other threads wait for the store until then.
  //
  //   auto batch = store.BeginBatch();
  //   store.Insert(...); store.Insert(...);   // each one all-or-nothing
  //   Error err = batch.Commit();             // or let it end: it commits then
  class Batch {
   public:
    Batch(Batch&& o) noexcept
        : db_(o.db_), joined_(o.joined_), lock_(std::move(o.lock_)), joined_lock_(std::move(o.joined_lock_)) {
      o.db_ = nullptr;
      o.joined_ = nullptr;
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    Batch& operator=(Batch&&) = delete;
    ~Batch() { (void)Commit(); }
    // Commits what the operations left; the batch is over afterwards.
    Error Commit();
    explicit operator bool() const { return db_ != nullptr; }

   private:
    friend class baseDb;
    Batch(baseDb* db, std::unique_lock<std::recursive_mutex> lock) : db_(db), lock_(std::move(lock)) {}
    baseDb* db_;
    baseDb* joined_ = nullptr;  // the other store of a joint batch
    std::unique_lock<std::recursive_mutex> lock_;
    std::unique_lock<std::recursive_mutex> joined_lock_;
  };
  // Starts a batch; fails when the store is not open or a transaction cannot begin.
  // Batches do not nest.
  Result<Batch> BeginBatch();
  // A batch over this store and `other`, committed as one: the other store's file is
  // attached to this store's connection and, until the batch ends, the other store's
  // operations run on that connection. The engine then commits both files atomically,
  // so a crash leaves both as they were or both as committed, never one without the
  // other. Takes this store's lock, then the other's.
  Result<Batch> BeginJointBatch(baseDb& other);

  baseDb() = default;
  baseDb(const baseDb&) = delete;
  baseDb& operator=(const baseDb&) = delete;
  virtual ~baseDb() = default;

  // Runs `fn` in one transaction: commit when it succeeds, roll back when it fails.
  Error TxExec(const std::function<Error(Tx&)>& fn);
  // Runs each statement in order, without arguments, in one transaction.
  Error ExecSqls(const std::vector<std::string>& sqls);
  // Prepares `sql` once in one transaction and calls `fill(statement, entry)` for each
  // entry; `fill` binds the entry's values and runs the statement.
  template <class T, class Fill>
  Error ExecSqlWithArgs(const std::vector<T>& entries, std::string_view sql, Fill fill) {
    return TxExec([&](Tx& tx) -> Error {
      auto stmt = tx.Prepare(sql);
      if (!stmt.ok()) return Error::Wrap(fmt::format("failed to prepare statement: '{}'", sql), stmt.error());
      for (const auto& entry : entries) {
        if (auto err = fill(*stmt, entry)) {
          (void)stmt->Reset();
          return Error::Wrap(fmt::format("fill statement failed, sql: '{}', entry: {}", sql, EntryText(entry)), err);
        }
      }
      return Error();
    });
  }

  const std::string& path() const { return path_; }
  bool IsOpen();
  // Closes the connection; the store can be opened again.
  void Close();

 protected:
  // Runs `fn` on the store's connection outside an explicit transaction (reads).
  Error WithConn(const std::function<Error(Conn&)>& fn);
  // Opens the connection on `path` (keyed when a key is given) and records it; the
  // caller holds `mu_`.
  Error openConn(const std::string& path, std::span<const char> key = {});
  // Reads every row of `stmt` into `out` with `read(stmt) -> Result<T>`; the first row
  // that cannot be read ends it with its error.
  template <class T, class Read>
  static Error readRows(Stmt& stmt, Read read, std::vector<T>& out) {
    for (;;) {
      auto row = stmt.Step();
      if (!row.ok()) return row.error();
      if (!*row) return {};
      Result<T> item = read(stmt);
      if (!item.ok()) return item.error();
      out.push_back(std::move(*item));
    }
  }
  Error notInitialized() const;
  // The single integer `sql` (a COUNT) answers.
  Result<int64_t> countRows(std::string_view sql);

  // The connection operations run on: the store's own, or, inside a joint batch, the
  // connection of the store that hosts it. The caller holds `mu_`.
  Conn& conn() { return host_ ? *host_ : db_; }

  // Called when a batch of this store ends, committed or rolled back, with `mu_` held.
  virtual void afterBatch(bool committed) { (void)committed; }

  // Recursive: the thread that holds a batch keeps it across its operations.
  std::recursive_mutex mu_;
  bool inBatch_ = false;  // guarded by mu_
  Conn* host_ = nullptr;  // guarded by mu_; set while a joint batch of another store runs
  Conn db_;               // the engine connection; closed until the store is opened
  std::string path_;      // never with a key
  bool useConn_ = false;  // every operation goes through the one dedicated connection
};

}  // namespace k7::db
