// The sign-in service end to end: the pipe thread serving the real pipe, the
// handshake with the client library, the directory stand-in on the cloud
// conversation, real stores for the local fallback.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <future>

#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/key2.h"
#include "lib/db/stores.h"
#include "lib/ipc/encrypted_channel.h"
#include "lib/ipc/handler/actions.h"
#include "lib/ipc/lockout.h"
#include "lib/ipc/messages.h"
#include "lib/ipc/server.h"
#include "lib/logger/report.h"
#include "lib/srp/srp.h"
#include "lib/utils/config.h"
#include "lib/utils/device_status.h"
#include "tests/signin/signin_fixture.h"
#ifdef _WIN32
#include "tests/support/run_program.h"
#endif
#include "tools/signin_client/client.h"

namespace k7 {
namespace {

using namespace std::chrono_literals;
using k7test::CodeOf;
using k7test::RoundTrip;
using k7test::TestUser;

// Alice's salt as the service sends it: her stored text "00c0ffee0042" as its minimal bytes.
const Bytes kAliceSaltSent{0xc0, 0xff, 0xee, 0x00, 0x42};

// The user name is encoded first and placed in the request as raw JSON, so "data" arrives as an
// object and not as a quoted string: {"action":"auth","data":{"username":"alice"}}.
std::string authMessage(const std::string& name) {
  return json::Encode(ipc::Request{"auth", json::RawJson{json::Encode(ipc::authRequest{name})}});
}

// A decoding failure is recorded as a test failure but does not stop the test. The caller then
// gets a T that may be only partly filled, so tests go on to check its Success field.
template <class T>
T decodeAs(const json::Json& j) {
  T out;
  EXPECT_FALSE(json::FromJson(j, out)) << json::Dump(j);
  return out;
}

// The client's side of "auth" step by step, keeping the session key: the connection
// is encrypted afterwards, and the key lets a test forge frames.
Bytes signInManually(signin::Client& c, const TestUser& u) {
  // The first answer carries all that the client's key derivation needs: the salt, the hash type
  // with its parameters, and the user ID that goes into the proof.
  auto first = decodeAs<ipc::authResponse>(RoundTrip(c, authMessage(u.ctx.Username)));
  EXPECT_TRUE(first.Success) << first.Error.Reason;
  auto srp = signin::SrpClient::New(u.password, first.Salt.value(), first.HashType, first.HashMeta);
  EXPECT_TRUE(srp.ok());
  auto b = decodeAs<ipc::exchangePartialKeyResponse>(
      RoundTrip(c, json::Encode(ipc::exchangePartialKeyRequest{srp->PublicA()})));
  // The proof depends on the service's B, so it can only be computed after the key exchange has
  // been answered.
  auto proof = srp->Proof(b.B.value(), first.Salt.value(), first.UserID);
  EXPECT_TRUE(proof.ok());
  auto m = decodeAs<ipc::challengeKeyResponse>(RoundTrip(c, json::Encode(ipc::challengeKeyRequest{*proof})));
  EXPECT_TRUE(m.Success);
  // The service's own proof is checked before the client confirms. Sending {"check":true} without
  // this step would accept a service that never showed it holds the verifier.
  EXPECT_TRUE(srp->CheckServer(m.ServerM));
  auto done = decodeAs<ipc::doubleCheckResponse>(RoundTrip(c, json::Encode(ipc::doubleCheckRequest{true})));
  EXPECT_TRUE(done.Success);
  Bytes key = *srp->SessionKey();
  // The encrypting pipe goes in only now, after the answer to the double check has been read. That
  // answer is still plain, so adding the pipe earlier would make the client try to decrypt it.
  c.channel().AddPipe(ipc::NewEncryptedChannel(key).value());
  return key;
}

class SigninTest : public testing::Test {
 protected:
  void SetUp() override {
    // The refusals' growing waits at a pace for tests; every test starts uncounted.
    ipc::LockoutOptions quick;
    quick.first_delay = 10ms;
    quick.max_delay = 40ms;
    ipc::SignInLimits().SetOptions(quick);
    service.Start();
  }
  void TearDown() override { ipc::SignInLimits().SetOptions({}); }

  // The local fallback with the cloud down: answers at once.
  void localOnly(const std::vector<TestUser>& users) {
    // Until this call the verifier store is not open. The time-out test relies on that for its
    // first two cases, where no fallback is possible.
    stores.OpenVerifierDb();
    for (const auto& u : users) stores.AddLocalUser(u.ctx);
  }
  std::string randomKeyBase64() const { return Base64Encode(stores.randomKey()); }

  // Declaration order matters: members are destroyed in reverse, so the service goes first, while
  // the cloud session, the stores and the log capture it works with still exist.
  k7test::LogCapture logs;
  k7test::DeviceStores stores;
  // Empty means that the cloud session is down. emplace() brings it up and reset() takes it down
  // again, also in the middle of a test.
  std::optional<k7test::CloudSession> cloud;
  k7test::PipeService service;
  TestUser alice = k7test::MakeUser("alice", "s3cret! pass", "Active", "00c0ffee0042");
};

// Follows one sign-in from the directory lookup to the encrypted actions, then searches the log
// for each secret that took part.
TEST_F(SigninTest, SignInThroughTheDirectoryThenEveryAction) {
  cloud.emplace();
  cloud->directory().Add(alice.ctx);
  auto c = service.Dial();
  // The stored name is "alice" and the typed one "Alice". Sign-in works across the difference in
  // case, and the directory is asked with the name exactly as typed.
  ASSERT_FALSE(c->Authenticate("Alice", alice.password));
  EXPECT_TRUE(c->encrypted());
  EXPECT_EQ(cloud->directory().Queries(), std::vector<std::string>{"Alice"});

  auto key = c->Call("get_random_key", R"({"username":"alice"})");
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_TRUE(key->Success);
  // The argument names a user, yet the key returned is the one from the device stores.
  EXPECT_EQ(key->Data.text, R"({"key":")" + randomKeyBase64() + "\"}");
  for (const char* action : {"check_master_key", "check_websocket_connected"}) {
    auto r = c->Call(action);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->Success);
    EXPECT_EQ(r->Data.text, R"({"ready":true})") << action;
  }
  c.reset();

