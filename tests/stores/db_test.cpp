/*
 * Tests the verifier, random and activity stores on real SQLite databases, mostly files in a
 * temporary data folder: keying, replacement rules, batch rollback, engine error codes, stored
 * text forms and clean-up. RandomDb(), ActivityDb() and VerifierDb() hand out process-wide stores,
 * so the StoreTest fixture resets them around each test. Several tests open a second Conn on a
 * store's file to plant rows, a trigger or a lock that the store must then cope with. An Error is
 * true when something failed, so ASSERT_FALSE around a call means the call must succeed. A
 * Linux-only test at the end inspects the memory the engine allocates.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include "lib/db/engine.h"
#include "lib/db/stores.h"
#include "lib/utils/config.h"
#include "lib/utils/device_status.h"
#include "lib/utils/system_lock.h"
#include "tests/stores/fixtures.h"
#include "tests/support/mode.h"
#include "tests/support/support.h"

namespace k7::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The values depend only on the arguments, so two calls with the same id and name compare equal.
// The reopening test relies on this to check a whole record read back from disk.
user::UserCtx User(const std::string& id, const std::string& name) {
  user::UserCtx u;
  u.UserID = id;
  u.Username = name;
  u.DisplayName = "Display " + name;
  u.HashType = "argon2id";
  u.HashMeta = "m=65536,t=3,p=4";
  u.SrpVerifier = "verifier-of-" + name;
  u.SrpSalt = "salt-of-" + name;
  u.UserStatus = "Active";
  u.UID = 1000;
  u.GID = 1001;
  u.TOTPKey = "totp-of-" + name;
  u.Privilege = "general";
  u.Version = 7;
  return u;
}

// The hash parameter is a marker text: the failing batch test searches the error message for it to
// show that it does not leak.
RandomDbUserCtx RUser(const std::string& id, const std::string& name, int64_t last_login = 0) {
  return RandomDbUserCtx{id, name, "Full " + name, true, "argon2id", "hash-meta-secret", last_login};
}

// Reads 15 bytes, the length of "SQLite format 3", with which a plain SQLite file starts. A
// shorter file leaves zero bytes in the result, so it does not match either.
std::string Head(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string h(15, '\0');
  in.read(h.data(), 15);
  return h;
}

// Gives each test its own data folder and freshly reset stores. The reset in TearDown runs before
// data_ is destroyed, so the shared stores are dropped while their folder is still there.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetStoresForTest();
    fs::create_directories(data_.Path("data"));
  }
  void TearDown() override {
    ResetStoresForTest();
    // Both time-outs are process-wide and some tests shorten them, so they are put back here to
    // keep the short values out of later tests.
    SetBusyTimeout(kDefaultBusyTimeout);
    SetCleanUpLockTimeout(utils::kCriticalTimeout);
  }
  k7test::TempDataFolder data_;
};

// ---- verifier store ----

TEST_F(StoreTest, VerifierKeyedByRandomKeyAndWrongKeyFails) {
  K7_SKIP_WITHOUT(k7test::ProxyPermissionsMissing);
  auto key = k7test::KeyHolder(0x11);
  auto v = std::make_shared<verifierDb>();
  ASSERT_FALSE(v->Init(*key));
  EXPECT_EQ(key->RefCount(), 0u) << "the key's text view must be cleared";
  ASSERT_FALSE(v->Insert({User("u1", "alice")}));
  v->Close();
  const std::string path = data_.Path("data/verifier.db");
  EXPECT_NE(Head(path), "SQLite format 3") << "the file must be encrypted";

  auto wrong = k7test::KeyHolder(0x22);
  verifierDb other;
  auto err = other.InitWithPath(*wrong, path);
  ASSERT_TRUE(err);
  ASSERT_TRUE(err.Find(kEngineDomain));
  // SQLite keeps the primary result code in the low byte of an extended code, for example 526 &
  // 0xff = 14. Masking makes the check hold for either form.
  EXPECT_EQ(err.Find(kEngineDomain)->code() & 0xff, 26) << err;  // not a database
  // A 32-byte key of 0x22 reads in hex as 64 characters '2', so this shows the key text is not in
  // the error.
  EXPECT_EQ(err.message().find(std::string(64, '2')), std::string::npos);
  EXPECT_EQ(wrong->RefCount(), 0u);
  EXPECT_FALSE(other.IsOpen());

  // The same object opens with the right key, so the failed attempt neither blocked it nor damaged
  // the file.
  ASSERT_FALSE(other.InitWithPath(*key, path));
  auto got = other.GetByUserID("u1");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, User("u1", "alice"));
}

TEST_F(StoreTest, VerifierOnlySystemModeOpensWithoutKey) {
  auto key = k7test::KeyHolder(0x33);
  k7test::LogCapture log;
  struct Case {
    std::string setting;
    // Only the exact text "system" leaves the file plain. A trailing newline, another case or an
    // empty setting all still give an encrypted file.
    bool keyed;
  } cases[] = {{"system", false}, {"agent", true}, {"agent\n", true}, {"Agent", true}, {"", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // Every case gets a new file name, so a file written under one setting is not reopened under
    // the next.
    const std::string path = data_.Path("data/v-" + std::to_string(n++) + ".db");
    std::ofstream(path).close();  // an existing (empty) file: not new, so no certificate step
    ASSERT_FALSE(utils::Config().SetConfig(utils::kFileProtection, c.setting));
    verifierDb v;
    ASSERT_FALSE(v.InitWithPath(*key, path));
    ASSERT_FALSE(v.Insert({User("u1", "alice")}));
    v.Close();
    EXPECT_EQ(Head(path) != "SQLite format 3", c.keyed);
    EXPECT_EQ(key->RefCount(), 0u);
  }
  // The warning shows the newline escaped, as a backslash and an n, so the odd setting stays on
  // one log line.
  EXPECT_TRUE(log.Contains(logger::Level::kWarning, "Unknown file_protection \"agent\\n\""));
}

TEST_F(StoreTest, VerifierNewFileInSystemModeNeedsTheAccountsCertificate) {
  K7_SKIP_WITHOUT(k7test::CertificateStoreMissing);
  k7test::TempDir certs;
  auto key = k7test::KeyHolder(0x44);
  verifierDb v;
  Error err;
  {
    // The certificate store points at an empty folder just for this block. No verifier file exists
    // yet, so Init takes the new-file path and has to look for the certificate.
    k7test::ScopedEnv store("K7_CERT_STORE_ROOT", certs.path());
    ASSERT_FALSE(utils::Config().SetConfig(utils::kFileProtection, "system"));
    err = v.Init(*key);
  }
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix, which leaves the detail in the parentheses open.
  EXPECT_EQ(err.message().rfind("unable to find cert for 'zarnk7iaaccount' (", 0), 0u) << err;
  EXPECT_FALSE(v.IsOpen());
}

TEST_F(StoreTest, VerifierInMemoryIsNeverKeyed) {
  auto key = k7test::KeyHolder(0x55);
  verifierDb v;
  // This is SQLite's name for a database without a file, so there is no header to inspect as in
  // the other keying tests.
  ASSERT_FALSE(v.InitWithPath(*key, ":memory:"));
  ASSERT_FALSE(v.Insert({User("u1", "alice")}));
  EXPECT_EQ(v.ListUsers()->size(), 1u);
  EXPECT_EQ(key->RefCount(), 0u);
}

TEST_F(StoreTest, VerifierRowsNamesAndReplacement) {
  K7_SKIP_WITHOUT(k7test::ProxyPermissionsMissing);
  auto key = k7test::KeyHolder(0x66);
  auto v = VerifierDb();
  ASSERT_FALSE(v->Init(*key));
  // Quotes, a statement separator, a comment mark and a backslash would break or change any SQL
  // the value was pasted into. It must come back unchanged.
  const std::string tricky = "o'brien\"; DROP TABLE user_table; --\\";
  ASSERT_FALSE(v->Insert({User("u1", "alice"), User("u2", "bob"), User("id' OR '1'='1", tricky)}));
  EXPECT_EQ(v->ListUsers()->size(), 3u);
  EXPECT_EQ(v->GetByUserID("id' OR '1'='1")->Username, tricky);
  // If the id were pasted into the query, this condition would match every row. As plain data it
  // matches none.
  EXPECT_TRUE(v->GetByUserID("' OR '1'='1").error().Is(ErrUserNotFound()));

  // Same id replaces the row; a name equal ignoring case replaces the other user's row.
  auto changed = User("u1", "alice");
  changed.UserStatus = "Disabled";
  ASSERT_FALSE(v->Insert({changed, User("u3", "BOB")}));
  EXPECT_EQ(v->GetByUserID("u1")->UserStatus, "Disabled");
  EXPECT_TRUE(v->GetByUserID("u2").error().Is(ErrUserNotFound()));
  // Still three: u1 was replaced in place, and "BOB" under u3 pushed out u2's "bob".
  EXPECT_EQ(v->ListUsers()->size(), 3u);

  // Rows are deleted by id, so the name can stay empty. This leaves u3 and the row with the quoted
  // id.
  ASSERT_FALSE(v->Delete({User("u1", "")}));
  EXPECT_TRUE(v->GetByUserID("u1").error().Is(ErrUserNotFound()));
  EXPECT_TRUE(v->GetByUserID("").error().Is(ErrUserNotFound())) << "two rows are not exactly one";
  // No row has this text as its id, and deleting an absent user is not an error. The next call
  // removes the second-last row.
  ASSERT_FALSE(v->Delete({User(tricky, "")}));
  ASSERT_FALSE(v->Delete({User("id' OR '1'='1", "")}));
  EXPECT_EQ(v->GetByUserID("")->UserID, "u3") << "an empty id gives the only row";
}

TEST_F(StoreTest, StoreNeverOpenedReportsItsPath) {
  verifierDb v;
  // The quotes are empty because a store learns its path when it is opened. Writing and reading
  // are both refused this way.
  EXPECT_EQ(v.Insert({User("u1", "a")}).message(), "DB '' hasn't been initialized");
  randomDb r;
  auto users = r.ListUsers();
  EXPECT_EQ(users.error().message(), "DB '' hasn't been initialized");
}

// ---- random store ----

TEST_F(StoreTest, RandomInsertKeepsLastLoginAndFindsNamesIgnoringCase) {
  auto& r = RandomDb();
  ASSERT_FALSE(r.Init());
  ASSERT_FALSE(r.Init()) << "opening an opened store does nothing";
  // The file may be read and written by its owner and by nobody else.
  EXPECT_EQ(k7test::ModeOf(data_.Path("random.db")),
            k7test::ModeShown(fs::perms::owner_read | fs::perms::owner_write));
  ASSERT_FALSE(r.InsertUser({RUser("u1", "Alice", 100), RUser("u2", "bob", 5)}));
  // Updating an existing id takes the new full name but ignores the new last login, so 100 stays
  // and 999 is dropped.
  auto again = RUser("u1", "Alice", 999);
  again.FullName = "Alice Renamed";
  ASSERT_FALSE(r.InsertUser({again}));
  auto got = r.GetUser("u1", "");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->LastLogin, 100) << "the stored last login is kept";
  EXPECT_EQ(got->FullName, "Alice Renamed");
  EXPECT_EQ(r.GetUser("", "ALICE")->UserID, "u1");
  EXPECT_EQ(r.GetUser("", "alice")->UserID, "u1");
  EXPECT_TRUE(r.GetUser("nobody", "").error().Is(ErrUserNotFound()));
  // An empty argument means "not given", so at least one of the two must be filled.
  EXPECT_EQ(r.GetUser("", "").error().message(), "need to specify userID or username");

  // Another id with the same name ignoring case takes the name over.
  ASSERT_FALSE(r.InsertUser({RUser("u3", "BOB", 7)}));
  EXPECT_TRUE(r.GetUser("u2", "").error().Is(ErrUserNotFound()));
  // The login time is kept per id, not per name: u3 gets its own 7, not the 5 stored for u2's
  // "bob".
  EXPECT_EQ(r.GetUser("u3", "")->LastLogin, 7) << "a new row takes the record's last login";
  EXPECT_EQ(r.ListUsers()->size(), 2u);
}

TEST_F(StoreTest, RandomBatchWhoseThirdEntryFailsStoresNothing) {
  auto& r = RandomDb();
  ASSERT_FALSE(r.Init());
  {
    auto c = Conn::Open(data_.Path("random.db"));
    ASSERT_TRUE(c.ok());
    // The trigger makes the third of four inserts fail inside the engine. alice and bob come
    // before it, so an empty list afterwards proves they were rolled back and not just never
    // tried.
    ASSERT_FALSE(c->ExecBatch("CREATE TRIGGER refuse BEFORE INSERT ON user WHEN NEW.username = 'carol' "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  auto err = r.InsertUser({RUser("u1", "alice"), RUser("u2", "bob"), RUser("u3", "carol"), RUser("u4", "dave")});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("fill statement failed"), std::string::npos) << err;
  EXPECT_NE(err.message().find("refused"), std::string::npos) << err;
  // The failing statement had this value as a parameter, so an error that quoted its parameters
  // would reveal it.
  EXPECT_EQ(err.message().find("hash-meta-secret"), std::string::npos) << "no hash parameter in errors";
  EXPECT_TRUE(r.ListUsers()->empty());
}

TEST_F(StoreTest, RandomDeleteAndMasterKeyRow) {
  auto& r = RandomDb();
  ASSERT_FALSE(r.Init());
  auto missing = r.RandomKeyByMaster();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("failed to find key, sql 'SELECT value FROM random WHERE type = 1;'", 0),
            0u)
      << missing.error();
  {
    auto c = Conn::Open(data_.Path("random.db"));
    ASSERT_TRUE(c.ok());
    auto st = c->Prepare("INSERT INTO random (userid, value, type, algo) VALUES (?,?,?,?)");
    ASSERT_TRUE(st.ok());
    // The zero byte in the middle checks that the key is read by its length and not cut as a C
    // string would be.
    ASSERT_FALSE(st->Run("device", Bytes{1, 2, 3, 0, 4}, 1, "aes-gcm"));
    // A row of another type that belongs to u1. It must not be taken for the device key, which is
    // looked up by type 1.
    ASSERT_FALSE(st->Run("u1", Bytes{9}, 2, "aes-gcm"));
  }
  EXPECT_EQ(*r.RandomKeyByMaster(), (Bytes{1, 2, 3, 0, 4}));
  ASSERT_FALSE(r.InsertUser({RUser("u1", "alice"), RUser("u2", "bob")}));
  ASSERT_FALSE(r.DeleteUser(RUser("u1", "")));
  EXPECT_TRUE(r.GetUser("u1", "").error().Is(ErrUserNotFound()));
  EXPECT_EQ(r.ListUsers()->size(), 1u);
  EXPECT_TRUE(r.RandomKeyByMaster().ok()) << "only u1's key row goes";
  ASSERT_FALSE(r.DeleteAllUsers());
  EXPECT_TRUE(r.ListUsers()->empty());
  // Deleting all users takes the device's key row too, unlike deleting a single user.
  EXPECT_FALSE(r.RandomKeyByMaster().ok());
}

TEST_F(StoreTest, BadFilesAndLocksFailWithEngineErrors) {
  // Junk in place of a database.
  data_.Write("random.db", std::string(4096, 'j'));
  randomDb junk;
  auto err = junk.InitWithPath(data_.Path("random.db"));
  ASSERT_TRUE(err);
  // 26 is SQLite's code for a file that is not a database.
  EXPECT_EQ(err.Find(kEngineDomain)->code() & 0xff, 26) << err;
  EXPECT_FALSE(junk.IsOpen());

  // A folder that does not exist: the engine's code and the system error number.
  randomDb nowhere;
  err = nowhere.InitWithPath(data_.Path("no/such/folder/random.db"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Find(kEngineDomain)->code() & 0xff, 14) << err;  // cannot open
  EXPECT_EQ(err.Find(kEngineDomain)->sys_errno(), k7test::kNoSuchFolderErrno);

  // A truncated verifier file: reading fails, nothing crashes.
  K7_SKIP_WITHOUT(k7test::ProxyPermissionsMissing);
  auto key = k7test::KeyHolder(0x77);
  {
    // The block closes this store before the file is cut, so all rows are written and no open
    // connection is left on it.
    verifierDb v;
    ASSERT_FALSE(v.Init(*key));
    std::vector<user::UserCtx> many;
    // 300 rows spread over many pages, so halving the file removes stored data and not just spare
    // space.
    for (int i = 0; i < 300; ++i) many.push_back(User("id" + std::to_string(i), "user" + std::to_string(i)));
    ASSERT_FALSE(v.Insert(many));
  }
  const std::string vpath = data_.Path("data/verifier.db");
  fs::resize_file(vpath, fs::file_size(vpath) / 2);
  verifierDb cut;
  err = cut.InitWithPath(*key, vpath);
  // The damage may show up on opening or not until the first read, and either one counts.
  if (!err) err = cut.ListUsers().error();
  EXPECT_TRUE(err) << "a truncated file must not read as complete";

  // Locked by another connection past the busy time-out.
  SetBusyTimeout(200ms);
  randomDb r;
  ASSERT_FALSE(r.InitWithPath(data_.Path("random2.db")));
  auto other = Conn::Open(data_.Path("random2.db"));
  ASSERT_TRUE(other.ok());
  // The exclusive transaction keeps the file locked until the ROLLBACK below, so the insert can
  // only wait and give up.
  ASSERT_FALSE(other->ExecBatch("BEGIN EXCLUSIVE"));
  const auto start = Clock::now();
  err = r.InsertUser({RUser("u1", "alice")});
  ASSERT_TRUE(err);
  // The bound lies below the 200 ms time-out to leave some slack, yet still shows that the insert
  // waited before it failed.
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_EQ(err.Find(kEngineDomain)->code() & 0xff, 5) << err;  // busy
  ASSERT_FALSE(other->ExecBatch("ROLLBACK"));
  // Once the lock is gone the same store works again, so a time-out does not leave it unusable.
  EXPECT_FALSE(r.InsertUser({RUser("u1", "alice")}));
}

// ---- activity store ----

ActivityCtx Act(int i, std::vector<std::string> args = {"a"}) {
  ActivityCtx a;
  a.Level = i % 3;
  a.LogTime = TimePoint(std::chrono::seconds(1700000000 + i)) + std::chrono::nanoseconds(123456700);
  a.Actor = "system";
  a.Event = "user_enabled";
  a.DisplayArgs = std::move(args);
  return a;
}

TEST_F(StoreTest, ActivityListOldestFirstAndDelete) {
  auto& a = ActivityDb();
  ASSERT_FALSE(a.Init());
  std::vector<ActivityCtx> list;
  for (int i = 0; i < 150; ++i) list.push_back(Act(i, {"user" + std::to_string(i), "PC1"}));
  ASSERT_FALSE(a.InsertActivityCache(list));
  auto got = a.ListActivityCache(100);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 100u);
  for (size_t i = 0; i < got->size(); ++i) {
    auto want = list[i];
    // The store numbers rows from 1 in insertion order, so list[0] comes back with ID 1. The rest
    // of the record must be unchanged.
    want.ID = i + 1;
    EXPECT_EQ((*got)[i], want) << i;
  }
  std::vector<uint64_t> ids;
  for (const auto& x : *got) ids.push_back(x.ID);
  ASSERT_FALSE(a.DeleteActivityCache(ids));
  got = a.ListActivityCache(100);
  ASSERT_EQ(got->size(), 50u);
  // IDs 1 to 100 were deleted, so the remaining 50 rows run from 101 to 150.
  EXPECT_EQ(got->front().ID, 101u);
}

TEST_F(StoreTest, ActivityStoredForms) {
  auto& a = ActivityDb();
  ASSERT_FALSE(a.Init());
  // The byte 0xff cannot occur in UTF-8, so the second list cannot be turned into JSON text.
  ASSERT_FALSE(a.InsertActivityCache({Act(0, {}), Act(1, {"bad \xff utf8"})}));
  auto c = Conn::Open(data_.Path("activity.db"));
  ASSERT_TRUE(c.ok());
  auto st = c->Prepare("SELECT log_time, display_args FROM activity_cache ORDER BY id");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Text(0), "2023-11-14 22:13:20.1234567+00:00");
  EXPECT_EQ(st->Text(1), "[]");
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Text(1), "[]") << "a list without a JSON form is stored as []";

  // Rows written by someone else: arguments that are not valid JSON, another zone.
  auto ins = c->Prepare("INSERT INTO activity_cache (level, log_time, actor, event, display_args) VALUES (?,?,?,?,?)");
  ASSERT_TRUE(ins.ok());
  // Arguments are read up to the first one that is not a string: "ok" is kept, while 5 and
  // everything after it are dropped.
  ASSERT_FALSE(ins->Run(0, "2024-01-02 03:04:05-02:30", "x", "user_enabled", "[\"ok\", 5, \"after\"]"));
  // Arguments that cannot be parsed give an empty list, but the row itself is still returned.
  ASSERT_FALSE(ins->Run(0, "2024-01-02 03:04:05.5+01:00", "x", "user_enabled", "{not json"));
  auto got = a.ListActivityCache(10);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 4u);
  using namespace std::chrono;
  // The offset is subtracted to reach UTC: 03:04:05 at -02:30 is 05:34:05, and 03:04:05.5 at
  // +01:00 is 02:04:05.5.
  const TimePoint local = sys_days{2024y / January / 2} + 3h + 4min + 5s;
  EXPECT_TRUE((*got)[0].DisplayArgs.empty());
  EXPECT_EQ((*got)[2].DisplayArgs, std::vector<std::string>{"ok"});
  EXPECT_EQ((*got)[2].LogTime, local + 2h + 30min);
  EXPECT_TRUE((*got)[3].DisplayArgs.empty());
  EXPECT_EQ((*got)[3].LogTime, local - 1h + 500ms);

  // A time in no known form makes the row unreadable.
  ASSERT_FALSE(ins->Run(0, "yesterday", "x", "user_enabled", "[]"));
  // One unreadable time fails the whole call, even though the other four rows are fine.
  EXPECT_FALSE(a.ListActivityCache(10).ok());
}

// ---- clean-up ----

TEST_F(StoreTest, CleanUpModes) {
  K7_SKIP_WITHOUT(k7test::ProxyPermissionsMissing);
  auto key = k7test::KeyHolder(0x12);
  auto& r = RandomDb();
  ASSERT_FALSE(r.Init());
  ASSERT_FALSE(r.InsertUser({RUser("u1", "alice")}));
  ASSERT_FALSE(VerifierDb()->Init(*key));
  // Holding the old pointer keeps that object alive, so the test can see that it was closed, and a
  // new object cannot reuse its address.
  auto old = VerifierDb();
  utils::Flags().set(true, {utils::VerifierDbReady});

  ASSERT_FALSE(CleanUpVDB());
  EXPECT_FALSE(data_.Exists("data/verifier.db"));
  EXPECT_FALSE(utils::Flags().Get(utils::VerifierDbReady));
  EXPECT_FALSE(old->IsOpen());
  EXPECT_NE(VerifierDb(), old) << "a fresh verifier object after the clean-up";
  EXPECT_EQ(r.ListUsers()->size(), 1u) << "verifier-only mode leaves the random store";

  ASSERT_FALSE(VerifierDb()->Init(*key));
  // Opening after the clean-up creates a new file, so no earlier user comes back.
  EXPECT_TRUE(VerifierDb()->ListUsers()->empty());
  ASSERT_FALSE(CleanUpRDBAndVDB());
  EXPECT_FALSE(data_.Exists("data/verifier.db"));
  // The random store stays open and usable through the same reference; its users are gone.
  EXPECT_TRUE(r.ListUsers()->empty());

  // Nothing left to delete is not a failure.
  EXPECT_FALSE(CleanUpVDB());
}

TEST_F(StoreTest, CleanUpLockTimeOutIsAnError) {
  K7_SKIP_WITHOUT(k7test::ProxyPermissionsMissing);
  auto key = k7test::KeyHolder(0x13);
  ASSERT_FALSE(VerifierDb()->Init(*key));
  SetCleanUpLockTimeout(300ms);
  k7test::LogCapture log;
  StopSignal release;
  StopSignal held;
  // The lock is taken on another thread, and held is raised only once it is owned, so the clean-up
  // below is sure to meet it. The 5 s limit on release keeps the thread from waiting forever.
  std::thread holder([&] {
    ASSERT_FALSE(utils::EnterCritical(utils::DBCritical(), 2s));
    held.Raise();
    release.WaitFor(5s);
    (void)utils::DBCritical().Unlock();
  });
  ASSERT_TRUE(held.WaitFor(3s));
  auto err = CleanUpVDB();
  // Release and join come before the check of err, because a failed ASSERT returns at once and
  // destroying a joinable std::thread ends the process.
  release.Raise();
  holder.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(utils::ErrFileLocked())) << err;
  EXPECT_TRUE(log.Contains(logger::Level::kError, "lock DBCritical, file lock is locked"));
  EXPECT_TRUE(data_.Exists("data/verifier.db")) << "nothing was cleaned up";
}

#ifdef __linux__
// The VmFlags of the mapping that holds `p`, from /proc/self/smaps.
std::string FlagsOfMapping(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto addr = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) inside = addr >= lo && addr < hi;
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

// What the store engine allocates (the decrypted pages of its cache, the keys its
// cipher derives) lies in memory kept out of any dump, locked where the process may
// lock, and is wiped when the engine frees it.
TEST(EngineMemory, KeptOutOfDumpsLockedAndWipedWhenFreed) {
  auto conn = Conn::Open(":memory:");
  ASSERT_TRUE(conn.ok()) << conn.error();
  // The sizes cover a small block, one larger than a 4096-byte page and one of 1 MiB.
  for (int size : {100, 5000, 1 << 20}) {
    SCOPED_TRACE(size);
    auto* p = static_cast<unsigned char*>(sqlite3_malloc(size));
    ASSERT_NE(p, nullptr);
    const std::string flags = FlagsOfMapping(p);
    // In VmFlags, "dd" marks memory left out of core dumps and "lo" marks locked pages. The lock
    // is checked for root only, since other users may have a limit on locked memory.
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
    if (::geteuid() == 0) EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;
    std::memset(p, 0x5c, static_cast<size_t>(size));
    sqlite3_free(p);
    if (size < (1 << 16)) {
      // The block stays in the engine's pages for the next allocation: past the link the
      // free list keeps in its first bytes, it is zero.
      EXPECT_EQ(std::count(p + 16, p + size, 0x5c), 0);
    }
  }
}
#endif

}  // namespace
}  // namespace k7::db
