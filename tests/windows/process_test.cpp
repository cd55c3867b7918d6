// Starting a program and leaving it to run (the installer's start) against the real
// CreateProcessW: the program found on PATH only, each argument arriving as one word,
// no handle inherited, no wait.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/support.h"
#include "tests/support/wide.h"

namespace k7::platform {
namespace {

using k7test::W;
using k7test::U;

using namespace std::chrono_literals;

std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

std::string ReadAll(const std::wstring& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  ::CloseHandle(h);
  return out;
}

// What the helper wrote: the arguments as the C runtime and as the shell parser read them.
struct Received {
  bool complete = false;
  std::vector<std::string> crt, shell;
};

Received Parse(const std::string& text) {
  Received r;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line == "end") r.complete = true;
    if (line.rfind("crt ", 0) == 0) r.crt.push_back(Unhex(line.substr(4)));
    if (line.rfind("shell ", 0) == 0) r.shell.push_back(Unhex(line.substr(6)));
  }
  return r;
}

class StartDetachedTest : public testing::Test {
 protected:
  void SetUp() override {
    // The helper in a folder of its own whose name has a blank and letters outside ASCII,
    // put at the front of PATH under a name found nowhere else.
    bin_ = W(dir_.path()) + L"\\bin d\u00e9j\u00e0 \u65e5\u672c";
    ASSERT_TRUE(::CreateDirectoryW(bin_.c_str(), nullptr));
    const std::wstring helper = W(k7test::BuiltProgram("tests/windows/process_helper") + ".exe");
    ASSERT_TRUE(::CopyFileW(helper.c_str(), (bin_ + L"\\k7-echo-test.exe").c_str(), FALSE)) << ::GetLastError();
    const char* old = std::getenv("PATH");
    path_.emplace("PATH", U(bin_) + ";" + (old ? old : ""));
    out_ = W(dir_.path()) + L"\\received.txt";
    out_env_.emplace("K7_ECHO_OUT", U(out_));
  }

  // Waits until the helper has written everything it received.
  Received WaitReceived(std::chrono::milliseconds timeout = 20s) {
    Received r;
    k7test::Eventually([&] { return (r = Parse(ReadAll(out_))).complete; }, timeout);
    return r;
  }

  k7test::TempDir dir_;
  std::wstring bin_, out_;
  std::optional<k7test::ScopedEnv> path_, out_env_, wait_env_;
};

TEST_F(StartDetachedTest, EachArgumentArrivesAsOneWord) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"/i", "C:\\ProgramData\\Ostrinda\\K7IdentityAgent\\installers\\installer-1b4e28ba.msi", "/qn"},
      {"two words", "", "tab\there", "new\nline"},
      {"say \"hi\"", "\"", "\"\"", "a\"b\"c"},
      {"C:\\dir with blank\\", "back\\\\slashes\\\\", "\\\"", "\\\\\"x", "end\\"},
      {"trailing\\", "\\\\server\\share\\a b\\"},
      {"d\u00e9j\u00e0 vu", "\u65e5\u672c\u8a9e", "\U0001F600 \U0001F680", "\u00fc\"\u00e4\\"},
      {"%PATH%", "^&|<>()", "'single'", "*?"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    ::DeleteFileW(out_.c_str());
    for (bool group : {false, true}) {
      ::DeleteFileW(out_.c_str());
      ASSERT_FALSE(StartDetached("k7-echo-test", args, group));
      Received r = WaitReceived();
      ASSERT_TRUE(r.complete) << "the helper never wrote what it received";
      EXPECT_EQ(r.crt, args);
      EXPECT_EQ(r.shell, args);
    }
  }
}

TEST_F(StartDetachedTest, FullPathAndExplicitExtension) {
  ASSERT_FALSE(StartDetached(U(bin_) + "\\k7-echo-test.exe", {"x y"}, true));
  EXPECT_EQ(WaitReceived().crt, std::vector<std::string>{"x y"});
  ::DeleteFileW(out_.c_str());
  ASSERT_FALSE(StartDetached("k7-echo-test.exe", {"z"}, false));
  EXPECT_EQ(WaitReceived().crt, std::vector<std::string>{"z"});
}

TEST_F(StartDetachedTest, AMissingProgramIsAnError) {
  for (const std::string& program :
       {std::string("k7-no-such-program"), std::string("k7-no-such-program.exe"), U(bin_) + "\\missing.exe",
        std::string("")}) {
    SCOPED_TRACE(program);
    EXPECT_TRUE(StartDetached(program, {"a"}, true));
  }
  // Ill-formed UTF-8 never reaches Windows half converted.
  EXPECT_TRUE(StartDetached("k7-echo-test", {std::string("bad \xff byte")}, false));
  EXPECT_TRUE(StartDetached(std::string("k7-\xc3"), {}, false));
}

TEST_F(StartDetachedTest, TheCurrentFolderIsNotSearched) {
  // A program that is only in the current folder (where CreateProcess and SearchPath
  // would look first) must not be found.
  const std::wstring cwd = W(dir_.path()) + L"\\cwd";
  ASSERT_TRUE(::CreateDirectoryW(cwd.c_str(), nullptr));
  ASSERT_TRUE(::CopyFileW((bin_ + L"\\k7-echo-test.exe").c_str(), (cwd + L"\\k7-only-here.exe").c_str(), FALSE));
  wchar_t old[MAX_PATH * 4];
  const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(std::size(old)), old);
  ASSERT_GT(n, 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(cwd.c_str()));
  Error err = StartDetached("k7-only-here", {}, false);
  Error relative = StartDetached("k7-only-here.exe", {}, false);
  // An empty or relative PATH entry means the current folder to other searchers.
  k7test::ScopedEnv path("PATH", std::string(".;;cwd;") + std::getenv("PATH"));
  Error viaDot = StartDetached("k7-only-here", {}, false);
  ::SetCurrentDirectoryW(old);
  EXPECT_TRUE(err);
  EXPECT_TRUE(relative);
  EXPECT_TRUE(viaDot);
  EXPECT_FALSE(WaitReceived(1s).complete) << "a program from the current folder ran";
}

TEST_F(StartDetachedTest, ReturnsWithoutWaitingAndPassesNoHandle) {
  // The helper waits for this event before it writes anything.
  const std::wstring evName = L"k7-echo-wait-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE ev = ::CreateEventW(nullptr, TRUE, FALSE, evName.c_str());
  ASSERT_NE(ev, nullptr);
  wait_env_.emplace("K7_ECHO_WAIT", U(evName));
  // An inheritable handle on a file nobody else may open: if the helper inherited it,
  // the file could not be opened again while the helper runs.
  const std::wstring locked = W(dir_.path()) + L"\\held.txt";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE held = ::CreateFileW(locked.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  const auto begin = std::chrono::steady_clock::now();
  Error err = StartDetached("k7-echo-test", {"waiting"}, true);
  const auto took = std::chrono::steady_clock::now() - begin;
  ::CloseHandle(held);
  ASSERT_FALSE(err) << err;
  EXPECT_LT(took, 5s);
  // Give the helper time to start and block; it has not written, so nobody waited for it.
  ::Sleep(500);
  EXPECT_FALSE(Parse(ReadAll(out_)).complete);
  HANDLE again = ::CreateFileW(locked.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the running program holds the agent's handle: " << ::GetLastError();
  if (again != INVALID_HANDLE_VALUE) ::CloseHandle(again);

  ::SetEvent(ev);
  Received r = WaitReceived();
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.crt, std::vector<std::string>{"waiting"});
  ::CloseHandle(ev);
}

}  // namespace
}  // namespace k7::platform
