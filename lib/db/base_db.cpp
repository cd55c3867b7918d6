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
  return fn(conn());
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
  if (inBatch_ || host_) return Error::New("a batch is already open");
  if (auto err = db_.ExecBatch("BEGIN")) return Error::Wrap("begin transaction", err);
  inBatch_ = true;
  // A batch runs the same few statements for every entry: compile them once.
  db_.KeepStatements(true);
  return Batch(this, std::move(l));
}

namespace {
// The schema name of the other store's file inside a joint batch. Its tables keep
// their own names: the engine finds a name that the host's file lacks in the attached
// one, so every operation's statements stay as they are.
constexpr const char* kJoinedSchema = "k7_joined";
}  // namespace

Result<baseDb::Batch> baseDb::BeginJointBatch(baseDb& other) {
  if (&other == this) return Error::New("a store cannot join itself");
  std::unique_lock l(mu_);
  if (!db_.is_open()) return notInitialized();
  if (inBatch_ || host_) return Error::New("a batch is already open");
  std::unique_lock ol(other.mu_);
  if (!other.db_.is_open()) return other.notInitialized();
  if (other.inBatch_ || other.host_) return Error::New("a batch is already open");
  // The other file is attached without a key of its own (KEY ''), so a keyed host does
  // not apply its key to an unkeyed file.
  {
    auto attach = db_.Prepare(fmt::format("ATTACH DATABASE ? AS {} KEY ''", kJoinedSchema));
    if (!attach.ok()) return Error::Wrap("attach store", attach.error());
    if (auto err = attach->Run(other.path_)) return Error::Wrap("attach store", err);
  }
  if (auto err = db_.ExecBatch("BEGIN")) {
    (void)db_.ExecBatch(fmt::format("DETACH DATABASE {}", kJoinedSchema));
    return Error::Wrap("begin transaction", err);
  }
  inBatch_ = true;
  other.inBatch_ = true;
  other.host_ = &db_;
  db_.KeepStatements(true);
  Batch b(this, std::move(l));
  b.joined_ = &other;
  b.joined_lock_ = std::move(ol);
  return b;
}

Error baseDb::Batch::Commit() {
  if (!db_) return {};
  baseDb* db = db_;
  db_ = nullptr;
  db->inBatch_ = false;
  Error result;
  if (db->db_.is_open()) {
    // Kept statements are finalised first: a joint batch detaches the other file next.
    db->db_.KeepStatements(false);
    if (auto err = db->db_.ExecBatch("COMMIT")) {
      result = Error::Wrap("commit", err);
      if (auto rerr = db->db_.ExecBatch("ROLLBACK")) Log().Error("rollback ({})", rerr);
    }
    if (joined_) {
      if (auto err = db->db_.ExecBatch(fmt::format("DETACH DATABASE {}", kJoinedSchema))) {
        Log().Error("detach store ({})", err);
      }
    }
  }
  db->afterBatch(!result);
  if (joined_) {
    joined_->inBatch_ = false;
    joined_->host_ = nullptr;
    joined_->afterBatch(!result);
    joined_ = nullptr;
    joined_lock_.unlock();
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
  Conn& c = conn();
  auto exec = [&](const char* sql) -> Error {
    if (!nested) return c.ExecBatch(sql);
    auto stmt = c.Prepare(sql);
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
    Tx tx(c);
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
