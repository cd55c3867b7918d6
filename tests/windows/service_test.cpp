// The service wrapper on the real service control manager (Wine's services.exe under
// Wine): a small service built on the wrapper is installed with the install tool's
// code, started, stopped by control, its status read back, and removed; the same
// program started by hand runs as a console program. The k7-service tool installs a
// service with the agent's identity and a quoted program path.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "lib/service/program.h"
#include "tests/support/run_program.h"
#include "tests/support/support.h"
#include "tests/support/wide.h"
#include "tools/service_install/scm.h"

namespace k7::service_install {
namespace {

using k7test::W;
using k7test::U;

using namespace std::chrono_literals;

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::vector<std::string> Lines(const std::wstring& path) {
  std::vector<std::string> out;
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return out;
  std::string text;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  ::CloseHandle(h);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Runs a program to its end (30 s at most); its exit code and standard output.
struct Ran {
  DWORD exit = 0xffffffff;
  std::string out;
};
Ran RunProgram(const std::wstring& exe, const std::vector<std::wstring>& args) {
  std::vector<std::string> utf8;
  for (const auto& a : args) utf8.push_back(U(a));
  const k7test::Ran r = k7test::RunProgram(U(exe), utf8, "", std::chrono::seconds(30));
  return {static_cast<DWORD>(r.exit), r.out + r.note};
}

bool ProcessEnded(DWORD pid, DWORD waitMs) {
  HANDLE p = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!p) return true;  // gone already
  const bool ended = ::WaitForSingleObject(p, waitMs) == WAIT_OBJECT_0;
  ::CloseHandle(p);
  return ended;
}

// The service control managers running: one on Windows.
int ServiceManagers() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  int n = 0;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    if (_wcsicmp(e.szExeFile, L"services.exe") == 0) ++n;
  }
  ::CloseHandle(snap);
  return n;
}

class ServiceWrapperTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test service's program in a folder with blanks, the journal in another: the
    // manager's command line must keep each one word.
    const std::wstring bin = W(dir_.path()) + L"\\service bin";
    ASSERT_TRUE(::CreateDirectoryW(bin.c_str(), nullptr));
    const std::wstring helper = W(k7test::BuiltProgram("tests/windows/service_helper") + ".exe");
    program_ = bin + L"\\k7 svc helper.exe";
    ASSERT_TRUE(::CopyFileW(helper.c_str(), program_.c_str(), FALSE)) << ::GetLastError();
    const std::wstring logs = W(dir_.path()) + L"\\journal d\u00e9j\u00e0";
    ASSERT_TRUE(::CreateDirectoryW(logs.c_str(), nullptr));
    journal_ = logs + L"\\journal.txt";
    // Unique across runs: Wine reuses small process ids, and a service left by a run
    // that crashed stays in the prefix's registry.
    static std::atomic<int> seq{0};
    name_ = "k7-wrapper-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64()) +
            "-" + std::to_string(seq++);
    ASSERT_EQ(ServiceManagers(), 1) << "this machine (Wine prefix) runs more than one services.exe, so each call "
                                       "reaches one of them at random (wineboot -i on a running prefix starts a second)";
  }
  void TearDown() override {
    if (installed_) (void)Uninstall(name_);
  }

  void InstallHelper(const std::string& mode) {
    ServiceDefinition definition;
    definition.name = name_;
    definition.display_name = "k7 wrapper test";
    definition.description = "the service wrapper's test service";
    definition.program = U(program_);
    definition.args = {name_, U(journal_), mode};
    definition.auto_start = false;
    auto installErr = Install(definition);
    ASSERT_FALSE(installErr) << installErr;
    installed_ = true;
  }

  // Starts the installed helper and waits until the manager reports it running.
  Status StartRunning() {
    EXPECT_FALSE(Start(name_));
    auto st = WaitFor(name_, SERVICE_RUNNING, 15s);
    EXPECT_TRUE(st.ok()) << st.error();
    return st.ok() ? *st : Status{};
  }

  k7test::TempDir dir_;
  std::wstring program_, journal_;
  std::string name_;
  bool installed_ = false;
};

