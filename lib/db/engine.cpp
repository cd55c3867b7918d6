#include "lib/db/engine.h"
#include "lib/db/engine_memory.h"

#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace k7::db {
namespace {

std::atomic<int64_t> g_busy_ms{kDefaultBusyTimeout.count()};

// Builds the error from the connection's state, so it must run before another call on that
// connection changes it. Extended codes carry the primary code in their low byte: 261 & 0xff is 5,
// so an extended 261 is accepted for a failed call that returned 5. Without a connection only the
// text for rc is available.
Error EngineError(sqlite3* db, int rc) {
  const int ext = db ? sqlite3_extended_errcode(db) : rc;
  const int sys = db ? sqlite3_system_errno(db) : 0;
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The primary code of the message may differ from the failed call's when the
  // connection's state moved on; keep the call's code then.
  return Error::Code(std::move(text), kEngineDomain, (ext & 0xff) == (rc & 0xff) ? ext : rc, sys);
}

}  // namespace

void SetBusyTimeout(std::chrono::milliseconds timeout) { g_busy_ms.store(timeout.count()); }

// The mutex guards both the switch and the lists. One text can have several idle statements,
// because the same text may be prepared again while an earlier statement is still in use.
struct Conn::Kept {
  std::mutex mu;
  bool on = false;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle;  // by statement text

  void FinalizeAll() {
    std::lock_guard l(mu);
    for (auto& [sql, list] : idle) {
      for (sqlite3_stmt* st : list) sqlite3_finalize(st);
    }
    idle.clear();
  }
};

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    db_ = o.db_;
    kept_ = std::move(o.kept_);
    o.db_ = nullptr;
  }
  return *this;
}

void Conn::Close() {
  if (kept_) {
    {
      // The switch goes off before the lists are emptied, so a statement ending later is finalised
      // in release() instead of being put back. The inner scope ends first because FinalizeAll
      // locks the same non-recursive mutex.
      std::lock_guard l(kept_->mu);
      kept_->on = false;
    }
    kept_->FinalizeAll();
  }
  if (db_) {
    // Statements belong to transactions that have ended by now; close_v2 still
    // copes with a forgotten one.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Conn::KeepStatements(bool on) {
  if (!kept_) kept_ = std::make_shared<Kept>();
  {
    std::lock_guard l(kept_->mu);
    kept_->on = on;
  }
  // Statements still in use are not touched here; release() sees the switch off and finalises them
  // when they end.
  if (!on) kept_->FinalizeAll();
}

Result<Conn> Conn::Open(const std::string& path, std::span<const char> key) {
  ConfigureEngineMemory();
  Conn c;
  int rc = sqlite3_open_v2(path.c_str(), &c.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error err = c.db_ ? EngineError(c.db_, rc) : EngineError(nullptr, rc);
    return err;
  }
  sqlite3_extended_result_codes(c.db_, 1);
  sqlite3_busy_timeout(c.db_, static_cast<int>(g_busy_ms.load()));
  if (!key.empty()) {
    rc = sqlite3_key(c.db_, key.data(), static_cast<int>(key.size()));
    if (rc != SQLITE_OK) return c.LastError(rc);
  }
  return c;
}

Error Conn::ExecBatch(const std::string& sql) {
  if (!db_) return Error::New("database is closed");
  // Execution stops at the first failing statement; outside a transaction, the statements before
  // it stay applied.
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return LastError(rc);
  return {};
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (!db_) return Error::New("database is closed");
  Stmt s;
  s.conn_ = db_;
  if (kept_) {
    std::lock_guard l(kept_->mu);
    if (kept_->on) {
      // Set even when no idle statement is found, so that the one compiled below joins the pool
      // when it ends.
      s.kept_ = kept_;
      auto it = kept_->idle.find(std::string(sql));
      if (it != kept_->idle.end() && !it->second.empty()) {
        s.st_ = it->second.back();
        it->second.pop_back();
        return s;
      }
    }
  }
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s.st_, nullptr);
  if (rc != SQLITE_OK) return LastError(rc);
  // The engine reports success with a null statement for text that holds only blanks or comments.
  if (!s.st_) return Error::New("empty statement");
  return s;
}

