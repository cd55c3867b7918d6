// The Windows named pipe against the real pipe calls (under Wine on the build
// machine): one server per name, also across processes; Close and time-outs ending
// waits; the end of a peer's stream; no handle left behind; the access list.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "tests/support/pipe_name.h"
#include "tests/support/support.h"
#include "tests/support/wide.h"

namespace k7::platform {
namespace {

using k7test::W;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Reads until `n` bytes or the end of the stream.
std::string readSome(PipeConnection& c, size_t n) {
  std::string out;
  uint8_t buf[4096];
  while (out.size() < n) {
    auto r = c.Read(std::span<uint8_t>(buf, std::min(sizeof buf, n - out.size())));
    if (!r.ok() || *r == 0) break;
    out.append(reinterpret_cast<char*>(buf), *r);
  }
  return out;
}

// Ends the test program with a message when a test runs past its limit: a wait on the
// system that never ends fails at once and says where the test stood, instead of
// sitting until CTest's time-out.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : test_(testing::UnitTest::GetInstance()->current_test_info()->name()),
        deadline_(Clock::now() + limit),
        thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // What the test waits for next, for the message.
  void Step(std::string what) {
    std::lock_guard l(mu_);
    step_ = std::move(what);
  }
  void Limit(std::chrono::seconds limit) {
    std::lock_guard l(mu_);
    deadline_ = Clock::now() + limit;
  }

 private:
  void run() {
    std::unique_lock l(mu_);
    while (!done_) {
      if (cv_.wait_until(l, deadline_, [this] { return done_; })) return;
      if (Clock::now() >= deadline_) {
        std::fprintf(stderr, "%s: still not done at its time limit; it was waiting for: %s\n", test_.c_str(),
                     step_.c_str());
        std::fflush(stderr);
        std::_Exit(3);
      }
    }
  }
  const std::string test_;
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point deadline_;
  std::string step_ = "the test's first step";
  bool done_ = false;
  std::thread thread_;
};

class WindowsPipe : public testing::Test {
 protected:
  std::unique_ptr<PipeListener> Listen() {
    auto l = PipeListener::Listen(name);
    EXPECT_TRUE(l.ok()) << l.error();
    return l.ok() ? std::move(*l) : nullptr;
  }
  // A listener and one connection through it: {server side, client side}.
  std::pair<std::unique_ptr<PipeConnection>, std::unique_ptr<PipeConnection>> Pair(PipeListener& l) {
    watchdog.Step("a client to dial the listener and the listener to accept it");
    auto accepted = std::async(std::launch::async, [&] { return l.Accept(); });
    auto client = DialPipe(name);
    EXPECT_TRUE(client.ok()) << client.error();
    auto server = accepted.get();
    EXPECT_TRUE(server.ok()) << server.error();
    if (!client.ok() || !server.ok()) return {};
    return {std::move(*server), std::move(*client)};
  }