  // What reached the log: the steps, and none of the secrets. The salt is looked for
  // in the forms a line could carry it: base64 as sent (padding aside) and hex.
  EXPECT_TRUE(logs.Contains("srp: double check"));
  std::string saltSent = Base64Encode(kAliceSaltSent);
  // Five salt bytes encode to eight characters, "wP/uAEI=". Cutting after the last character that
  // is not '=' leaves "wP/uAEI", which also matches a line that carries the salt without padding.
  saltSent.erase(saltSent.find_last_not_of('=') + 1);
  std::string saltHexUpper = HexEncode(kAliceSaltSent);
  std::transform(saltHexUpper.begin(), saltHexUpper.end(), saltHexUpper.begin(), ::toupper);
  const std::vector<std::string> secrets = {alice.ctx.SrpVerifier,        saltSent,
                                            HexEncode(kAliceSaltSent),    saltHexUpper,
                                            HexEncode(stores.randomKey()), randomKeyBase64(),
                                            HexEncode(stores.masterKey()), alice.ctx.HashMeta};
  for (const auto& s : secrets) {
    // Messages are searched unescaped; whole lines as written.
    EXPECT_FALSE(logs.Contains(s)) << s;
    for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(s), std::string::npos) << line;
  }
}

// The stored text is twelve hex digits, six bytes with the leading zero byte. The service treats
// it as a number, so that byte is dropped and five bytes are sent, while the zero byte inside the
// number stays.
TEST_F(SigninTest, SaltTextIsSentAsItsMinimalBytes) {
  localOnly({alice});
  auto c = service.Dial();
  auto first = decodeAs<ipc::authResponse>(RoundTrip(*c, authMessage("alice")));
  ASSERT_TRUE(first.Success);
  EXPECT_EQ(first.Salt.value(), kAliceSaltSent);
  EXPECT_EQ(first.UserID, "id-alice");
  EXPECT_EQ(first.HashType, "pbkdf2_sha256");
  EXPECT_EQ(first.HashMeta, R"({"iterations":2})");

  // A salt that is the number zero is present but empty.
  TestUser zero = k7test::MakeUser("zero", "pw");
  // The number zero has no significant bytes at all, so its minimal form is the empty string.
  zero.ctx.SrpSalt = "0";
  stores.AddLocalUser(zero.ctx);
  auto z = service.Dial();
  // The raw text is compared because "" and null differ here: a refused auth answers with
  // "s_base64":null, while this user is accepted and has a salt of length zero.
  EXPECT_NE(json::Dump(RoundTrip(*z, authMessage("zero"))).find(R"("s_base64":"")"), std::string::npos);
}

TEST_F(SigninTest, WrongPasswordIsRefusedWithoutTheServersProof) {
  localOnly({alice});
  auto c = service.Dial();
  // Only the case of the first letter differs from the right password, so this also shows that
  // passwords are case-sensitive although user names are not.
  Error wrong = c->Authenticate("alice", "S3cret! pass");
  EXPECT_EQ(CodeOf(wrong), 3);
  EXPECT_EQ(wrong.message(), "challenge failed (code 3)");
  EXPECT_FALSE(c->encrypted());

  // Step by step: a wrong or short proof gets code 3 and no M to test guesses against.
  for (const Bytes& proof : {Bytes(32, 0x11), Bytes(31, 0x11), Bytes{}}) {
    // A refused proof ends the handshake, so each round has to begin with a new auth on the same
    // connection.
    ASSERT_TRUE(decodeAs<ipc::authResponse>(RoundTrip(*c, authMessage("alice"))).Success);
    // The password does not matter here, because the proof sent below is made up. This client is
    // only needed to supply a valid public A, so that the exchange reaches the proof step.
    auto srp = signin::SrpClient::New("guess", Bytes{0xc0, 0xff, 0xee, 0x00, 0x42}, "pbkdf2_sha256", alice.ctx.HashMeta);
    ASSERT_TRUE(decodeAs<ipc::exchangePartialKeyResponse>(
                    RoundTrip(*c, json::Encode(ipc::exchangePartialKeyRequest{srp->PublicA()})))
                    .Success);
    auto answer = RoundTrip(*c, json::Encode(ipc::challengeKeyRequest{proof}));
    EXPECT_EQ(json::Dump(answer),
              R"({"success":false,"error":{"code":3,"reason":"challenge failed"},"server_M_base64":null})");
  }
  // The connection starts over and signs in.
  ASSERT_FALSE(c->Authenticate("alice", alice.password));
  EXPECT_TRUE(c->Call("get_random_key", "{}")->Success);
  EXPECT_TRUE(logs.Contains(logger::Level::kWarning, "srp_server GoodClientProof failed"));
  EXPECT_TRUE(logs.Contains(logger::Level::kWarning, "SRP failed"));
}

// Guessing online: each refusal in a row is answered later than the one before, and
// enough of them lock the user out (even the right password) for a while.
TEST_F(SigninTest, GuessingIsSlowedThenLockedOut) {
  ipc::LockoutOptions o;
  o.max_failures = 3;
  o.first_delay = 150ms;
  o.max_delay = 1s;
  o.lock_time = 1500ms;
  ipc::SignInLimits().SetOptions(o);
  TestUser bob = k7test::MakeUser("bob", "bob's pass", "Active", "00b0b0");
  localOnly({alice, bob});
  auto c = service.Dial();
  std::vector<Duration> took;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(CodeOf(c->Authenticate(i % 2 ? "ALICE" : "alice", "guess")), 3);
    took.push_back(Clock::now() - start);
  }
  EXPECT_GE(took[0], 150ms);
  EXPECT_GE(took[1], 300ms);
  EXPECT_GE(took[2], 600ms);
  // Locked out: the right password too, at once and without asking anyone.
  const auto start = Clock::now();
  Error locked = c->Authenticate("Alice", alice.password);
  EXPECT_EQ(CodeOf(locked), 12) << locked;
  EXPECT_EQ(locked.message(), "too many failed sign-ins (code 12)");
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE(c->Authenticate("bob", bob.password)) << "another user is not concerned";
  EXPECT_TRUE(logs.Contains(logger::Level::kWarning, "alice locked out for 1 s after 3 failed sign-ins"));
  auto recorded = db::ActivityDb().ListActivityCache(100);
  ASSERT_TRUE(recorded.ok()) << recorded.error();
  ASSERT_EQ(recorded->size(), 1u);
  EXPECT_EQ((*recorded)[0].Event, "user_locked_out");
  EXPECT_EQ((*recorded)[0].Level, 1);
  EXPECT_EQ((*recorded)[0].DisplayArgs.at(0), "alice");
  EXPECT_EQ((*recorded)[0].DisplayArgs.at(2), "3");
  // Once the lock-out is over the right password works, and the count starts again.
  std::this_thread::sleep_for(1600ms);
  EXPECT_FALSE(c->Authenticate("alice", alice.password));
  c = service.Dial();
  const auto again = Clock::now();
  EXPECT_EQ(CodeOf(c->Authenticate("alice", "guess")), 3);
  EXPECT_LT(Clock::now() - again, 600ms) << "a fresh count waits the first delay only";
}

