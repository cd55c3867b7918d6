// A whole sign-in as the sign-in component runs it, over the real pipe thread and
// Unix socket: "auth" with the directory offline (so the user comes from the local
// stores at once), then "get_random_key" on the encrypted connection, then hang up.
// The client's password hashing is set to one PBKDF2 round, so the figure is the
// service's work plus the client's SRP arithmetic, not the password scheme's cost.
// Beside it: one plain action on an open connection (the transport alone).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/key2.h"
#include "lib/db/engine.h"
#include "lib/db/stores.h"
#include "lib/ipc/server.h"
#include "lib/service/ipc_thread.h"
#include "lib/utils/device_status.h"
#include "tests/support/support.h"
#include "tools/signin_client/client.h"
#include "tools/signin_client/password.h"

namespace {

using namespace k7;

constexpr const char* kUser = "bench-user";
constexpr const char* kPassword = "bench password";

void check(const Error& err, const char* what) {
  if (err) {
    fmt::print(stderr, "{}: {}\n", what, err.message());
    std::exit(1);
  }
}

// A provisioned device serving the pipe, for the whole run.
struct Device {
  k7test::TempDataFolder df;
  k7test::TempDir pipeDir;
  StopSignal stop;
  std::thread ipc;
  Bytes randomKey;

  Device() {
    ::setenv("K7_PIPE_DIR", pipeDir.path().c_str(), 1);
    for (const char* c : {"lib_ipc", "lib_login_manager", "lib_service", "lib_db", "lib_crypto"}) {
      logger::Get(c).SetLevel(logger::Level::kError);
    }
    const Bytes key2(32, 0x5C);
    df.Write("k2", R"({"version":1,"b":")" + Base64Encode(key2) + R"("})");
    check(crypto::Init(), "key2");
    const Bytes master = *crypto::RandomBytes(32);
    check(crypto::DecryptMasterKey(Base64Encode(*crypto::Encrypt(master, key2))), "master key");
    randomKey = *crypto::RandomBytes(32);
    check(db::RandomDb().Init(), "random store");
    auto c = db::Conn::Open(df.Path("random.db"));
    check(c.ok() ? Error{} : c.error(), "random store file");
    auto st = c->Prepare("INSERT INTO random (userid, value, type, algo) VALUES (?,?,?,?)");
    check(st->Run("device", *crypto::Encrypt(randomKey, master), 1, "aes-gcm"), "random key row");

    std::filesystem::create_directories(df.Path("data"));
    crypto::Protector holder;
    Bytes k = randomKey;
    check(holder.Set(k), "key holder");
    check(db::VerifierDb()->Init(holder), "verifier store");
    auto rec = signin::MakePasswordRecord(kPassword, *signin::NewSaltHex(), signin::kHashTypePbkdf2,
                                          signin::HashMeta(1));
    check(rec.ok() ? Error{} : rec.error(), "password record");
    user::UserCtx u{"id-bench", kUser, "Bench", rec->HashType, rec->HashMeta, rec->VerifierHex, rec->SaltHex,
                    "Active"};
    check(db::RandomDb().InsertUser({db::RandomDbUserCtx{u.UserID, u.Username, u.DisplayName, false, u.HashType,
                                                         u.HashMeta, 0}}),
          "random store user");
    check(db::VerifierDb()->Insert({u}), "verifier store user");
    utils::Flags().set(true, {utils::VerifierDbReady});

    ipc = std::thread([s = stop] { service::ipcThread(s); });
    for (int i = 0; i < 100 && !platform::DialPipe(ipc::kPipeName).ok(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Device() {
    stop.Raise();
    ipc.join();
    db::ResetStoresForTest();
  }
};

Device& device() {
  static Device d;
  return d;
}

std::unique_ptr<signin::Client> dial() {
  auto c = signin::Client::Dial(ipc::kPipeName);
  check(c.ok() ? Error{} : c.error(), "dial");
  return std::move(*c);
}

void BM_SignInThenRandomKey(benchmark::State& state) {
  const std::string want = R"({"key":")" + Base64Encode(device().randomKey) + "\"}";
  for (auto _ : state) {
    auto c = dial();
    check(c->Authenticate(kUser, kPassword), "auth");
    auto r = c->Call("get_random_key", "{}");
    if (!r.ok() || r->Data.text != want) state.SkipWithError("wrong random key answer");
  }
}
BENCHMARK(BM_SignInThenRandomKey)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainActionRoundTrip(benchmark::State& state) {
  device();
  auto c = dial();
  for (auto _ : state) {
    auto r = c->Call("check_master_key");
    if (!r.ok() || !r->Success) state.SkipWithError("check_master_key failed");
  }
}
BENCHMARK(BM_PlainActionRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
