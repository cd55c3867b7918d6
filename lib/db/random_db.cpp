#include "lib/db/log.h"
#include "lib/db/stores.h"
#include "lib/utils/files.h"
#include "platform/fs.h"

namespace k7::db {
namespace {

// Runs at each opening, so every statement tolerates what already exists. Usernames are unique
// regardless of ASCII letter case: "Ann" and "ann" cannot both have a row.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS user ("
    "userid TEXT NOT NULL PRIMARY KEY, "
    "username TEXT NOT NULL COLLATE NOCASE UNIQUE, "
    "fullname TEXT COLLATE NOCASE, "
    "pw_dirty INTEGER NOT NULL, "
    "hash_type TEXT NOT NULL, "
    "hash_meta TEXT NOT NULL, "
    "last_login INTEGER DEFAULT 0 NOT NULL);"
    "CREATE INDEX IF NOT EXISTS user_name_idx ON user(username, fullname);"
    "CREATE TABLE IF NOT EXISTS random ("
    "userid TEXT NOT NULL PRIMARY KEY, "
    "value BLOB NOT NULL, "
    "type INTEGER NOT NULL, "
    "algo TEXT NOT NULL);";

// ReadUser reads these columns by position, so a change of order or number here must be made there
// too.
constexpr const char* kSelectUser =
    "SELECT userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login FROM user";

Result<RandomDbUserCtx> ReadUser(const Stmt& s) {
  RandomDbUserCtx u;
  u.UserID = s.Text(0);
  u.Username = s.Text(1);
  u.FullName = s.Text(2);
  auto dirty = s.Int64(3);
  if (!dirty.ok()) return dirty.error();
  u.PwDirty = *dirty != 0;
  u.HashType = s.Text(4);
  u.HashMeta = s.Text(5);
  auto last = s.Int64(6);
  if (!last.ok()) return last.error();
  u.LastLogin = *last;
  return u;
}

const Error& ErrNoRows() {
  static const Error e = Error::New("no rows in result set");
  return e;
}

}  // namespace

Error randomDb::Init() {
  auto path = GetRandomDbPath();
  if (!path.ok()) return Wrapf(path.error(), "failed to init randomeDb ({})", path.error());
  return InitWithPath(*path);
}

Error randomDb::InitWithPath(const std::string& path) {
  std::lock_guard l(mu_);
  // An open store counts as ready, even if another path is given. That is why a failed schema has
  // to close the connection below: otherwise the next call would report success for a store
  // without its tables.
  if (db_.is_open()) return {};
  if (auto err = openConn(path)) return err;
  if (auto err = db_.ExecBatch(kSchema)) {
    // Closed again so that a later attempt opens the file anew.
    db_.Close();
    return err;
  }
  // A failure to narrow the permissions is logged only; the store stays open and usable.
  if (platform::Chmod(path, 0600)) Log().Error("Failed to change random db to proper permission");
  return {};
}

// The subquery looks up the stored last login before the old row is replaced. With 100 stored and
// 0 passed in, 100 stays; for a new id the passed value is used. REPLACE also removes a row of
// another id that has the same username, and that row's last login is not carried over.
Error randomDb::InsertUser(const std::vector<RandomDbUserCtx>& users) {
  return ExecSqlWithArgs(users,
                         "REPLACE INTO user (userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login) "
                         "VALUES (?,?,?,?,?,?,COALESCE((SELECT last_login FROM user WHERE userid=?), ?))",
                         [](Stmt& s, const RandomDbUserCtx& u) {
                           // UserID is bound twice: as the first column and as parameter 7, the id
                           // in the subquery. LastLogin is parameter 8, the fallback.
                           return s.Run(u.UserID, u.Username, u.FullName, u.PwDirty, u.HashType, u.HashMeta,
                                        u.UserID, u.LastLogin);
                         });
}

Error randomDb::SetUsername(const std::string& userID, const std::string& username) {
  return TxExec([&](Tx& tx) -> Error {
    auto stmt = tx.Prepare("UPDATE user SET username = ? WHERE userid = ?");
    if (!stmt.ok()) return stmt.error();
    return stmt->Run(username, userID);
  });
}

// Both tables are handled in one TxExec callback, which stops at the first error. An id without
// rows is no error, since a DELETE that matches nothing still runs to its end.
Error randomDb::DeleteUser(const RandomDbUserCtx& user) {
  return TxExec([&](Tx& tx) -> Error {
    for (const char* sql : {"DELETE FROM user WHERE userid = ?", "DELETE FROM random WHERE userid = ?"}) {
      auto stmt = tx.Prepare(sql);
      if (!stmt.ok()) return stmt.error();
      if (auto err = stmt->Run(user.UserID)) return err;
    }
    return Error();
  });
}

// Empties the tables but keeps them, so the store needs no new Init. The key row goes too:
// RandomKeyByMaster then fails until such a row is written again.
Error randomDb::DeleteAllUsers() { return ExecSqls({"DELETE FROM user;", "DELETE FROM random;"}); }

Result<RandomDbUserCtx> randomDb::GetUser(const std::string& userID, const std::string& username) {
  std::string sql;
  const std::string* value;
  // The id wins when both are given, and the username is then ignored. The name lookup ignores
  // ASCII letter case through the collation of the column.
  if (!userID.empty()) {
    sql = std::string(kSelectUser) + " WHERE userid = ?";
    value = &userID;
  } else if (!username.empty()) {
    sql = std::string(kSelectUser) + " WHERE username = ?";
    value = &username;
  } else {
    return Error::New("need to specify userID or username");
  }
  RandomDbUserCtx out;
  Error err = WithConn([&](Conn& c) -> Error {
    auto stmt = c.Prepare(sql);
    // A failed prepare or bind is passed along as the row's error, so all three failures get the
    // same wrapping with the statement text.
    Error e = stmt.ok() ? stmt->Bind(1, *value) : stmt.error();
    Result<bool> row = e ? Result<bool>(e) : stmt->Step();
    if (!row.ok()) return Wrapf(row.error(), "row error, sql: '{}' ({})", sql, row.error());
    // Returned unwrapped, so callers receive the fixed error itself and can tell a missing user
    // from a failed read.
    if (!*row) return ErrUserNotFound();
    auto u = ReadUser(*stmt);
    if (!u.ok()) return Wrapf(u.error(), "row error, sql: '{}' ({})", sql, u.error());
    out = std::move(*u);
    return {};
  });
  if (err) return err;
  return out;
}

Result<std::vector<RandomDbUserCtx>> randomDb::ListUsers() {
  std::vector<RandomDbUserCtx> out;
  Error err = WithConn([&](Conn& c) -> Error {
    auto stmt = c.Prepare(kSelectUser);
    if (!stmt.ok()) return stmt.error();
    return readRows(*stmt, ReadUser, out);
  });
  if (err) return err;
  return out;
}

Error randomDb::ForEachUsername(const std::function<void(std::string_view)>& each) {
  return WithConn([&](Conn& c) -> Error {
    auto stmt = c.Prepare("SELECT username FROM user ORDER BY username");
    if (!stmt.ok()) return stmt.error();
    for (;;) {
      auto row = stmt->Step();
      if (!row.ok()) return row.error();
      if (!*row) return {};
      each(stmt->Text(0));
    }
  });
}

Result<Bytes> randomDb::RandomKeyByMaster() {
  // The type is the program's own number, not outside input.
  const std::string sql = fmt::format("SELECT value FROM random WHERE type = {};", kEncTypeMaster);
  Bytes out;
  Error err = WithConn([&](Conn& c) -> Error {
    auto stmt = c.Prepare(sql);
    Result<bool> row = stmt.ok() ? stmt->Step() : Result<bool>(stmt.error());
    if (!row.ok()) return Wrapf(row.error(), "row error, sql: '{}' ({})", sql, row.error());
    if (!*row) return Wrapf(ErrNoRows(), "failed to find key, sql '{}' ({})", sql, ErrNoRows());
    // Only the first row is read; the schema does not make type unique, as its primary key is
    // userid.
    out = stmt->Blob(0);
    return {};
  });
  if (err) return err;
  return out;
}

}  // namespace k7::db
