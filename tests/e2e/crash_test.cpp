// Crash consistency of the real agent: SIGKILL at random moments while it runs full
// syncs of thousands of users and uploads activities, then a restart, many times over.
// After every kill the three stores open and pass the engine's own check, each user's
// rows in the verifier and random stores are one whole version of that user, every
// activity the agent acknowledged is still stored or reached the directory, and the
// state files are whole.
//
// K7_CRASH_KILLS sets the number of kills (a modest default for the suite; the long
// run is described in README.md).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/key2.h"
#include "lib/db/engine.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/ipc/server.h"
#include "lib/system/system.h"
#include "lib/utils/device_status.h"
#include "lib/utils/encoding.h"
#include "lib/utils/json.h"
#include "lib/user/platform/user_platform.h"
#include "tests/e2e/e2e_fixture.h"
#include "tools/signin_client/client.h"
#include "tools/signin_client/password.h"

namespace k7test {
namespace {

using namespace k7;
using namespace std::chrono_literals;

// Directory users; those of them with a local account (the sandbox computer is read
// whole for every account call, so its size sets the pace of a full sync).
constexpr int kUsers = 3000;

int EnvCount(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v && *v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}
int Kills() { return EnvCount("K7_CRASH_KILLS", 8); }
int Accounts() { return std::min(EnvCount("K7_CRASH_ACCOUNTS", 100), kUsers); }

std::string CrashName(int i) { return fmt::format("cu{:04}", i); }
// The display name carries the record's version, so a row shows which version of
// its user it belongs to.
std::string CrashDisplay(const std::string& name, int64_t version) { return fmt::format("{} v{}", name, version); }

// What the files hold after a kill.
struct VerifierRow {
  std::string username, display, hashType, hashMeta;
  int64_t version = 0;
};
struct RandomRow {
  std::string username, fullname, hashType, hashMeta;
};
struct Snapshot {
  std::vector<std::string> faults;
  std::map<std::string, VerifierRow> verifier;  // by user id
  std::map<std::string, RandomRow> random;      // by user id
  std::set<std::string> storedMarkers;          // activities still waiting in the store
  void Fault(std::string text) { faults.push_back(std::move(text)); }
};

// "ok" from the engine's quick check, else its complaint.
std::string QuickCheck(db::Conn& c) {
  auto st = c.Prepare("PRAGMA quick_check");
  if (!st.ok()) return st.error().message();
  std::string out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return row.error().message();
    if (!*row) break;
    out += st->Text(0);
  }
  return out;
}

template <class Read>
Error ReadAll(db::Conn& c, std::string_view sql, Read read) {
  auto st = c.Prepare(sql);
  if (!st.ok()) return st.error();
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) return {};
    read(*st);
  }
}

class CrashTest : public E2ETest {
 protected:
  void SetUp() override {
    max_received_ = 10'000'000;  // every upload of the whole run is kept for the check
    E2ETest::SetUp();
    if (HasFatalFailure()) return;
    // The sandbox computer stands in for the system's account database, which is not
    // what is tested here: kept in memory (it is saved, with a disk sync, on every
    // account change), it lets a full sync of many accounts fit the suite's time. The
    // agent's own data folder stays on disk.
    char shm[] = "/dev/shm/k7-crash-XXXXXX";
    if (std::filesystem::is_directory("/dev/shm") && ::mkdtemp(shm)) {
      shm_dir_ = shm;
      UseComputer(shm_dir_ + "/accounts.json");
      if (HasFatalFailure()) return;
    }
    // Thousands of directory users, each with a local account made by the
    // administrator; one password record for all (the scheme's cost is not the point).
    auto record = signin::MakePasswordRecord("pw-crash", *signin::NewSaltHex(), signin::kHashTypePbkdf2,
                                             signin::HashMeta(2));
    ASSERT_TRUE(record.ok()) << record.error();
    std::vector<dirsim::UserSeed> seeds;
    for (int i = 0; i < kUsers; ++i) {
      dirsim::UserSeed s;
      s.Username = CrashName(i);
      s.DisplayName = CrashDisplay(s.Username, 1);
      s.SrpSalt = record->SaltHex;
      s.SrpVerifier = record->VerifierHex;
      s.HashType = record->HashType;
      s.HashMeta = record->HashMeta;
      s.Privilege = i % 3 == 0 ? "administrator" : "general";
      seeds.push_back(std::move(s));
    }
    ASSERT_FALSE(sim_->AddUsers(seeds));
    ASSERT_FALSE(box_->Update([&](platform::accounts::AccountsModel::State& st) {
      for (int i = 0; i < Accounts(); ++i) {
        platform::accounts::AccountsModel::Account a;
        a.name = CrashName(i);
        st.accounts.push_back(a);
        for (auto& g : st.groups) {
          if (g.name == st.users_group) g.members.push_back(a.name);
        }
      }
    }));
  }