TEST(SignInLimiter, CountsRefusalsInARowPerUser) {
  ipc::LockoutOptions o;
  o.max_failures = 4;
  o.first_delay = 1s;
  o.max_delay = 5s;
  o.lock_time = 1h;
  o.max_users = 3;
  ipc::SignInLimiter limiter(o);
  std::vector<std::pair<Duration, bool>> seen;
  for (int i = 0; i < 4; ++i) {
    auto a = limiter.Begin(i % 2 ? "Carol" : "carol");
    ASSERT_TRUE(a) << i;
    auto v = a->Refused();
    seen.emplace_back(v.delay, v.locked);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<Duration, bool>>{{1s, false}, {2s, false}, {4s, false}, {5s, true}}))
      << "growing waits up to the bound; the fourth locks";
  EXPECT_FALSE(limiter.Begin("CAROL")) << "locked out";
  EXPECT_TRUE(limiter.LockedUntil("carol"));

  // Attempts under way count with the refusals: with one refusal made, three more may
  // run at once and a fourth may not start; an attempt that ends neither way stops
  // counting.
  {
    ASSERT_TRUE(limiter.Begin("erin")->Refused().failures == 1);
    auto a = limiter.Begin("erin"), b = limiter.Begin("erin"), c = limiter.Begin("erin");
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(limiter.Begin("erin")) << "as many under way as refusals are left";
    c.reset();
    EXPECT_TRUE(limiter.Begin("erin")) << "one ended neither refused nor proved";
    // A good proof restarts the count for the attempts still under way.
    a->Succeeded();
    EXPECT_EQ(b->Refused().failures, 1);
  }
}

TEST(SignInLimiter, MadeUpNamesCannotGrowTheTable) {
  ipc::LockoutOptions o;
  o.max_failures = 2;
  o.max_users = 3;
  ipc::SignInLimiter limiter(o);
  (void)limiter.Begin("carol")->Refused();
  (void)limiter.Begin("carol")->Refused();
  ASSERT_TRUE(limiter.LockedUntil("carol"));
  auto under_way = limiter.Begin("dave");
  for (const char* n : {"x1", "x2", "x3", "x4", "x5"}) (void)limiter.Begin(n)->Refused();
  EXPECT_TRUE(limiter.LockedUntil("carol")) << "a lock-out in force goes after the quiet ones";
  under_way->Refused();
  EXPECT_FALSE(limiter.LockedUntil("dave"));
}

// Guesses sent side by side are counted as they start: no more of them are tested than
// the lock-out allows, and the user ends locked out.
TEST_F(SigninTest, GuessesSideBySideAreNoMoreThanTheLockOutAllows) {
  ipc::LockoutOptions o;
  o.max_failures = 3;
  o.first_delay = 200ms;
  o.max_delay = 400ms;
  o.lock_time = 1h;
  ipc::SignInLimits().SetOptions(o);
  localOnly({alice});
  std::vector<std::future<long>> guesses;
  for (int i = 0; i < 12; ++i) {
    guesses.push_back(std::async(std::launch::async, [&, i] {
      auto c = service.Dial();
      return CodeOf(c->Authenticate("alice", "guess-" + std::to_string(i)));
    }));
  }
  int tested = 0, locked = 0;
  for (auto& g : guesses) {
    const long code = g.get();
    tested += code == 3;
    locked += code == 12;
  }
  EXPECT_EQ(tested, 3) << "passwords tested";
  EXPECT_EQ(locked, 9);
  auto c = service.Dial();
  EXPECT_EQ(CodeOf(c->Authenticate("alice", alice.password)), 12) << "locked out";
}

// Maps each account state to the code and text the client reports. All cases share one connection,
// which also shows that a refusal leaves it usable for the next attempt.
TEST_F(SigninTest, EveryRefusalHasItsCode) {
  cloud.emplace();
  struct Case {
    std::string name;
    std::string status;  // empty: the directory does not know the user
    int code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"dora", "Disabled", 8, "user disabled"},
      {"stan", "Staged", 9, "user staged"},
      {"pete", "PasswordPending", 10, "user password pending"},
      {"exie", "PasswordExpired", 11, "user password expired"},
      {"lock", "Locked", 7, "unknown user status (Locked)"},
      {"nost", "", 7, "unknown user status ()"},
      {"mallory", "-", 5, "request server failed"},
      {"Guest", "-", 5, "request server failed"},
      {"ZARNK7IAACCOUNT", "-", 5, "request server failed"},
  };
  for (const auto& k : cases) {
    // A status of "-" keeps the user out of the directory, which gives code 5. An empty status is
    // different: "nost" is added with it and gets code 7, with nothing between the parentheses.
    if (k.status != "-") cloud->directory().Add(k7test::MakeUser(k.name, "pw", k.status).ctx);
  }
  auto c = service.Dial();
  for (const auto& k : cases) {
    Error err = c->Authenticate(k.name, "pw");
    EXPECT_EQ(CodeOf(err), k.code) << k.name << ": " << err;
    // The client's message joins the service's reason and code, for example "user disabled (code
    // 8)".
    EXPECT_EQ(err.message(), fmt::format("{} (code {})", k.reason, k.code)) << k.name;
    EXPECT_FALSE(c->encrypted());
  }
  // Reserved names never reach the directory; the others were asked once each.
  auto asked = cloud->directory().Queries();
  // Nine cases less the two reserved names leave seven queries. The list was copied before the
  // extra auth for "dora" below, so that one is not counted.
  EXPECT_EQ(asked.size(), cases.size() - 2);
  for (const auto& name : asked) EXPECT_TRUE(name != "Guest" && name != "ZARNK7IAACCOUNT") << name;
  // The first step's answer for a refusal carries no user data.
  auto j = RoundTrip(*c, authMessage("dora"));
  EXPECT_EQ(json::Dump(j),
            R"({"success":false,"error":{"code":8,"reason":"user disabled"},"s_base64":null,"user_id":"",)"
            R"("hash_type":"","hash_meta":""})");
}