TEST_F(ServiceWrapperTest, StartedStoppedByControlAndRemoved) {
  InstallHelper("ok");
  auto before = Query(name_);
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_EQ(before->state, static_cast<uint32_t>(SERVICE_STOPPED));

  Status running = StartRunning();
  ASSERT_EQ(running.state, static_cast<uint32_t>(SERVICE_RUNNING));
  EXPECT_NE(running.process_id, 0u);
  auto lines = Lines(journal_);
  // The manager started the program with its arguments intact (blanks, non-ASCII).
  EXPECT_TRUE(Has(lines, "arg " + Hex(name_)));
  EXPECT_TRUE(Has(lines, "arg " + Hex(U(journal_))));
  EXPECT_TRUE(Has(lines, "arg " + Hex("ok")));
  EXPECT_TRUE(Has(lines, "start"));
  EXPECT_FALSE(Has(lines, "stop"));

  const auto begin = std::chrono::steady_clock::now();
  ASSERT_FALSE(Stop(name_, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  auto after = Query(name_);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->state, static_cast<uint32_t>(SERVICE_STOPPED));
  EXPECT_EQ(after->win32_exit_code, static_cast<uint32_t>(NO_ERROR));
  EXPECT_TRUE(ProcessEnded(running.process_id, 10000));
  // The program's Stop ran. What the helper writes after Run returns may never be
  // written: the manager may end the process once its service has stopped (seen under
  // load).
  lines = Lines(journal_);
  EXPECT_TRUE(Has(lines, "stop"));

  // Started again: the same program, the same path through the manager.
  running = StartRunning();
  ASSERT_EQ(running.state, static_cast<uint32_t>(SERVICE_RUNNING));
  ASSERT_FALSE(Uninstall(name_));
  installed_ = false;
  EXPECT_TRUE(ProcessEnded(running.process_id, 10000));
  auto gone = Query(name_);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), static_cast<long>(ERROR_SERVICE_DOES_NOT_EXIST)) << gone.error();
}

// At shutdown the manager sends "preshutdown" to the services that take it and waits for
// them to stop: the wrapper takes it while running and stops the program as for "stop".
TEST_F(ServiceWrapperTest, PreshutdownIsTakenAndStopsTheProgram) {
  InstallHelper("ok");
  Status running = StartRunning();
  ASSERT_EQ(running.state, static_cast<uint32_t>(SERVICE_RUNNING));
  EXPECT_TRUE(running.controls_accepted & SERVICE_ACCEPT_PRESHUTDOWN) << running.controls_accepted;
  EXPECT_TRUE(running.controls_accepted & SERVICE_ACCEPT_STOP) << running.controls_accepted;
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(m, nullptr);
  SC_HANDLE s = ::OpenServiceW(m, W(name_).c_str(), SERVICE_ALL_ACCESS);
  ASSERT_NE(s, nullptr) << ::GetLastError();
  SERVICE_STATUS raw{};
  const bool sent = ::ControlService(s, SERVICE_CONTROL_PRESHUTDOWN, &raw);
  const DWORD sendError = sent ? 0 : ::GetLastError();
  ::CloseServiceHandle(s);
  ::CloseServiceHandle(m);
  if (!sent) {
    // Only the manager itself sends it on Windows, at a real shutdown.
    ASSERT_FALSE(Stop(name_, 5s));
    GTEST_SKIP() << "the service manager does not pass preshutdown on from a program (error " << sendError
                 << "): check a shutdown on Windows";
  }
  auto st = WaitFor(name_, SERVICE_STOPPED, 5s);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->win32_exit_code, static_cast<uint32_t>(NO_ERROR));
  EXPECT_TRUE(k7test::Eventually([&] { return Has(Lines(journal_), "result ok"); }, 5s));
  EXPECT_TRUE(Has(Lines(journal_), "stop"));
}