  Watchdog watchdog{std::chrono::seconds(90)};
  k7test::TempDir dir;
  std::string name = k7test::TestPipeName(dir);
};

TEST_F(WindowsPipe, PathIsTheNameAndOnlyPipeNamesAreTaken) {
  EXPECT_EQ(PipePath("\\\\.\\pipe\\zarnk7ia-service"), "\\\\.\\pipe\\zarnk7ia-service");
  // A file path is never opened or created as if it were a pipe.
  const std::string file = dir.Path("not-a-pipe");
  EXPECT_FALSE(PipeListener::Listen(file).ok());
  EXPECT_FALSE(DialPipe(file).ok());
  EXPECT_EQ(::GetFileAttributesW(W(file).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(DialPipe("\\\\.\\pipe\\").ok());
  // Nobody serves this name: dialling fails at once instead of waiting.
  const auto start = Clock::now();
  EXPECT_FALSE(DialPipe(name).ok());
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(WindowsPipe, ASecondListenerOfTheNameIsBusy) {
  auto l = Listen();
  ASSERT_TRUE(l);
  auto second = PipeListener::Listen(name);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrPipeBusy())) << second.error();
  // The first one serves undisturbed, and the name is free again once it is closed.
  auto [server, client] = Pair(*l);
  ASSERT_TRUE(server && client);
  ASSERT_FALSE(client->Write(bytes("ping")));
  EXPECT_EQ(readSome(*server, 4), "ping");
  server.reset();
  client.reset();
  EXPECT_FALSE(l->Close());
  auto again = PipeListener::Listen(name);
  EXPECT_TRUE(again.ok()) << again.error();
}

// The holder program serves a name from a process of its own until it is killed.
struct Holder {
  PROCESS_INFORMATION pi{};
  std::string firstLine;
  explicit Holder(const std::string& pipeName) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!::CreatePipe(&rd, &wr, &sa, 0)) return;
    ::SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = wr;
    si.hStdError = wr;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    const std::wstring exe = W(k7test::BuiltProgram("tests/signin/signin_pipe_holder") + ".exe");
    std::wstring cmd = L"\"" + exe + L"\" " + W(pipeName);
    const BOOL started =
        ::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    ::CloseHandle(wr);
    if (started) {
      char buf[256];
      DWORD n = 0;
      if (::ReadFile(rd, buf, sizeof buf, &n, nullptr)) firstLine.assign(buf, n);
    }
    ::CloseHandle(rd);
  }
  void Kill() {
    if (pi.hProcess) {
      ::TerminateProcess(pi.hProcess, 9);
      ::WaitForSingleObject(pi.hProcess, 10000);
      ::CloseHandle(pi.hProcess);
      ::CloseHandle(pi.hThread);
    }
    pi = {};
  }
  ~Holder() { Kill(); }
};

TEST_F(WindowsPipe, AListenerInAnotherProcessMakesTheNameBusyUntilItDies) {
  watchdog.Step("the holder program's first line");
  Holder holder(name);
  ASSERT_NE(holder.pi.hProcess, nullptr) << "the holder program did not start";
  ASSERT_EQ(holder.firstLine.substr(0, 5), "ready") << holder.firstLine;
  auto refused = PipeListener::Listen(name);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrPipeBusy())) << refused.error();
  holder.Kill();
  // The system frees the name of a dead process: no stale state to recover.
  EXPECT_TRUE(k7test::Eventually([&] { return PipeListener::Listen(name).ok(); }, 2s));
}

TEST_F(WindowsPipe, CloseFromAnotherThreadEndsAWaitingAccept) {
  auto l = Listen();
  ASSERT_TRUE(l);
  auto accepted = std::async(std::launch::async, [&] { return l->Accept(); });
  EXPECT_EQ(accepted.wait_for(200ms), std::future_status::timeout) << "Accept returned without a client";
  const auto start = Clock::now();
  EXPECT_FALSE(l->Close());
  ASSERT_EQ(accepted.wait_for(1s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 1s);
  auto r = accepted.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrPipeClosed())) << r.error();
  // Later calls: Accept fails the same way, Close does nothing; the name is free.
  EXPECT_TRUE(l->Accept().error().Is(ErrPipeClosed()));
  EXPECT_FALSE(l->Close());
  EXPECT_FALSE(DialPipe(name).ok());
  EXPECT_TRUE(PipeListener::Listen(name).ok());
}

TEST_F(WindowsPipe, AReadGivesUpAfterItsTimeOutAndTheConnectionStaysUsable) {
  auto l = Listen();
  ASSERT_TRUE(l);
  auto [server, client] = Pair(*l);
  ASSERT_TRUE(server && client);
  ASSERT_FALSE(client->SetReadTimeout(200ms));
  uint8_t buf[16];
  const auto start = Clock::now();
  auto r = client->Read(buf);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrPipeTimeout())) << r.error();
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
  // Nothing was lost to the cancelled read.
  ASSERT_FALSE(server->Write(bytes("late")));
  EXPECT_EQ(readSome(*client, 4), "late");
  // Zero waits without limit again.
  ASSERT_FALSE(client->SetReadTimeout(Duration::zero()));
  auto waiting = std::async(std::launch::async, [&] { return readSome(*client, 3); });
  EXPECT_EQ(waiting.wait_for(400ms), std::future_status::timeout);
  ASSERT_FALSE(server->Write(bytes("end")));
  EXPECT_EQ(waiting.get(), "end");
}

