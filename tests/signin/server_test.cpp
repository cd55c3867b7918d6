// The pipe server over the real pipe: Unix sockets on Linux, named pipes on Windows.
#include "lib/ipc/server.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include "lib/ipc/encrypted_channel.h"
#include "lib/ipc/log.h"
#include "tests/support/pipe_name.h"
#include "tests/support/support.h"

namespace k7::ipc {
namespace {

using namespace std::chrono_literals;
const std::string D(kDelimiter);

// A client speaking the framing, with reads bounded so that a fault fails the test
// instead of hanging it.
struct Client {
  explicit Client(const std::string& path) {
    auto c = platform::DialPipe(path);
    if (!c.ok()) throw std::runtime_error(c.error().message());
    conn = std::move(*c);
    (void)conn->SetReadTimeout(5s);
    ipc = std::make_unique<StringIpc>(*conn, kDelimiter);
    channel = std::make_unique<ChannelPipe>(*ipc);
  }
  std::string Call(const std::string& msg) {
    if (auto err = channel->Write(ToBytes(msg))) return "ERR:" + err.message();
    return Next();
  }
  // The next message, "EOF" or "ERR:...".
  std::string Next() {
    auto m = channel->Read();
    if (!m.ok()) return "ERR:" + m.error().message();
    if (!m->has_value()) return "EOF";
    return ToString(**m);
  }
  std::unique_ptr<platform::PipeConnection> conn;
  std::unique_ptr<StringIpc> ipc;
  std::unique_ptr<ChannelPipe> channel;
};

void echo(const Bytes& msg, bool&, ChannelPipe& ch) { (void)ch.Write(ToBytes("echo:" + ToString(msg))); }

class PipeServerTest : public testing::Test {
 protected:
  void Start(RequestHandler handler, ServerOptions options = {}) {
    auto s = NewServer(path, std::move(handler), options);
    ASSERT_TRUE(s.ok()) << s.error();
    server = std::move(*s);
    acceptLoop = std::thread([this] {
      while (!server->Handle()) {
      }
      loopEnded = true;
    });
  }
  void TearDown() override { Stop(); }
  // Ends the server and waits for its connection threads.
  void Stop() {
    if (server) (void)server->Close();
    if (acceptLoop.joinable()) acceptLoop.join();
  }
  // For handlers that capture the test's locals: declared after them, it stops the
  // server before they go out of scope (a connection thread may still be inside the
  // handler when the client already has its answer).
  struct StopOnExit {
    PipeServerTest* test;
    ~StopOnExit() { test->Stop(); }
  };

