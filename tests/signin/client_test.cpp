// The sign-in client: the password scheme against published PBKDF2 vectors, and the
// client's side of the handshake against the SRP engine's server role behind the
// real pipe server (a small stand-in for the service's handshake).
#include "tools/signin_client/client.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "lib/ipc/encrypted_channel.h"
#include "lib/ipc/server.h"
#include "tests/support/pipe_name.h"
#include "tests/support/support.h"
#include "tools/signin_client/password.h"

namespace k7::signin {
namespace {

using namespace std::chrono_literals;

// Comparing as numbers makes letter case and leading zeros in the hex text irrelevant.
srp::BigInt hexNumber(std::string_view hex) { return srp::NumberFromString(hex); }

TEST(PasswordScheme, Pbkdf2Sha256GivesX) {
  const Bytes salt = ToBytes("salt");
  // PBKDF2-HMAC-SHA256 test vectors ("password", "salt", 32 bytes).
  EXPECT_EQ(*DeriveX("password", salt, "pbkdf2_sha256", R"({"iterations":1})"),
            hexNumber("120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"));
  EXPECT_EQ(*DeriveX("password", salt, "pbkdf2_sha256", HashMeta(4096)),
            hexNumber("c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"));
  // Unknown and empty types, text that is not JSON, a missing count, and counts of zero, below
  // zero and 10000001 all have to give an error instead of a number.
  const struct {
    const char* type;
    const char* meta;
  } bad[] = {{"sha1", R"({"iterations":1})"},         {"", R"({"iterations":1})"},
             {"pbkdf2_sha256", "iterations=5"},       {"pbkdf2_sha256", R"({"iterations":0})"},
             {"pbkdf2_sha256", R"({"iterations":-3})"}, {"pbkdf2_sha256", R"({"iterations":10000001})"},
             {"pbkdf2_sha256", "{}"}};
  for (const auto& b : bad) EXPECT_FALSE(DeriveX("pw", salt, b.type, b.meta).ok()) << b.type << " " << b.meta;
}

TEST(PasswordScheme, RecordUsesTheSaltAsTheServiceSendsIt) {
  auto rec = MakePasswordRecord("correct horse", "00ab12", kHashTypePbkdf2, HashMeta(10));
  ASSERT_TRUE(rec.ok()) << rec.error();
  // The salt passes through a number, which drops the leading zero byte: "00ab12" is stored as
  // "ab12".
  EXPECT_EQ(rec->SaltHex, "ab12");
  EXPECT_EQ(rec->HashMeta, R"({"iterations":10})");
  const srp::Group* g = srp::GetGroup(srp::kSigninGroup);
  // Recomputes the verifier independently as g^x mod n, with x derived from the two bytes ab 12.
  // Hashing the three bytes 00 ab 12 would give another x, and the client would derive a value
  // that does not match the record.
  srp::BigInt x = *DeriveX("correct horse", Bytes{0xab, 0x12}, kHashTypePbkdf2, HashMeta(10));
  srp::BigInt v;
  BN_CTX* ctx = BN_CTX_new();
  ASSERT_EQ(BN_mod_exp(v.get(), g->g.get(), x.get(), g->n.get(), ctx), 1);
  BN_CTX_free(ctx);
  EXPECT_EQ(hexNumber(rec->VerifierHex), v);
  // A salt that is zero as a number has no significant bytes left, and is refused.
  EXPECT_FALSE(MakePasswordRecord("pw", "00").ok());
  auto s1 = NewSaltHex(), s2 = NewSaltHex();
  // 32 hex digits stand for 16 random bytes.
  EXPECT_EQ(s1->size(), 32u);
  EXPECT_NE(*s1, *s2);
}

struct FakeUser {
  PasswordRecord rec;
  std::string userID;
  std::string status = "Active";
  bool lie = false;  // answer with a wrong M
};

// The service's side of "auth" written out with the engine, just enough to drive
// the client through every step.
class HandshakeStandIn {
 public:
  // Has no lock: SetUp fills it before the server loop starts, and the handler only reads it
  // afterwards.
  std::map<std::string, FakeUser> users;
  // Incremented while the server handles a request and read from the test's thread, hence atomic.
  std::atomic<int> checksFalse{0};

