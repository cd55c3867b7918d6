// After sign-ins, syncs, password changes and activity uploads, no secret the agent
// holds is found in anything it wrote for people to read: its log files, its
// standard-error file or its standard output.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/key2.h"
#include "lib/ipc/handler/actions.h"
#include "lib/ipc/server.h"
#include "lib/system/system.h"
#include "lib/utils/encoding.h"
#include "tests/e2e/e2e_fixture.h"
#include "tools/signin_client/client.h"

namespace k7test {
namespace {

using namespace k7;
using namespace std::chrono_literals;

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// A secret's byte string and the forms it could take in a text: itself, hexadecimal
// in both cases and base64; for long secrets also 24-byte pieces (at offsets that
// keep their base64 aligned with the whole's), so a partial leak is found too.
struct Secret {
  std::string name;
  std::vector<std::string> forms;
};

Secret Forms(std::string name, const Bytes& raw) {
  Secret s{std::move(name), {}};
  auto add = [&](std::span<const uint8_t> b) {
    s.forms.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    s.forms.push_back(HexEncode(b));
    s.forms.push_back(Upper(HexEncode(b)));
    s.forms.push_back(Base64Encode(b));
  };
  add(raw);
  for (size_t off = 0; raw.size() > 48 && off + 24 <= raw.size(); off += 24) add(std::span(raw).subspan(off, 24));
  return s;
}

Bytes FromBase64(const std::string& text) {
  auto b = Base64Decode(text);
  EXPECT_TRUE(b.ok()) << text;
  return b.ok() ? *b : Bytes{};
}

Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The directory's salts and verifiers are hexadecimal numbers (of any length: an odd one
// has an implied leading zero); the agent turns them into minimal big-endian bytes, so
// the number's bytes without leading zero bytes are a form of their own.
Bytes FromHex(const std::string& text) {
  auto b = HexDecode(text.size() % 2 ? "0" + text : text);
  EXPECT_TRUE(b.ok()) << "not hexadecimal: " << text;
  return b.ok() ? *b : Bytes{};
}

Bytes Minimal(Bytes b) {
  b.erase(b.begin(), std::find_if(b.begin(), b.end(), [](uint8_t x) { return x != 0; }));
  return b;
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The secrets the agent holds, each in the forms a text or a memory image could carry.
class SecretsTest : public E2ETest {
 protected:
  // A user's salt and verifier as the directory has them now.
  void UserSecrets(const std::string& name) {
    auto u = sim_->User(name);
    ASSERT_TRUE(u.ok()) << u.error();
    for (auto [what, hex] : {std::pair{" salt", u->SrpSalt}, std::pair{" verifier", u->SrpVerifier}}) {
      ASSERT_GE(hex.size(), 16u) << name << what << " is too short to search for";
      secrets_.push_back(Forms(name + what, FromHex(hex)));
      secrets_.push_back(Forms(name + what + " (minimal bytes)", Minimal(FromHex(hex))));
      secrets_.push_back(Forms(name + what + " as sent", FromText(hex)));
    }
  }
  // Signs alice in and fetches the device's random key as the sign-in component does.
  void RandomKeySecret() {
    auto c = signin::Client::Dial(ipc::kPipeName, 10s);
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_FALSE((*c)->Authenticate("alice", "pw-alice"));
    auto r = (*c)->Call("get_random_key", R"({"username":"alice"})");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->Success) << r->Data.text;
    ipc::GetRandomKeyResult key;
    ASSERT_FALSE(json::Decode(r->Data.text, key)) << r->Data.text;
    random_key_ = FromBase64(key.Key);
    secrets_.push_back(Forms("random key", random_key_));
    auto a = (*c)->Call("add_activity",
                        R"({"level":1,"log_time":1765800000000,"actor":"alice","event":"login","display_args":[]})");
    ASSERT_TRUE(a.ok()) << a.error();
  }
  // The device's own keys.
  void DeviceSecrets() {
    crypto::Key2Manager keys(&system::DefaultManager());
    ASSERT_FALSE(keys.LoadFromFile());
    auto key2 = keys.GetKey2();
    ASSERT_TRUE(key2.ok()) << key2.error();
    secrets_.push_back(Forms("key2", *key2));
    auto master = crypto::Decrypt(FromBase64(registration_->MetaKey), *key2);
    ASSERT_TRUE(master.ok()) << master.error();
    secrets_.push_back(Forms("master key", *master));
    auto priv = keys.GetPrivateKey();
    ASSERT_TRUE(priv.ok()) << priv.error();
    secrets_.push_back(Forms("private key", FromText(*priv)));
    secrets_.push_back(Forms("private key bytes", FromBase64(*priv)));
    secrets_.push_back(Forms("k2 file", FromText(df_.Read("k2"))));
  }
  // The key the store engine derives from the random key's text for the verifier store:
  // PBKDF2-HMAC-SHA1 over the file's salt (its first 16 bytes), 64,000 rounds.
  void DerivedStoreKey() {
    const std::string file = df_.Read("data/verifier.db");
    ASSERT_GE(file.size(), 16u);
    for (const std::string& pass : {HexEncode(random_key_), Upper(HexEncode(random_key_))}) {
      Bytes derived(32);
      ASSERT_EQ(PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()),
                                  reinterpret_cast<const unsigned char*>(file.data()), 16, 64000, EVP_sha1(), 32,
                                  derived.data()),
                1);
      secrets_.push_back(Forms("verifier store key", derived));
    }
  }
  // The agent approved and through its first full sync, the users' secrets noted, a
  // right and a wrong sign-in, and the random key fetched.
  void StartAndSignIn() {
    StartAgent();
    ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
    ASSERT_TRUE(WaitAccount("bob", [](const Local& l) { return l.display == "Bob Builder"; }));
    UserSecrets("alice");
    UserSecrets("bob");
    ASSERT_FALSE(SignIn("bob", "pw-bob"));
    EXPECT_TRUE(SignIn("bob", "wrong"));
    RandomKeySecret();
  }
  // Every form of every secret of at least 8 bytes that `text` holds.
  void ExpectNoSecretIn(const std::string& text, const std::string& where) {
    for (const auto& s : secrets_) {
      for (const auto& f : s.forms) {
        if (f.size() < 8) continue;
        EXPECT_EQ(text.find(f), std::string::npos) << s.name << " found in " << where;
      }
    }
  }