  // A new version of some users: new display names, every tenth one disabled or
  // enabled again, some privileges swapped.
  void Revise(std::mt19937& rng) {
    std::uniform_int_distribution<int> pick(0, 3);
    ASSERT_FALSE(sim_->ReviseUsers([&](user::UserCtx& u) {
      if (u.Username.rfind("cu", 0) != 0 || pick(rng) != 0) return false;
      u.DisplayName = CrashDisplay(u.Username, u.Version + 1);
      if (pick(rng) == 0) u.Privilege = u.Privilege == "general" ? "administrator" : "general";
      if (std::hash<std::string>{}(u.Username + std::to_string(u.Version)) % 10 == 0) {
        u.UserStatus = u.UserStatus == "Active" ? "Disabled" : "Active";
      }
      return true;
    }));
  }

  // The key the verifier store is encrypted under, from the device's own keys.
  Result<std::string> VerifierKey() {
    crypto::Key2Manager keys(&system::DefaultManager());
    if (auto err = keys.LoadFromFile()) return err;
    auto key2 = keys.GetKey2();
    if (!key2.ok()) return key2.error();
    auto meta = Base64Decode(registration_->MetaKey);
    if (!meta.ok()) return meta.error();
    auto master = crypto::Decrypt(*meta, *key2);
    if (!master.ok()) return master.error();
    auto random = db::Conn::Open(df_.Path("random.db"));
    if (!random.ok()) return random.error();
    Bytes enc;
    if (auto err = ReadAll(*random, "SELECT value FROM random WHERE type = 1", [&](db::Stmt& s) { enc = s.Blob(0); }))
      return err;
    auto rkey = crypto::Decrypt(enc, *master);
    if (!rkey.ok()) return rkey.error();
    return HexEncode(*rkey);
  }

