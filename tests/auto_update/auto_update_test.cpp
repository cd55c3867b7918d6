#include "lib/auto_update/auto_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/auto_update/https_server.h"
#include "tests/cloud/connect_proxy.h"
#include "tests/cloud/test_ca.h"
#include "tests/support/support.h"

namespace k7::auto_update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A package and its MD5 (a published test vector, not computed here).
const std::string kPackage = "The quick brown fox jumps over the lazy dog";
const std::string kPackageMd5 = "9e107d9d372bb6826bd81d3542a419d6";

const k7test::TestCa& Ca() {
  static k7test::TestCa ca;
  return ca;
}

// No proxy setting of the machine may divert the loopback downloads.
class NoProxy {
 public:
  NoProxy() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"}) {
      vars_.emplace_back(std::make_unique<k7test::ScopedEnv>(name, std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<k7test::ScopedEnv>> vars_;
};

// A stand-in "msiexec" first on the search path. Each run records, in a file of its
// own, its process id, its process group and its arguments one per line.
class FakeMsiexec {
 public:
  struct Call {
    std::string pid, pgid;
    std::vector<std::string> args;
  };

  FakeMsiexec() {
    const std::string script = dir_.Path("msiexec");
    std::ofstream(script) << "#!/bin/sh\n"
                             "rec=\"$(dirname \"$0\")/rec.$$\"\n"
                             "{ echo \"$$\"; cut -d' ' -f5 /proc/$$/stat; for a in \"$@\"; do echo \"$a\"; done; } "
                             "> \"$rec.tmp\" && mv \"$rec.tmp\" \"$rec\"\n";
    fs::permissions(script, fs::perms::owner_all);
    path_.emplace("PATH", dir_.path() + ":" + std::getenv("PATH"));
  }

  std::vector<Call> Calls() const {
    std::vector<Call> calls;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("rec.", 0) != 0 || name.ends_with(".tmp")) continue;
      std::ifstream in(e.path());
      Call c;
      std::getline(in, c.pid);
      std::getline(in, c.pgid);
      for (std::string line; std::getline(in, line);) c.args.push_back(line);
      calls.push_back(c);
    }
    return calls;
  }
  // The one run expected, once it has recorded itself.
  std::optional<Call> WaitCall() const {
    if (!k7test::Eventually([&] { return !Calls().empty(); }, 10s)) return std::nullopt;
    return Calls().front();
  }
  // No run shows up within a moment (the installer is started before Update returns).
  bool NeverCalled() const {
    std::this_thread::sleep_for(200ms);
    return Calls().empty();
  }
  std::string dir() const { return dir_.path(); }
  void Clear() const {
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().rfind("rec.", 0) == 0) fs::remove(e.path());
    }
  }

 private:
  k7test::TempDir dir_;
  std::optional<k7test::ScopedEnv> path_;
};