  // One call carries the whole handshake: the server passes in the first message, and the later
  // ones are pulled with next(ch) inside the same call. Every early return leaves authenticated as
  // it was, so the client can send a new "auth" on the same connection.
  void operator()(const Bytes& msg, bool& authenticated, ipc::ChannelPipe& ch) {
    ipc::Request req;
    // Decode returns an error, so a true result means failure. Anything other than "auth" is
    // answered with its action echoed and Success set to the authenticated flag, which lets tests
    // observe the sign-in state.
    if (json::Decode(ToString(msg), req) || req.Action != "auth") {
      reply(ch, ipc::Response{authenticated, json::RawJson{R"({"action":")" + req.Action + "\"}"}});
      return;
    }
    ipc::authRequest ar;
    (void)json::Decode(req.Data.text, ar);
    auto it = users.find(ar.Username);
    ipc::authResponse first;
    if (it == users.end() || it->second.status != "Active") {
      first.Error = {it == users.end() ? 5 : 9, it == users.end() ? "request server failed" : "user staged"};
      reply(ch, first);
      return;
    }
    const FakeUser& u = it->second;
    const Bytes salt = srp::NumberFromString(u.rec.SaltHex).ToBytes();
    first = {true, {}, salt, u.userID, u.rec.HashType, u.rec.HashMeta};
    reply(ch, first);

    // The first argument selects the server role, which works from the verifier and not from x.
    // The group has to be the one the verifier was computed in, or the two sides reach different
    // keys.
    auto [s, err] = srp::newSRP(true, srp::GetGroup(3), srp::NumberFromString(u.rec.VerifierHex),
                                &srp::SigninMultiplier());
    ipc::exchangePartialKeyRequest a;
    (void)json::Decode(next(ch), a);
    // The client's public value has to be accepted before the server's own is sent and before
    // Key() is called, since the shared key depends on it.
    if (auto e = s.SetOthersPublic(srp::BigInt::FromBytes(a.A))) {
      reply(ch, ipc::exchangePartialKeyResponse{false, {1, "set partial key failed"}, {}});
      return;
    }
    reply(ch, ipc::exchangePartialKeyResponse{true, {}, s.EphemeralPublic().ToBytes()});

    ipc::challengeKeyRequest c;
    (void)json::Decode(next(ch), c);
    auto key = s.Key();
    Bytes m = *s.M(salt, u.userID);
    // Flipping one bit spoils only the server's proof. The client's proof is still checked
    // normally below, so the client alone can notice the mismatch.
    if (u.lie) m[0] ^= 1;
    if (!s.GoodClientProof(c.M)) {
      reply(ch, ipc::challengeKeyResponse{false, {3, "challenge failed"}, m});
      return;
    }
    reply(ch, ipc::challengeKeyResponse{true, {}, m});

    ipc::doubleCheckRequest d;
    (void)json::Decode(next(ch), d);
    // Check is the client's verdict on the server's M, so a false value here means the client
    // rejected the proof.
    if (!d.Check) {
      ++checksFalse;
      reply(ch, ipc::doubleCheckResponse{false, {1, "srp validation failed"}});
      return;
    }
    reply(ch, ipc::doubleCheckResponse{true, {}});
    // The pipe is added after the last reply, which therefore still travels in plain text. Added
    // earlier, it would encrypt an answer the client expects to read unencrypted.
    ch.AddPipe(ipc::NewEncryptedChannel(*key).value());
    authenticated = true;
  }

 private:
  template <class T>
  static void reply(ipc::ChannelPipe& ch, const T& rec) {
    (void)ch.Write(ToBytes(json::Encode(rec)));
  }
  // Both a read error and the end of the stream become an empty string, which does not decode as
  // JSON.
  static std::string next(ipc::ChannelPipe& ch) {
    auto m = ch.Read();
    return m.ok() && m->has_value() ? ToString(**m) : "";
  }
};

class ClientHandshakeTest : public testing::Test {
 protected:
  void SetUp() override {
    standIn = std::make_shared<HandshakeStandIn>();
    auto add = [&](const std::string& name, const std::string& password, const std::string& saltHex) {
      auto rec = MakePasswordRecord(password, saltHex, kHashTypePbkdf2, HashMeta(1000));
      ASSERT_TRUE(rec.ok());
      standIn->users[name] = FakeUser{*rec, "id-" + name};
    };
    // The leading 00 makes a full handshake cover a salt whose first byte is dropped.
    add("alice", "s3cret!", "00c0ffee00112233");
    add("bob", "hunter2", *NewSaltHex());
    add("liar", "pw", *NewSaltHex());
    standIn->users["liar"].lie = true;
    add("newbie", "pw", *NewSaltHex());
    standIn->users["newbie"].status = "Staged";
    add("odd", "pw", *NewSaltHex());
    // The type is changed after the record is built, so the service side accepts the user and the
    // failure arises in the client, when it derives x.
    standIn->users["odd"].rec.HashType = "md5";
    auto s = ipc::NewServer(path, [si = standIn](const Bytes& m, bool& a, ipc::ChannelPipe& c) { (*si)(m, a, c); });
    ASSERT_TRUE(s.ok()) << s.error();
    server = std::move(*s);
    loop = std::thread([this] {
      while (!server->Handle()) {
      }
    });
  }
  void TearDown() override {
    // Closing makes Handle return an error, which ends the loop. Joining first would wait forever.
    // The two checks cover a SetUp that stopped before the server or thread existed.
    if (server) (void)server->Close();
    if (loop.joinable()) loop.join();
  }
  std::unique_ptr<Client> dial() {
    auto c = Client::Dial(path, 5s);
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }
  // Returns -1 when the error carries no service code, which is how the tests recognise a failure
  // of the client's own.
  static long code(const Error& err) {
    auto e = err.Find(kServiceErrorDomain);
    return e ? e->code() : -1;
  }

