#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/key2.h"
#include "lib/db/engine.h"
#include "lib/db/stores.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/service/verifier_db.h"
#include "lib/utils/config.h"
#include "tests/stores/fixtures.h"
#include "tests/support/mode.h"
#include "tests/support/support.h"

namespace k7::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Bytes kMaster(32, 0x4d);
const Bytes kRandom(32, 0x52);

// The random store with the random key encrypted under `master`, and the master key
// held as after a "deviceMetaKey" message.
void Provision(const std::string& random_db, const Bytes& master) {
  Bytes m = kMaster;
  ASSERT_FALSE(crypto::MasterKey().Set(m));
  ASSERT_FALSE(db::RandomDb().InitWithPath(random_db));
  auto blob = crypto::Encrypt(std::span<const uint8_t>(kRandom), master);
  ASSERT_TRUE(blob.ok());
  auto c = db::Conn::Open(random_db);
  ASSERT_TRUE(c.ok());
  auto st = c->Prepare("INSERT INTO random (userid, value, type, algo) VALUES ('device', ?, 1, 'aes-256-gcm')");
  ASSERT_TRUE(st.ok());
  ASSERT_FALSE(st->Run(*blob));
}

class VerifierInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::ResetStoresForTest();
    fs::create_directories(data_.Path("data"));
  }
  void TearDown() override {
    db::ResetStoresForTest();
    crypto::DestroyProtector(crypto::MasterKey());
  }
  // Opens the file as someone who knows the random key.
  bool OpensWithRandomKey() {
    const std::string hex = HexEncode(kRandom);
    auto c = db::Conn::Open(data_.Path("data/verifier.db"), std::span<const char>(hex.data(), hex.size()));
    return c.ok() && !c->ExecBatch("SELECT count(*) FROM user_table");
  }
  k7test::TempDataFolder data_;
};

TEST_F(VerifierInitTest, OpensWithTheRandomKeyAndRecordsTheVersion) {
  K7_SKIP_WITHOUT(k7test::ProxyPermissionsMissing);
  Provision(data_.Path("random.db"), kMaster);
  ASSERT_FALSE(initializeVerifierDb());
  EXPECT_TRUE(db::VerifierDb()->IsOpen());
  EXPECT_EQ(data_.Read("verifierdb_version"), "2");
  ASSERT_FALSE(db::VerifierDb()->Insert({user::UserCtx{.UserID = "u1", .Username = "alice"}}));
  db::VerifierDb()->Close();
  EXPECT_TRUE(OpensWithRandomKey());
}

TEST_F(VerifierInitTest, KeyFailuresReturnWithoutRecovery) {
  k7test::LogCapture log;
  ASSERT_FALSE(db::RandomDb().InitWithPath(data_.Path("random.db")));
  auto err = initializeVerifierDb();
  ASSERT_TRUE(err);
  EXPECT_TRUE(log.Contains(logger::Level::kError, "Unable to get encRKey (failed to find key"));

  db::ResetStoresForTest();
  Provision(data_.Path("random2.db"), Bytes(32, 0x01));  // the row is under another master key
  err = initializeVerifierDb();
  ASSERT_TRUE(err);
  EXPECT_TRUE(log.Contains(logger::Level::kError, "Unable to create r key protector (failed to decrypt"));
  EXPECT_FALSE(log.Contains("remove db file directly"));
  EXPECT_FALSE(data_.Exists("data/verifier.db"));
}

TEST_F(VerifierInitTest, UnreadableStoreIsRebuiltEmpty) {
  K7_SKIP_WITHOUT(k7test::ProxyPermissionsMissing);
  // A store under another key, with a user in it.
  {
    auto other = k7test::KeyHolder(0x99);
    db::verifierDb v;
    ASSERT_FALSE(v.Init(*other));
    ASSERT_FALSE(v.Insert({user::UserCtx{.UserID = "u1", .Username = "alice"}}));
  }
  Provision(data_.Path("random.db"), kMaster);
  k7test::LogCapture log;
  ASSERT_FALSE(initializeVerifierDb());
  EXPECT_TRUE(log.Contains(logger::Level::kError, "Unable to init verifier db (file is encrypted or is not a database"));
  EXPECT_TRUE(log.Contains(logger::Level::kInfo, "InitWithPath (file is encrypted or is not a database, SystemErrno="));
  EXPECT_TRUE(log.Contains(logger::Level::kError, "initializeVerifierDb failed, remove db file directly and wait to rebuild"));
  EXPECT_TRUE(log.Contains(logger::Level::kInfo, "recover verifier db success"));
  EXPECT_TRUE(db::VerifierDb()->ListUsers()->empty());
  EXPECT_EQ(data_.Read("verifierdb_version"), "2");
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find(HexEncode(kRandom)), std::string::npos) << line;
}

TEST_F(VerifierInitTest, JunkVersionFileIsRecovered) {
  K7_SKIP_WITHOUT(k7test::ProxyPermissionsMissing);
  data_.Write("verifierdb_version", "2\r\n");
  Provision(data_.Path("random.db"), kMaster);
  k7test::LogCapture log;
  ASSERT_FALSE(initializeVerifierDb());
  EXPECT_TRUE(log.Contains(logger::Level::kError, "Update verifier db failed strconv.Atoi: parsing"));
  EXPECT_TRUE(log.Contains("recover verifier db success"));
  EXPECT_EQ(data_.Read("verifierdb_version"), "2");
  EXPECT_TRUE(db::VerifierDb()->IsOpen());
}