class AutoUpdateTest : public ::testing::Test {
 protected:
  Error Upgrade(const std::string& build, const std::string& url, const std::string& checksum = kPackageMd5) {
    return Update("1", "0", "0", build, url, checksum, opts);
  }
  // A clean slate for the next case of a table.
  void Fresh() {
    fs::remove_all(Installers());
    msiexec.Clear();
    log.reset();
    log.emplace();
  }
  std::string Installers() const { return df.Path("installers"); }
  // Names of the files in the installers folder.
  std::vector<std::string> InstallerFiles() const {
    std::vector<std::string> names;
    if (!fs::exists(Installers())) return names;
    for (const auto& e : fs::directory_iterator(Installers())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The installer was started on `path` with exactly the three arguments, leading a
  // process group of its own.
  void ExpectInstalled(const std::string& path) {
    auto call = msiexec.WaitCall();
    ASSERT_TRUE(call) << "msiexec was not started";
    EXPECT_EQ(call->args, (std::vector<std::string>{"/i", path, "/qn"}));
    EXPECT_EQ(call->pgid, call->pid) << "not in a new process group";
    EXPECT_NE(call->pgid, std::to_string(::getpgrp()));
    EXPECT_TRUE(log->Contains(logger::Level::kInfo, "RunInstaller '" + path + "'"));
  }
  void ExpectNotInstalled() {
    EXPECT_TRUE(msiexec.NeverCalled());
    EXPECT_FALSE(log->Contains("RunInstaller"));
  }

  k7test::TempDataFolder df;
  k7test::TrustedCa trust{Ca()};
  NoProxy no_proxy;
  FakeMsiexec msiexec;
  std::optional<k7test::LogCapture> log{std::in_place};
  StopSignal stop;
  Options opts{.stop = &stop};
};

TEST_F(AutoUpdateTest, SameBuildDoesNothing) {
  k7test::HttpsServer server(Ca(), {{"/pkg", {200, kPackage}}});
  for (const std::string build : {"302", "00302"}) {
    SCOPED_TRACE(build);
    EXPECT_FALSE(Upgrade(build, server.Url("/pkg")));
    EXPECT_TRUE(log->Contains(logger::Level::kInfo, "deviceUpgrade version is the same as current version " + build));
  }
  EXPECT_FALSE(log->Contains("deviceUpgrade from"));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(Installers()));
  ExpectNotInstalled();
}

// Any other build is downloaded, checked and installed: a lower one too, and a build
// number that is no number counts as 0.
TEST_F(AutoUpdateTest, OtherBuildIsDownloadedCheckedAndInstalled) {
  struct Case {
    std::string build, logged;
  };
  for (const Case& c : {Case{"301", "deviceUpgrade from '302' to '301'"},
                        Case{"303", "deviceUpgrade from '302' to '303'"},
                        Case{"3x", "deviceUpgrade from '302' to '0'"}}) {
    SCOPED_TRACE(c.build);
    Fresh();
    k7test::HttpsServer server(Ca(), {{"/k7/setup.msi", {200, kPackage}}});
    ASSERT_FALSE(Upgrade(c.build, server.Url("/k7/setup.msi")));
    EXPECT_TRUE(log->Contains(logger::Level::kInfo, c.logged));
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/k7/setup.msi"});
    // A name of the agent's own choosing, whatever the url says.
    auto files = InstallerFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex("installer-[0-9a-f]{8}\\.msi"))) << files[0];
    const std::string path = Installers() + "/" + files[0];
    EXPECT_TRUE(log->Contains(logger::Level::kInfo, "No md5-matched file exists, download from '" +
                                                       server.Url("/k7/setup.msi") + "' to '" + path + "'"));
    EXPECT_EQ(df.Read("installers/" + files[0]), kPackage);
    ExpectInstalled(path);
  }
}

TEST_F(AutoUpdateTest, MatchingFileInTheFolderIsUsedWithoutDownload) {
  k7test::HttpsServer server(Ca(), {{"/pkg", {200, kPackage}}});
  fs::create_directories(Installers() + "/a-folder");
  df.Write("installers/a-other.msi", "another package");
  df.Write("installers/b-match.msi", kPackage);
  df.Write("installers/c-match.msi", kPackage);
  ASSERT_FALSE(Upgrade("400", server.Url("/pkg")));
  EXPECT_TRUE(server.requests().empty());
  // The first match in order of file name.
  const std::string path = Installers() + "/b-match.msi";
  EXPECT_TRUE(log->Contains(logger::Level::kInfo, "md5 of '" + path + "' match, use it"));
  EXPECT_FALSE(log->Contains("No md5-matched file exists"));
  ExpectInstalled(path);
}

// A matching file behind a link or a pipe is not taken (reading a pipe would block
// the message thread); the package is downloaded instead.
TEST_F(AutoUpdateTest, OnlyRegularFilesAreExamined) {
  k7test::HttpsServer server(Ca(), {{"/pkg", {200, kPackage}}});
  k7test::TempDir outside;
  std::ofstream(outside.Path("pkg.msi")) << kPackage;
  fs::create_directories(Installers());
  fs::create_symlink(outside.Path("pkg.msi"), Installers() + "/a-link.msi");
  ASSERT_EQ(::mkfifo((Installers() + "/b-pipe.msi").c_str(), 0600), 0);
  ASSERT_FALSE(Upgrade("400", server.Url("/pkg")));
  EXPECT_EQ(server.requests().size(), 1u);
  auto call = msiexec.WaitCall();
  ASSERT_TRUE(call);
  ASSERT_EQ(call->args.size(), 3u);
  EXPECT_TRUE(std::regex_match(call->args[1], std::regex(".*/installers/installer-[0-9a-f]{8}\\.msi")));
}