  // Reads every store and state file as the agent left them.
  Snapshot Inspect(bool verifierExpected) {
    Snapshot s;
    // The random store.
    {
      auto c = db::Conn::Open(df_.Path("random.db"));
      if (!c.ok()) {
        s.Fault("random store does not open: " + c.error().message());
      } else {
        if (auto q = QuickCheck(*c); q != "ok") s.Fault("random store check: " + q);
        if (auto err = ReadAll(*c, "SELECT userid, username, fullname, hash_type, hash_meta FROM user",
                               [&](db::Stmt& st) {
                                 s.random[st.Text(0)] = {st.Text(1), st.Text(2), st.Text(3), st.Text(4)};
                               }))
          s.Fault("random store read: " + err.message());
      }
    }
    // The verifier store, under the device's random key.
    const bool verifierThere = df_.Exists("data/verifier.db");
    if (verifierExpected && !verifierThere) s.Fault("verifier store is missing");
    if (verifierThere) {
      if (verifier_key_.empty()) {
        auto key = VerifierKey();
        if (key.ok()) verifier_key_ = *key;
        else s.Fault("verifier key: " + key.error().message());
      }
      auto c = db::Conn::Open(df_.Path("data/verifier.db"), std::span<const char>(verifier_key_));
      if (!c.ok()) {
        s.Fault("verifier store does not open: " + c.error().message());
      } else {
        if (auto q = QuickCheck(*c); q != "ok") s.Fault("verifier store check: " + q);
        if (auto err = ReadAll(*c, "SELECT userid, username, display_name, hash_type, hash_meta, version FROM user_table",
                               [&](db::Stmt& st) {
                                 s.verifier[st.Text(0)] = {st.Text(1), st.Text(2), st.Text(3), st.Text(4),
                                                           st.Int64(5).value_or(-1)};
                               }))
          s.Fault("verifier store read: " + err.message());
      }
    }
    // The activity store.
    {
      auto c = db::Conn::Open(df_.Path("activity.db"));
      if (!c.ok()) {
        s.Fault("activity store does not open: " + c.error().message());
      } else {
        if (auto q = QuickCheck(*c); q != "ok") s.Fault("activity store check: " + q);
        if (auto err = ReadAll(*c, "SELECT display_args FROM activity_cache", [&](db::Stmt& st) {
              std::vector<std::string> args;
              if (!json::Decode(st.Text(0), args) && !args.empty()) s.storedMarkers.insert(args[0]);
            }))
          s.Fault("activity store read: " + err.message());
      }
    }
    // Each user whole: both rows or neither, and the same version in both.
    if (verifierThere) {
      for (const auto& [id, v] : s.verifier) {
        auto r = s.random.find(id);
        if (r == s.random.end()) {
          s.Fault(fmt::format("{}: verifier record without random row", v.username));
          continue;
        }
        if (r->second.username != v.username || r->second.fullname != v.display ||
            r->second.hashType != v.hashType || r->second.hashMeta != v.hashMeta) {
          s.Fault(fmt::format("{}: random row '{}'/'{}' against verifier record '{}'/'{}' (version {})", id,
                              r->second.username, r->second.fullname, v.username, v.display, v.version));
        }
        if (v.username.rfind("cu", 0) == 0 && v.display != CrashDisplay(v.username, v.version)) {
          s.Fault(fmt::format("{}: display name '{}' of version {}", v.username, v.display, v.version));
        }
      }
      for (const auto& [id, r] : s.random) {
        if (!s.verifier.count(id)) s.Fault(fmt::format("{}: random row without verifier record", r.username));
      }
    }
    // The state files.
    const std::string status = df_.Read("device_status");
    static const std::set<std::string> statuses = {
        utils::kStatusInit,    utils::kStatusNewlyInstalled, utils::kStatusRebootNeeded, utils::kStatusStaged,
        utils::kStatusApproved, utils::kStatusRestricted,    utils::kStatusRemoved,      utils::kStatusDeviceUuidDuplicated,
        utils::kStatusDeviceSignatureChanged, utils::kStatusUninstalling};
    if (!statuses.count(status)) s.Fault("device status '" + status + "'");
    if (df_.Read("tenant") != kTenant) s.Fault("tenant '" + df_.Read("tenant") + "'");
    if (df_.Read("domain") != sim_->Address()) s.Fault("domain '" + df_.Read("domain") + "'");
    if (df_.Read("config_version") != "6") s.Fault("config_version '" + df_.Read("config_version") + "'");
    if (auto sig = device_uuid::LoadFromFile(df_.Path("device_signature")); !sig.ok()) {
      s.Fault("device signature: " + sig.error().message());
    }
    {
      crypto::Key2Manager keys(&system::DefaultManager());
      if (auto err = keys.LoadFromFile()) s.Fault("k2: " + err.message());
      else if (auto k = keys.GetKey2(); !k.ok()) s.Fault("k2: " + k.error().message());
      else if (auto p = keys.GetPrivateKey(); !p.ok()) s.Fault("private key: " + p.error().message());
    }
    if (df_.Exists("quit_manager")) {
      if (!json::Parse(df_.Read("quit_manager")).ok()) s.Fault("quit manager file does not parse");
    }
    if (auto accounts = box_->Load(); !accounts.ok()) s.Fault("accounts: " + accounts.error().message());
    return s;
  }

