// The stores beside plain prepared statements in one transaction, on the same files:
// applying 10,000 users to the verifier and random stores in one batch, and listing and
// deleting activities in batches of 100.
#include <benchmark/benchmark.h>

// Must stand before the include: the SQLCipher header declares sqlite3_key, which OpenRaw calls,
// only when this is defined.
#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/crypto/protector.h"
#include "lib/db/stores.h"
#include "lib/logger/logger.h"
#include "lib/utils/json.h"

namespace {

namespace fs = std::filesystem;
using namespace k7;

constexpr int kUsers = 10000;
constexpr int kActivities = 1000;

// The process id in the name keeps two runs at the same time from sharing files. The destructor
// deletes the folder with everything in it.
struct Folder {
  Folder() {
    path = (fs::temp_directory_path() / ("k7bench-" + std::to_string(::getpid()))).string();
    fs::create_directories(path);
    setenv("PROGRAMDATA", path.c_str(), 1);  // keeps "file_protection" reads inside
    // A new verifier file per run warns about the managed account on this machine.
    logger::Get("lib_crypto").SetLevel(logger::Level::kError);
  }
  ~Folder() { fs::remove_all(path); }
  std::string File(const std::string& name) const { return path + "/" + name; }
  // The rollback journal goes with its database, since SQLite could otherwise try to play a
  // leftover journal back into the new file of the same name. Removing a file that does not exist
  // is not an error.
  void Remove(const std::string& name) const {
    for (const char* suffix : {"", "-journal"}) fs::remove(File(name) + suffix);
  }
  std::string path;
};

// Created at the first call and destroyed at normal process exit, when the stores and connections
// local to the benchmarks are already closed.
const Folder& Tmp() {
  static Folder f;
  return f;
}

// The key as text, for the plain connections. It must stay the hexadecimal form of the bytes in
// KeyHolder, or OpenRaw could not read the verifier file that the store created.
const std::string& KeyHex() {
  static const std::string hex(64, 'a');
  return hex;
}

std::unique_ptr<crypto::Protector> KeyHolder() {
  auto p = std::make_unique<crypto::Protector>();
  Bytes key(32, 0xaa);  // hexadecimal text: 64 'a'
  (void)p->Set(key);
  return p;
}

std::vector<user::UserCtx> Users() {
  std::vector<user::UserCtx> out;
  for (int i = 0; i < kUsers; ++i) {
    user::UserCtx u;
    u.UserID = "id-" + std::to_string(i);
    u.Username = "user" + std::to_string(i);
    u.DisplayName = "User " + std::to_string(i);
    u.HashType = "argon2id";
    u.HashMeta = "m=65536,t=3,p=4";
    u.SrpVerifier = std::string(512, 'v');
    u.SrpSalt = std::string(64, 's');
    u.UserStatus = "Active";
    u.UID = 1000 + i;
    u.GID = 1000;
    u.Privilege = "general";
    u.Version = 3;
    out.push_back(std::move(u));
  }
  return out;
}

// Every user gets a clean password flag and a last login of 0. RawApply binds these same records,
// so both sides write equal rows.
std::vector<db::RandomDbUserCtx> RandomUsers(const std::vector<user::UserCtx>& users) {
  std::vector<db::RandomDbUserCtx> out;
  for (const auto& u : users) out.push_back({u.UserID, u.Username, u.DisplayName, false, u.HashType, u.HashMeta, 0});
  return out;
}

// ---- plain prepared statements ----

sqlite3* OpenRaw(const std::string& path, bool keyed) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  // The key has to be set before the first read of the file. This call only hands it over;
  // SQLCipher derives the page key when a page is first needed.
  if (keyed) sqlite3_key(db, KeyHex().data(), static_cast<int>(KeyHex().size()));
  return db;
}