TEST_F(SigninTest, DirectoryTimeoutWithAndWithoutTheLocalStores) {
  // "At once" and "after the wait" must stay apart on a loaded machine: a handshake
  // (the client's password derivation included) takes well under the bound below, the
  // wait takes the whole time-out.
  stores.folder().Write("login_timeout", "5");
  constexpr auto kAtOnce = 4s;
  utils::Config().ClearCache();
  auto timed = [&](const std::string& name, const std::string& password) {
    auto c = service.Dial();
    const auto start = Clock::now();
    Error err = c->Authenticate(name, password);
    return std::pair{err, Clock::now() - start};
  };

  // Session up, directory silent, verifier store not open: code 6 after the wait,
  // and the silent session is closed.
  cloud.emplace();
  cloud->directory().SetSilent(true);
  auto [err, took] = timed("alice", alice.password);
  EXPECT_EQ(CodeOf(err), 6) << err;
  EXPECT_EQ(err.message(), "request server failed (code 6)");
  EXPECT_GE(took, 5s);
  EXPECT_TRUE(cloud->directory().Closed());
  cloud.reset();

  // Session down, store not open: code 6 at once.
  std::tie(err, took) = timed("alice", alice.password);
  EXPECT_EQ(CodeOf(err), 6);
  EXPECT_LT(took, kAtOnce);

  // Store open: at once with the session down, after the wait with a silent directory.
  localOnly({alice});
  std::tie(err, took) = timed("ALICE", alice.password);
  EXPECT_FALSE(err) << err;
  EXPECT_LT(took, kAtOnce);
  cloud.emplace();
  cloud->directory().SetSilent(true);
  std::tie(err, took) = timed("alice", alice.password);
  EXPECT_FALSE(err) << err;
  EXPECT_GE(took, 5s);
  EXPECT_TRUE(logs.Contains(logger::Level::kInfo, "fallback to get db user data"));
  cloud.reset();

  // Unknown to the stores too: the directory's time-out code.
  std::tie(err, took) = timed("nobody", "pw");
  EXPECT_EQ(CodeOf(err), 6);
  EXPECT_TRUE(logs.Contains(logger::Level::kWarning, "login request failed with db (user not found"));
}

// Sends malformed requests over a single plain connection and compares whole answers, so a change
// in shape, code or text shows up here.
TEST_F(SigninTest, HostileRequestsBeforeTheHandshakeGetTheirAnswers) {
  localOnly({alice});
  auto c = service.Dial();
  const std::string invalid = R"({"success":false,"data":{"code":2,"reason":"invalid request"}})";
  const std::string authParse =
      R"({"success":false,"error":{"code":2,"reason":"parse request failed"},"s_base64":null,"user_id":"",)"
      R"("hash_type":"","hash_meta":""})";
  // The shape of a refusal depends on how far parsing got. A broken or unknown request gets the
  // general form with "data", but a recognised auth with bad data gets the auth answer's own
  // fields. The 60,000 braces are deeply nested yet small enough to be taken as one frame, so they
  // are answered; the 70,000 bytes of the oversized test are not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", invalid},
      {"", invalid},
      {R"({"action":5})", invalid},
      {"[1,2]", invalid},
      {R"({"action":"fly","data":{}})", invalid},
      {R"({"action":"AUTH2"})", invalid},
      {std::string(60000, '{'), invalid},
      {R"({"action":"get_random_key","data":{}})", R"({"success":false,"data":{"code":4,"reason":"action requires"}})"},
      {R"({"action":"auth","data":{"username":5}})", authParse},
      {R"({"action":"auth","data":"alice"})", authParse},
      {R"({"action":"auth"})", authParse},
      {R"({"action":"check_login","data":{"process_id":"12"}})",
       R"({"success":false,"data":{"code":2,"reason":"request error"}})"},
      {R"({"action":"check_login","data":{"process_id":123456789012345678901234567890}})",
       R"({"success":false,"data":{"code":2,"reason":"request error"}})"},
  };
  for (const auto& [msg, want] : cases) EXPECT_EQ(json::Dump(RoundTrip(*c, msg)), want) << msg.substr(0, 60);
  // The connection carries on.
  EXPECT_EQ(c->Call("check_master_key")->Data.text, R"({"ready":true})");
  EXPECT_TRUE(logs.Contains(logger::Level::kError, "Fail to parse request ("));
  EXPECT_TRUE(logs.Contains(logger::Level::kError, "Request of unknown action (fly)"));
}