  void TearDown() override {
    E2ETest::TearDown();
    if (!shm_dir_.empty()) std::filesystem::remove_all(shm_dir_);
  }

  std::string verifier_key_;
  std::string shm_dir_;
};

// Sign-ins and the sign-in component's activities, as long as the test runs; an
// activity counts as recorded once the agent has answered it.
class ActivityLoad {
 public:
  ActivityLoad() : thread_([this] { Run(); }) {}
  ~ActivityLoad() {
    done_ = true;
    thread_.join();
  }
  std::set<std::string> Acknowledged() {
    std::lock_guard l(mu_);
    return acked_;
  }

 private:
  void Run() {
    int next = 0;
    while (!done_) {
      auto c = signin::Client::Dial(ipc::kPipeName, 1s);
      if (!c.ok() || (*c)->Authenticate("alice", "pw-alice")) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      for (int i = 0; i < 5 && !done_; ++i) {
        const std::string marker = fmt::format("m{}", next++);
        auto r = (*c)->Call("add_activity",
                            fmt::format(R"({{"level":0,"log_time":1765800000000,"actor":"alice",)"
                                        R"("event":"user_login_succeeded","display_args":["{}","crash-host"]}})",
                                        marker));
        if (!r.ok()) break;
        if (r->Success) {
          std::lock_guard l(mu_);
          acked_.insert(marker);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::set<std::string> acked_;
  std::thread thread_;
};

// The markers of the activities the directory received.
std::set<std::string> ReceivedMarkers(const dirsim::DirectorySim& sim) {
  std::set<std::string> out;
  for (const auto& m : sim.ReceivedMessages("log")) {
    auto list = json::Parse(m.Data);
    if (!list.ok() || !list->is_array()) continue;
    for (const auto& a : *list) {
      if (!a.is_object() || !a.contains("event") || !a["event"].is_string()) continue;
      const std::string text = a["event"].get<std::string>();
      out.insert(text.substr(0, text.find(' ')));
    }
  }
  return out;
}

bool DeviceConnected(const dirsim::DirectorySim& sim, const std::string& uuid) {
  for (const auto& d : sim.Devices()) {
    if (d.Uuid == uuid) return d.Connected;
  }
  return false;
}

std::string Tail(const std::string& log) { return log.size() > 6000 ? log.substr(log.size() - 6000) : log; }

std::string Describe(const std::vector<std::string>& faults) {
  std::string out;
  for (size_t i = 0; i < faults.size() && i < 10; ++i) out += "\n  " + faults[i];
  if (faults.size() > 10) out += fmt::format("\n  ... {} in all", faults.size());
  return out;
}

TEST_F(CrashTest, KilledDuringSyncsAndUploadsLosesAndTearsNothing) {
  Provision("init", "updated");
  StartAgent();
  ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
  const size_t stored = static_cast<size_t>(Accounts()) + 2;  // alice and bob too
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return Inspect(true).verifier.size() >= stored; }, 180s))
      << "the first full sync did not store the users" << Describe(Inspect(true).faults) << "\n"
      << Tail(ServiceLog());
  // Kills are spread over a little more than a full sync takes here.
  const auto pass = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first);
  std::printf("[ crash    ] first full sync of %zu users: %lld ms\n", stored, static_cast<long long>(pass.count()));

