// A thin layer over the SQLCipher engine's C interface: connections, prepared
// statements with bound parameters, and engine errors that keep the engine's code and
// the system error number under it (domain "sqlite").
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/utils/encoding.h"
#include "lib/utils/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace k7::db {

inline constexpr std::string_view kEngineDomain = "sqlite";

// How long a connection waits for a database that another connection has locked.
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
// Changes the wait for connections opened from now on (tests).
void SetBusyTimeout(std::chrono::milliseconds timeout);

class Stmt;

// One engine connection; closed when destroyed. Move-only.
class Conn {
 public:
  Conn() = default;
  Conn(Conn&& o) noexcept : db_(o.db_), kept_(std::move(o.kept_)) { o.db_ = nullptr; }
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Close(); }

  // Opens (creating when missing) the file at `path`. With a key, the engine derives
  // the page key from it (a passphrase) before any statement runs. The key is never
  // part of a text of this layer.
  static Result<Conn> Open(const std::string& path, std::span<const char> key = {});

  bool is_open() const { return db_ != nullptr; }
  void Close();

  // Runs a batch of statements without parameters, outside an explicit transaction.
  Error ExecBatch(const std::string& sql);
  Result<Stmt> Prepare(std::string_view sql);

  // While on, a statement that ends is kept, reset, and handed out again by the next
  // Prepare of the same text, so a run of many operations compiles each of its
  // statements once. Turning it off finalises the kept ones.
  void KeepStatements(bool on);

  // The statements kept for reuse; shared with the statements handed out, which return
  // to it when they end.
  struct Kept;

  // The engine's error for the last failed call on this connection.
  Error LastError(int rc) const;
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::shared_ptr<Kept> kept_;
};

// A prepared statement; finalised when destroyed (or kept by its connection, see
// Conn::KeepStatements). Move-only.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept : st_(o.st_), conn_(o.conn_), kept_(std::move(o.kept_)) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1.
  Error Bind(int i, std::string_view text);
  Error Bind(int i, int64_t v);
  Error Bind(int i, uint64_t v);
  Error Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Error Bind(int i, bool v) { return Bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Error Bind(int i, std::span<const uint8_t> blob);
  Error Bind(int i, const char* text) { return Bind(i, std::string_view(text)); }
  Error Bind(int i, const std::string& text) { return Bind(i, std::string_view(text)); }
  Error Bind(int i, const Bytes& blob) { return Bind(i, std::span<const uint8_t>(blob)); }
  // Binds every argument in order, from parameter 1.
  template <class... A>
  Error BindAll(const A&... args) {
    int i = 0;
    Error err;
    ((err ? void() : void(err = Bind(++i, args))), ...);
    return err;
  }

  // Runs the statement to its end, then resets it and clears its parameters.
  Error Exec();
  // Binds the arguments and runs the statement (the common body of a batch entry).
  template <class... A>
  Error Run(const A&... args) {
    if (auto err = BindAll(args...)) return err;
    return Exec();
  }
  // Steps to the next row: true with a row, false at the end.
  Result<bool> Step();
  Error Reset();

  // Column readers of the current row, numbered from 0. Integers refuse a column that
  // holds text or a blob that is not a number.
  Result<int64_t> Int64(int col) const;
  std::string Text(int col) const;
  Bytes Blob(int col) const;
  bool IsNull(int col) const;

  std::string_view sql() const;

 private:
  friend class Conn;
  // Finalises the statement, or hands it back to its connection's kept ones.
  void release();

  sqlite3_stmt* st_ = nullptr;
  sqlite3* conn_ = nullptr;
  std::shared_ptr<Conn::Kept> kept_;
};

}  // namespace k7::db