TEST_F(WindowsPipe, APeerThatGoesAwayIsTheEndOfItsStream) {
  auto l = Listen();
  ASSERT_TRUE(l);
  // Each side in turn writes and closes: the other reads what was written, then 0.
  for (bool serverLeaves : {false, true}) {
    SCOPED_TRACE(serverLeaves ? "server leaves" : "client leaves");
    auto [server, client] = Pair(*l);
    ASSERT_TRUE(server && client);
    auto& leaving = serverLeaves ? server : client;
    auto& staying = serverLeaves ? client : server;
    ASSERT_FALSE(leaving->Write(bytes("goodbye")));
    ASSERT_FALSE(leaving->Close());
    EXPECT_EQ(readSome(*staying, 7), "goodbye");
    uint8_t buf[8];
    auto r = staying->Read(buf);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, 0u);
    EXPECT_TRUE(staying->Write(bytes("anyone?"))) << "a write to a closed peer succeeded";
  }
  // A peer that leaves while a read waits ends that read too.
  auto [server, client] = Pair(*l);
  ASSERT_TRUE(server && client);
  auto reading = std::async(std::launch::async, [&] {
    uint8_t buf[8];
    return server->Read(buf);
  });
  EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
  client.reset();
  ASSERT_EQ(reading.wait_for(1s), std::future_status::ready);
  auto r = reading.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 0u);
}

TEST_F(WindowsPipe, ClosingAConnectionEndsAReadWaitingOnIt) {
  auto l = Listen();
  ASSERT_TRUE(l);
  auto [server, client] = Pair(*l);
  ASSERT_TRUE(server && client);
  auto reading = std::async(std::launch::async, [&] {
    uint8_t buf[8];
    return client->Read(buf);
  });
  EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
  ASSERT_FALSE(client->Close());
  ASSERT_EQ(reading.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(reading.get().ok());
  // Closed, it refuses further use; its peer reads the end of the stream.
  uint8_t buf[8];
  EXPECT_FALSE(client->Read(buf).ok());
  EXPECT_TRUE(client->Write(bytes("x")));
  auto r = server->Read(buf);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 0u);
}

TEST_F(WindowsPipe, CloseWriteSaysThatThereIsNoHalfClose) {
  auto l = Listen();
  ASSERT_TRUE(l);
  auto [server, client] = Pair(*l);
  ASSERT_TRUE(server && client);
  Error err = client->CloseWrite();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("no half close"), std::string::npos) << err;
  // The connection is untouched in both directions.
  ASSERT_FALSE(client->Write(bytes("still")));
  EXPECT_EQ(readSome(*server, 5), "still");
  ASSERT_FALSE(server->Write(bytes("here")));
  EXPECT_EQ(readSome(*client, 4), "here");
}

TEST_F(WindowsPipe, LargeWritesArriveWholeBothWays) {
  auto l = Listen();
  ASSERT_TRUE(l);
  auto [server, client] = Pair(*l);
  ASSERT_TRUE(server && client);
  watchdog.Step("1 MiB written both ways at once");
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  // Both write at once: each write completes only as the other side reads.
  auto sent = std::async(std::launch::async, [&] { return client->Write(bytes(big)); });
  auto echoed = std::async(std::launch::async, [&] { return server->Write(bytes(big)); });
  EXPECT_EQ(readSome(*server, big.size()), big);
  EXPECT_EQ(readSome(*client, big.size()), big);
  EXPECT_FALSE(sent.get());
  EXPECT_FALSE(echoed.get());
}

TEST_F(WindowsPipe, ClientsArrivingTogetherAllGetThrough) {
  auto l = Listen();
  ASSERT_TRUE(l);
  std::vector<std::unique_ptr<PipeConnection>> accepted;
  std::thread loop([&] {
    for (;;) {
      auto c = l->Accept();
      if (!c.ok()) return;
      std::string got = readSome(**c, 2);
      (void)(*c)->Write(bytes("ok" + got));
      accepted.push_back(std::move(*c));  // kept open: every client holds an instance
    }
  });
  watchdog.Step("16 clients dialling at once, each answered");
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      auto c = DialPipe(name);
      if (!c.ok()) return c.error().message();
      const std::string id = i < 10 ? "0" + std::to_string(i) : std::to_string(i);
      if (auto err = (*c)->Write(bytes(id))) return err.message();
      return readSome(**c, 4);
    }));
  }
  for (int i = 0; i < 16; ++i) {
    const std::string id = i < 10 ? "0" + std::to_string(i) : std::to_string(i);
    EXPECT_EQ(clients[i].get(), "ok" + id);
  }
  EXPECT_FALSE(l->Close());
  loop.join();
}