// The checksum is compared letter case included, and a download that does not match
// is kept but never run; so is an error page, whatever the status.
TEST_F(AutoUpdateTest, MismatchingDownloadIsKeptAndNeverRun) {
  struct Case {
    std::string name;
    k7test::Route route;
    std::string checksum, computed;
  };
  const std::string upper = "9E107D9D372BB6826BD81D3542A419D6";
  for (const Case& c : {Case{"upper-case checksum", {200, kPackage}, upper, kPackageMd5},
                        Case{"404 page", {404, "404 page not found\n"}, kPackageMd5, "595e88012a6521aae3e12cbebe76eb9e"},
                        Case{"500 page", {500, ""}, kPackageMd5, "d41d8cd98f00b204e9800998ecf8427e"}}) {
    SCOPED_TRACE(c.name);
    Fresh();
    // A matching file sits in the folder, yet an upper-case checksum never matches it.
    if (c.checksum == upper) df.Write("installers/a-match.msi", kPackage);
    k7test::HttpsServer server(Ca(), {{"/pkg", c.route}});
    Error err = Upgrade("303", server.Url("/pkg"), c.checksum);
    ASSERT_TRUE(err);
    EXPECT_EQ(server.requests().size(), 1u);
    auto files = InstallerFiles();
    ASSERT_EQ(files.size(), c.checksum == upper ? 2u : 1u);
    const std::string saved = Installers() + "/" + files.back();  // "installer-..." sorts after "a-match.msi"
    EXPECT_EQ(df.Read("installers/" + files.back()), c.route.body);
    const std::string expected = "file checksum not match for '" + saved + "': '" + c.computed + "' != '" + c.checksum + "'";
    EXPECT_EQ(err.message(), expected);
    EXPECT_TRUE(log->Contains(logger::Level::kError, "getFile failed, " + expected));
    ExpectNotInstalled();
  }
}

TEST_F(AutoUpdateTest, RedirectIsFollowed) {
  k7test::HttpsServer server(Ca(), {{"/latest", {302, "", "/builds/303.msi"}}, {"/builds/303.msi", {200, kPackage}}});
  ASSERT_FALSE(Upgrade("303", server.Url("/latest")));
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/latest", "/builds/303.msi"}));
  auto files = InstallerFiles();
  ASSERT_EQ(files.size(), 1u);
  ExpectInstalled(Installers() + "/" + files[0]);
}

// Requests that get no answer: nothing is saved and nothing runs.
TEST_F(AutoUpdateTest, FailedRequestSavesNothing) {
  k7test::TestCa stranger;
  k7test::HttpsServer untrusted(stranger, {{"/pkg", {200, kPackage}}});
  k7test::HttpsServer other_host(Ca(), {{"/pkg", {200, kPackage}}}, {"other.test"});
  k7test::TempDir local;
  std::ofstream(local.Path("pkg.msi")) << kPackage;
  struct Case {
    std::string name, url;
  };
  for (const Case& c : {Case{"malformed url", "::not a url"},
                        Case{"local file", "file://" + local.Path("pkg.msi")},
                        Case{"untrusted certificate", untrusted.Url("/pkg")},
                        Case{"certificate of another host", other_host.Url("/pkg")}}) {
    SCOPED_TRACE(c.name);
    Fresh();
    Error err = Upgrade("303", c.url);
    ASSERT_TRUE(err);
    EXPECT_TRUE(log->Contains(logger::Level::kError, "getFile failed, " + err.message()));
    EXPECT_TRUE(InstallerFiles().empty());
    ExpectNotInstalled();
  }
  EXPECT_TRUE(untrusted.requests().empty()) << "no request may cross an unverified connection";
  EXPECT_TRUE(other_host.requests().empty()) << "no request may cross an unverified connection";
}