Error Conn::LastError(int rc) const { return EngineError(db_, rc); }

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    st_ = o.st_;
    conn_ = o.conn_;
    kept_ = std::move(o.kept_);
    o.st_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
  if (!st_) return;
  sqlite3_stmt* st = std::exchange(st_, nullptr);
  // The local pointer keeps the pool, and the mutex locked below, alive even if the connection has
  // already gone.
  const std::shared_ptr<Conn::Kept> kept = std::move(kept_);
  if (kept) {
    std::lock_guard l(kept->mu);
    if (kept->on) {
      // Reset, so a kept statement holds no read of the database open.
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
      kept->idle[sqlite3_sql(st)].push_back(st);
      return;
    }
  }
  sqlite3_finalize(st);
}

Error Stmt::Bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT makes the engine copy the bytes, so the caller's buffer may go away before
  // the statement runs. A view with a null data pointer binds NULL, not an empty text.
  int rc = sqlite3_bind_text64(st_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return rc == SQLITE_OK ? Error() : EngineError(conn_, rc);
}

Error Stmt::Bind(int i, int64_t v) {
  int rc = sqlite3_bind_int64(st_, i, v);
  return rc == SQLITE_OK ? Error() : EngineError(conn_, rc);
}

Error Stmt::Bind(int i, uint64_t v) {
  // Stored as the engine's signed 64-bit integer, the same bits.
  return Bind(i, static_cast<int64_t>(v));
}

Error Stmt::Bind(int i, std::span<const uint8_t> blob) {
  int rc = sqlite3_bind_blob64(st_, i, blob.data(), blob.size(), SQLITE_TRANSIENT);
  return rc == SQLITE_OK ? Error() : EngineError(conn_, rc);
}

Error Stmt::Exec() {
  int rc;
  while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
  }
  // The error is captured before the reset, while the connection still describes the failed step.
  Error err = rc == SQLITE_DONE ? Error() : EngineError(conn_, rc);
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  return err;
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return EngineError(conn_, rc);
}

Error Stmt::Reset() {
  // The engine returns the failure of the preceding step here, so an error already reported by
  // Step comes back a second time.
  int rc = sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  return rc == SQLITE_OK ? Error() : EngineError(conn_, rc);
}

// Integers are read directly and NULL gives 0, so callers that must tell them apart ask IsNull.
// Other types go through their text: "-42" gives -42, while "1.5" is refused at the point.
Result<int64_t> Stmt::Int64(int col) const {
  switch (sqlite3_column_type(st_, col)) {
    case SQLITE_INTEGER:
    case SQLITE_NULL:
      return static_cast<int64_t>(sqlite3_column_int64(st_, col));
    default: {
      // Text or a blob that spells an integer is accepted, like the engine's own
      // affinity rules; anything else is a row that cannot be read.
      std::string text = Text(col);
      int64_t v = 0;
      size_t i = 0;
      // True for a plus sign as well: it only says that a sign is to be skipped. The last line
      // looks at the character itself to decide on negation.
      bool neg = !text.empty() && (text[0] == '-' || text[0] == '+');
      if (neg) i = 1;
      if (i >= text.size()) return Errorf("converting column {} ({}) to integer", col, sqlite3_column_name(st_, col));
      for (; i < text.size(); ++i) {
        // The bound is tested before multiplying, so v * 10 + 9 still fits in an int64_t.
        if (text[i] < '0' || text[i] > '9' || v > (INT64_MAX - 9) / 10)
          return Errorf("converting column {} ({}) to integer", col, sqlite3_column_name(st_, col));
        v = v * 10 + (text[i] - '0');
      }
      return text[0] == '-' ? -v : v;
    }
  }
}

std::string Stmt::Text(int col) const {
  const auto* p = sqlite3_column_text(st_, col);
  // The length is asked for after the text, because the conversion to UTF-8 can change it. NULL
  // and an empty text both come back as an empty string.
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

Bytes Stmt::Blob(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  return p ? Bytes(p, p + n) : Bytes();
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

// The view points into memory of the statement and is valid only until that is finalised.
std::string_view Stmt::sql() const {
  const char* s = st_ ? sqlite3_sql(st_) : nullptr;
  return s ? std::string_view(s) : std::string_view();
}

}  // namespace k7::db
