#include "lib/utils/system_lock.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <thread>

#include "lib/utils/files.h"
#include "tests/support/support.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace k7::utils {
namespace {

using namespace std::chrono_literals;

// Another process holding a lock file for a while.
#ifdef _WIN32
class Holder {
 public:
  Holder(const std::string& path, std::chrono::milliseconds hold) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    EXPECT_TRUE(::CreatePipe(&read, &write, &sa, 0));
    ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write;
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    const std::string cmd = "\"" K7_LOCK_HOLDER "\" \"" + path + "\" " + std::to_string(hold.count());
    std::wstring wcmd(cmd.begin(), cmd.end());
    EXPECT_TRUE(::CreateProcessW(nullptr, wcmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi_));
    ::CloseHandle(write);
    char buf[16] = {};
    DWORD n = 0;
    ::ReadFile(read, buf, sizeof buf - 1, &n, nullptr);  // "locked\n"
    ::CloseHandle(read);
    EXPECT_GT(n, 0u);
    EXPECT_STREQ(buf, "locked\r\n");  // its standard output is text: CR LF
  }
  int Wait() {
    ::WaitForSingleObject(pi_.hProcess, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(pi_.hProcess, &code);
    ::CloseHandle(pi_.hProcess);
    ::CloseHandle(pi_.hThread);
    return static_cast<int>(code);
  }

 private:
  PROCESS_INFORMATION pi_{};
};
#else
class Holder {
 public:
  Holder(const std::string& path, std::chrono::milliseconds hold) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string ms = std::to_string(hold.count());
    const char* argv[] = {K7_LOCK_HOLDER, path.c_str(), ms.c_str(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, K7_LOCK_HOLDER, &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    char buf[16] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);  // "locked\n"
    ::close(fds[0]);
    EXPECT_GT(n, 0);
    EXPECT_STREQ(buf, "locked\n");
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};
#endif

TEST(SystemLock, LockUnlockRemovesTheLockFile) {
  k7test::TempDir dir;
  SystemLock lock(dir.Path("K7IdentityAgentDBSync"));
  ASSERT_FALSE(lock.Lock());
  EXPECT_TRUE(std::filesystem::exists(dir.Path("K7IdentityAgentDBSync")));
  ASSERT_FALSE(lock.Unlock());
  EXPECT_FALSE(std::filesystem::exists(dir.Path("K7IdentityAgentDBSync")));
  // A later lock simply recreates it.
  ASSERT_FALSE(lock.TryLock(100ms));
  ASSERT_FALSE(lock.Unlock());
}

TEST(SystemLock, TwoThreadsExactlyOneHolds) {
  k7test::TempDir dir;
  SystemLock lock(dir.Path("l"));
  std::atomic<int> held{0}, busy{0};
  std::vector<std::thread> ts;
  auto start = Clock::now();
  std::vector<Clock::duration> busy_after;
  std::mutex mu;
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&] {
      Error err = lock.TryLock(500ms);
      if (!err) {
        ++held;
        std::this_thread::sleep_for(800ms);
        (void)lock.Unlock();
      } else {
        EXPECT_TRUE(err.Is(ErrFileLocked())) << err;
        ++busy;
        std::lock_guard l(mu);
        busy_after.push_back(Clock::now() - start);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(held, 1);
  ASSERT_EQ(busy, 1);
  EXPECT_GE(busy_after[0], 450ms);
  EXPECT_LT(busy_after[0], 800ms);
}

TEST(SystemLock, ExcludesAnotherProcessUntilItReleases) {
  k7test::TempDir dir;
  std::string path = dir.Path("K7IdentityAgentUserSync");
  Holder holder(path, 2000ms);
  SystemLock lock(path);
  auto start = Clock::now();
  ASSERT_FALSE(EnterCritical(lock, kCriticalTimeout));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 3500ms);
  ASSERT_FALSE(lock.Unlock());
  EXPECT_EQ(holder.Wait(), 0);
}

TEST(SystemLock, GivesUpAfterElevenAttempts) {
  k7test::TempDir dir;
  std::string path = dir.Path("busy");
  Holder holder(path, 7000ms);
  SystemLock lock(path);
  auto start = Clock::now();
  Error err = EnterCritical(lock, kCriticalTimeout);
  auto took = Clock::now() - start;
  EXPECT_TRUE(err.Is(ErrFileLocked())) << err;
  EXPECT_EQ(err.message(), "file lock is locked");
  EXPECT_GE(took, 5400ms);
  EXPECT_LT(took, 6500ms);
  holder.Wait();
}

TEST(SystemLock, ProcessesThatRaceOnARemovedFileStillExclude) {
  // Many short holders in turn while this process keeps entering: the file is deleted
  // after each release, so a waiter must never end up holding a deleted file.
  k7test::TempDir dir;
  std::string path = dir.Path("race");
  SystemLock lock(path);
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0}, entered{0};
  std::vector<std::thread> ts;
  constexpr int kThreads = 3, kRounds = 40;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      SystemLock mine(path);  // a lock object of its own: separate open files
      for (int i = 0; i < kRounds; ++i) {
        SystemLock& l = (t == 0) ? lock : mine;
        if (Error err = EnterCritical(l, kCriticalTimeout)) {
          ADD_FAILURE() << "thread " << t << " round " << i << ": " << err;
          continue;
        }
        ++entered;
        if (inside.exchange(true)) ++overlaps;
        std::this_thread::sleep_for(1ms);
        inside = false;
        (void)l.Unlock();
      }
    });
  }
  for (auto& t : ts) t.join();
  // Every entry waits its turn (each holder stays a millisecond, far within the
  // time-out), so all of them succeed; a lock that refused them would exclude nothing.
  EXPECT_EQ(entered, kThreads * kRounds);
  EXPECT_EQ(overlaps, 0);
}