TEST_F(VerifierInitTest, FailedRecoveryReturnsTheFirstError) {
  fs::remove_all(data_.Path("data"));  // the store cannot be created, nor removed
  Provision(data_.Path("random.db"), kMaster);
  k7test::LogCapture log;
  auto err = initializeVerifierDb();
  ASSERT_TRUE(err);
  ASSERT_TRUE(err.Find(db::kEngineDomain));
  EXPECT_EQ(err.Find(db::kEngineDomain)->sys_errno(), k7test::kNoSuchFolderErrno);
#ifdef _WIN32
  // The system's own text for the number (Wine's differs from Windows').
  const std::string no_such = std::system_category().message(k7test::kNoSuchFolderErrno);
#else
  const std::string no_such = "No such file or directory";
#endif
  EXPECT_TRUE(log.Contains("InitWithPath (unable to open database file, SystemErrno=" + no_such + ")"));
  EXPECT_TRUE(log.Contains(logger::Level::kError, "initializeVerifierDb failed, remove db file directly"));
  const auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Unable to init verifier db (") != l.npos; }),
            2);
  EXPECT_FALSE(log.Contains("recover verifier db success"));
}

TEST_F(VerifierInitTest, DiagnosticsOfAFileWhoseKeyIsGone) {
  k7test::LogCapture log;
  reportEFSInfo(Error::New("not from the engine"));
  EXPECT_TRUE(log.Contains(logger::Level::kInfo, "InitWithPath (&Error{msg:\"not from the engine\"})"));

  k7test::FscryptVolume vol("Ostrinda/K7IdentityAgent/data");
  if (!vol.ok()) GTEST_SKIP() << vol.reason();
  k7test::TempDir certs;
  k7test::ScopedEnv programdata("PROGRAMDATA", vol.mount());
  Error err;
  {
    k7test::ScopedEnv store("K7_CERT_STORE_ROOT", certs.path());
    utils::Config().ClearCache();
    ASSERT_TRUE(vol.RemoveKey());
    Provision(vol.mount() + "/Ostrinda/K7IdentityAgent/random.db", kMaster);
    err = initializeVerifierDb();
  }
  utils::Config().ClearCache();
  ASSERT_TRUE(err);
  // Without the key the file's name cannot even be found.
  EXPECT_EQ(err.Find(db::kEngineDomain)->sys_errno(), ENOENT);
  EXPECT_TRUE(log.Contains(logger::Level::kInfo, "EnumCertInfo " + vol.key_identifier_hex() + " [key absent]"));
  EXPECT_TRUE(log.Contains(logger::Level::kInfo, "Current user: root (no hash found)"));
}

// ---- start-up ----

#ifndef _WIN32
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using Agent = k7test::AgentProcess;
#endif

TEST(StartUp, UpgradesConfigurationOpensStoresAndRecordsTheVersion) {
#ifdef _WIN32
  GTEST_SKIP() << "the agent as a separate process is not started by the Windows tests yet";
#else
  k7test::TempDataFolder df;
  df.Write("config_version", "6");
  df.Write("device_status", "init");
  device_uuid::DeviceSignature sig;
  if (!device_uuid::CollectDeviceSignature(1, sig)) {
    ASSERT_FALSE(device_uuid::SaveToFile(df.Path("device_signature"), sig));
  }
  const std::string log = df.Path("log/service.log");
  Agent agent(df.root());
  ASSERT_TRUE(k7test::Eventually([&] { return df.Exists("activity.db"); }, 10s)) << ReadAll(log);
  db::activityDb activities;
  ASSERT_FALSE(activities.InitWithPath(df.Path("activity.db")));
  Result<std::vector<db::ActivityCtx>> list = Error::New("not read");
  ASSERT_TRUE(k7test::Eventually(
      [&] {
        list = activities.ListActivityCache(10);
        return list.ok() && !list->empty();
      },
      10s))
      << ReadAll(log);
  EXPECT_EQ(df.Read("agent_version"), "1.0.0-00302");
  EXPECT_EQ(k7test::ModeOf(df.Path("random.db")), k7test::ModeShown(fs::perms::owner_read | fs::perms::owner_write));
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Event, "agent_upgraded");
  EXPECT_EQ((*list)[0].DisplayArgs.back(), "1.0.0-00302");
#endif
}

TEST(StartUp, MissingConfigurationVersionEndsTheStart) {
#ifdef _WIN32
  GTEST_SKIP() << "the agent as a separate process is not started by the Windows tests yet";
#else
  k7test::TempDataFolder df;
  df.Write("device_status", "init");
  const std::string log = df.Path("log/service.log");
  Agent agent(df.root());
  ASSERT_TRUE(k7test::Eventually([&] { return ReadAll(log).find("updater.ConfigUpdater failed (") != std::string::npos; },
                                 10s))
      << ReadAll(log);
  EXPECT_FALSE(df.Exists("random.db"));
  EXPECT_FALSE(df.Exists("agent_version"));
#endif
}

}  // namespace
}  // namespace k7::service