  k7test::TempDir dir;
  std::string path = k7test::TestPipeName(dir);
  std::unique_ptr<Server> server;
  std::thread acceptLoop;
  std::atomic<bool> loopEnded{false};
};

TEST_F(PipeServerTest, ServesClientsConcurrently) {
  // "wait" holds its connection until another connection says "release": served
  // one after another, the two would never finish.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  StopOnExit stop{this};
  Start([&](const Bytes& msg, bool& auth, ChannelPipe& ch) {
    const std::string m = ToString(msg);
    if (m == "wait") {
      std::unique_lock l(mu);
      cv.wait_for(l, 5s, [&] { return released; });
      (void)ch.Write(ToBytes(released ? "released" : "stuck"));
    } else if (m == "release") {
      {
        std::lock_guard l(mu);
        released = true;
      }
      cv.notify_all();
      (void)ch.Write(ToBytes("done"));
    } else {
      echo(msg, auth, ch);
    }
  });
  Client waiter(path);
  auto waited = std::async(std::launch::async, [&] { return waiter.Call("wait"); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Client(path).Call("release"), "done");
  EXPECT_EQ(waited.get(), "released");

  std::vector<std::future<int>> results;
  for (int c = 0; c < 8; ++c) {
    results.push_back(std::async(std::launch::async, [&, c] {
      Client cl(path);
      int good = 0;
      for (int i = 0; i < 25; ++i) {
        const std::string m = std::to_string(c) + "/" + std::to_string(i);
        good += cl.Call(m) == "echo:" + m;
      }
      return good;
    }));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), 25);
}

#ifndef _WIN32
// A raw client socket, for writes that must not block the test.
int rawDial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(PipeServerTest, IdleAndNonReadingClientsDoNotBlockOthers) {
  Start(echo);
  Client idle(path);  // connects and never sends
  // Sends requests and never reads the answers, until both directions' buffers are
  // full: its connection thread is then stuck writing.
  int greedy = rawDial(path);
  ASSERT_GE(greedy, 0);
  const std::string frame = std::string(4000, 'g') + D;
  size_t sent = 0;
  for (int stalls = 0; stalls < 20;) {
    ssize_t n = ::send(greedy, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      stalls = 0;
    } else {
      ++stalls;
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_GT(sent, 100000u);
  Client polite(path);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(polite.Call("hi" + std::to_string(i)), "echo:hi" + std::to_string(i));
  (void)idle.conn->Close();
  (void)polite.conn->Close();
  ::close(greedy);
  // All have left: Close can finish.
  EXPECT_FALSE(server->Close());
}
#else
TEST_F(PipeServerTest, IdleAndNonReadingClientsDoNotBlockOthers) {
  Start(echo);
  Client idle(path);  // connects and never sends
  // Sends requests and never reads the answers, until both directions' buffers are
  // full: its connection thread is then stuck writing, and so is its writer here
  // (closing its connection ends that write).
  Client greedy(path);
  const std::string frame = std::string(4000, 'g') + D;
  std::atomic<size_t> sent{0};
  std::thread writer([&] {
    while (!greedy.conn->Write(ToBytes(frame))) sent += frame.size();
  });
  size_t last = 0;
  for (int still = 0; still < 20; std::this_thread::sleep_for(20ms)) {
    const size_t now = sent.load();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  // A pipe's buffers are small: the server took at least one whole frame and is stuck
  // answering it.
  EXPECT_GE(sent.load(), frame.size());
  Client polite(path);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(polite.Call("hi" + std::to_string(i)), "echo:hi" + std::to_string(i));
  (void)idle.conn->Close();
  (void)polite.conn->Close();
  (void)greedy.conn->Close();
  writer.join();
  // All have left: Close can finish.
  EXPECT_FALSE(server->Close());
}
#endif

TEST_F(PipeServerTest, FramesOfOneWriteAndATrailingFrameAreAllHandled) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows pipe has no half close (CloseWrite), so the answers after the client's end cannot "
                  "come back; FramesOfOneWriteAreAllHandledWhenTheClientHangsUp covers the frames";
#endif
  Log().SetLevel(logger::Level::kDebug);
  k7test::LogCapture logs;
  Start(echo);
  Client c(path);
  ASSERT_FALSE(c.conn->Write(ToBytes("a" + D + D + "b" + D + "tail")));
  ASSERT_FALSE(c.conn->CloseWrite());
  EXPECT_EQ(c.Next(), "echo:a");
  EXPECT_EQ(c.Next(), "echo:");
  EXPECT_EQ(c.Next(), "echo:b");
  EXPECT_EQ(c.Next(), "echo:tail");
  EXPECT_EQ(c.Next(), "EOF");
  EXPECT_TRUE(logs.WaitFor("channel closed by client", 2s));
  Log().SetLevel(logger::Level::kInfo);
}

TEST_F(PipeServerTest, FramesOfOneWriteAreAllHandledWhenTheClientHangsUp) {
  Log().SetLevel(logger::Level::kDebug);
  k7test::LogCapture logs;
  std::mutex mu;
  std::vector<std::string> handled;
  StopOnExit stop{this};
  Start([&](const Bytes& msg, bool&, ChannelPipe&) {
    std::lock_guard g(mu);
    handled.push_back(ToString(msg));
  });
  {
    Client c(path);
    ASSERT_FALSE(c.conn->Write(ToBytes("a" + D + D + "b" + D + "tail")));
  }
  EXPECT_TRUE(logs.WaitFor("channel closed by client", 2s));
  std::lock_guard g(mu);
  EXPECT_EQ(handled, (std::vector<std::string>{"a", "", "b", "tail"}));
  Log().SetLevel(logger::Level::kInfo);
}

TEST_F(PipeServerTest, BadInputEndsOnlyItsOwnConnection) {
  k7test::LogCapture logs;
  const Bytes key(32, 0x42);
  StopOnExit stop{this};
  // A small stand-in for the sign-in dispatcher: "auth" switches the connection to
  // AES-GCM, "boom" fails inside the handler.
  Start([&](const Bytes& msg, bool& auth, ChannelPipe& ch) {
    const std::string m = ToString(msg);
    if (m == "boom") throw std::runtime_error("handler blew up");
    if (m == "auth") {
      (void)ch.Write(ToBytes("ok"));
      ch.AddPipe(NewEncryptedChannel(key).value());
      auth = true;
      return;
    }
    (void)ch.Write(ToBytes((auth ? "secure:" : "plain:") + m));
  });
  Client bystander(path);
  ASSERT_EQ(bystander.Call("hello"), "plain:hello");

  const std::vector<std::pair<std::string, std::function<Bytes(Client&)>>> cases = {
      {"frame of 70,000 bytes", [](Client&) { return Bytes(70000, 'x'); }},
      {"handler failure", [](Client&) { return ToBytes("boom"); }},
      {"plain frame after auth", [](Client&) { return ToBytes("{\"action\":\"check_master_key\"}"); }},
      {"short encrypted frame", [](Client&) { return Bytes(11, 7); }},
      {"tampered encrypted frame",
       [&](Client&) {
         auto f = *(*NewEncryptedChannel(key))->Write(ToBytes("x"));
         f[14] ^= 0x80;
         return f;
       }},
      {"replayed encrypted frame",
       [&](Client& c) {
         auto f = *(*NewEncryptedChannel(key))->Write(ToBytes("once"));
         (void)c.ipc->Write(f);
         EXPECT_EQ(c.Next(), "secure:once");
         return f;
       }},
  };
  auto closedUnexpectedly = [&] {
    size_t n = 0;
    for (const auto& line : logs.Lines()) n += line.find("channel closed unexpectedly (") != std::string::npos;
    return n;
  };
  size_t ended = 0;
  for (const auto& [name, frame] : cases) {
    SCOPED_TRACE(name);
    Client c(path);
    if (name.find("after auth") != std::string::npos || name.find("encrypted") != std::string::npos) {
      ASSERT_EQ(c.Call("auth"), "ok");
      c.channel->AddPipe(NewEncryptedChannel(key).value());
      ASSERT_EQ(c.Call("check"), "secure:check");
    }
    Bytes f = frame(c);
    (void)c.ipc->Write(f);
    EXPECT_EQ(c.Next(), "EOF");
    ++ended;
    EXPECT_TRUE(k7test::Eventually([&] { return closedUnexpectedly() == ended; }, 2s));
    EXPECT_EQ(bystander.Call("still"), "plain:still");
  }
  EXPECT_TRUE(logs.Contains("handler blew up"));
  EXPECT_TRUE(logs.Contains(ErrFrameTooLong().message()));
  EXPECT_TRUE(logs.Contains(ErrReplayedFrame().message()));
  // No key material in any line.
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(HexEncode(key)), std::string::npos) << line;
}

TEST_F(PipeServerTest, CloseWaitsForConnectedClients) {
  k7test::LogCapture logs;
  Start(echo);
  Client c(path);
  ASSERT_EQ(c.Call("x"), "echo:x");
  auto closing = std::async(std::launch::async, [&] { return server->Close(); });
  EXPECT_EQ(closing.wait_for(300ms), std::future_status::timeout);
  // Listening has stopped already: the accept loop ended and newcomers are refused.
  EXPECT_TRUE(k7test::Eventually([&] { return loopEnded.load(); }, 2s));
  EXPECT_TRUE(logs.Contains("ipc need to stop, stop handle"));
  EXPECT_FALSE(platform::DialPipe(path).ok());
  EXPECT_EQ(c.Call("y"), "echo:y");  // the connected client is still served
  (void)c.conn->Close();
  ASSERT_EQ(closing.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(closing.get());
  // A second Close returns at once.
  EXPECT_FALSE(server->Close());
  EXPECT_TRUE(server->Handle().Is(platform::ErrPipeClosed()));
}

TEST_F(PipeServerTest, ClientsThatStallLoseTheirConnection) {
  k7test::LogCapture logs;
  ServerOptions o;
  o.step_timeout = 300ms;
  o.idle_timeout = 1500ms;
  Start(
      [](const Bytes& msg, bool& auth, ChannelPipe& ch) {
        if (ToString(msg) == "auth") auth = true;
        echo(msg, auth, ch);
      },
      o);
  {
    SCOPED_TRACE("silent from the start");
    Client c(path);
    const auto start = Clock::now();
    EXPECT_EQ(c.Next(), "EOF");
    EXPECT_LT(Clock::now() - start, 3s);
  }
  {
    // The step's time covers the whole message, however the bytes trickle in.
    SCOPED_TRACE("one byte every 100 ms");
    Client c(path);
    const std::string m = "slow" + D;
    for (char ch : m) {
      const uint8_t b = static_cast<uint8_t>(ch);
      if (c.conn->Write(std::span(&b, 1))) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(c.Next(), "EOF");
  }
  {
    // After the handshake a pause longer than a step is fine; one longer than the
    // idle time is not.
    SCOPED_TRACE("authenticated");
    Client c(path);
    ASSERT_EQ(c.Call("auth"), "echo:auth");
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(c.Call("later"), "echo:later");
    const auto start = Clock::now();
    EXPECT_EQ(c.Next(), "EOF");
    EXPECT_GE(Clock::now() - start, 1s);
  }
  EXPECT_TRUE(logs.Contains(logger::Level::kWarning, "the client took longer than its deadline"));
}

TEST_F(PipeServerTest, PastTheLimitAConnectionWaitsForItsSlot) {
  ServerOptions o;
  o.max_connections = 2;
  o.slot_wait = 3s;
  Start(echo, o);
  Client a(path), b(path);
  ASSERT_EQ(a.Call("a"), "echo:a");
  ASSERT_EQ(b.Call("b"), "echo:b");
  // A third waits, and is answered as soon as a slot frees.
  Client c(path);
  ASSERT_FALSE(c.channel->Write(ToBytes("c")));
  ASSERT_TRUE(k7test::Eventually([&] { return server->Waiting() == 1; }, 5s)) << "not queued";
  (void)a.conn->Close();
  EXPECT_EQ(c.Next(), "echo:c");
  // One that waits longer than its time is closed.
  Client d(path);
  const auto start = Clock::now();
  EXPECT_EQ(d.Next(), "EOF");
  EXPECT_GE(Clock::now() - start, 2900ms);
  EXPECT_EQ(server->Waiting(), 0);
  EXPECT_EQ(server->Served(), 2);
}

#ifndef _WIN32
TEST_F(PipeServerTest, NoClientTakesEverySlot) {
  ServerOptions o;
  o.max_connections = 8;
  o.max_per_process = 2;
  o.max_per_user = 3;
  Start(echo, o);
  // This process: two connections served, a third closed at once.
  Client a(path), b(path);
  ASSERT_EQ(a.Call("a"), "echo:a");
  ASSERT_EQ(b.Call("b"), "echo:b");
  Client c(path);
  const auto start = Clock::now();
  EXPECT_NE(c.Call("c"), "echo:c");
  EXPECT_LT(Clock::now() - start, 3s) << "the refusal is seen at once";
  // Another of root's processes has a share of its own.
  EXPECT_EQ(k7test::RunPipeClient(path, "-", 3, "call"), (std::vector<std::string>{"served", "served", "refused"}));
  if (::geteuid() != 0) GTEST_SKIP() << "processes of another real user need root";
  // The set-user-id programs one unprivileged user starts share one bound: two held by
  // one of them leave a single connection to the next.
  int hold = -1;
  ASSERT_EQ(k7test::RunPipeClient(path, "65534", 2, "stall", &hold), (std::vector<std::string>{"ready"}));
  EXPECT_TRUE(k7test::Eventually([&] { return server->Served() == 4; }, 5s));
  EXPECT_EQ(k7test::RunPipeClient(path, "65534", 2, "call"), (std::vector<std::string>{"served", "refused"}));
  ::close(hold);
}
#endif

#ifndef _WIN32
// The listener of another process, and the stale socket of a dead one: on Windows,
// tests/windows/pipe_test.cpp (the system frees a dead process's name itself).

// Starts the holder program on `path`; returns its pid once it serves. It ends with
// the test process, should the test not kill it.
pid_t startHolder(const std::string& path, std::string& firstLine) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t pid = k7test::SpawnTied({k7test::BuiltProgram("tests/signin/signin_pipe_holder"), path},
                                      k7test::EnvironmentWith({}), {-1, out[1], -1});
  ::close(out[1]);
  char buf[256];
  ssize_t n = ::read(out[0], buf, sizeof(buf) - 1);
  ::close(out[0]);
  firstLine = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  return pid;
}

TEST_F(PipeServerTest, OneListenerPerNameAndStaleSocketsAreRecovered) {
  Start(echo);
  auto second = NewServer(path, echo);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(platform::ErrPipeBusy()));
  EXPECT_EQ(Client(path).Call("first"), "echo:first");  // the first one is undisturbed

  const std::string other = dir.Path("other");
  std::string line;
  struct Holder {
    pid_t pid;
    void Kill() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      pid = -1;
    }
    ~Holder() { Kill(); }
  } holder{startHolder(other, line)};
  ASSERT_GT(holder.pid, 0);
  ASSERT_EQ(line, "ready\n");
  auto refused = NewServer(other, echo);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(platform::ErrPipeBusy()));
  // Killed, the holder leaves its socket file behind.
  holder.Kill();
  struct stat st {};
  ASSERT_EQ(::lstat(other.c_str(), &st), 0);
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
  auto recovered = NewServer(other, echo);
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  std::thread loop([&] {
    while (!(*recovered)->Handle()) {
    }
  });
  EXPECT_EQ(Client(other).Call("again"), "echo:again");
  EXPECT_FALSE((*recovered)->Close());
  loop.join();
  // A closed server frees its name.
  EXPECT_NE(::lstat(other.c_str(), &st), 0);
  EXPECT_TRUE(NewServer(other, echo).ok());
}

TEST_F(PipeServerTest, OnlyTheOwnerMayConnect) {
  Start(echo);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  if (::geteuid() != 0) GTEST_SKIP() << "another user's attempt needs root to set up";
  // Let anyone reach the folder: the socket's own mode must keep others out.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) ::_exit(0);
    ::_exit(errno == EACCES ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "0: connected, 2: other error, 3: setuid failed";
}

TEST(PipeNames, WindowsNamesLiveInThePipeFolder) {
  k7test::TempDir dir;
  k7test::ScopedEnv pipeDir("K7_PIPE_DIR", dir.path());
  EXPECT_EQ(platform::PipePath(kPipeName), dir.path() + "/zarnk7ia-service");
  EXPECT_EQ(platform::PipePath("/some/where/sock"), "/some/where/sock");
  auto s = NewServer(kPipeName, echo);
  ASSERT_TRUE(s.ok()) << s.error();
  std::thread loop([&] {
    while (!(*s)->Handle()) {
    }
  });
  EXPECT_EQ(Client(platform::PipePath(kPipeName)).Call("n"), "echo:n");
  auto dialled = platform::DialPipe(kPipeName);
  EXPECT_TRUE(dialled.ok());
  dialled = Error();  // hang up before Close waits for it
  EXPECT_FALSE((*s)->Close());
  loop.join();
  // A path longer than a socket address takes is refused, not cut short.
  EXPECT_FALSE(platform::PipeListener::Listen("/" + std::string(200, 'p')).ok());
}
#endif

}  // namespace
}  // namespace k7::ipc
