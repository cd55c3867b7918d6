// Row counts for the administrator's status: how many users and activities the stores
// hold, without reading the rows.
#include "lib/db/stores.h"

namespace k7::db {

Result<int64_t> baseDb::countRows(std::string_view sql) {
  int64_t n = 0;
  Error err = WithConn([&](Conn& c) -> Error {
    auto stmt = c.Prepare(sql);
    if (!stmt.ok()) return stmt.error();
    auto row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) return Error::New("no count in the answer");
    auto v = stmt->Int64(0);
    if (!v.ok()) return v.error();
    n = *v;
    return {};
  });
  if (err) return err;
  return n;
}

Result<int64_t> verifierDb::CountUsers() { return countRows("SELECT COUNT(*) FROM user_table"); }
Result<int64_t> randomDb::CountUsers() { return countRows("SELECT COUNT(*) FROM user"); }
Result<int64_t> activityDb::CountActivityCache() { return countRows("SELECT COUNT(*) FROM activity_cache"); }

}  // namespace k7::db