TEST_F(ServiceWrapperTest, AFailedStartOrStopIsTheServicesExitCode) {
  struct Case {
    const char* mode;
    bool reachesRunning;
  };
  for (const Case& c : {Case{"fail-start", false}, Case{"fail-stop", true}}) {
    SCOPED_TRACE(c.mode);
    ::DeleteFileW(journal_.c_str());
    InstallHelper(c.mode);
    ASSERT_FALSE(Start(name_));
    if (c.reachesRunning) {
      auto st = WaitFor(name_, SERVICE_RUNNING, 15s);
      ASSERT_TRUE(st.ok()) << st.error();
      ASSERT_FALSE(Stop(name_, 5s));
    }
    auto st = WaitFor(name_, SERVICE_STOPPED, 15s);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(st->win32_exit_code, static_cast<uint32_t>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(st->service_exit_code, 1u);
    EXPECT_EQ(Has(Lines(journal_), "start"), c.reachesRunning);
    // What Run returned is not asked for here: the program writes it after it reported
    // the service stopped, when the manager may already end the process (under load it
    // did). The exit codes above are what the manager keeps of it.
    ASSERT_FALSE(Uninstall(name_));
    installed_ = false;
  }
}

TEST_F(ServiceWrapperTest, StartedByHandItRunsAsAConsoleProgram) {
  // Not started by the manager, the wrapper falls back to the console: Start runs.
  const std::wstring cmd = L"\"" + program_ + L"\" " + W(name_) + L" \"" + journal_ + L"\" ok";
  std::wstring line = cmd;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // A console of its own, as a developer's window gives it.
  ASSERT_TRUE(::CreateProcessW(program_.c_str(), line.data(), nullptr, nullptr, FALSE,
                               CREATE_NEW_CONSOLE, nullptr, nullptr, &si, &pi));
  // A new console can take long to come up on a loaded machine.
  const bool started = k7test::Eventually([&] { return Has(Lines(journal_), "start"); }, 30s);
  DWORD exitCode = 0;
  const bool stillRunning = ::GetExitCodeProcess(pi.hProcess, &exitCode) && exitCode == STILL_ACTIVE;
  // Ctrl+C on its console is the stop request; it is sent from that console, which this
  // test joins for the call (ignoring the event itself).
  ::FreeConsole();
  const bool attached = ::AttachConsole(pi.dwProcessId);
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  const DWORD attachError = attached ? 0 : ::GetLastError();
  const bool sent = attached && ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  const DWORD sendError = sent ? 0 : ::GetLastError();
  if (attached) ::FreeConsole();
  ::AttachConsole(ATTACH_PARENT_PROCESS);  // back to the console the test ran in, if any
  const bool ended = ::WaitForSingleObject(pi.hProcess, 5000) == WAIT_OBJECT_0;
  if (!ended) ::TerminateProcess(pi.hProcess, 9);
  ::WaitForSingleObject(pi.hProcess, 5000);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  ASSERT_TRUE(started) << "the program did not start as a console program ("
                       << (stillRunning ? "still running" : "ended with " + std::to_string(exitCode))
                       << "; journal: " << ::testing::PrintToString(Lines(journal_)) << ")";
  EXPECT_TRUE(stillRunning) << "it ended instead of waiting for its stop request";
  if (!sent || !ended) {
    if (k7test::UnderWine()) {
      GTEST_SKIP() << "Wine does not deliver the console's Ctrl+C to the program here (AttachConsole error "
                   << attachError << ", GenerateConsoleCtrlEvent " << (sent ? "sent" : "error ") << sendError
                   << "): check Ctrl+C on Windows";
    }
    FAIL() << "Ctrl+C did not stop the console program";
  }
  EXPECT_TRUE(Has(Lines(journal_), "stop"));
  EXPECT_TRUE(Has(Lines(journal_), "result ok"));
}

// The k7-service tool installs the agent's service: its name, display name and
// description, started with the system, the program's path in quotes.
TEST_F(ServiceWrapperTest, ToolInstallsTheAgentsIdentityWithAQuotedPath) {
  // Display names are unique as well: the agent installed on this machine takes it.
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(m, nullptr);
  wchar_t key[257];
  DWORD keyLen = static_cast<DWORD>(std::size(key));
  const bool taken = ::GetServiceKeyNameW(m, W(service::kDisplayName).c_str(), key, &keyLen);
  ::CloseServiceHandle(m);
  if (taken) GTEST_SKIP() << "a service named " << U(key) << " already has the agent's display name here";
  const std::wstring tool = W(k7test::BuiltProgram("tools/service_install/k7-service") + ".exe");
  Ran r = RunProgram(tool, {L"--name", W(name_), L"install", L"--program", program_});
  ASSERT_EQ(r.exit, 0u) << r.out;
  installed_ = true;
  auto cfg = ReadConfig(name_);
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_EQ(cfg->command_line, "\"" + U(program_) + "\"");
  EXPECT_EQ(cfg->display_name, service::kDisplayName);
  EXPECT_EQ(cfg->description, service::kDescription);
  EXPECT_EQ(cfg->start_type, static_cast<uint32_t>(SERVICE_AUTO_START));
  EXPECT_EQ(cfg->service_type & SERVICE_WIN32_OWN_PROCESS, static_cast<uint32_t>(SERVICE_WIN32_OWN_PROCESS));
  // At shutdown the manager waits for the stop bound; a failure restarts the service.
  ASSERT_TRUE(cfg->preshutdown_timeout_ms.has_value()) << "the manager does not tell the preshutdown time-out";
  EXPECT_EQ(*cfg->preshutdown_timeout_ms, static_cast<uint32_t>(kPreshutdownTimeout.count()));
  EXPECT_GT(*cfg->preshutdown_timeout_ms, 7000u) << "shorter than the service's stop (5 s for the workers and more)";
  if (cfg->failure_actions) {
    ASSERT_EQ(cfg->failure_actions->size(), 3u);
    for (const auto& a : *cfg->failure_actions) EXPECT_EQ(a.type, static_cast<uint32_t>(SC_ACTION_RESTART));
    EXPECT_EQ((*cfg->failure_actions)[0].delay_ms, 5000u);
    EXPECT_EQ(cfg->failure_reset_seconds, 86400u);
  } else {
    EXPECT_TRUE(k7test::UnderWine()) << "the manager does not give the failure actions back";
  }
  if (cfg->failure_actions_on_non_crash) {
    EXPECT_TRUE(*cfg->failure_actions_on_non_crash);
  }

  // A second install of the same name is refused and changes nothing.
  r = RunProgram(tool, {L"--name", W(name_), L"install", L"--program", program_, L"--manual"});
  EXPECT_EQ(r.exit, 1u) << r.out;
  EXPECT_EQ(ReadConfig(name_)->start_type, static_cast<uint32_t>(SERVICE_AUTO_START));

  r = RunProgram(tool, {L"--name", W(name_), L"status"});
  EXPECT_EQ(r.exit, 0u) << r.out;
  EXPECT_NE(r.out.find("stopped"), std::string::npos) << r.out;

  r = RunProgram(tool, {L"--name", W(name_), L"uninstall"});
  EXPECT_EQ(r.exit, 0u) << r.out;
  installed_ = false;
  EXPECT_FALSE(Query(name_).ok());
  r = RunProgram(tool, {L"--name", W(name_), L"uninstall"});
  EXPECT_EQ(r.exit, 1u) << "removing a service that is not there: " << r.out;
}

TEST(ServiceCommandLineTest, ProgramQuotedArgumentsOneWordEach) {
  k7test::TempDir dir;
  const std::wstring exe = W(dir.path()) + L"\\a b.exe";
  HANDLE h = ::CreateFileW(exe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ::CloseHandle(h);
  struct Case {
    std::vector<std::string> args;
    std::string tail;
  };
  for (const Case& c : {Case{{}, ""}, Case{{"plain"}, " plain"}, Case{{"two words"}, " \"two words\""},
                        Case{{""}, " \"\""}, Case{{"q\"uote"}, " \"q\\\"uote\""},
                        Case{{"C:\\dir with blank\\"}, " \"C:\\dir with blank\\\\\""}}) {
    auto cmd = ServiceCommandLine(U(exe), c.args);
    ASSERT_TRUE(cmd.ok()) << cmd.error();
    EXPECT_EQ(*cmd, "\"" + U(exe) + "\"" + c.tail);
  }
  EXPECT_FALSE(ServiceCommandLine(U(exe) + ".missing", {}).ok());
  EXPECT_FALSE(ServiceCommandLine(dir.path(), {}).ok()) << "a folder is no program";
}

}  // namespace
}  // namespace k7::service_install