void BindText(sqlite3_stmt* st, int i, const std::string& s) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive the call.
  // Parameter numbers start at 1.
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// Writes each database in a single explicit transaction with one statement prepared once. Without
// BEGIN every REPLACE would commit on its own, and 10,000 commits would dominate the figure.
void RawApply(sqlite3* vdb, sqlite3* rdb, const std::vector<user::UserCtx>& users,
              const std::vector<db::RandomDbUserCtx>& rusers) {
  sqlite3_exec(vdb, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(vdb,
                     "REPLACE INTO user_table (userid, username, display_name, hash_type, hash_meta, srp_verifier, "
                     "srp_salt, user_status, uid, gid, totp_key, privilege, version) "
                     "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
                     -1, &st, nullptr);
  for (const auto& u : users) {
    BindText(st, 1, u.UserID);
    BindText(st, 2, u.Username);
    BindText(st, 3, u.DisplayName);
    BindText(st, 4, u.HashType);
    BindText(st, 5, u.HashMeta);
    BindText(st, 6, u.SrpVerifier);
    BindText(st, 7, u.SrpSalt);
    BindText(st, 8, u.UserStatus);
    sqlite3_bind_int64(st, 9, u.UID);
    sqlite3_bind_int64(st, 10, u.GID);
    BindText(st, 11, u.TOTPKey);
    BindText(st, 12, u.Privilege);
    sqlite3_bind_int64(st, 13, u.Version);
    sqlite3_step(st);
    // A stepped statement must be reset before it can be bound again. Reset keeps the old
    // bindings, which is harmless because each round binds all the parameters anew.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(vdb, "COMMIT", nullptr, nullptr, nullptr);

  sqlite3_exec(rdb, "BEGIN", nullptr, nullptr, nullptr);
  // REPLACE deletes the old row of the same user, so the subquery fetches its last_login to carry
  // over. That is why the userid is bound twice, as parameters 1 and 7. In an empty table the
  // subquery gives NULL and COALESCE falls back to parameter 8.
  sqlite3_prepare_v2(rdb,
                     "REPLACE INTO user (userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login) "
                     "VALUES (?,?,?,?,?,?,COALESCE((SELECT last_login FROM user WHERE userid=?), ?))",
                     -1, &st, nullptr);
  for (const auto& u : rusers) {
    BindText(st, 1, u.UserID);
    BindText(st, 2, u.Username);
    BindText(st, 3, u.FullName);
    sqlite3_bind_int64(st, 4, u.PwDirty ? 1 : 0);
    BindText(st, 5, u.HashType);
    BindText(st, 6, u.HashMeta);
    BindText(st, 7, u.UserID);
    sqlite3_bind_int64(st, 8, u.LastLogin);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(rdb, "COMMIT", nullptr, nullptr, nullptr);
}

// Fresh stores with their schema (the key derivation of opening is not timed).
void FreshStores(db::verifierDb& v, db::randomDb& r, crypto::Protector& key) {
  // Both connections are closed before their files are removed; otherwise they would still be
  // attached to the deleted files.
  v.Close();
  r.Close();
  Tmp().Remove("verifier.db");
  Tmp().Remove("random.db");
  (void)v.InitWithPath(key, Tmp().File("verifier.db"));
  (void)r.InitWithPath(Tmp().File("random.db"));
}

void BM_ApplyUsers_Stores(benchmark::State& state) {
  const auto users = Users();
  const auto rusers = RandomUsers(users);
  auto key = KeyHolder();
  db::verifierDb v;
  db::randomDb r;
  for (auto _ : state) {
    state.PauseTiming();
    FreshStores(v, r, *key);
    state.ResumeTiming();
    // The stores return an error that converts to true on failure, so the random store is written
    // only if the verifier store succeeded.
    if (v.Insert(users) || r.InsertUser(rusers)) state.SkipWithError("insert failed");
  }
  // Reports users per second: one iteration counts as 10,000 items although it writes two rows per
  // user.
  state.SetItemsProcessed(state.iterations() * kUsers);
}

void BM_ApplyUsers_PlainStatements(benchmark::State& state) {
  const auto users = Users();
  const auto rusers = RandomUsers(users);
  auto key = KeyHolder();
  db::verifierDb v;
  db::randomDb r;
  for (auto _ : state) {
    state.PauseTiming();
    FreshStores(v, r, *key);  // the same files and schema
    // The store classes were needed only to create the files and tables. They are closed here so
    // that the plain connections have the files to themselves.
    v.Close();
    r.Close();
    sqlite3* vdb = OpenRaw(Tmp().File("verifier.db"), true);
    sqlite3* rdb = OpenRaw(Tmp().File("random.db"), false);
    // Reading the schema forces the key derivation now, while the timer is paused; otherwise it
    // would fall into the first statement of RawApply.
    sqlite3_exec(vdb, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);  // key derivation
    state.ResumeTiming();
    RawApply(vdb, rdb, users, rusers);
    // Closing the connections is kept out of the figure; the timer resumes only so that each pause
    // has its match before the next iteration.
    state.PauseTiming();
    sqlite3_close_v2(vdb);
    sqlite3_close_v2(rdb);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
}

// ---- activities ----

void FillActivities(db::activityDb& a) {
  // The whole list goes in with one call. Both activity benchmarks call this with the timer
  // paused, so only listing and deleting are measured.
  std::vector<db::ActivityCtx> list;
  for (int i = 0; i < kActivities; ++i) {
    list.push_back({0, 0, std::chrono::system_clock::now(), "system", "user_enabled", {"user" + std::to_string(i), "PC1"}});
  }
  (void)a.InsertActivityCache(list);
}

void BM_ActivityBatches_Store(benchmark::State& state) {
  db::activityDb a;
  Tmp().Remove("activity.db");
  (void)a.InitWithPath(Tmp().File("activity.db"));
  for (auto _ : state) {
    state.PauseTiming();
    FillActivities(a);
    state.ResumeTiming();
    // Each round takes up to 100 activities and deletes them, so the next listing starts with the
    // following ones. With 1000 activities that is ten full rounds and an eleventh, empty listing
    // that ends the loop. The table is then empty for the next fill, so the file need not be
    // recreated.
    for (;;) {
      auto list = a.ListActivityCache(100);
      if (!list.ok() || list->empty()) break;
      std::vector<uint64_t> ids;
      for (const auto& x : *list) ids.push_back(x.ID);
      if (a.DeleteActivityCache(ids)) state.SkipWithError("delete failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kActivities);
}

void BM_ActivityBatches_PlainStatements(benchmark::State& state) {
  db::activityDb a;
  Tmp().Remove("activity.db");
  (void)a.InitWithPath(Tmp().File("activity.db"));
  // A second connection to the file the store has open: the store does the filling, this one the
  // timed reading and deleting. The busy timeout set in OpenRaw lets it wait if the other holds a
  // lock.
  sqlite3* adb = OpenRaw(Tmp().File("activity.db"), false);
  for (auto _ : state) {
    state.PauseTiming();
    FillActivities(a);
    state.ResumeTiming();
    for (;;) {
      // The same rows read into the same records.
      std::vector<db::ActivityCtx> list;
      sqlite3_stmt* st = nullptr;
      // Prepared again in every round, so the cost of preparing is part of the timed work.
      sqlite3_prepare_v2(adb,
                         "SELECT id, level, log_time, actor, event, display_args FROM activity_cache "
                         "ORDER BY id ASC LIMIT 100",
                         -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) {
        db::ActivityCtx x;
        x.ID = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
        x.Level = sqlite3_column_int(st, 1);
        x.LogTime = *db::ParseTimestamp(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
        // SQLite owns the column text and may free it at the next step or finalize, so it is
        // copied into the record's strings here.
        x.Actor = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
        x.Event = reinterpret_cast<const char*>(sqlite3_column_text(st, 4));
        // The arguments are stored as a JSON array of strings. If the text does not parse, the
        // record is still kept, with no arguments.
        auto args = json::Parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 5)));
        if (args.ok()) {
          for (const auto& e : *args) x.DisplayArgs.push_back(e.get<std::string>());
        }
        list.push_back(std::move(x));
      }
      // Ends the read before the deletes begin, and frees the statement, whose pointer is used
      // again below.
      sqlite3_finalize(st);
      if (list.empty()) break;
      // One transaction for the batch, so up to 100 deletes cost a single commit.
      sqlite3_exec(adb, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_prepare_v2(adb, "DELETE FROM activity_cache WHERE id=?;", -1, &st, nullptr);
      for (const auto& x : list) {
        // SQLite integers are signed 64-bit, hence the cast back from the record's unsigned id.
        sqlite3_bind_int64(st, 1, static_cast<int64_t>(x.ID));
        sqlite3_step(st);
        sqlite3_reset(st);
      }
      sqlite3_finalize(st);
      sqlite3_exec(adb, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_close_v2(adb);
  state.SetItemsProcessed(state.iterations() * kActivities);
}

// The minimum of two seconds applies to measured time. Paused setup does not count towards it, so
// a run takes longer than that by the clock.
BENCHMARK(BM_ApplyUsers_Stores)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ApplyUsers_PlainStatements)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ActivityBatches_Store)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ActivityBatches_PlainStatements)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
