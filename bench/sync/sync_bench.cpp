// One directory answer of 10,000 users handled by the "user" channel handler: every
// record stored in the verifier and random stores and mirrored onto 10,000 matching
// local accounts of the in-memory Windows computer: the first answer (all new), one in
// which every record changed, and one that brings them all as stored. Beside it, the floor: the same rows
// written to the same store files with plain prepared statements, one transaction per
// store (as stores_bench measures it). The summary at the end sets the answer against
// its budget of 2 seconds and against that floor.
#include <benchmark/benchmark.h>

#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "lib/crypto/protector.h"
#include "lib/db/stores.h"
#include "lib/handler/user.h"
#include "lib/logger/logger.h"
#include "lib/user/platform/user_platform.h"
#include "lib/utils/json.h"
#include "platform/accounts.h"

namespace {

namespace fs = std::filesystem;
namespace acc = k7::platform::accounts;
using namespace k7;

// The answer's size; K7_BENCH_USERS sets another for a profiler's slower runs (the
// budget holds for the default).
constexpr int kDefaultUsers = 10000;
constexpr double kBudgetMs = 2000;
const int kUsers = [] {
  const char* n = std::getenv("K7_BENCH_USERS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : kDefaultUsers;
}();

struct World {
  World() {
    root = (fs::temp_directory_path() / ("k7syncbench-" + std::to_string(::getpid()))).string();
    data = root + "/Ostrinda/K7IdentityAgent";
    fs::create_directories(data + "/data");
    fs::create_directories(data + "/log");
    setenv("PROGRAMDATA", root.c_str(), 1);
    // The handler's lines go to the log file, as in the service.
    logger::ResetLogPathAndLogLevel(data + "/log/service.log", data + "/component.debug");
    logger::Get("lib_crypto").SetLevel(logger::Level::kError);

    auto state = acc::AccountsModel::DefaultComputer();
    for (auto& g : state.groups) {
      if (g.name != "Users") continue;
      for (int i = 0; i < kUsers; ++i) {
        state.accounts.push_back({Name(i), acc::kUfScript | acc::kUfNormalAccount, Display(i), "", 1, true});
        g.members.push_back(Name(i));
      }
    }
    model = std::make_shared<acc::AccountsModel>(state);
    (void)user::Replace(std::make_shared<user::UserPlatform>(model));

    protocol::UserInfos answer;
    answer.IDType = "ID";
    for (int i = 0; i < kUsers; ++i) {
      user::UserCtx u;
      u.UserID = "id-" + std::to_string(i);
      u.Username = Name(i);
      u.DisplayName = Display(i);
      u.HashType = "argon2id";
      u.HashMeta = "m=65536,t=3,p=4";
      u.SrpVerifier = std::string(512, 'v');
      u.SrpSalt = std::string(64, 's');
      u.UserStatus = "Active";
      u.Privilege = "general";
      u.Version = 3;
      answer.Users.push_back(std::move(u));
    }
    users = answer.Users;
    text = json::Encode(answer);
    // The same users, every record changed in the directory since.
    for (auto& u : answer.Users) {
      u.DisplayName += " (moved)";
      u.Version = 4;
    }
    changedUsers = answer.Users;
    changed = json::Encode(answer);
  }
  ~World() { fs::remove_all(root); }

  static std::string Name(int i) { return "user" + std::to_string(i); }
  static std::string Display(int i) { return "User " + std::to_string(i); }

  // Empty stores, opened as the service opens them.
  void FreshStores() {
    db::ResetStoresForTest();
    for (const char* f : {"/data/verifier.db", "/random.db", "/activity.db"}) fs::remove(data + f);
    crypto::Protector key;
    Bytes k(32, 0xaa);
    (void)key.Set(k);
    if (db::VerifierDb()->Init(key) || db::RandomDb().Init() || db::ActivityDb().Init()) std::abort();
    // The engine derives the page key at the connection's first read: once per process,
    // not part of handling an answer.
    if (!db::VerifierDb()->ListUsers().ok()) std::abort();
  }

  std::string root, data, text, changed;
  std::vector<user::UserCtx> users, changedUsers;
  std::shared_ptr<acc::AccountsModel> model;
};

World& W() {
  static World w;
  return w;
}

size_t Stored() {
  auto rows = db::VerifierDb()->ListUsers();
  return rows.ok() ? rows->size() : 0;
}

// The first answer after joining: every record is new.
void BM_SyncAnswer_NewUsers(benchmark::State& state) {
  World& w = W();
  handler::User handler;
  for (auto _ : state) {
    state.PauseTiming();
    w.FreshStores();
    w.model->ClearCalls();
    state.ResumeTiming();
    handler.Handle(w.text);
  }
  if (Stored() != static_cast<size_t>(kUsers)) state.SkipWithError("not every user was stored");
  state.SetItemsProcessed(state.iterations() * kUsers);
}

// A later answer in which every record changed: each is written again and applied.
void BM_SyncAnswer_ChangedUsers(benchmark::State& state) {
  World& w = W();
  handler::User handler;
  for (auto _ : state) {
    state.PauseTiming();
    w.FreshStores();
    handler.Handle(w.text);
    w.model->ClearCalls();
    state.ResumeTiming();
    handler.Handle(w.changed);
  }
  if (Stored() != static_cast<size_t>(kUsers)) state.SkipWithError("not every user was stored");
  state.SetItemsProcessed(state.iterations() * kUsers);
}

// A later answer that brings every record as stored (the periodic full sync of a quiet
// directory): each is re-applied to its account.
void BM_SyncAnswer_KnownUsers(benchmark::State& state) {
  World& w = W();
  handler::User handler;
  w.FreshStores();
  handler.Handle(w.text);
  for (auto _ : state) {
    state.PauseTiming();
    w.model->ClearCalls();
    state.ResumeTiming();
    handler.Handle(w.text);
  }
  if (Stored() != static_cast<size_t>(kUsers)) state.SkipWithError("not every user was stored");
  state.SetItemsProcessed(state.iterations() * kUsers);
}

// ---- the floor: plain prepared statements ----

sqlite3* OpenRaw(const std::string& path, bool keyed) {
  static const std::string keyHex(64, 'a');  // the key of FreshStores, as hexadecimal text
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 5000);
  if (keyed) sqlite3_key(db, keyHex.data(), static_cast<int>(keyHex.size()));
  return db;
}

void Text(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool RawApply(sqlite3* vdb, sqlite3* rdb, const std::vector<user::UserCtx>& users) {
  bool ok = Exec(vdb, "BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(vdb,
                     "REPLACE INTO user_table (userid, username, display_name, hash_type, hash_meta, srp_verifier, "
                     "srp_salt, user_status, uid, gid, totp_key, privilege, version) "
                     "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
                     -1, &st, nullptr);
  for (const auto& u : users) {
    Text(st, 1, u.UserID);
    Text(st, 2, u.Username);
    Text(st, 3, u.DisplayName);
    Text(st, 4, u.HashType);
    Text(st, 5, u.HashMeta);
    Text(st, 6, u.SrpVerifier);
    Text(st, 7, u.SrpSalt);
    Text(st, 8, u.UserStatus);
    sqlite3_bind_int64(st, 9, u.UID);
    sqlite3_bind_int64(st, 10, u.GID);
    Text(st, 11, u.TOTPKey);
    Text(st, 12, u.Privilege);
    sqlite3_bind_int64(st, 13, u.Version);
    ok = ok && sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  ok = ok && Exec(vdb, "COMMIT");

  ok = ok && Exec(rdb, "BEGIN");
  sqlite3_prepare_v2(rdb,
                     "REPLACE INTO user (userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login) "
                     "VALUES (?,?,?,1,?,?,COALESCE((SELECT last_login FROM user WHERE userid=?), 0))",
                     -1, &st, nullptr);
  for (const auto& u : users) {
    Text(st, 1, u.UserID);
    Text(st, 2, u.Username);
    Text(st, 3, u.DisplayName);
    Text(st, 4, u.HashType);
    Text(st, 5, u.HashMeta);
    Text(st, 6, u.UserID);
    ok = ok && sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  return ok && Exec(rdb, "COMMIT");
}

// The rows written into empty stores (`rewrite` false), or written over the same
// users' rows (`rewrite` true).
void RawStores(benchmark::State& state, bool rewrite) {
  World& w = W();
  for (auto _ : state) {
    state.PauseTiming();
    w.FreshStores();  // the same files and schema, empty
    db::ResetStoresForTest();
    sqlite3* vdb = OpenRaw(w.data + "/data/verifier.db", true);
    sqlite3* rdb = OpenRaw(w.data + "/random.db", false);
    Exec(vdb, "SELECT count(*) FROM sqlite_master");  // the key derivation, not timed
    if (rewrite && !RawApply(vdb, rdb, w.users)) state.SkipWithError(sqlite3_errmsg(vdb));
    state.ResumeTiming();
    if (!RawApply(vdb, rdb, rewrite ? w.changedUsers : w.users)) state.SkipWithError(sqlite3_errmsg(vdb));
    state.PauseTiming();
    sqlite3_close_v2(vdb);
    sqlite3_close_v2(rdb);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
}
void BM_RawStoreWrites(benchmark::State& state) { RawStores(state, false); }
void BM_RawStoreRewrites(benchmark::State& state) { RawStores(state, true); }

BENCHMARK(BM_SyncAnswer_NewUsers)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SyncAnswer_ChangedUsers)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SyncAnswer_KnownUsers)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawStoreWrites)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawStoreRewrites)->Unit(benchmark::kMillisecond)->Iterations(3);

// The console table, and the mean wall time per iteration of each benchmark kept for
// the summary.
class Summary final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) ms_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // A negative value: not run, or failed.
  double Ms(const std::string& name) const {
    auto it = ms_.find(name);
    return it == ms_.end() ? -1 : it->second;
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  // Each answer beside the plain writes of its rows: into empty stores, or over the
  // rows as stored (an answer that changes nothing writes nothing; its neighbour is
  // still the first figure).
  const std::pair<const char*, const char*> pairs[] = {{"BM_SyncAnswer_NewUsers", "BM_RawStoreWrites"},
                                                       {"BM_SyncAnswer_ChangedUsers", "BM_RawStoreRewrites"},
                                                       {"BM_SyncAnswer_KnownUsers", "BM_RawStoreWrites"}};
  for (const auto& [name, raw] : pairs) {
    const double ms = summary.Ms(name);
    const double floor = summary.Ms(raw);
    if (ms < 0) continue;
    std::printf("%s: %d users applied, stored and mirrored in %.0f ms", name, kUsers, ms);
    if (kUsers == kDefaultUsers) std::printf(" (%s the %.0f ms budget)", ms <= kBudgetMs ? "within" : "OVER", kBudgetMs);
    if (floor > 0) std::printf("; %s of the same rows: %.0f ms (x%.1f)", raw, floor, ms / floor);
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