  // Has to stay declared before path, whose initialiser uses it.
  k7test::TempDir dir;
  std::string path = k7test::TestPipeName(dir);
  std::shared_ptr<HandshakeStandIn> standIn;
  std::unique_ptr<ipc::Server> server;
  std::thread loop;
};

TEST_F(ClientHandshakeTest, SuccessfulHandshakeEncryptsTheConnection) {
  auto c = dial();
  auto before = c->Call("check_master_key");
  ASSERT_TRUE(before.ok());
  // Success mirrors the connection's authenticated flag, so the same kind of call gives false
  // before sign-in and true after it.
  EXPECT_FALSE(before->Success);
  ASSERT_FALSE(c->Authenticate("alice", "s3cret!"));
  EXPECT_TRUE(c->encrypted());
  auto after = c->Call("get_random_key", R"({"username":"alice"})");
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_TRUE(after->Success);
  EXPECT_EQ(after->Data.text, R"({"action":"get_random_key"})");
  // Other connections are unaffected, and another user signs in on one of them.
  auto other = dial();
  EXPECT_FALSE(other->Call("x")->Success);
  EXPECT_FALSE(other->Authenticate("bob", "hunter2"));
}

TEST_F(ClientHandshakeTest, RefusalsCarryTheServiceCode) {
  auto c = dial();
  Error wrong = c->Authenticate("alice", "S3cret!");
  EXPECT_EQ(code(wrong), 3);
  EXPECT_EQ(wrong.message(), "challenge failed (code 3)");
  EXPECT_FALSE(c->encrypted());
  // The connection can start over.
  EXPECT_FALSE(c->Authenticate("alice", "s3cret!"));

  EXPECT_EQ(code(dial()->Authenticate("newbie", "pw")), 9);
  EXPECT_EQ(code(dial()->Authenticate("nobody", "pw")), 5);

  // A service that cannot show the right M is told so, and the client stays plain.
  auto l = dial();
  EXPECT_TRUE(l->Authenticate("liar", "pw").Is(ErrServerNotProved()));
  EXPECT_FALSE(l->encrypted());
  // The server counts the rejection on its own side, possibly after Authenticate has returned, so
  // the count is polled.
  EXPECT_TRUE(k7test::Eventually([&] { return standIn->checksFalse.load() == 1; }, 2s));
}

// A failure on the client's side mid-exchange ends the connection: nothing sent later
// can be taken by the service for the next step of the exchange.
TEST_F(ClientHandshakeTest, LocalFailureMidExchangeEndsTheConnection) {
  auto c = dial();
  Error err = c->Authenticate("odd", "pw");
  ASSERT_TRUE(err);
  EXPECT_EQ(code(err), -1) << "a failure of the client's own: " << err;
  EXPECT_FALSE(c->Call("check_master_key").ok());
}

TEST_F(ClientHandshakeTest, ServiceHangingUpIsReported) {
  auto c = dial();
  // 70000 bytes exceed the frame limit of 65536, so the server gives up on the connection and the
  // client's next Receive reports it closed.
  ASSERT_FALSE(c->framing().Write(Bytes(70000, 'x')));
  auto r = c->Receive();
  EXPECT_TRUE(r.error().Is(ErrConnectionClosed()));
}

}  // namespace
}  // namespace k7::signin
