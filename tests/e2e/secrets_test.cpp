// After sign-ins, syncs, password changes and activity uploads, no secret the agent
// holds is found in anything it wrote for people to read: its log files, its
// standard-error file or its standard output.
#include <gtest/gtest.h>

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

TEST_F(E2ETest, NoSecretReachesLogsOrOutput) {
  Provision("init", "updated");
  // Every component at its most talkative level.
  std::string levels;
  for (const char* c : {"lib_activity_service", "lib_auto_update", "lib_crypto", "lib_db", "lib_device_uuid",
                        "lib_handler", "lib_ipc", "lib_login_manager", "lib_quit_manager", "lib_service", "lib_srp",
                        "lib_system", "lib_updater", "lib_user_platform", "lib_utils", "lib_websocket"}) {
    levels += std::string(c) + "=6\n";
  }
  df_.Write("component.debug", levels);
  StartAgent();
  ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
  ASSERT_TRUE(WaitAccount("bob", [](const Local& l) { return l.display == "Bob Builder"; }));

  std::vector<Secret> secrets;
  auto userSecrets = [&](const std::string& name) {
    auto u = sim_->User(name);
    ASSERT_TRUE(u.ok()) << u.error();
    for (auto [what, hex] : {std::pair{" salt", u->SrpSalt}, std::pair{" verifier", u->SrpVerifier}}) {
      ASSERT_GE(hex.size(), 16u) << name << what << " is too short to search for";
      secrets.push_back(Forms(name + what, FromHex(hex)));
      secrets.push_back(Forms(name + what + " (minimal bytes)", Minimal(FromHex(hex))));
      secrets.push_back(Forms(name + what + " as sent", FromText(hex)));
    }
  };
  userSecrets("alice");
  userSecrets("bob");

  // Sign-ins, right and wrong, and the random key handed to the sign-in component.
  ASSERT_FALSE(SignIn("bob", "pw-bob"));
  EXPECT_TRUE(SignIn("bob", "wrong"));
  {
    auto c = signin::Client::Dial(ipc::kPipeName, 10s);
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_FALSE((*c)->Authenticate("alice", "pw-alice"));
    auto r = (*c)->Call("get_random_key", R"({"username":"alice"})");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->Success) << r->Data.text;
    ipc::GetRandomKeyResult key;
    ASSERT_FALSE(json::Decode(r->Data.text, key)) << r->Data.text;
    secrets.push_back(Forms("random key", FromBase64(key.Key)));
    auto a = (*c)->Call("add_activity",
                        R"({"level":1,"log_time":1765800000000,"actor":"alice","event":"login","display_args":[]})");
    ASSERT_TRUE(a.ok()) << a.error();
  }
  // A password change in the directory brings a new salt and verifier.
  ASSERT_FALSE(sim_->SetPassword("bob", "pw-bob-2"));
  EXPECT_TRUE(Eventually([&] { return !SignIn("bob", "pw-bob-2"); }, 15s)) << ServiceLog();
  userSecrets("bob");
  EXPECT_TRUE(sim_->WaitReceived("log", 1, 30s)) << "no activity reached the directory";
  EXPECT_GE(StopAgent().count(), 0);

  // The device's own keys.
  crypto::Key2Manager keys(&system::DefaultManager());
  ASSERT_FALSE(keys.LoadFromFile());
  auto key2 = keys.GetKey2();
  ASSERT_TRUE(key2.ok()) << key2.error();
  secrets.push_back(Forms("key2", *key2));
  auto master = crypto::Decrypt(FromBase64(registration_->MetaKey), *key2);
  ASSERT_TRUE(master.ok()) << master.error();
  secrets.push_back(Forms("master key", *master));
  auto priv = keys.GetPrivateKey();
  ASSERT_TRUE(priv.ok()) << priv.error();
  secrets.push_back(Forms("private key", FromText(*priv)));
  secrets.push_back(Forms("private key bytes", FromBase64(*priv)));
  secrets.push_back(Forms("k2 file", FromText(df_.Read("k2"))));

  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(df_.Path("log"))) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string text = ReadAll(entry.path());
    for (const auto& s : secrets) {
      for (const auto& f : s.forms) {
        if (f.size() < 8) continue;
        EXPECT_EQ(text.find(f), std::string::npos) << s.name << " found in " << entry.path();
      }
    }
  }
  EXPECT_GE(files, 2u) << "the log and the standard-error file should both be there";
  EXPECT_NE(ServiceLog().find("<<< [user]"), std::string::npos) << "the directory's answers were not logged at all";
}

}  // namespace
}  // namespace k7test
