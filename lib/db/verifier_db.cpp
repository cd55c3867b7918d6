#include <algorithm>
#include <cctype>
#include <filesystem>

#include "lib/crypto/file_protection/file_protection.h"
#include "lib/db/log.h"
#include "lib/db/stores.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/utils/json.h"
#include "platform/fs.h"
#include "platform/accounts.h"

namespace k7::db {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS user_table ("
    "userid TEXT NOT NULL PRIMARY KEY, "
    "username TEXT COLLATE NOCASE NOT NULL UNIQUE, "
    "display_name TEXT COLLATE NOCASE NOT NULL, "
    "hash_type TEXT, "
    "hash_meta TEXT, "
    "srp_verifier TEXT NOT NULL, "
    "srp_salt TEXT NOT NULL, "
    "user_status TEXT NOT NULL, "
    "uid INTEGER, "
    "gid INTEGER, "
    "totp_key TEXT, "
    "privilege TEXT, "
    "version INTEGER);"
    "CREATE INDEX IF NOT EXISTS user_table_userid_idx ON user_table(userid);";

// This order is shared by the SELECTs, the thirteen placeholders and arguments of Insert, and the
// positions in ReadUser. They have to change together.
constexpr const char* kColumns =
    "userid, username, display_name, hash_type, hash_meta, srp_verifier, srp_salt, user_status, uid, gid, "
    "totp_key, privilege, version";

Result<user::UserCtx> ReadUser(const Stmt& s) {
  user::UserCtx u;
  u.UserID = s.Text(0);
  u.Username = s.Text(1);
  u.DisplayName = s.Text(2);
  u.HashType = s.Text(3);
  u.HashMeta = s.Text(4);
  u.SrpVerifier = s.Text(5);
  u.SrpSalt = s.Text(6);
  u.UserStatus = s.Text(7);
  // The integer columns are read together because each can fail to convert; a NULL reads as 0. The
  // braced list needs one pair type, so the three fields must have the same type.
  for (auto [col, field] : {std::pair{8, &u.UID}, std::pair{9, &u.GID}, std::pair{12, &u.Version}}) {
    auto v = s.Int64(col);
    if (!v.ok()) return v.error();
    *field = *v;
  }
  u.TOTPKey = s.Text(10);
  u.Privilege = s.Text(11);
  return u;
}

}  // namespace

void verifierDb::loadNames() {
  namesChanged_ = true;
  publishNames();
}

Result<std::string> GetManagedAccountsPath() {
  auto data = utils::GetDataFolder();
  if (!data.ok()) return data.error();
  return utils::Utf8Of(utils::PathOf(*data).parent_path() / kManagedAccountsFile);
}

namespace {

// Adds one name a line to the list's text; a name that could break the list's lines is
// no local account's name anyway.
void addName(std::string& text, std::string_view name) {
  if (name.empty() || name.find_first_of("\r\n") != std::string_view::npos) return;
  text += name;
  text += '\n';
}

void writeList(const std::string& text) {
#ifdef _WIN32
  // Only the Linux sign-in module reads it.
  (void)text;
  return;
#endif
  auto path = GetManagedAccountsPath();
  if (!path.ok()) {
    Log().Error("GetDataFolder failed ({})", path.error());
    return;
  }
  // Readable by everyone whatever the process's file-creation mask keeps back.
  Error err = utils::WriteFileAtomic(*path, text, 0644);
  if (!err) err = platform::Chmod(*path, 0644);
  if (err) Log().Error("write managed accounts ({})", err);
}

}  // namespace

void WriteManagedAccounts(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) addName(text, name);
  writeList(text);
}

void PublishManagedAccountsFromRandomStore() {
  std::string text;
  if (auto err = RandomDb().ForEachUsername([&](std::string_view name) { addName(text, name); })) return;
  writeList(text);
}

void verifierDb::publishNames() {
  if (!namesChanged_ || inBatch_ || publishHeld_ > 0) return;
  namesChanged_ = false;
  // The names from the stores themselves, straight into the list: nothing of the kind is
  // kept beside them (a store of a hundred thousand users would hold every name twice).
  // Both stores, sorted alike and merged: after a recovery the verifier store is empty
  // until the next full sync, while the random store still names the directory's users.
  std::string text;
  auto stmt = db_.is_open() ? conn().Prepare("SELECT username FROM user_table ORDER BY username")
                            : Result<Stmt>(Error::New("closed"));
  bool more = false;
  auto next = [&]() -> std::string {
    more = false;
    if (!stmt.ok()) return {};
    auto row = stmt->Step();
    if (!row.ok() || !*row) return {};
    more = true;
    return stmt->Text(0);
  };
  std::string pending = next();
  auto foldLess = [](std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
  };
  auto sameFolded = [&](std::string_view a, std::string_view b) { return !foldLess(a, b) && !foldLess(b, a); };
  (void)RandomDb().ForEachUsername([&](std::string_view name) {
    while (more && foldLess(pending, name)) {
      addName(text, pending);
      pending = next();
    }
    if (more && sameFolded(pending, name)) pending = next();
    addName(text, name);
  });
  while (more) {
    addName(text, pending);
    pending = next();
  }
  writeList(text);
}

