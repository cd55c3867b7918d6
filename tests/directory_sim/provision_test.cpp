/*
 * Runs the provisioning tool on a temporary data folder with a simulated directory, then reads the
 * outcome back through the agent's own libraries. The fixture clears the process-wide key and
 * store managers around each test, so keys come from the files just written. Most fixture tests go
 * through Run, which fills in the simulator's tenant and address, while the tests of bad settings
 * call the tool's functions directly. Together they cover the chain of keys, provisioning a second
 * time, the checks on settings and the optional publisher certificate.
 */
#include "tools/provision/provision.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/auto_update/signature.h"
#include "lib/crypto/key2.h"
#include "lib/db/stores.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/protocol/messages.h"
#include "lib/system/system.h"
#include "lib/updater/upgraders.h"
#include "lib/utils/config.h"
#include "lib/utils/device_status.h"
#include "tests/auto_update/test_publisher.h"
#include "tests/directory_sim/sim_fixture.h"

namespace k7test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A provisioned data folder, read back by the agent's own libraries.
class Provisioning : public SimTest {
 protected:
  // The base class and `df_` are built before this body runs. The managers belong to the process,
  // so what an earlier test left in them must go before the tool uses them.
  Provisioning() {
    k7::crypto::ResetKey2ManagerForTest();
    k7::db::ResetStoresForTest();
  }
  // Runs before `df_` is destroyed, so the stores are reset while their folder still exists.
  ~Provisioning() override {
    k7::db::ResetStoresForTest();
    k7::crypto::ResetKey2ManagerForTest();
  }
  // Takes the options by value and replaces just an empty tenant or domain. A test that needs one
  // of them to stay empty must call Provision itself.
  k7::Result<k7::provision::Outcome> Run(k7::provision::Options o = {}) {
    if (o.tenant.empty()) o.tenant = kSimTenant;
    if (o.domain.empty()) o.domain = sim_->Address();
    return k7::provision::Provision(o, k7::system::DefaultManager());
  }
  TempDataFolder df_;
};

TEST_F(Provisioning, TheAgentReadsWhatWasWritten) {
  // Later lines dereference `sim_`, so a missing simulator ends the test here.
  ASSERT_TRUE(sim_);
  // A parent others may write to (they could swap the data folder) is closed first.
  const fs::path parent = fs::path(df_.data()).parent_path();
  fs::permissions(parent, fs::perms::all);
  auto out = Run();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->data_folder, df_.data());

  // Configuration, status and the upgrade version.
  EXPECT_EQ(k7::utils::Config().GetConfig("tenant").value_or(""), kSimTenant);
  EXPECT_EQ(k7::utils::Config().GetConfig("domain").value_or(""), sim_->Address());
  EXPECT_EQ(df_.Read("tenant"), kSimTenant) << "no line break: the agent takes values byte for byte";
  k7::utils::ResetDeviceStatusForTest();
  ASSERT_FALSE(k7::utils::ReloadDeviceStatus());
  EXPECT_EQ(k7::utils::GetDeviceStatus(), "newly_installed");
  k7::updater::ConfigUpdater cfg;
  // Equal versions mean that a fresh installation has no upgrade step due. A missing version reads
  // as -1.
  EXPECT_EQ(cfg.getFromVersion().value_or(-1), cfg.getToVersion());

  // The first signature matches this machine and names the device.
  auto stored = k7::device_uuid::LoadFromFile(df_.Path("device_signature"));
  ASSERT_TRUE(stored.ok()) << stored.error();
  k7::device_uuid::DeviceSignature now;
  // Collected in the stored version, so that like is compared with like; a false result from
  // CompareSignature means the two match.
  ASSERT_FALSE(k7::device_uuid::CollectDeviceSignature(stored->Version, now));
  EXPECT_FALSE(k7::device_uuid::CompareSignature(*stored, now));
  EXPECT_EQ(stored->Version, 1);
  EXPECT_EQ(out->registration.Uuid, stored->BiosUuid);

  // The key chain: key2 from "k2" opens the private key; the registration's master
  // key, decrypted with key2, opens the random key that keys the verifier store.
  ASSERT_FALSE(k7::crypto::Init());
  auto key = k7::crypto::GetPrivateKey();
  ASSERT_TRUE(key.ok()) << key.error();
  // The order matters: Init loads key2, this call uses it to open the master key, and
  // MasterDecrypt below relies on that master key.
  ASSERT_FALSE(k7::crypto::DecryptMasterKey(out->registration.MetaKey));
  ASSERT_FALSE(k7::db::RandomDb().Init());
  auto blob = k7::db::RandomDb().RandomKeyByMaster();
  ASSERT_TRUE(blob.ok()) << blob.error();
  auto random = k7::crypto::MasterDecrypt(*blob);
  ASSERT_TRUE(random.ok()) << random.error();
  EXPECT_EQ((*random)->raw().size(), 32u);
  ASSERT_FALSE(k7::db::VerifierDb()->Init(**random));
  EXPECT_TRUE(fs::exists(df_.Path("data/verifier.db")));

  // The directory admits the device's dial with the stored private key and hands it
  // the master key the agent can decrypt.
  ASSERT_FALSE(sim_->RegisterDevice(out->registration));
  // The device was registered just above; the simulator needs its record before it can admit the
  // dial.
  Converse(out->registration.Uuid, *key);
  ASSERT_FALSE(conv_.BufferResponse(k7::protocol::kChannelDeviceMetaKey, k7::protocol::GetDeviceMetaKey{}));
  k7::protocol::DeviceMetaKeyMessage meta;
  ASSERT_FALSE(k7::json::Decode(In("deviceMetaKey").Wait(1), meta));
  EXPECT_EQ(meta.Key, out->registration.MetaKey);
  // Decrypts the key as it came over the connection, not the copy in the registration used
  // earlier.
  EXPECT_FALSE(k7::crypto::DecryptMasterKey(meta.Key));

  // Secrets are owner-only.
  for (const char* f : {"k2", "private.key", "random.db", "device_status", "tenant"}) {
    auto perms = fs::status(df_.Path(f)).permissions();
    // Masks out the owner's bits: mode 0600 leaves none, while 0640 would leave group read and
    // fail.
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << f;
  }
  // The parent was opened to everyone at the start, so this shows that provisioning took write
  // access away from group and others.
  EXPECT_EQ(fs::status(parent).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
}

