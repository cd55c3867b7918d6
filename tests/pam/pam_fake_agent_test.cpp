// pam_k7.so against servers that are not the agent, or an agent gone wrong: whatever
// answers on the socket, the calling program gets a PAM error and a syslog line,
// never a crash and never PAM_SUCCESS.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "lib/ipc/channel.h"
#include "lib/ipc/messages.h"
#include "lib/srp/srp.h"
#include "platform/pipe.h"
#include "tests/pam/pam_harness.h"
#include "tests/support/support.h"
#include "tools/signin_client/password.h"

namespace k7test {
namespace {

using namespace std::chrono_literals;
using namespace k7;
using namespace k7test::pam;

// Goes into the module's service line and sets the time bounds the tests assert. It has to stay
// well below the 10 seconds Stall can last, or the fake would give up before the module does.
constexpr int kTimeoutSeconds = 2;

// One pipe connection as the fake sees it.
struct Peer {
  // The members are references to locals of the FakeAgent thread, so a Peer must not outlive the
  // behaviour call it is passed to.
  platform::PipeConnection& conn;
  ipc::StringIpc& framing;
  const std::atomic<bool>& stop;

  // A read error and a connection without a further message both come back as nullopt. Behaviours
  // that go on to decode turn that into an empty string, which makes the decoding fail and ends
  // them.
  std::optional<std::string> Read() {
    auto m = framing.Read();
    if (!m.ok() || !m->has_value()) return std::nullopt;
    return std::string((*m)->begin(), (*m)->end());
  }
  void Send(std::string_view text) {
    (void)framing.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  template <class Rec>
  void SendRecord(const Rec& r) {
    Send(json::Encode(r));
  }
  // Holds the connection open, answering nothing, until the test ends.
  void Stall() {
    // 1000 rounds of 10 ms make about 10 seconds at most. Checking stop each round lets the
    // FakeAgent destructor end the wait early.
    for (int i = 0; i < 1000 && !stop; ++i) std::this_thread::sleep_for(10ms);
  }
};

// Serves a single connection on its own thread. When the behaviour returns, the connection goes
// out of scope, which is how a case hangs up; a case that must keep it open ends in Stall.
class FakeAgent {
 public:
  using Behaviour = std::function<void(Peer&)>;
  FakeAgent(const std::string& path, Behaviour behaviour) {
    // Listening starts in the constructor, not in the thread, so a sign-in may connect as soon as
    // the object exists.
    auto l = platform::PipeListener::Listen(path);
    if (!l.ok()) throw std::runtime_error(l.error().message());
    listener_ = std::move(*l);
    thread_ = std::thread([this, behaviour = std::move(behaviour)] {
      auto conn = listener_->Accept();
      if (!conn.ok()) return;
      ipc::StringIpc framing(**conn, ipc::kDelimiter);
      Peer peer{**conn, framing, stop_};
      behaviour(peer);
    });
  }
  ~FakeAgent() {
    // The order matters: the flag releases a behaviour sitting in Stall, and the listener is
    // closed for a thread still waiting in Accept because nobody connected. Only then can the join
    // finish.
    stop_ = true;
    (void)listener_->Close();
    thread_.join();
  }

 private:
  std::unique_ptr<platform::PipeListener> listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A plausible first answer that takes the module on to the key exchange. The impostor test builds
// its verifier with the same salt and hash settings, so change them together.
ipc::authResponse UserAnswer(std::string hashType = std::string(signin::kHashTypePbkdf2)) {
  ipc::authResponse a;
  a.Success = true;
  a.Salt = Bytes{0x12, 0x34, 0x56};
  a.UserID = "id-alice";
  a.HashType = std::move(hashType);
  a.HashMeta = signin::HashMeta(2);
  return a;
}

class PamFakeAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "writes PAM service files to /etc/pam.d: run as root";
    WriteAccounts(dir_.Path("root"), {"alice:x:1001:1001:Alice:/home/alice:/bin/bash"});
    // No fail delay: these tests time the module's own waits.
    service_.emplace(ModuleLine(Socket(), dir_.Path("root"), kTimeoutSeconds, "required", "nodelay"));
  }
  std::string Socket() const { return dir_.Path("agent.sock"); }

  // Signs alice in against whatever serves the socket now.
  Ran SignIn(const std::string& password = "pw-alice") {
    // k7-pam-call appends to this file, so a line left by an earlier case could satisfy the next
    // one's check.
    std::remove(dir_.Path("syslog").c_str());
    return PamCall(service_->name(), "alice", password, dir_.Path("syslog"));
  }
  std::string Syslog() const {
    std::string all;
    for (const auto& l : ReadLines(dir_.Path("syslog"))) all += l + "\n";
    return all;
  }

