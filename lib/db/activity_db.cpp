/*
 * Stores activity records in one table and hands them back oldest first. Init opens the database
 * and creates the table; until then the other operations fail as not initialized. Inserts and
 * deletes go through ExecSqlWithArgs, one transaction per list, while listing reads through
 * WithConn and builds records with readActivity. The database assigns the ids, so a caller learns
 * them from a listing and can pass them on for deletion.
 */
#include "lib/db/log.h"
#include "lib/db/stores.h"
#include "lib/utils/files.h"
#include "lib/utils/json.h"

namespace k7::db {
namespace {

// AUTOINCREMENT does not reuse the ids of deleted rows, so a stale id cannot delete a newer
// record.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS activity_cache ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "level INTEGER NOT NULL, "
    "log_time TIMESTAMP NOT NULL, "
    "actor TEXT NOT NULL, "
    "event TEXT NOT NULL, "
    "display_args JSON NOT NULL)";

std::string EncodeArgs(const std::vector<std::string>& args) {
  try {
    json::Json a = json::Json::array();
    for (const auto& s : args) a.push_back(s);
    return a.dump();
  } catch (const std::exception&) {
    // Text that is not valid UTF-8 has no JSON form.
    return "[]";
  }
}

// As far as the text decodes: the strings before the first element that is not one.
std::vector<std::string> DecodeArgs(std::string_view text) {
  std::vector<std::string> out;
  auto parsed = json::Parse(text);
  if (!parsed.ok() || !parsed->is_array()) return out;
  for (const auto& e : *parsed) {
    // ["a", 1, "b"] yields just "a"; text that is not a JSON array yields an empty list, not an
    // error.
    if (!e.is_string()) break;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Column numbers follow the SELECT in ListActivityCache, so the two must change together. A bad
// id, level or time fails the whole listing.
Result<ActivityCtx> readActivity(const Stmt& s) {
  ActivityCtx a;
  auto id = s.Int64(0);
  if (!id.ok()) return id.error();
  a.ID = static_cast<uint64_t>(*id);
  auto level = s.Int64(1);
  if (!level.ok()) return level.error();
  a.Level = static_cast<int>(*level);
  auto t = ParseTimestamp(s.Text(2));
  if (!t.ok()) return t.error();
  a.LogTime = *t;
  a.Actor = s.Text(3);
  a.Event = s.Text(4);
  a.DisplayArgs = DecodeArgs(s.Text(5));
  return a;
}

}  // namespace

Error activityDb::Init() {
  auto path = utils::GetDataFolder(kActivityDbFile);
  if (!path.ok()) return path.error();
  return InitWithPath(*path);
}

Error activityDb::InitWithPath(const std::string& path) {
  std::lock_guard l(mu_);
  // An open store returns success at once, even for a different path.
  if (db_.is_open()) return {};
  if (auto err = openConn(path)) return err;
  Error err = db_.ExecBatch("BEGIN");
  if (!err) err = db_.ExecBatch(kSchema);
  if (!err) err = db_.ExecBatch("COMMIT");
  if (err) {
    (void)db_.ExecBatch("ROLLBACK");
    // Closing lets a later Init try again; a connection left open would pass for a finished
    // set-up.
    db_.Close();
  }
  return err;
}

Error activityDb::InsertActivityCache(const std::vector<ActivityCtx>& list) {
  return ExecSqlWithArgs(list,
                         "INSERT INTO activity_cache (level, log_time, actor, event, display_args) VALUES (?,?,?,?,?)",
                         [](Stmt& s, const ActivityCtx& a) {
                           // The record's ID is not bound, and one failing entry rolls back the
                           // whole list.
                           return s.Run(a.Level, FormatTimestamp(a.LogTime), a.Actor, a.Event,
                                        EncodeArgs(a.DisplayArgs));
                         });
}

Error activityDb::DeleteActivityCache(const std::vector<uint64_t>& ids) {
  return ExecSqlWithArgs(ids, "DELETE FROM activity_cache WHERE id=?;",
                         [](Stmt& s, uint64_t id) { return s.Run(id); });
}

Result<std::vector<ActivityCtx>> activityDb::ListActivityCache(int limit) {
  // In SQLite a limit of 0 returns no rows and a negative one returns them all.
  const std::string sql = fmt::format(
      "SELECT id, level, log_time, actor, event, display_args FROM activity_cache ORDER BY id ASC LIMIT {}", limit);
  std::vector<ActivityCtx> out;
  Error err = WithConn([&](Conn& c) -> Error {
    auto stmt = c.Prepare(sql);
    if (!stmt.ok()) return stmt.error();
    return readRows(*stmt, readActivity, out);
  });
  if (err) return err;
  return out;
}

}  // namespace k7::db