// This process's open handles: GetProcessHandleCount, or where that gives nothing (Wine
// answers 0), this process's entries in the system's handle table.
DWORD handleCount() {
  DWORD n = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &n) && n > 0) return n;
  struct Entry {
    ULONG pid;
    BYTE type, flags;
    USHORT value;
    PVOID object;
    ACCESS_MASK access;
  };
  struct Table {
    ULONG count;
    Entry entries[1];
  };
  using Query = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return 0;
  std::vector<BYTE> buf(1 << 20);
  for (;;) {
    ULONG need = 0;
    LONG st = query(16 /* SystemHandleInformation */, buf.data(), static_cast<ULONG>(buf.size()), &need);
    if (st == static_cast<LONG>(0xC0000004) /* STATUS_INFO_LENGTH_MISMATCH */ && buf.size() < (256u << 20)) {
      buf.resize(std::max<size_t>(buf.size() * 2, need));
      continue;
    }
    if (st != 0) return 0;
    break;
  }
  const auto* table = reinterpret_cast<const Table*>(buf.data());
  const ULONG me = ::GetCurrentProcessId();
  n = 0;
  for (ULONG i = 0; i < table->count; ++i) n += table->entries[i].pid == me;
  return n;
}

TEST_F(WindowsPipe, ManyConnectionsLeaveNoHandleBehind) {
  if (handleCount() == 0) {
    GTEST_SKIP() << "the system counts no handles of this process (GetProcessHandleCount and the system handle "
                    "table gave nothing)";
  }
  auto l = Listen();
  ASSERT_TRUE(l);
  std::thread loop([&] {
    for (;;) {
      auto c = l->Accept();
      if (!c.ok()) return;
      uint8_t b[1];
      if (auto r = (*c)->Read(b); r.ok() && *r == 1) (void)(*c)->Write(std::span<const uint8_t>(b, 1));
    }
  });
  auto once = [&](int i) {
    auto c = DialPipe(name);
    if (!c.ok()) return false;
    const uint8_t b = static_cast<uint8_t>(i);
    if ((*c)->Write(std::span<const uint8_t>(&b, 1))) return false;
    uint8_t back = 0;
    auto r = (*c)->Read(std::span<uint8_t>(&back, 1));
    return r.ok() && *r == 1 && back == b;
  };
  // 10,000 connections one after another take their time on a loaded machine.
  watchdog.Limit(std::chrono::seconds(240));
  watchdog.Step("10,000 connections, one after another");
  // Warm up whatever the system allocates once (thread pools, caches).
  int warm = 0;
  for (int i = 0; i < 50; ++i) warm += once(i);
  EXPECT_EQ(warm, 50);
  const DWORD before = handleCount();
  int good = 0;
  for (int i = 0; i < 10000; ++i) good += once(i);
  EXPECT_EQ(good, 10000);
  // The server's side of the last connection may still be closing.
  DWORD after = 0;
  (void)k7test::Eventually(
      [&] {
        after = handleCount();
        return after <= before;
      },
      2s);
  EXPECT_FALSE(l->Close());
  loop.join();
  // One handle kept per connection would be 10,000 more; a few may come and go with
  // the system's own threads.
  EXPECT_LE(after, before + 8) << "before " << before << ", after " << after;
}

// The SIDs of the allowing entries of the pipe's access list, and whether any entry
// denies or is of another kind.
struct AclEntries {
  std::vector<std::vector<BYTE>> allowed;
  int other = 0;
};
Result<AclEntries> readAcl(HANDLE h) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = ::GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  if (err != ERROR_SUCCESS) return Errorf("GetSecurityInfo: error {}", err);
  AclEntries out;
  if (dacl == nullptr) {
    ::LocalFree(sd);
    return Error::New("no access list at all (everyone may open the pipe)");
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++out.other;
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    out.allowed.emplace_back(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + ::GetLengthSid(sid));
  }
  ::LocalFree(sd);
  return out;
}

