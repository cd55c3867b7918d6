#include "lib/db/base_db.h"

#include "lib/db/log.h"

namespace k7::db {

Error baseDb::notInitialized() const { return Errorf("DB '{}' hasn't been initialized", path_); }

bool baseDb::IsOpen() {
  std::lock_guard l(mu_);
  return db_.is_open();
}

void baseDb::Close() {
  std::lock_guard l(mu_);
  // Closing a connection inside a transaction discards it, as a rollback would.
  inBatch_ = false;
  db_.Close();
  useConn_ = false;
}

Error baseDb::WithConn(const std::function<Error(Conn&)>& fn) {
  std::lock_guard l(mu_);
  if (!db_.is_open()) return notInitialized();
  return fn(db_);
}

Error baseDb::openConn(const std::string& path, std::span<const char> key) {
  auto conn = Conn::Open(path, key);
  if (!conn.ok()) return conn.error();
  db_ = std::move(*conn);
  path_ = path;
  return {};
}

Result<baseDb::Batch> baseDb::BeginBatch() {
  std::unique_lock l(mu_);
  if (!db_.is_open()) return notInitialized();
  if (inBatch_) return Error::New("a batch is already open");
  if (auto err = db_.ExecBatch("BEGIN")) return Error::Wrap("begin transaction", err);
  inBatch_ = true;
  // A batch runs the same few statements for every entry: compile them once.
  db_.KeepStatements(true);
  return Batch(this, std::move(l));
}

Error baseDb::Batch::Commit() {
  if (!db_) return {};
  baseDb* db = db_;
  db_ = nullptr;
  db->inBatch_ = false;
  Error result;
  if (db->db_.is_open()) {
    db->db_.KeepStatements(false);
    if (auto err = db->db_.ExecBatch("COMMIT")) {
      result = Error::Wrap("commit", err);
      if (auto rerr = db->db_.ExecBatch("ROLLBACK")) Log().Error("rollback ({})", rerr);
    }
  }
  lock_.unlock();
  return result;
}

Error baseDb::TxExec(const std::function<Error(Tx&)>& fn) {
  std::lock_guard l(mu_);
  if (!db_.is_open()) return notInitialized();
  // Inside a batch a savepoint stands in for the transaction (its statements are
  // kept for the next operation like the operation's own).
  const bool nested = inBatch_;
  auto exec = [&](const char* sql) -> Error {
    if (!nested) return db_.ExecBatch(sql);
    auto stmt = db_.Prepare(sql);
    return stmt.ok() ? stmt->Exec() : stmt.error();
  };
  if (auto err = exec(nested ? "SAVEPOINT k7_op" : "BEGIN")) return Error::Wrap("begin transaction", err);
  auto rollback = [&] {
    Error err = exec(nested ? "ROLLBACK TO k7_op" : "ROLLBACK");
    if (!err && nested) err = exec("RELEASE k7_op");
    if (err) Log().Error("rollback ({})", err);
  };
  Error err;
  {
    // Statements end with the transaction function.
    Tx tx(db_);
    err = fn(tx);
  }
  if (err) {
    rollback();
    return err;
  }
  if (auto cerr = exec(nested ? "RELEASE k7_op" : "COMMIT")) {
    rollback();
    return Error::Wrap("commit", cerr);
  }
  return {};
}

Error baseDb::ExecSqls(const std::vector<std::string>& sqls) {
  return TxExec([&](Tx& tx) -> Error {
    for (const auto& sql : sqls) {
      auto stmt = tx.Prepare(sql);
      if (!stmt.ok()) return Wrapf(stmt.error(), "failed to prepare statement: '{}' ({})", sql, stmt.error());
      if (auto err = stmt->Exec()) return Wrapf(err, "stmt.Exec ({}), sql: '{}'", err, sql);
    }
    return Error();
  });
}

}  // namespace k7::db