void verifierDb::afterBatch(bool committed) {
  // A batch that did not commit left the file as it was: the list is made anew from it.
  if (!committed) namesChanged_ = true;
  publishNames();
}

verifierDb::PublishHold::PublishHold(verifierDb& db) : db_(db) {
  std::lock_guard l(db_.mu_);
  ++db_.publishHeld_;
}

verifierDb::PublishHold::~PublishHold() {
  std::lock_guard l(db_.mu_);
  --db_.publishHeld_;
  db_.publishNames();
}

// Whether writing `u` changes the set of names: a new user, a new name, or a name
// another user held (REPLACE drops that row). The caller holds `mu_`.
bool verifierDb::namesChange(const user::UserCtx& u) {
  auto by_id = conn().Prepare("SELECT username FROM user_table WHERE userid = ?");
  if (!by_id.ok() || by_id->Bind(1, u.UserID)) return true;
  auto row = by_id->Step();
  if (!row.ok() || !*row || by_id->Text(0) != u.Username) return true;
  auto by_name = conn().Prepare("SELECT userid FROM user_table WHERE username = ?");
  if (!by_name.ok() || by_name->Bind(1, u.Username)) return true;
  for (;;) {
    auto other = by_name->Step();
    if (!other.ok()) return true;
    if (!*other) return false;
    if (by_name->Text(0) != u.UserID) return true;
  }
}

Error verifierDb::Init(crypto::Protector& keyHolder) {
  auto path = GetVerifierDbPath();
  if (!path.ok()) return Wrapf(path.error(), "failed to init verifierDb ({})", path.error());
  return InitWithPath(keyHolder, *path);
}

Error verifierDb::InitWithPath(crypto::Protector& keyHolder, const std::string& path) {
  std::lock_guard l(mu_);
  db_.Close();
  useConn_ = false;
  auto mode = utils::Config().GetConfig(utils::kFileProtection);
  const std::string protection = mode.ok() ? *mode : kProtectionAgent;
  const bool in_memory = path.find(":memory:") != std::string::npos;
  std::error_code ec;
  const bool is_new = !in_memory && !std::filesystem::exists(utils::PathOf(path), ec);

  // The key text is the holder's hexadecimal view, a window into its locked page; it is
  // handed to the engine and cleared again before this returns. No text of ours ever
  // holds it.
  std::string_view key;
  // Only the file system's own encryption ("system") replaces the engine's: any other
  // value, a mistyped one included, keeps the verifiers encrypted under the random key.
  if (protection != kProtectionAgent && protection != kProtectionSystem) {
    Log().Warn("Unknown file_protection {}, the verifier db is encrypted as with '{}'",
               json::Dump(json::Json(protection)), kProtectionAgent);
  }
  if (!in_memory && protection != kProtectionSystem) {
    auto hex = keyHolder.NewHexString();
    if (!hex.ok()) return hex.error();
    key = *hex;
  }
  auto open = [&] { return openConn(path, std::span<const char>(key.data(), key.size())); };
  auto run = [&]() -> Error {
    if (auto err = open()) return err;
    if (auto err = db_.ExecBatch(kSchema)) {
      db_.Close();
      return err;
    }
    if (is_new) {
      db_.Close();
      if (protection == kProtectionSystem) {
        if (auto err = crypto::AddCert(path, crypto::kProxyAccount)) return err;
      }
      if (auto err = crypto::applyProxyPermissions(path)) return err;
      if (auto err = open()) return err;
    }
    // The one connection every later operation runs on: the key is gone after this.
    useConn_ = true;
    loadNames();
    return {};
  };
  Error err = run();
  if (!key.empty()) (void)keyHolder.DestroyHexString();
  return err;
}

Error verifierDb::Insert(const std::vector<user::UserCtx>& users) {
  static const std::string sql =
      fmt::format("REPLACE INTO user_table ({}) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", kColumns);
  std::lock_guard l(mu_);
  bool changes = false;
  if (db_.is_open()) {
    for (const auto& u : users) changes = changes || namesChange(u);
  }
  Error err = ExecSqlWithArgs(users, sql, [](Stmt& s, const user::UserCtx& u) {
    return s.Run(u.UserID, u.Username, u.DisplayName, u.HashType, u.HashMeta, u.SrpVerifier, u.SrpSalt,
                 u.UserStatus, u.UID, u.GID, u.TOTPKey, u.Privilege, u.Version);
  });
  if (err) return err;
  namesChanged_ = namesChanged_ || changes;
  publishNames();
  return {};
}