// Covers the values a client can send in the later handshake steps, again on one connection. After
// each refusal the service is back at the start and accepts a new auth.
TEST_F(SigninTest, HostilePublicValuesAndChecks) {
  localOnly({alice});
  auto c = service.Dial();
  const srp::Group* g = srp::GetGroup(srp::kSigninGroup);
  // Gives N times f as bytes. Such a number is zero modulo N without looking like zero, so a check
  // that only compares A with 0 or with N would let it through.
  auto multiple = [&](const srp::BigInt& f) {
    srp::BigInt out;
    BN_CTX* ctx = BN_CTX_new();
    EXPECT_EQ(BN_mul(out.get(), g->n.get(), f.get(), ctx), 1);
    BN_CTX_free(ctx);
    return out.ToBytes();
  };
  const std::string setFailed = R"({"success":false,"error":{"code":1,"reason":"set partial key failed"},"B_base64":null})";
  const std::string parseFailed = R"({"success":false,"error":{"code":2,"reason":"parse request failed"},"B_base64":null})";
  // SRP requires the server to refuse an A that is zero modulo N, since the shared secret would
  // then no longer depend on the password. A null or missing A counts as zero and gets code 1,
  // like N and its multiples. Text that is not base64, a number, or a message that is not JSON
  // gets code 2.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"A_base64":null})", setFailed},  // A = 0
      {R"({})", setFailed},
      {json::Encode(ipc::exchangePartialKeyRequest{g->n.ToBytes()}), setFailed},
      {json::Encode(ipc::exchangePartialKeyRequest{multiple(srp::BigInt::FromWord(2))}), setFailed},
      {json::Encode(ipc::exchangePartialKeyRequest{multiple(srp::SigninMultiplier())}), setFailed},
      {R"({"A_base64":"***"})", parseFailed},
      {R"({"A_base64":12})", parseFailed},
      {"A", parseFailed},
  };
  for (const auto& [msg, want] : cases) {
    // The previous case ended the handshake, so the key step is only reachable after another auth.
    ASSERT_TRUE(decodeAs<ipc::authResponse>(RoundTrip(*c, authMessage("alice"))).Success);
    EXPECT_EQ(json::Dump(RoundTrip(*c, msg)), want) << msg.substr(0, 80);
  }
  EXPECT_TRUE(logs.Contains(logger::Level::kError, "Failed to set other key (invalid public exponent)"));

  // A huge A (no multiple of N) is taken; a proof that cannot match is refused.
  ASSERT_TRUE(decodeAs<ipc::authResponse>(RoundTrip(*c, authMessage("alice"))).Success);
  Bytes huge = *crypto::RandomBytes(40000);
  // Setting the top bit keeps the first byte from being zero, so the number really is 40,000 bytes
  // long. In base64 that is 53,336 characters, which still fits in one frame.
  huge[0] |= 0x80;
  auto b = decodeAs<ipc::exchangePartialKeyResponse>(RoundTrip(*c, json::Encode(ipc::exchangePartialKeyRequest{huge})));
  ASSERT_TRUE(b.Success);
  // B is a value modulo N, so its length is bounded by the group and does not grow with A.
  EXPECT_LE(b.B.value().size(), 256u);
  // "AAAA" decodes to three zero bytes, a proof too short to match.
  EXPECT_EQ(decodeAs<ipc::challengeKeyResponse>(RoundTrip(*c, R"({"M_base64":"AAAA"})")).Error.Code, 3);

  // A client that is not convinced by the service says so: code 1, still plain.
  {
    auto first = decodeAs<ipc::authResponse>(RoundTrip(*c, authMessage("alice")));
    auto srp = signin::SrpClient::New(alice.password, first.Salt.value(), first.HashType, first.HashMeta);
    auto pb = decodeAs<ipc::exchangePartialKeyResponse>(
        RoundTrip(*c, json::Encode(ipc::exchangePartialKeyRequest{srp->PublicA()})));
    auto proof = srp->Proof(pb.B.value(), first.Salt.value(), first.UserID);
    auto m = decodeAs<ipc::challengeKeyResponse>(RoundTrip(*c, json::Encode(ipc::challengeKeyRequest{*proof})));
    ASSERT_TRUE(m.Success);
    EXPECT_TRUE(srp->CheckServer(m.ServerM)) << "the service proves the right M after a good proof";
    // The right proof was given, but the client's "no" ends the handshake without a session. The
    // request that follows shows it: get_random_key is refused with code 4, as before any sign-in.
    EXPECT_EQ(json::Dump(RoundTrip(*c, R"({"check":false})")),
              R"({"success":false,"error":{"code":1,"reason":"srp validation failed"}})");
  }
  EXPECT_EQ(json::Dump(RoundTrip(*c, R"({"action":"get_random_key","data":{}})")),
            R"({"success":false,"data":{"code":4,"reason":"action requires"}})");
  // A check that is no bool.
  {
    auto first = decodeAs<ipc::authResponse>(RoundTrip(*c, authMessage("alice")));
    auto srp = signin::SrpClient::New(alice.password, first.Salt.value(), first.HashType, first.HashMeta);
    auto pb = decodeAs<ipc::exchangePartialKeyResponse>(
        RoundTrip(*c, json::Encode(ipc::exchangePartialKeyRequest{srp->PublicA()})));
    ASSERT_TRUE(decodeAs<ipc::challengeKeyResponse>(
                    RoundTrip(*c, json::Encode(ipc::challengeKeyRequest{*srp->Proof(pb.B.value(), first.Salt.value(), first.UserID)})))
                    .Success);
    // A string in place of the bool is a parse failure, code 2, unlike an honest false, which gets
    // code 1. Neither counts as consent.
    EXPECT_EQ(json::Dump(RoundTrip(*c, R"({"check":"yes"})")),
              R"({"success":false,"error":{"code":2,"reason":"parse request failed"}})");
  }
  // After all that the same connection signs in.
  ASSERT_FALSE(c->Authenticate("alice", alice.password));
  EXPECT_EQ(c->Call("get_random_key", "{}")->Data.text, R"({"key":")" + randomKeyBase64() + "\"}");
}

// A user record without a verifier passes auth and even gets a success at the key step, but with
// an empty B. The refusal comes only with the proof, as code 1, so success at the key step does
// not mean that a session key can be made.
TEST_F(SigninTest, UserWithoutVerifierFailsAtTheKeyStep) {
  TestUser blank = k7test::MakeUser("blank", "pw");
  blank.ctx.SrpVerifier.clear();
  localOnly({blank});
  auto c = service.Dial();
  auto first = decodeAs<ipc::authResponse>(RoundTrip(*c, authMessage("blank")));
  ASSERT_TRUE(first.Success);
  auto srp = signin::SrpClient::New("pw", first.Salt.value(), first.HashType, first.HashMeta);
  EXPECT_EQ(json::Dump(RoundTrip(*c, json::Encode(ipc::exchangePartialKeyRequest{srp->PublicA()}))),
            R"({"success":true,"error":{"code":0,"reason":""},"B_base64":""})");
  EXPECT_EQ(json::Dump(RoundTrip(*c, R"({"M_base64":"AAAA"})")),
            R"({"success":false,"error":{"code":1,"reason":"get session key failed"},"server_M_base64":null})");
  EXPECT_TRUE(logs.Contains(logger::Level::kError, "Fail to get server session key ("));
}

TEST_F(SigninTest, ClientLeavingMidHandshakeIsAnUnparsableRequest) {
  localOnly({alice});
  auto c = service.Dial();
  auto first = decodeAs<ipc::authResponse>(RoundTrip(*c, authMessage("alice")));
  ASSERT_TRUE(first.Success);
  c.reset();  // closes the client's end
  // The service notices the closed connection on its own thread, so the log is polled and not read
  // once.
  EXPECT_TRUE(k7test::Eventually([&] { return logs.Contains(logger::Level::kError, "Failed to parse key request ("); }, 5s));
  // The service goes on serving.
  auto next = service.Dial();
  EXPECT_EQ(next->Call("check_master_key")->Data.text, R"({"ready":true})");
}