std::vector<BYTE> wellKnown(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  EXPECT_TRUE(::CreateWellKnownSid(type, nullptr, sid.data(), &size));
  sid.resize(size);
  return sid;
}

std::vector<BYTE> processUser() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, info.data(), size, &size));
  ::CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  return {static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + ::GetLengthSid(sid)};
}

TEST_F(WindowsPipe, OnlyTheSystemTheAdministratorsAndTheServiceAccountMayOpenIt) {
  auto l = Listen();
  ASSERT_TRUE(l);
  std::vector<std::unique_ptr<PipeConnection>> accepted;
  std::thread loop([&] {
    for (auto c = l->Accept(); c.ok(); c = l->Accept()) accepted.push_back(std::move(*c));
  });
  auto expected = std::vector<std::vector<BYTE>>{wellKnown(WinLocalSystemSid), wellKnown(WinBuiltinAdministratorsSid)};
  const auto user = processUser();
  if (std::find(expected.begin(), expected.end(), user) == expected.end()) expected.push_back(user);
  std::sort(expected.begin(), expected.end());
  // The first instance and one made after an accept carry the same list.
  for (int instance = 0; instance < 2; ++instance) {
    SCOPED_TRACE(instance == 0 ? "first instance" : "a later instance");
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(k7test::Eventually(
        [&] {
          h = ::CreateFileW(W(name).c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
          return h != INVALID_HANDLE_VALUE;
        },
        2s));
    auto acl = readAcl(h);
    ::CloseHandle(h);
    if (!acl.ok() && k7test::UnderWine() && acl.error().message().starts_with("GetSecurityInfo")) {
      GTEST_SKIP() << "Wine does not give a pipe's access list: " << acl.error();
    }
    ASSERT_TRUE(acl.ok()) << acl.error();
    auto got = acl->allowed;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << "allowed entries: " << got.size();
    EXPECT_EQ(acl->other, 0);
    for (auto nobody : {WinWorldSid, WinAnonymousSid, WinNetworkSid, WinBuiltinUsersSid, WinAuthenticatedUserSid}) {
      EXPECT_EQ(std::find(got.begin(), got.end(), wellKnown(nobody)), got.end()) << "well-known SID " << nobody;
    }
  }
  EXPECT_FALSE(l->Close());
  loop.join();
}

// A pipe under the name owned by another account (one taken while the service is
// down) is refused before a byte is sent; the service's own pipe is owned by its
// account, and a client of that account takes it.
TEST_F(WindowsPipe, AClientTakesOnlyAPipeOwnedByTheSystemTheAdministratorsOrItsOwnAccount) {
  {
    auto l = Listen();
    ASSERT_TRUE(l);
    auto [server, client] = Pair(*l);
    ASSERT_TRUE(client);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    HANDLE h = ::CreateFileW(W(name).c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
    ASSERT_EQ(::GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    ::CloseHandle(h);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(std::vector<BYTE>(static_cast<BYTE*>(owner), static_cast<BYTE*>(owner) + ::GetLengthSid(owner)),
              processUser());
    ::LocalFree(sd);
  }

  // Open to everyone and owned by the Users group. Windows lets a process name an owner
  // other than its account only with the restore privilege; Wine lets anyone.
  auto users = wellKnown(WinBuiltinUsersSid);
  SECURITY_DESCRIPTOR sd{};
  ASSERT_TRUE(::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  ASSERT_TRUE(::SetSecurityDescriptorOwner(&sd, users.data(), FALSE));
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE squatter = ::CreateNamedPipeW(W(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES,
                                       4096, 4096, 0, &sa);
  if (squatter == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_INVALID_OWNER) {
    GTEST_SKIP() << "this account may not make a pipe owned by another";
  }
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE) << ::GetLastError();
  auto c = DialPipe(name);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("belongs to S-1-5-32-545"), std::string::npos) << c.error();
  auto os = c.error().Find("os");
  ASSERT_TRUE(os.has_value()) << c.error();
  EXPECT_EQ(os->code(), ERROR_ACCESS_DENIED);
  ::CloseHandle(squatter);
}

}  // namespace
}  // namespace k7::platform