  const int kills = Kills();
  std::mt19937 rng(std::random_device{}());
  std::set<std::string> lost, acked;
  int survived = 0;
  {
    ActivityLoad load;
    for (int i = 0; i < kills; ++i) {
      SCOPED_TRACE(i);
      // The directory changes while the agent is up; the sync after the reconnection
      // (and the one the group change asks for) carries the new versions.
      Revise(rng);
      (void)sim_->GroupChanged("membership");
      // Most kills fall in the middle of a running agent, some in its start-up.
      std::uniform_int_distribution<int64_t> ms(0, i % 4 == 3 ? 400 : pass.count() * 3 / 2);
      const auto delay = std::chrono::milliseconds(ms(rng));
      if (i % 3 == 1) {
        // A new connection uploads at once: an upload runs into the kill.
        (void)sim_->Disconnect(uuid());
      }
      std::this_thread::sleep_for(delay);
      KillAgent();
      // What the killed agent wrote is the directory's once the directory has read its
      // connection to the end.
      EXPECT_TRUE(Eventually([&] { return !DeviceConnected(*sim_, uuid()); }, 20s)) << "the session never ended";
      Snapshot s = Inspect(true);
      const auto acked = load.Acknowledged();
      const auto received = ReceivedMarkers(*sim_);
      for (const auto& m : acked) {
        if (!s.storedMarkers.count(m) && !received.count(m)) lost.insert(m);
      }
      EXPECT_TRUE(s.faults.empty()) << "after kill " << i + 1 << " at " << delay.count() << " ms:"
                                    << Describe(s.faults);
      if (!s.faults.empty() || !lost.empty()) break;
      ++survived;
      StartAgent();
      if (i % 4 != 2) {
        // Let it reach the directory before the next kill.
        (void)sim_->WaitConnected(uuid(), 20s);
      }
    }
    if (!agent_) StartAgent();
    (void)sim_->WaitConnected(uuid(), 20s);
    acked = load.Acknowledged();
  }
  EXPECT_GT(acked.size(), 0u) << "no activity was recorded";
  EXPECT_TRUE(lost.empty()) << lost.size() << " recorded activities neither stored nor received, e.g. "
                            << *lost.begin();
  std::printf("[ crash    ] %d of %d kills survived; %zu activities recorded meanwhile, none lost\n", survived,
              kills, acked.size());
  ASSERT_EQ(survived, kills);

  // After the last restart the agent settles: every user at the directory's version,
  // and every recorded activity delivered.
  ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
  (void)sim_->GroupChanged("membership");
  // The users with a local account: the device stores those.
  std::map<std::string, int64_t> want;
  for (const auto& u : sim_->Users()) {
    const bool local = u.Username == "alice" || u.Username == "bob" ||
                       (u.Username.rfind("cu", 0) == 0 && std::stoi(u.Username.substr(2)) < Accounts());
    if (local) want[u.ID] = u.Version;
  }
  EXPECT_TRUE(Eventually(
      [&] {
        Snapshot s = Inspect(true);
        if (!s.faults.empty()) return false;
        for (const auto& [id, version] : want) {
          auto v = s.verifier.find(id);
          if (v == s.verifier.end() || v->second.version != version) return false;
        }
        return true;
      },
      60s))
      << Describe(Inspect(true).faults);
  EXPECT_TRUE(Eventually(
      [&] {
        if (Inspect(true).storedMarkers.empty()) return true;
        // Each new connection sends a batch at once. The next close waits for it: the
        // directory's websocket drops messages that cross its close.
        const size_t before = sim_->ReceivedMessages("log").size();
        (void)sim_->Disconnect(uuid());
        (void)sim_->WaitConnected(uuid(), 5s);
        (void)sim_->WaitReceived("log", before + 1, 5s);
        std::this_thread::sleep_for(100ms);
        return false;
      },
      180s))
      << "activities stay in the store";
  const auto received = ReceivedMarkers(*sim_);
  size_t undelivered = 0;
  for (const auto& m : acked) undelivered += received.count(m) ? 0 : 1;
  EXPECT_EQ(undelivered, 0u) << "of " << acked.size() << " recorded activities";
}

}  // namespace
}  // namespace k7test