TEST_F(Provisioning, AnInstalledDeviceIsKeptUnlessForced) {
  ASSERT_TRUE(sim_);
  auto first = Run();
  ASSERT_TRUE(first.ok()) << first.error();
  // Copied before the second run, so the comparison would notice a rewrite even if that run
  // reported failure.
  const std::string k2 = df_.Read("k2"), key = df_.Read("private.key");

  auto again = Run();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(df_.Read("k2"), k2);
  EXPECT_EQ(df_.Read("private.key"), key);

  k7::provision::Options o;
  o.force = true;
  // Differs from the "newly_installed" seen after a default run, so the last check proves that the
  // option reached the file.
  o.status = "init";
  auto forced = Run(o);
  ASSERT_TRUE(forced.ok()) << forced.error();
  // A forced run must make new secrets, not reuse the old ones: the key file, the public key and
  // the master key all have to change.
  EXPECT_NE(df_.Read("k2"), k2);
  EXPECT_NE(forced->registration.PublicKey, first->registration.PublicKey);
  EXPECT_NE(forced->registration.MetaKey, first->registration.MetaKey);
  EXPECT_EQ(df_.Read("device_status"), "init");
}

// The table tests both sides of each limit: ports 1 and 65535 pass, while 0 and 65536 fail. IPv6
// addresses appear in brackets, and a scheme, a path, a blank or an underscore is refused.
TEST(ProvisionSettings, DomainAndTenantChecks) {
  struct Case {
    const char* domain;
    bool ok;
  } cases[] = {
      {"dir.example.com", true},       {"dir.example.com:8443", true}, {"localhost:1", true},
      {"10.0.0.7:65535", true},        {"[::1]", true},                {"[fe80::1]:443", true},
      {"", false},                     {"dir.example.com\n", false},   {"dir example.com", false},
      {"dir.example.com:", false},     {"dir.example.com:0", false},   {"dir.example.com:65536", false},
      {"dir.example.com:84a3", false}, {"wss://dir.example.com", false}, {"dir.example.com/ws", false},
      {":8443", false},                {"[::1", false},                {"[::1]x", false},
      {"dir_example.com", false},      {"dir.example.com:123456", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    const k7::Error err = k7::provision::CheckDomain(c.domain);
    EXPECT_EQ(!err, c.ok) << err;
    // The message has to show the expected form, so that whoever typed the domain can correct it.
    if (err) EXPECT_NE(err.message().find("host[:port]"), std::string::npos) << err;
  }
  // A k7::Error is true when it holds a failure, so EXPECT_FALSE means the tenant was accepted.
  EXPECT_FALSE(k7::provision::CheckTenant("acme-01"));
  for (const char* bad : {"", "ac me", "acme\n", "acme\t"}) EXPECT_TRUE(k7::provision::CheckTenant(bad)) << bad;
}

// Each case has one bad field and calls Provision directly with exactly those values. The cases
// share one folder, so a file written by one would also fail those after it.
TEST_F(Provisioning, UnusableSettingsWriteNothing) {
  ASSERT_TRUE(sim_);
  struct Case {
    const char* name;
    std::string tenant, domain, status;
  } cases[] = {
      {"tenant with a line break", "t\n", "localhost:8443", "newly_installed"},
      {"domain with a path", "t", "localhost:8443/ws", "newly_installed"},
      {"domain with a blank", "t", "local host", "newly_installed"},
      {"empty status", "t", "localhost:8443", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    k7::provision::Options o{c.tenant, c.domain, c.status};
    EXPECT_FALSE(k7::provision::Provision(o, k7::system::DefaultManager()).ok());
    EXPECT_FALSE(df_.Exists("k2"));
    EXPECT_FALSE(df_.Exists("tenant"));
  }
}

// The publisher the self-upgrade checks against: written when given and a certificate,
// refused before anything is written when not one.
TEST_F(Provisioning, TheUpgradePublisherIsWrittenWhenGiven) {
  ASSERT_TRUE(sim_);
  k7::provision::Options o;
  o.publisher_pem = "not a certificate";
  EXPECT_FALSE(Run(o).ok());
  EXPECT_FALSE(df_.Exists("k2"));
  EXPECT_FALSE(df_.Exists("upgrade_publisher.pem"));
  // Succeeds without force, which also shows that the refused run left nothing that counts as an
  // installed device.
  ASSERT_TRUE(Run().ok());
  EXPECT_FALSE(df_.Exists("upgrade_publisher.pem")) << "no publisher was given";

  const k7test::TestPublisher publisher;
  o.publisher_pem = publisher.cert_pem();
  // Needed because the run above has already installed the device.
  o.force = true;
  ASSERT_TRUE(Run(o).ok());
  EXPECT_EQ(df_.Read("upgrade_publisher.pem"), publisher.cert_pem());
  // Loads the file with the self-upgrade's own code, so the test covers its location as well as
  // its content.
  auto loaded = k7::auto_update::Publisher::Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
}

}  // namespace
}  // namespace k7test