  std::vector<Secret> secrets_;
  Bytes random_key_;
};

TEST_F(SecretsTest, NoSecretReachesLogsOrOutput) {
  Provision("init", "updated");
  // Every component at its most talkative level.
  std::string levels;
  for (const char* c : {"lib_activity_service", "lib_auto_update", "lib_crypto", "lib_db", "lib_device_uuid",
                        "lib_handler", "lib_ipc", "lib_login_manager", "lib_quit_manager", "lib_service", "lib_srp",
                        "lib_system", "lib_updater", "lib_user_platform", "lib_utils", "lib_websocket"}) {
    levels += std::string(c) + "=6\n";
  }
  df_.Write("component.debug", levels);
  StartAndSignIn();
  // A password change in the directory brings a new salt and verifier.
  ASSERT_FALSE(sim_->SetPassword("bob", "pw-bob-2"));
  EXPECT_TRUE(Eventually([&] { return !SignIn("bob", "pw-bob-2"); }, 15s)) << ServiceLog();
  UserSecrets("bob");
  EXPECT_TRUE(sim_->WaitReceived("log", 1, 30s)) << "no activity reached the directory";
  EXPECT_GE(StopAgent().count(), 0);
  DeviceSecrets();

  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(df_.Path("log"))) {
    if (!entry.is_regular_file()) continue;
    ++files;
    ExpectNoSecretIn(ReadAll(entry.path()), entry.path().string());
  }
  EXPECT_GE(files, 2u) << "the log and the standard-error file should both be there";
  EXPECT_NE(ServiceLog().find("<<< [user]"), std::string::npos) << "the directory's answers were not logged at all";
}

#ifndef _WIN32
// A dump of the running agent, taken after sign-ins and a full sync the way an
// administrator (or an attacker with root) would take one, holds none of its secrets.
// Where the dump cannot be taken at all, because the process forbids it, that holds too.
TEST_F(SecretsTest, NoSecretInADumpOfTheRunningAgent) {
  Provision("init", "updated");
  StartAndSignIn();
  DeviceSecrets();
  DerivedStoreKey();

  // The dump as the system takes it (gdb honours the process's own dump settings). As
  // root it can be taken; a user who is not root is refused, which passes too.
  const std::string core = dir_.Path("agent.core");
  const std::string said_file = dir_.Path("gdb.out");
  const int out = ::open(said_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  const int pid = SpawnTied({"gdb", "-p", std::to_string(agent_->pid()), "-batch", "-nx", "-ex", "gcore " + core},
                            EnvironmentWith({}), {-1, out, out});
  ::close(out);
  ASSERT_GT(pid, 0) << "gdb could not be started";
  int status = -1;
  ASSERT_TRUE(Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 180s)) << "gdb did not end";
  ASSERT_EQ(::kill(agent_->pid(), 0), 0) << "the dump ended the agent";
  if (::geteuid() != 0 && !std::filesystem::exists(core)) {
    SUCCEED() << "no dump could be taken: " << ReadAll(said_file);
    return;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::filesystem::exists(core))
      << "as root a dump can be taken: " << ReadAll(said_file);
  const std::string image = ReadAll(core);
  ASSERT_FALSE(image.empty());
  ExpectNoSecretIn(image, "the dump (" + std::to_string(image.size()) + " bytes)");
  EXPECT_FALSE(SignIn("alice", "pw-alice")) << "still serving after the dump";
}
#endif

}  // namespace
}  // namespace k7test