// Each case uses a connection of its own, since the bad frame ends it. The bystander is signed in
// before all of them and must be answered after each one.
TEST_F(SigninTest, BadEncryptedFramesEndOnlyTheirConnection) {
  localOnly({alice});
  auto bystander = service.Dial();
  ASSERT_FALSE(bystander->Authenticate("alice", alice.password));

  const std::string request = R"({"action":"check_master_key","data":{}})";
  // A case builds the raw frames to send. It gets a channel holding the real session key, so it
  // can start from a genuine frame; all frames but the last are expected to be answered.
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>(ipc::EncryptedChannel&)> frames;
  };
  const std::vector<Case> cases = {
      {"plain", [&](ipc::EncryptedChannel&) { return std::vector<Bytes>{ToBytes(request)}; }},
      {"short", [&](ipc::EncryptedChannel&) { return std::vector<Bytes>{Bytes{1, 2, 3, 4, 5}}; }},
      {"nonce and tag only", [&](ipc::EncryptedChannel&) { return std::vector<Bytes>{Bytes(28, 7)}; }},
      {"one bit flipped",
       [&](ipc::EncryptedChannel& enc) {
         Bytes f = *enc.Write(ToBytes(request));
         // XOR with 0x04 changes exactly one bit whatever the byte held, so the frame is certain
         // to differ from the genuine one while keeping its length.
         f[20] ^= 0x04;
         return std::vector<Bytes>{f};
       }},
      {"replayed",
       [&](ipc::EncryptedChannel& enc) {
         Bytes f = *enc.Write(ToBytes(request));
         // Both copies are byte for byte the same and correctly encrypted. Only the service's
         // memory of frames already seen can tell the second from the first.
         return std::vector<Bytes>{f, f};
       }},
  };
  for (const auto& k : cases) {
    auto c = service.Dial();
    // Authenticate() would keep the key to itself, so the handshake is done by hand to obtain it.
    Bytes key = signInManually(*c, alice);
    auto forger = ipc::NewEncryptedChannel(key).value();
    auto frames = k.frames(*forger);
    for (size_t i = 0; i < frames.size(); ++i) {
      // Writing through framing() adds the delimiter but skips the client's own encryption, so the
      // forged bytes reach the service unchanged.
      ASSERT_FALSE(c->framing().Write(frames[i])) << k.name;
      auto answer = c->Receive();
      // Only "replayed" has two frames. At i = 0 the answer must be genuine; at i = 1, as with the
      // single frame of the other cases, the connection must be closed.
      if (i + 1 < frames.size()) {
        ASSERT_TRUE(answer.ok()) << k.name << ": the first copy is genuine";
        EXPECT_EQ(*answer, R"({"success":true,"data":{"ready":true}})");
        continue;
      }
      ASSERT_FALSE(answer.ok()) << k.name << " got " << *answer;
      EXPECT_TRUE(answer.error().Is(signin::ErrConnectionClosed())) << k.name << ": " << answer.error();
    }
    EXPECT_TRUE(bystander->Call("check_master_key")->Success) << k.name;
  }
  EXPECT_TRUE(logs.Contains(logger::Level::kError, "channel closed unexpectedly ("));
}

TEST_F(SigninTest, LongLivedEncryptedConnectionIsAnsweredWithoutEnd) {
  localOnly({alice});
  auto c = service.Dial();
  Bytes key = signInManually(*c, alice);
  auto sender = ipc::NewEncryptedChannel(key).value();
  const std::string request = R"({"action":"check_master_key","data":{}})";
  // Requests and answers together well past 65,536 frames, sent in batches small
  // enough for the socket buffers, so one thread writes and reads.
  constexpr size_t kRequests = 65536 / 2 + 1000, kBatch = 256;
  // Keeps the newest encrypted frame for the replay after the loop.
  Bytes last;
  // There are 32,768 + 1,000 = 33,768 requests, and as many answers, so 67,536 frames in all. That
  // makes 131 full batches and a last one of 232. The inner loop advances the counter.
  for (size_t done = 0; done < kRequests;) {
    const size_t n = std::min(kBatch, kRequests - done);
    Bytes batch;
    for (size_t i = 0; i < n; ++i) {
      last = *sender->Write(ToBytes(request));
      batch.insert(batch.end(), last.begin(), last.end());
      // The batch goes straight to the connection, past the framing layer, so each frame needs its
      // delimiter added by hand.
      batch.insert(batch.end(), ipc::kDelimiter.begin(), ipc::kDelimiter.end());
    }
    ASSERT_FALSE(c->connection().Write(batch));
    // As many answers are read as requests were sent, so nothing is left in the buffers when the
    // next batch is written.
    for (size_t i = 0; i < n; ++i, ++done) {
      auto answer = c->Receive();
      ASSERT_TRUE(answer.ok()) << "request " << done << ": " << answer.error();
      ASSERT_EQ(*answer, R"({"success":true,"data":{"ready":true}})") << "request " << done;
    }
  }
  // A recent frame played back is still refused.
  ASSERT_FALSE(c->framing().Write(last));
  EXPECT_TRUE(c->Receive().error().Is(signin::ErrConnectionClosed()));
  // The closed connection alone could have other causes. The log message shows that the frame was
  // refused as a replay.
  EXPECT_TRUE(logs.WaitFor(ipc::ErrReplayedFrame().message(), 2s));
}

TEST_F(SigninTest, OversizedFrameEndsOnlyItsConnection) {
  localOnly({alice});
  auto bystander = service.Dial();
  auto c = service.Dial();
  // A frame beyond the size limit is not answered with an error; the service just closes the
  // connection.
  ASSERT_FALSE(c->framing().Write(Bytes(70000, 'x')));
  EXPECT_TRUE(c->Receive().error().Is(signin::ErrConnectionClosed()));
  ASSERT_FALSE(bystander->Authenticate("alice", alice.password));
  // The same once encrypted.
  ASSERT_FALSE(bystander->Send(std::string(66000, ' ')));
  EXPECT_TRUE(bystander->Receive().error().Is(signin::ErrConnectionClosed()));
  EXPECT_TRUE(service.Dial()->Call("check_master_key")->Success);
}