  TempDir dir_;
  // Optional because the service file may only be written after SetUp has checked for root; on a
  // skip it stays empty.
  std::optional<ServiceFile> service_;
};

TEST_F(PamFakeAgentTest, MisbehavingAgentGetsAnErrorNeverASuccess) {
  struct Case {
    const char* label;
    FakeAgent::Behaviour behaviour;
    std::string logged;
  } cases[] = {
      {"hangs up at once", [](Peer&) {}, "no answer to the sign-in request"},
      {"stalls", [](Peer& p) { (void)p.Read(); p.Stall(); }, "did not answer in time"},
      {"answers garbage",
       [](Peer& p) {
         (void)p.Read();
         p.Send("\x01\x02 not json {{{");
         p.Stall();
       },
       "unreadable answer"},
      {"answers a frame larger than any",
       [](Peer& p) {
         (void)p.Read();
         // Written straight to the connection, bypassing the framing that Send uses.
         const std::string big(70000, 'x');
         (void)p.conn.Write(std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
         p.Stall();
       },
       "no answer to the sign-in request"},
      {"names a password scheme nobody knows",
       [](Peer& p) {
         (void)p.Read();
         p.SendRecord(UserAnswer("md5-crypt"));
         p.Stall();
       },
       "password scheme is not usable"},
      {"sends a zero key",
       [](Peer& p) {
         (void)p.Read();
         p.SendRecord(UserAnswer());
         (void)p.Read();
         ipc::exchangePartialKeyResponse b;
         b.Success = true;
         // SRP requires a client to abort when the server's public value is zero modulo the
         // group's prime, so the module must stop here without sending a proof.
         b.B = Bytes{0};
         p.SendRecord(b);
         p.Stall();
       },
       "key is not usable"},
      {"hangs up in the middle",
       [](Peer& p) {
         (void)p.Read();
         // Without a Stall at the end, the behaviour returns after reading the client's key and
         // the connection drops in mid-exchange.
         p.SendRecord(UserAnswer());
         (void)p.Read();
       },
       "no answer to the key exchange"},
      {"refuses with code 0",
       [](Peer& p) {
         (void)p.Read();
         // Neither success nor an error is filled in; the module must not read code 0 as consent.
         p.SendRecord(ipc::authResponse{});
         p.Stall();
       },
       "(code 0)"},
      {"answers with an unknown code",
       [](Peer& p) {
         (void)p.Read();
         ipc::authResponse a;
         a.Error = ipc::handleError{42, "what"};
         p.SendRecord(a);
         p.Stall();
       },
       "code 42"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every round listens on the same path, so the fake is local to the loop body and is torn down
    // before the next one starts.
    FakeAgent fake(Socket(), c.behaviour);
    const Ran r = SignIn();
    ASSERT_EQ(r.term_signal, 0) << "the calling program crashed";
    EXPECT_EQ(CodeName(r.exit_code), CodeName(PAM_AUTHINFO_UNAVAIL)) << r.output;
    // The limit is 2 + 3 = 5 seconds, half of what Stall can last, so a stalled case passes only
    // if the module itself gave up.
    EXPECT_LT(r.took, std::chrono::seconds(kTimeoutSeconds + 3));
    EXPECT_NE(Syslog().find(c.logged), std::string::npos) << Syslog();
    EXPECT_EQ(Syslog().find("pw-alice"), std::string::npos) << Syslog();
  }
}

// Options the module cannot use are logged and leave the value before them in force.
TEST_F(PamFakeAgentTest, UnusableOptionsAreLoggedAndIgnored) {
  // The usable socket and timeout come first and the bad values after them, so a bad value that
  // took effect would replace a good one and show in the result or the timing.
  ServiceFile odd(fmt::format("auth required {} accounts_root={} socket={} timeout={} timeout=0 timeout=abc "
                              "socket=relative colour=blue try_first_pass nodelay\n",
                              ModulePath(), dir_.Path("root"), Socket(), kTimeoutSeconds));
  FakeAgent fake(Socket(), [](Peer& p) { (void)p.Read(); p.Stall(); });
  std::remove(dir_.Path("syslog").c_str());
  const Ran r = PamCall(odd.name(), "alice", "pw-alice", dir_.Path("syslog"));
  EXPECT_EQ(CodeName(r.exit_code), CodeName(PAM_AUTHINFO_UNAVAIL)) << r.output;
  // The stalling fake was asked, and given up on after the first time-out.
  EXPECT_LT(r.took, std::chrono::seconds(kTimeoutSeconds + 2));
  // A sign-in shorter than 2 seconds would mean that a later timeout option had displaced the
  // first.
  EXPECT_GE(r.took, std::chrono::seconds(kTimeoutSeconds));
  for (const char* logged : {"option ignored: timeout must be 1 to 300 seconds: \"0\"",
                             "option ignored: timeout must be 1 to 300 seconds: \"abc\"",
                             "option ignored: socket must be an absolute path: \"relative\"",
                             "option ignored: unknown option \"colour=blue\""}) {
    EXPECT_NE(Syslog().find(logged), std::string::npos) << logged << "\n" << Syslog();
  }
  EXPECT_EQ(Syslog().find("try_first_pass"), std::string::npos) << Syslog();
}

// A server that knows the protocol and a verifier, but not this password's: it says
// yes at every step, and its own proof gives it away.
TEST_F(PamFakeAgentTest, ImpostorWithoutTheVerifierIsRefused) {
  // Stays -1 if the exchange never reaches the client's verdict, then becomes 1 for an accepted
  // proof or 0 for a rejected one. It is read after the inner block, whose end joins the fake's
  // thread.
  std::atomic<int> check{-1};
  {
    FakeAgent fake(Socket(), [&check](Peer& p) {
      (void)p.Read();
      ipc::authResponse user = UserAnswer();
      p.SendRecord(user);
      // Only the password differs from alice's: the salt digits spell the bytes 0x12, 0x34, 0x56
      // that UserAnswer sends, so a mismatch cannot be blamed on the salt.
      auto other = signin::MakePasswordRecord("not-alices-password", "123456", signin::kHashTypePbkdf2,
                                              signin::HashMeta(2));
      if (!other.ok()) return;
      auto [server, err] = srp::newSRP(true, srp::GetGroup(srp::kSigninGroup),
                                       srp::NumberFromString(other->VerifierHex), &srp::SigninMultiplier());
      if (err) return;
      ipc::exchangePartialKeyRequest a;
      // The client's public value must be set before the server can compute its proof further
      // down.
      if (json::Decode(p.Read().value_or(""), a) || server.SetOthersPublic(srp::BigInt::FromBytes(a.A))) return;
      ipc::exchangePartialKeyResponse b;
      b.Success = true;
      b.B = server.EphemeralPublic().ToBytes();
      p.SendRecord(b);
      (void)p.Read();  // the client's proof, which it does not check
      ipc::challengeKeyResponse m;
      m.Success = true;
      // Computed from the wrong verifier, so it differs from what the client derives from
      // pw-alice, although Success claims otherwise.
      m.ServerM = server.M(*user.Salt, user.UserID).value_or(Bytes{});
      p.SendRecord(m);
      ipc::doubleCheckRequest d;
      if (json::Decode(p.Read().value_or(""), d)) return;
      check = d.Check ? 1 : 0;
      // Still says yes after the client's rejection; the module has to keep to its own verdict.
      p.SendRecord(ipc::doubleCheckResponse{true, {}});
      p.Stall();
    });
    const Ran r = SignIn();
    EXPECT_EQ(CodeName(r.exit_code), CodeName(PAM_AUTH_ERR)) << r.output;
    EXPECT_NE(Syslog().find("the agent's proof did not match"), std::string::npos) << Syslog();
  }
  EXPECT_EQ(check, 0) << "the client must tell the server its proof failed";
}

// Only root serves the agent's socket: another user's server is never asked.
TEST_F(PamFakeAgentTest, ServerNotRunningAsRootIsNotTheAgent) {
  const std::string path = Socket();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The child writes a byte here once it is listening, which keeps the parent from signing in too
  // early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here. The credentials of a listening socket are
    // those of listen(): root binds, "nobody" listens.
    ::alarm(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
    // The group is dropped first, since a process that has given up root may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 4) != 0) _exit(2);
    (void)::write(ready[1], "r", 1);
    const int conn = ::accept(fd, nullptr, nullptr);
    char buf[64];
    // Anything the module sends would be read here; it should send nothing.
    const ssize_t n = conn >= 0 ? ::read(conn, buf, sizeof buf) : -1;
    // Zero bytes read means the module closed the connection without sending anything; data or a
    // failed call gives 3.
    _exit(n == 0 ? 0 : 3);
  }
  ::close(ready[1]);
  char c = 0;
  // The parent's write end is already closed, so a child that dies early yields end of file
  // instead of a read that blocks forever.
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the fake did not start";
  ::close(ready[0]);
  const Ran r = SignIn();
  EXPECT_EQ(CodeName(r.exit_code), CodeName(PAM_AUTHINFO_UNAVAIL)) << r.output;
  EXPECT_NE(Syslog().find("not served by root"), std::string::npos) << Syslog();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by its alarm, because no connection came or it was never closed, fails this
  // check too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the module sent something (status " << status << ")";
  // The child's exit leaves the bound socket file behind.
  std::remove(path.c_str());
}

}  // namespace
}  // namespace k7test