TEST(EnterCritical, ServiceAbortedWithoutTryingTheLock) {
  k7test::TempDir dir;
  SystemLock lock(dir.Path("l"));
  const_cast<StopSignal&>(ServiceStopSignal()).Raise();
  Error err = EnterCritical(lock, kCriticalTimeout);
  EXPECT_TRUE(err.Is(ErrServiceAborted()));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("l"))) << "the lock file was never opened";
  EXPECT_TRUE(IsServiceAborted());
}

TEST(LockPathFor, AlwaysTheDataFolderNeverTheWorkingDirectory) {
  {
    k7test::TempDataFolder df;
    EXPECT_EQ(LockPathFor("K7IdentityAgentDBSync"), df.Path("K7IdentityAgentDBSync"));
  }
  // No data folder yet: still its absolute path (never a bare name that would land in
  // whatever the working directory is); the lock cannot be entered until the folder
  // exists, and works once it does.
  k7test::TempDir root;
  k7test::ScopedEnv programdata("PROGRAMDATA", root.path());
  const std::string path = LockPathFor("K7IdentityAgentDBSync");
  EXPECT_TRUE(std::filesystem::path(path).is_absolute()) << path;
  EXPECT_EQ(std::filesystem::path(path).parent_path(),
            std::filesystem::path(root.path()) / "Ostrinda" / "K7IdentityAgent");
  SystemLock lock(path);
  Error err = EnterCritical(lock, 0ms);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrFileLocked())) << "a missing folder is not a busy lock: " << err;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_FALSE(EnterCritical(lock, 0ms));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(lock.Unlock());
}

TEST(LockPathFor, NoUsableDataFolderGivesALockThatCannotBeEntered) {
  k7test::LogCapture logs;
  // An empty setting is no folder on Linux; Windows then takes its known folder.
#ifdef _WIN32
  const char* cases[] = {"relative\\folder"};
#else
  const char* cases[] = {"", "relative/folder"};
#endif
  for (const char* bad : cases) {
    k7test::ScopedEnv programdata("PROGRAMDATA", bad);
    const std::string path = LockPathFor("K7IdentityAgentDBSync");
    EXPECT_EQ(path, "") << bad;
    SystemLock lock(path);
    EXPECT_TRUE(EnterCritical(lock, 0ms)) << bad;
  }
  EXPECT_TRUE(logs.Contains(k7::logger::Level::kError, "getLockPath: "));
  EXPECT_FALSE(std::filesystem::exists("K7IdentityAgentDBSync")) << "nothing in the working directory";
}

}  // namespace
}  // namespace k7::utils