// Eight sign-ins run at once while one connection is idle and another is blocked. They can only
// finish if no connection holds up the rest.
TEST_F(SigninTest, ConcurrentClientsBesideIdleAndDeafOnes) {
  cloud.emplace();
  std::vector<TestUser> users;
  for (int i = 0; i < 4; ++i) {
    users.push_back(k7test::MakeUser("user" + std::to_string(i), "pw" + std::to_string(i)));
    cloud->directory().Add(users.back().ctx);
  }
  // One client never sends; another sends without ever reading its answers, until
  // the service's answers fill the socket and its connection thread blocks writing.
  auto idle = service.Dial();
  const std::string frame = R"({"action":"check_master_key","data":{}})" + std::string(ipc::kDelimiter);
#ifndef _WIN32
  // Non-blocking, so that a full socket makes send() fail and does not hang the test.
  int deaf = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(deaf, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = platform::PipePath(ipc::kPipeName);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(deaf, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  size_t sent = 0;
  // The socket counts as full after ten failed sends in a row with 50 ms between them, about half
  // a second. A send that gets through resets the count, since the service may still be reading.
  for (int stuck = 0; stuck < 10;) {
    ssize_t n = ::send(deaf, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      stuck = 0;
    } else {
      ++stuck;
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_GT(sent, frame.size() * 100) << "the socket filled up early";
#else
  // A pipe's buffers are small: the writer here gets stuck along with the service's
  // connection thread, and closing its connection ends its write.
  auto deaf = platform::DialPipe(ipc::kPipeName);
  ASSERT_TRUE(deaf.ok()) << deaf.error();
  // Atomic because the writer thread adds to it while the test thread reads it.
  std::atomic<size_t> sent{0};
  std::thread writer([&] {
    while (!(*deaf)->Write(ToBytes(frame))) sent += frame.size();
  });
  size_t last = 0;
  // Ten equal readings in a row, 50 ms apart, mean that the writer is stuck; a changed value
  // starts the count again.
  for (int still = 0; still < 10; std::this_thread::sleep_for(50ms)) {
    const size_t now = sent.load();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  EXPECT_GE(sent.load(), frame.size()) << "the service read nothing";
#endif

  std::vector<std::future<std::string>> results;
  for (int round = 0; round < 2; ++round) {
    for (const auto& u : users) {
      // Two rounds over four users, so each user signs in twice at the same time. A task returns
      // its failure as text, and the comparison below then shows it in place of the expected key.
      results.push_back(std::async(std::launch::async, [&, u] {
        auto c = service.Dial();
        if (Error err = c->Authenticate(u.ctx.Username, u.password)) return "auth: " + err.message();
        auto r = c->Call("get_random_key", "{}");
        return r.ok() ? r->Data.text : r.error().message();
      }));
    }
  }
  for (auto& f : results) EXPECT_EQ(f.get(), R"({"key":")" + randomKeyBase64() + "\"}");
#ifndef _WIN32
  ::close(deaf);
#else
  (void)(*deaf)->Close();
  // The join must follow the close, because the writer stays in its blocked write until the
  // connection goes away.
  writer.join();
#endif
  EXPECT_TRUE(idle->Call("check_master_key")->Success);
}

// Any process may take the pipe's name while the service is down. The pipe thread
// keeps trying to listen, with the websocket thread's back-off, and serves as soon as
// the name is free again.
TEST(SigninPipeHeldTest, TheServiceServesOnceTheNameIsFree) {
  k7test::LogCapture logs;
  k7test::DeviceStores stores;
  k7test::PipeService service;
  const TestUser alice = k7test::MakeUser("alice", "s3cret! pass");
  stores.OpenVerifierDb();
  stores.AddLocalUser(alice.ctx);

  auto holder = platform::PipeListener::Listen(ipc::kPipeName);
  ASSERT_TRUE(holder.ok()) << holder.error();
  service.StartOnly({.backoff_unit = 20ms});
  ASSERT_TRUE(logs.WaitFor("create ipc server failed", 10s)) << "the pipe thread never tried to listen";
  EXPECT_TRUE(logs.Contains(logger::Level::kError, "create ipc server failed"));
  // A few retries later (20, 60, 140 ms) the name is still held; then it is released.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(logs.Contains("ipc server created after"));
  ASSERT_FALSE((*holder)->Close());
  holder->reset();
  ASSERT_TRUE(logs.WaitFor("ipc server created after", 10s)) << "the pipe thread gave up on the pipe";

  auto c = service.Dial();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Authenticate("alice", alice.password));
  auto key = c->Call("get_random_key", R"({"username":"alice"})");
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->Data.text, R"({"key":")" + Base64Encode(stores.randomKey()) + "\"}");
}

TEST_F(SigninTest, StopWaitsForAClientStillConnected) {
  localOnly({alice});
  auto c = service.Dial();
  ASSERT_FALSE(c->Authenticate("alice", alice.password));
  service.RaiseStop();
  // The listener goes away at once; the connected client is still served.
  ASSERT_TRUE(k7test::Eventually([] { return !signin::Client::Dial(ipc::kPipeName, 1s).ok(); }, 2s));
  // Waits 300 ms for a message that must not come: the pipe thread may not finish while the client
  // is connected.
  EXPECT_FALSE(logs.WaitFor("[ipcThread] stopped", 300ms));
  EXPECT_EQ(c->Call("check_master_key")->Data.text, R"({"ready":true})");
  // The last client leaving is what lets the pipe thread end.
  c.reset();
  EXPECT_TRUE(logs.WaitFor("[ipcThread] stopped", 2s));
  EXPECT_TRUE(logs.Contains(logger::Level::kInfo, "ipc need to stop, stop handle"));
}

TEST_F(SigninTest, AddActivityReachesTheActivityStore) {
  auto c = service.Dial();
  auto r = c->Call("add_activity",
                   R"({"level":1,"log_time":1700000000123,"actor":"alice","event":"user_login_failed",)"
                   R"("display_args":["alice","host-1"]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Data.text, "{}");
  // Wrong types, times close to both ends of the 64-bit range, and data that is no object. Each is
  // refused, but the call itself completes and the connection goes on.
  for (const char* bad : {R"({"level":"high"})", R"({"log_time":9223372036854775807})",
                          R"({"log_time":-9223372036854775807})", R"({"display_args":[1]})", "7"}) {
    auto refused = c->Call("add_activity", bad);
    ASSERT_TRUE(refused.ok());
    EXPECT_FALSE(refused->Success) << bad;
    EXPECT_EQ(refused->Data.text, "{}") << bad;
  }
  auto stored = db::ActivityDb().ListActivityCache(10);
  ASSERT_TRUE(stored.ok()) << stored.error();
  // Exactly one row: the refused activities left nothing behind.
  ASSERT_EQ(stored->size(), 1u);
  const auto& a = stored->front();
  EXPECT_EQ(a.Level, 1);
  // log_time counts milliseconds since 1970 in UTC: 1700000000123 is 1,700,000,000 seconds, or
  // 22:13:20 on that day, plus 123 ms.
  EXPECT_EQ(db::FormatTimestamp(a.LogTime), "2023-11-14 22:13:20.123+00:00");
  EXPECT_EQ(a.Actor, "alice");
  EXPECT_EQ(a.Event, "user_login_failed");
  EXPECT_EQ(a.DisplayArgs, (std::vector<std::string>{"alice", "host-1"}));

  // An activity the store did not take is not answered as recorded.
  db::ActivityDb().Close();
  auto unstored = c->Call("add_activity", R"({"level":1,"log_time":1700000000123,"actor":"alice",)"
                                          R"("event":"user_login_failed","display_args":["alice","host-1"]})");
  ASSERT_TRUE(unstored.ok()) << unstored.error();
  EXPECT_FALSE(unstored->Success);
  EXPECT_EQ(unstored->Data.text, "{}");
  EXPECT_TRUE(logs.Contains(logger::Level::kError, "InsertActivityCache"));
}

TEST_F(SigninTest, CheckLoginArmsTheErrorReport) {
  auto now = logger::WallClock::now();
  logger::SetLastErrorSent(now - std::chrono::hours(48));
  // The starting point: even with the last report two days old, none is due before check_login has
  // been called. The later moment is passed in as an argument, so the test need not sleep.
  ASSERT_FALSE(logger::Report().NeedReport(now + 20s));
  auto c = service.Dial();
  auto r = c->Call("check_login", R"({"process_id":4242})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::Encode(*r), R"({"success":true,"data":{}})");
  EXPECT_TRUE(logs.Contains(logger::Level::kInfo, "ProcessId=4242"));
  EXPECT_TRUE(logger::Report().NeedReport(logger::WallClock::now() + 20s));
}

// Leaves starting the service to the test, which has to set the device status first.
class RestrictedSigninTest : public testing::Test {
 protected:
  k7test::LogCapture logs;
  k7test::DeviceStores stores;
  k7test::PipeService service;
};

TEST_F(RestrictedSigninTest, BlockedStatusOffersOnlySetConnectedAndAuth) {
  // Set before Start(), so the service comes up with the restricted status already in place.
  ASSERT_FALSE(utils::SetDeviceStatus(utils::kStatusRestricted));
  service.Start();
  auto c = service.Dial();
  const std::string invalid = R"({"success":false,"data":{"code":2,"reason":"invalid request"}})";
  for (auto action : {ipc::kActionGetRandomKey, ipc::kActionCheckWebsocketConnected, ipc::kActionCheckMasterKey,
                      ipc::kActionCheckLogin, ipc::kActionAddActivity}) {
    EXPECT_EQ(json::Encode(*c->Call(action)), invalid) << action;
  }
  // set_connected is there (its argument is checked before any wait); auth still runs.
  EXPECT_EQ(json::Encode(*c->Call("set_connected", R"({"connected":"no"})")),
            R"({"success":false,"data":{"code":2,"reason":"request error"}})");
  // Code 5 for a reserved name shows that auth was handled and not rejected as an invalid request,
  // which would be code 2. The name is recognised in lower case too.
  EXPECT_EQ(CodeOf(c->Authenticate("guest", "pw")), 5);
}

}  // namespace
}  // namespace k7

namespace k7 {
namespace {

// k7-signin as an administrator runs it, the password coming through standard input.
#ifdef _WIN32
std::pair<int, std::string> runTool(const std::string& args, const std::string& password = "") {
  std::vector<std::string> argv;
  for (size_t at = 0, end; at < args.size(); at = end + 1) {
    end = args.find(' ', at);
    if (end == std::string::npos) end = args.size();
    if (end > at) argv.push_back(args.substr(at, end - at));
  }
  k7test::Ran r = k7test::RunProgram(k7test::BuiltProgram("tools/signin/k7-signin") + ".exe", argv,
                                     password.empty() ? "" : password + "\n");
  // Standard output is text on Windows: its line ends arrive as CR LF.
  for (size_t at; (at = r.out.find("\r\n")) != std::string::npos;) r.out.erase(at, 1);
  return {r.exit, r.out + r.note};
}
#else
std::pair<int, std::string> runTool(const std::string& args, const std::string& password = "") {
  const std::string cmd =
      (password.empty() ? std::string("") : "printf '%s\\n' '" + password + "' | ") +
      k7test::BuiltProgram("tools/signin/k7-signin") + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}
#endif

TEST_F(SigninTest, CommandLineClientRunsEveryKindOfAction) {
  TestUser tina = k7test::MakeUser("tina", "tool-pass");
  localOnly({tina});

  auto [status, out] = runTool("--user tina get-random-key", "tool-pass");
  EXPECT_EQ(status, 0) << out;
  unsigned char digest[32];
  unsigned len = 0;
  EVP_Digest(stores.randomKey().data(), stores.randomKey().size(), digest, &len, EVP_sha256(), nullptr);
  EXPECT_NE(out.find(R"({"success":true,"data":{"key":"<32 bytes, sha256 )" + HexEncode(Bytes(digest, digest + 8)) +
                     ">\"}}"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(randomKeyBase64()), std::string::npos) << "the key itself is never shown";

  std::tie(status, out) = runTool("--user tina auth", "wrong-pass");
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("sign-in refused: wrong password [code 3]"), std::string::npos) << out;

  std::tie(status, out) = runTool("check-master-key");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "{\"success\":true,\"data\":{\"ready\":true}}\n");
  std::tie(status, out) = runTool("call get_random_key");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "{\"success\":false,\"data\":{\"code\":4,\"reason\":\"action requires\"}}\n");
  std::tie(status, out) = runTool("add-activity --event user_login_succeeded --arg tina --arg host --time 5000");
  EXPECT_EQ(status, 0) << out;
  auto stored = db::ActivityDb().ListActivityCache(10);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().DisplayArgs, (std::vector<std::string>{"tina", "host"}));
  EXPECT_EQ(stored->front().LogTime, db::TimePoint(std::chrono::milliseconds(5000)));

  std::tie(status, out) = runTool("--pipe /nonexistent/pipe check-master-key");
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace k7
