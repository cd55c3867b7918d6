#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <filesystem>

#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/key2.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/updater/upgraders.h"
#include "lib/utils/config.h"
#include "platform/fs.h"
#include "tests/stores/fixtures.h"
#include "tests/support/mode.h"
#include "tests/support/support.h"

namespace k7::updater {
namespace {

namespace fs = std::filesystem;

// An upgrader over a chain of edges whose steps are recorded; a step can be made to
// fail and a step can be left out.
class FakeUpdater : public IUpdater {
 public:
  explicit FakeUpdater(Result<int> from) : from_(std::move(from)) {}
  std::string Name() const override { return "FakeUpdater"; }
  Result<int> getFromVersion() override { return from_; }
  int getToVersion() override { return 6; }
  std::vector<UpdaterEdge> getEdges() override { return {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}}; }
  Error SetVersion(int v) override {
    recorded.push_back(v);
    from_ = v;
    return {};
  }
  std::function<Error()> Step(const std::string& name) override {
    if (name == missing) return {};
    return [this, name]() -> Error {
      ran.push_back(name);
      return name == failing ? Error::New("boom") : Error();
    };
  }
  Result<int> from_;
  std::string failing, missing;
  std::vector<std::string> ran;
  std::vector<int> recorded;
};

TEST(Updater, DriverRunsTheChainAndRecordsEachStep) {
  k7test::LogCapture log;
  FakeUpdater same(6);
  EXPECT_FALSE(Update(same));
  EXPECT_TRUE(same.ran.empty());
  EXPECT_TRUE(same.recorded.empty());
  EXPECT_TRUE(log.Contains("Already Up-to-date"));

  FakeUpdater three(3);
  EXPECT_FALSE(Update(three));
  EXPECT_EQ(three.ran, (std::vector<std::string>{"Updater_3_4", "Updater_4_5", "Updater_5_6"}));
  EXPECT_EQ(three.recorded, (std::vector<int>{4, 5, 6}));
  EXPECT_TRUE(log.Contains("Update FakeUpdater success from 3 to 6"));

  for (int from : {0, 7}) {
    FakeUpdater none(from);
    EXPECT_TRUE(Update(none).Is(ErrNoPath()));
    EXPECT_TRUE(log.Contains(fmt::format("Failed to find update path from {} to 6", from)));
  }

  FakeUpdater gap(1);
  gap.missing = "Updater_2_3";
  EXPECT_TRUE(Update(gap).Is(ErrNoEdgeFunc()));
  EXPECT_EQ(gap.recorded, std::vector<int>{2});
  EXPECT_TRUE(log.Contains("Cannot find function of Updater_2_3"));

  FakeUpdater unreadable(Error::New("cannot read"));
  EXPECT_EQ(Update(unreadable).message(), "cannot read");
}

TEST(Updater, FailedStepResumesThereNextTime) {
  k7test::LogCapture log;
  FakeUpdater u(2);
  u.failing = "Updater_4_5";
  EXPECT_TRUE(Update(u).Is(ErrEdgeFailed()));
  EXPECT_TRUE(log.Contains("Updater_4_5 failed, boom"));
  EXPECT_EQ(u.recorded, (std::vector<int>{3, 4}));
  u.failing.clear();
  u.ran.clear();
  EXPECT_FALSE(Update(u));
  EXPECT_EQ(u.ran, (std::vector<std::string>{"Updater_4_5", "Updater_5_6"})) << "steps that succeeded never run twice";
}

TEST(Updater, ShortestPath) {
  const std::vector<UpdaterEdge> chain{{1, 2}, {2, 3}, {3, 4}};
  EXPECT_EQ(ShortestPath(chain, 1, 4), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(ShortestPath(chain, 2, 2), std::vector<int>{2});
  EXPECT_TRUE(ShortestPath(chain, 4, 1).empty());
  EXPECT_TRUE(ShortestPath(chain, 9, 4).empty());
  EXPECT_EQ(ShortestPath({{1, 2}, {2, 3}, {1, 3}}, 1, 3), (std::vector<int>{1, 3}));
}

TEST(Updater, VersionFileText) {
  k7test::TempDir dir;
  const std::string f = dir.Path("v");
  struct Case {
    std::string text;
    int want;
    std::string error;
  } cases[] = {
      {"6", 6, ""},
      {"+6", 6, ""},
      {"-1", -1, ""},
      {"6\n", 0, "strconv.Atoi: parsing \"6\\n\": invalid syntax"},
      {"", 0, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"junk\x01", 0, "strconv.Atoi: parsing \"junk\\u0001\": invalid syntax"},
      {"99999999999", 0, "strconv.Atoi: parsing \"99999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(f, std::ios::binary | std::ios::trunc) << c.text;
    auto v = ReadVersionFile(f);
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << v.error();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
  ASSERT_FALSE(WriteVersionFile(f, 6));
  EXPECT_EQ(*platform::ReadFile(f), "6");
  EXPECT_EQ(k7test::ModeOf(f), k7test::ModeShown(fs::perms::owner_read | fs::perms::owner_write));
}

class FakeSystem : public system::ISystemUuid {
 public:
  Result<std::string> GetSystemVolumeUuid() override {
    if (volumeErr) return volumeErr;
    return std::string("3f1c6a2e-0d4b-4c1e-9a57-1b2c3d4e5f60");
  }
  Result<system::HardwareIdInfo> HwIdInfo() override { return system::HardwareIdInfo{"SN1", "UUID1"}; }
  Error volumeErr;
};

const std::string kPem = "-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----\n";

class ConfigUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr_ = std::make_unique<crypto::Key2Manager>(&sys_, data_.Path("private.key"), data_.Path("k2"));
  }
  void WriteSignature(int64_t version) {
    device_uuid::DeviceSignature sig;
    sig.Version = version;
    sig.BiosUuid = "bios";
    sig.MacAddrs = {"aa:bb:cc:dd:ee:ff"};
    ASSERT_FALSE(device_uuid::SaveToFile(data_.Path("device_signature"), sig));
  }
  // The private key as the agent reads it once the upgrade is done: key2 set up from
  // "k2" by a manager of its own.
  void ExpectPrivateKeyReadsBack() {
    crypto::Key2Manager agent(&sys_, data_.Path("private.key"), data_.Path("k2"));
    ASSERT_FALSE(agent.Init());
    auto pk = agent.GetPrivateKey();
    ASSERT_TRUE(pk.ok()) << pk.error();
    EXPECT_EQ(*pk, kPem);
  }
  void ExpectNoPlainPrivateKeyOnDisk() {
    for (const auto& e : fs::recursive_directory_iterator(data_.root())) {
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(platform::ReadFile(e.path().string())->find("PRIVATE KEY"), std::string::npos) << e.path();
    }
  }
  k7test::TempDataFolder data_;
  FakeSystem sys_;
  std::unique_ptr<crypto::Key2Manager> mgr_;
};

TEST_F(ConfigUpdaterTest, UpToDateChangesNothing) {
  data_.Write("config_version", "6");
  k7test::LogCapture log;
  ConfigUpdater u(mgr_.get());
  EXPECT_FALSE(Update(u));
  EXPECT_TRUE(log.Contains("Already Up-to-date"));
  EXPECT_FALSE(data_.Exists("file_protection"));
  EXPECT_EQ(data_.Read("config_version"), "6");

  data_.Write("config_version", "6\n");
  EXPECT_TRUE(Update(u));
  EXPECT_FALSE(data_.Exists("file_protection"));
  fs::remove(data_.Path("config_version"));
  EXPECT_TRUE(Update(u)) << "the configuration upgrader needs its version file";
}

TEST_F(ConfigUpdaterTest, FromVersionTwoToSix) {
  K7_SKIP_WITHOUT(k7test::EncryptedAttributeMissing);
  // A non-empty "key2" ends as the stored key2; an empty one as a record of scheme 1.
  const std::string raw32(32, '\x7e');
  const struct {
    std::string key2, k2;
  } cases[] = {
      {raw32, "{\"version\":1,\"b\":\"" + Base64Encode(raw32) + "\"}"},
      {"", "{\"version\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k2);
    fs::remove(data_.Path("device_signature"));
    data_.Write("config_version", "2");
    data_.Write("key2", c.key2);
    data_.Write("private.key", kPem);
    fs::create_directories(data_.Path("data"));
    k7test::LogCapture log;
    ConfigUpdater u(mgr_.get());

    // The signature is missing: the run stops in step 4->5 with 2->3 and 3->4 recorded.
    EXPECT_TRUE(Update(u).Is(ErrEdgeFailed()));
    EXPECT_EQ(data_.Read("config_version"), "4");
    EXPECT_FALSE(data_.Exists("key2"));
    EXPECT_EQ(data_.Read("file_protection"), "agent");
    ExpectNoPlainPrivateKeyOnDisk();

    WriteSignature(0);
    EXPECT_FALSE(Update(u));
    EXPECT_EQ(data_.Read("config_version"), "6");
    EXPECT_EQ(device_uuid::LoadFromFile(data_.Path("device_signature"))->Version, 1);
    EXPECT_EQ(data_.Read("k2"), c.k2);
    ExpectPrivateKeyReadsBack();
    const auto lines = log.Lines();
    auto count = [&](const std::string& text) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
    };
    EXPECT_EQ(count("Do Updater_2_3"), 1) << "a step that succeeded is not run again";
    EXPECT_EQ(count("Do Updater_3_4"), 1);
    EXPECT_EQ(count("Do Updater_4_5"), 2);
    EXPECT_EQ(count("Do Updater_5_6"), 1);
    fs::remove(data_.Path("k2"));
  }
}

// Step 2->3 from each state a run can stop in: the key step runs again (and again after
// step 5->6), and the agent still reads the private key.
TEST_F(ConfigUpdaterTest, KeyStepRunsAgainFromWhereAnEarlierRunStopped) {
  const std::string raw(32, '\x3c');
  const Bytes rawKey = ToBytes(raw);
  crypto::Key2Info scheme1;
  scheme1.Version = 1;
  const Bytes scheme1Key = *mgr_->WithInfo(scheme1).GetKey2();
  auto encrypted = [](const Bytes& key) { return ToString(*crypto::Encrypt(kPem, key)); };
  ConfigUpdater u(mgr_.get());
  const struct {
    std::string name;
    std::function<void()> stopped;  // leaves the data folder as the stopped run did
  } cases[] = {
      {"not run yet",
       [&] {
         data_.Write("key2", raw);
         data_.Write("private.key", kPem);
       }},
      {"failed on a missing private key",
       [&] {
         data_.Write("key2", raw);
         EXPECT_TRUE(u.Updater_2_3());
         data_.Write("private.key", kPem);
       }},
      {"failed on the volume identifier (scheme 1)",
       [&] {
         data_.Write("key2", "");
         data_.Write("private.key", kPem);
         sys_.volumeErr = Error::New("no volume");
         EXPECT_TRUE(u.Updater_2_3());
         sys_.volumeErr = {};
       }},
      {"stopped before the move",
       [&] {
         data_.Write("key2", raw);
         data_.Write("private.key", encrypted(rawKey));
       }},
      {"stopped after the move",
       [&] {
         data_.Write("k2", raw);
         data_.Write("private.key", encrypted(rawKey));
       }},
      {"step 5->6 done, version not recorded",
       [&] {
         data_.Write("k2", "{\"version\":1,\"b\":\"" + Base64Encode(raw) + "\"}");
         data_.Write("private.key", encrypted(rawKey));
       }},
      {"encrypted under scheme 1 by an earlier build",
       [&] {
         data_.Write("k2", raw);
         data_.Write("private.key", encrypted(scheme1Key));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"key2", "k2", "private.key"}) fs::remove(data_.Path(f));
    c.stopped();
    Error err = u.Updater_2_3();
    EXPECT_FALSE(err) << err;
    EXPECT_FALSE(data_.Exists("key2"));
    EXPECT_FALSE(u.Updater_5_6());
    EXPECT_FALSE(u.Updater_2_3()) << "after step 5->6";
    EXPECT_FALSE(u.Updater_5_6());
    ExpectPrivateKeyReadsBack();
    ExpectNoPlainPrivateKeyOnDisk();
  }
  // With neither key file there is nothing to move.
  for (const char* f : {"key2", "k2"}) fs::remove(data_.Path(f));
  EXPECT_TRUE(u.Updater_2_3());
}

TEST_F(ConfigUpdaterTest, StepsOnTheirOwn) {
  ConfigUpdater u(mgr_.get());
  // 3->4 needs the "data" folder.
  EXPECT_TRUE(u.Updater_3_4());
  // 4->5 keeps a version that is already set.
  WriteSignature(3);
  EXPECT_FALSE(u.Updater_4_5());
  EXPECT_EQ(device_uuid::LoadFromFile(data_.Path("device_signature"))->Version, 3);
  // 5->6: an empty "k2" becomes a record without a body; none at all as well.
  data_.Write("k2", "");
  EXPECT_FALSE(u.Updater_5_6());
  EXPECT_EQ(data_.Read("k2"), "{\"version\":1}");
  fs::remove(data_.Path("k2"));
  EXPECT_FALSE(u.Updater_5_6());
  EXPECT_EQ(data_.Read("k2"), "{\"version\":1}");
  // Run again (the version was not recorded): the record stays as it is.
  const Bytes raw(32, 0x5a);
  data_.Write("k2", std::string(raw.begin(), raw.end()));
  EXPECT_FALSE(u.Updater_5_6());
  const std::string wrapped = "{\"version\":1,\"b\":\"" + Base64Encode(raw) + "\"}";
  EXPECT_EQ(data_.Read("k2"), wrapped);
  EXPECT_FALSE(u.Updater_5_6());
  EXPECT_EQ(data_.Read("k2"), wrapped);
#ifndef _WIN32
  // A "k2" that cannot be examined is not taken for a missing one and left as it is.
  // (Made as a link that loops; MinGW's C++ library makes no symbolic links on Windows.)
  fs::remove(data_.Path("k2"));
  fs::create_symlink("k2", data_.Path("k2"));
  EXPECT_TRUE(u.Updater_5_6());
  EXPECT_TRUE(fs::is_symlink(data_.Path("k2")));
#endif
  // Owner-only: the folder holds the device's keys.
  EXPECT_EQ(k7test::ModeOf(data_.data()), k7test::ModeShown(fs::perms::owner_all));
}

TEST_F(ConfigUpdaterTest, EncryptedDataFolderSelectsSystemProtection) {
  k7test::FscryptVolume vol("Ostrinda/K7IdentityAgent/data");
  if (!vol.ok()) GTEST_SKIP() << vol.reason();
  k7test::ScopedEnv programdata("PROGRAMDATA", vol.mount());
  utils::Config().ClearCache();
  ConfigUpdater u(mgr_.get());
  EXPECT_FALSE(u.Updater_3_4());
  EXPECT_EQ(*platform::ReadFile(vol.mount() + "/Ostrinda/K7IdentityAgent/file_protection"), "system");
  utils::Config().ClearCache();
}

TEST(VerifierdbUpdater, MissingFileIsTheTarget) {
  k7test::TempDataFolder data;
  k7test::LogCapture log;
  VerifierdbUpdater u;
  EXPECT_FALSE(Update(u));
  EXPECT_TRUE(log.Contains("Already Up-to-date"));
  EXPECT_FALSE(data.Exists("verifierdb_version"));

  data.Write("verifierdb_version", "1");
  EXPECT_FALSE(Update(u));
  EXPECT_TRUE(log.Contains("Do Updater_1_2"));
  EXPECT_EQ(data.Read("verifierdb_version"), "2");

  data.Write("verifierdb_version", "x");
  EXPECT_TRUE(Update(u));
}

}  // namespace
}  // namespace k7::updater