Error verifierDb::Delete(const std::vector<user::UserCtx>& users) {
  std::lock_guard l(mu_);
  Error err = ExecSqlWithArgs(users, "DELETE FROM user_table WHERE userid = ?",
                              [](Stmt& s, const user::UserCtx& u) { return s.Run(u.UserID); });
  if (err) return err;
  namesChanged_ = namesChanged_ || !users.empty();
  publishNames();
  return {};
}

Result<std::vector<user::UserCtx>> verifierDb::Get(const std::string& userID) {
  std::vector<user::UserCtx> out;
  Error err = WithConn([&](Conn& c) -> Error {
    const std::string sql = userID.empty() ? fmt::format("SELECT {} FROM user_table", kColumns)
                                           : fmt::format("SELECT {} FROM user_table WHERE userid = ?", kColumns);
    auto stmt = c.Prepare(sql);
    if (!stmt.ok()) return stmt.error();
    // Bound only when the text has a placeholder; the engine answers a bind to a missing parameter
    // with a range error.
    if (!userID.empty()) {
      if (auto e = stmt->Bind(1, userID)) return e;
    }
    return readRows(*stmt, ReadUser, out);
  });
  if (err) return err;
  return out;
}

Result<std::vector<user::UserCtx>> verifierDb::ListUserSummaries() {
  std::vector<user::UserCtx> out;
  Error err = WithConn([&](Conn& c) -> Error {
    auto stmt = c.Prepare("SELECT userid, username, display_name, user_status, privilege, version FROM user_table");
    if (!stmt.ok()) return stmt.error();
    return readRows(*stmt, [](const Stmt& s) -> Result<user::UserCtx> {
      user::UserCtx u;
      u.UserID = s.Text(0);
      u.Username = s.Text(1);
      u.DisplayName = s.Text(2);
      u.UserStatus = s.Text(3);
      u.Privilege = s.Text(4);
      auto v = s.Int64(5);
      if (!v.ok()) return v.error();
      u.Version = *v;
      return u;
    }, out);
  });
  if (err) return err;
  return out;
}

Result<user::UserCtx> verifierDb::GetByUserID(const std::string& userID) {
  auto rows = Get(userID);
  if (!rows.ok()) return rows.error();
  // The userid is the primary key, so a given id matches one row or none, and none becomes the
  // fixed error.
  if (rows->size() != 1) return ErrUserNotFound();
  return std::move(rows->front());
}

Error verifierDb::SetUsername(const std::string& userID, const std::string& username) {
  std::lock_guard l(mu_);
  Error err = TxExec([&](Tx& tx) -> Error {
    auto stmt = tx.Prepare("UPDATE user_table SET username = ? WHERE userid = ?");
    if (!stmt.ok()) return stmt.error();
    return stmt->Run(username, userID);
  });
  if (err) return err;
  namesChanged_ = true;
  publishNames();
  return {};
}

Result<user::UserCtx> verifierDb::GetByUsername(const std::string& username) {
  const bool ascii = std::all_of(username.begin(), username.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) {
    std::vector<user::UserCtx> rows;
    Error err = WithConn([&](Conn& c) -> Error {
      // The column's collation (NOCASE) makes this an index lookup.
      auto stmt = c.Prepare(fmt::format("SELECT {} FROM user_table WHERE username = ?", kColumns));
      if (!stmt.ok()) return stmt.error();
      if (auto e = stmt->Bind(1, username)) return e;
      return readRows(*stmt, ReadUser, rows);
    });
    if (err) return err;
    for (auto& u : rows) {
      if (platform::accounts::EqualFold(u.Username, username)) return std::move(u);
    }
    return ErrUserNotFound();
  }
  // Names only, then the one record.
  std::string id;
  Error err = WithConn([&](Conn& c) -> Error {
    auto stmt = c.Prepare("SELECT userid, username FROM user_table");
    if (!stmt.ok()) return stmt.error();
    for (;;) {
      auto row = stmt->Step();
      if (!row.ok()) return row.error();
      if (!*row) return {};
      if (platform::accounts::EqualFold(stmt->Text(1), username)) {
        id = stmt->Text(0);
        return {};
      }
    }
  });
  if (err) return err;
  if (id.empty()) return ErrUserNotFound();
  return GetByUserID(id);
}

}  // namespace k7::db