// The proxy comes from the environment: the server's name is known to the proxy only.
TEST_F(AutoUpdateTest, ProxyFromTheEnvironment) {
  k7test::HttpsServer server(Ca(), {{"/pkg", {200, kPackage}}}, {"k7-downloads.test"});
  k7test::ConnectProxy proxy(std::map<std::string, std::string>{{"k7-downloads.test", "127.0.0.1"}});
  k7test::ScopedEnv env("HTTPS_PROXY", proxy.Url());
  ASSERT_FALSE(Upgrade("303", server.Url("/pkg", "k7-downloads.test")));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].line, "CONNECT k7-downloads.test:" + std::to_string(server.port()) + " HTTP/1.1");
  auto files = InstallerFiles();
  ASSERT_EQ(files.size(), 1u);
  ExpectInstalled(Installers() + "/" + files[0]);
}

// There is no overall time limit: a slow download that keeps moving completes even
// when it takes longer than the stall limit. A server that stops sending is given up
// after the stall limit, or when the service stops.
TEST_F(AutoUpdateTest, SlowServers) {
  k7test::Route trickle{200, kPackage};
  trickle.send = k7test::Route::Send::kTrickle;
  trickle.trickle_pause = 300ms;  // 8 pieces: about 2.4 s in all
  k7test::Route stall{200, kPackage};
  stall.send = k7test::Route::Send::kStallHalfway;
  k7test::HttpsServer server(Ca(), {{"/slow", trickle}, {"/stall", stall}});
  opts.stall_limit = 2s;

  auto start = Clock::now();
  ASSERT_FALSE(Upgrade("303", server.Url("/slow")));
  EXPECT_GT(Clock::now() - start, opts.stall_limit);
  ASSERT_TRUE(msiexec.WaitCall());

  for (bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "stall limit");
    Fresh();
    opts.stall_limit = by_stop ? 0s : 1s;
    std::thread stopper;
    if (by_stop) stopper = std::thread([&] { std::this_thread::sleep_for(500ms); stop.Raise(); });
    start = Clock::now();
    Error err = Upgrade("303", server.Url("/stall"));
    const auto took = Clock::now() - start;
    if (stopper.joinable()) stopper.join();
    ASSERT_TRUE(err);
    // The stall limit is measured on a speed averaged over a few seconds.
    EXPECT_LT(took, by_stop ? 5s : 20s);
    if (!by_stop) {
      EXPECT_GE(took, 1s);
    }
    EXPECT_TRUE(log->Contains(logger::Level::kError, "getFile failed"));
    // The half that arrived stays, and is never run.
    auto files = InstallerFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(df.Read("installers/" + files[0]), kPackage.substr(0, kPackage.size() / 2));
    ExpectNotInstalled();
  }
}

TEST_F(AutoUpdateTest, InstallerArgumentsReachItAsThreeWords) {
  // A path that a shell would split or expand reaches the installer untouched.
  const std::string path = msiexec.dir() + "/my installer;$(touch hacked) `touch hacked2`.msi";
  ASSERT_FALSE(RunInstaller(path));
  auto call = msiexec.WaitCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args, (std::vector<std::string>{"/i", path, "/qn"}));
  EXPECT_FALSE(fs::exists("hacked"));
  EXPECT_FALSE(fs::exists(msiexec.dir() + "/hacked"));
}

TEST_F(AutoUpdateTest, InstallerThatCannotStartFailsTheOrder) {
  df.Write("installers/a.msi", kPackage);
  k7test::TempDir empty;
  k7test::ScopedEnv path("PATH", empty.path());
  Error err = Upgrade("303", "https://127.0.0.1:1/unused");
  ASSERT_TRUE(err);
  EXPECT_TRUE(log->Contains(logger::Level::kError, "RunInstaller failed for '" + Installers() + "/a.msi'"));
  EXPECT_FALSE(log->Contains(logger::Level::kError, "getFile failed"));
  EXPECT_TRUE(RunInstaller(Installers() + "/a.msi"));
}

}  // namespace
}  // namespace k7::auto_update
