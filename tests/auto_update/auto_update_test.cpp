// The self-upgrade order end to end inside the process: a real HTTPS server on loopback,
// real files in a data folder, a stand-in installer that records how it was started.
#include "lib/auto_update/auto_update.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "tests/support/wide.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <regex>
#include <thread>

#include "lib/utils/config.h"
#include "platform/process.h"
#include "tests/auto_update/fixture.h"
#include "tests/auto_update/https_server.h"
#include "tests/auto_update/test_publisher.h"

namespace k7::auto_update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using k7test::Route;

// A package and its MD5 (a published test vector, not computed here).
const std::string kText = "The quick brown fox jumps over the lazy dog";
const std::string kTextMd5 = "9e107d9d372bb6826bd81d3542a419d6";

// The publisher of the packages the tests serve, and a package it signed. On Windows
// the package must carry its Authenticode signature too: both come from the build
// (tests/auto_update/CMakeLists.txt, scripts/sign-installer.sh). Elsewhere the
// publisher is made here and any bytes will do.
const k7test::TestPublisher& Publisher() {
#ifdef _WIN32
  static const k7test::TestPublisher p(k7test::ReadBytes(K7_FIXTURES "/publisher.pem"),
                                       k7test::ReadBytes(K7_FIXTURES "/publisher.key"));
#else
  static const k7test::TestPublisher p;
#endif
  return p;
}
std::string SignedPackage() {
#ifdef _WIN32
  return k7test::ReadBytes(K7_FIXTURES "/signed.exe");
#else
  return "stand-in installer of build 303";
#endif
}

class AutoUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef K7_FIXTURES_MISSING
    FAIL() << "the build made no signed packages: " K7_FIXTURES_MISSING;
#endif
    package_ = SignedPackage();
    ASSERT_FALSE(package_.empty()) << "the signed stand-in package is missing";
    md5_ = k7test::Md5Hex(package_);
    df.Write(kPublisherFile, Publisher().cert_pem());
    opts.installer = msiexec.program();
  }

  Error Upgrade(const std::string& build, const std::string& url, const std::string& checksum) {
    return Update("1", "0", "0", build, url, checksum, opts);
  }
  Error Upgrade(const std::string& build, const std::string& url) { return Upgrade(build, url, md5_); }
  // The package and its detached signature at `path`.
  std::map<std::string, Route> Signed(const std::string& path) const {
    return {{path, {200, package_}}, {path + ".sig", {200, Publisher().Sign(package_)}}};
  }
  // A clean slate for the next case of a table.
  void Fresh() {
    fs::remove_all(Installers());
    msiexec.Clear();
    log.reset();
    log.emplace();
  }
  std::string Installers() const { return df.Path("installers"); }
  std::string InInstallers(const std::string& name) const { return df.Path("installers/" + name); }
  // Names of the files in the installers folder.
  std::vector<std::string> InstallerFiles() const {
    std::vector<std::string> names;
    if (!fs::exists(Installers())) return names;
    for (const auto& e : fs::directory_iterator(Installers())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void SetSetting(const std::string& key, const std::string& value) {
    df.Write(key, value);
    utils::Config().ClearCache();
  }
  // The installer was started on `path` with exactly the three arguments (leading a
  // process group of its own, where the system shows it).
  void ExpectInstalled(const std::string& path) {
    auto call = msiexec.WaitCall();
    ASSERT_TRUE(call) << "msiexec was not started";
    EXPECT_EQ(call->args, (std::vector<std::string>{"/i", path, "/qn"}));
#ifndef _WIN32
    EXPECT_EQ(call->pgid, call->pid) << "not in a new process group";
    EXPECT_NE(call->pgid, std::to_string(::getpgrp()));
#endif
    EXPECT_TRUE(log->Contains(logger::Level::kInfo, "RunInstaller '" + path + "'"));
  }
  void ExpectNotInstalled() {
    EXPECT_TRUE(msiexec.NeverCalled());
    EXPECT_FALSE(log->Contains("RunInstaller"));
  }
  void ExpectRefused(const Error& err, Refusal kind) {
    ASSERT_TRUE(err) << "the order was carried out";
    EXPECT_EQ(RefusalOf(err), kind) << err;
    ExpectNotInstalled();
  }

  k7test::TempDataFolder df;
  k7test::DownloadTrust trust{k7test::DownloadCa()};
  k7test::NoProxy no_proxy;
  k7test::FakeMsiexec msiexec;
  std::optional<k7test::LogCapture> log{std::in_place};
  StopSignal stop;
  Options opts{.stop = &stop};
  std::string package_, md5_;
};

TEST_F(AutoUpdateTest, SameBuildDoesNothing) {
  k7test::HttpsServer server(k7test::DownloadCa(), Signed("/pkg"));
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

// A higher build signed by the publisher is downloaded, checked and installed.
TEST_F(AutoUpdateTest, SignedHigherBuildIsDownloadedCheckedAndInstalled) {
  k7test::HttpsServer server(k7test::DownloadCa(), Signed("/k7/setup.msi"));
  ASSERT_FALSE(Upgrade("303", server.Url("/k7/setup.msi")));
  EXPECT_TRUE(log->Contains(logger::Level::kInfo, "deviceUpgrade from '302' to '303'"));
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/k7/setup.msi", "/k7/setup.msi.sig"}));
  // A name of the agent's own choosing, whatever the url says.
  auto files = InstallerFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex("installer-[0-9a-f]{8}\\.msi"))) << files[0];
  const std::string path = InInstallers(files[0]);
  EXPECT_TRUE(log->Contains(logger::Level::kInfo, "No md5-matched file exists, download from '" +
                                                     server.Url("/k7/setup.msi") + "' to '" + path + "'"));
  EXPECT_EQ(k7test::ReadBytes(path), package_);
  EXPECT_TRUE(log->Contains(logger::Level::kInfo, "detached signature of '" + path + "' is the publisher's"));
#ifdef _WIN32
  EXPECT_TRUE(log->Contains(logger::Level::kInfo, "Authenticode signature of '" + path + "' is the publisher's"));
#endif
  ExpectInstalled(path);
}

// A lower build is refused before anything is asked, unless the device's
// administrator allows downgrades; a build number that is no number counts as 0.
TEST_F(AutoUpdateTest, LowerBuildIsRefusedUnlessAllowed) {
  k7test::HttpsServer server(k7test::DownloadCa(), Signed("/pkg"));
  struct Case {
    std::string build, logged;
  };
  for (const Case& c : {Case{"301", "deviceUpgrade from '302' to '301'"}, Case{"3x", "deviceUpgrade from '302' to '0'"},
                        Case{"", "deviceUpgrade from '302' to '0'"}}) {
    SCOPED_TRACE(c.build);
    Fresh();
    Error err = Upgrade(c.build, server.Url("/pkg"));
    ExpectRefused(err, Refusal::kDowngrade);
    EXPECT_TRUE(log->Contains(logger::Level::kInfo, c.logged));
    EXPECT_TRUE(log->Contains(logger::Level::kError, "deviceUpgrade refused, " + err.message()));
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(Installers()));

  for (const std::string value : {"yes", "1\n", "0"}) {
    SCOPED_TRACE(value);
    Fresh();
    SetSetting(kAllowDowngradeKey, value);
    ExpectRefused(Upgrade("301", server.Url("/pkg")), Refusal::kDowngrade);
  }
  Fresh();
  SetSetting(kAllowDowngradeKey, "1");
#ifdef _WIN32
  // The package itself would refuse it, after the agent handed it over.
  ExpectRefused(Upgrade("301", server.Url("/pkg")), Refusal::kDowngrade);
  EXPECT_TRUE(server.requests().empty());
  return;
#endif
  ASSERT_FALSE(Upgrade("301", server.Url("/pkg")));
  auto files = InstallerFiles();
  ASSERT_EQ(files.size(), 1u);
  ExpectInstalled(InInstallers(files[0]));
}

// Only https: a plain or another scheme's address is refused before it is asked, and
// so is a redirect away from https.
TEST_F(AutoUpdateTest, OnlyHttpsAddressesAreFetched) {
  k7test::HttpsServer server(k7test::DownloadCa(), Signed("/pkg"));
  const std::string port = std::to_string(server.port());
  k7test::TempDir local;
  k7test::WriteBytes(local.Path("pkg.msi"), package_);
  for (const std::string& url : std::vector<std::string>{
           "http://localhost:" + port + "/pkg", "HTTP://localhost:" + port + "/pkg", "file://" + local.Path("pkg.msi"),
           "ftp://localhost:" + port + "/pkg", "::not a url", "//localhost:" + port + "/pkg", ""}) {
    SCOPED_TRACE(url);
    Fresh();
    Error err = Upgrade("303", url);
    ExpectRefused(err, Refusal::kNotHttps);
    EXPECT_EQ(err.message(), "the installer's url '" + url + "' is not an https address");
    EXPECT_TRUE(log->Contains(logger::Level::kError, "deviceUpgrade refused, " + err.message()));
  }
  EXPECT_TRUE(server.requests().empty());

  // The redirect is read, its target never asked.
  Fresh();
  server.SetRoute("/latest", {302, "", "http://localhost:" + port + "/pkg"});
  Error err = Upgrade("303", server.Url("/latest"));
  ExpectRefused(err, Refusal::kNotHttps);
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/latest"});
  EXPECT_TRUE(log->Contains(logger::Level::kError, "getFile failed, " + err.message()));
  EXPECT_TRUE(InstallerFiles().empty());

  // A redirect to another https address is followed; the signature is the order's url
  // + ".sig", which may redirect too.
  Fresh();
  server.SetRoute("/latest", {302, "", "/pkg"});
  server.SetRoute("/latest.sig", {302, "", "/pkg.sig"});
  ASSERT_FALSE(Upgrade("303", server.Url("/latest")));
  auto files = InstallerFiles();
  ASSERT_EQ(files.size(), 1u);
  ExpectInstalled(InInstallers(files[0]));
}

// Without a publisher to check against nothing is fetched.
TEST_F(AutoUpdateTest, NoPublisherConfiguredRefusesBeforeDownloading) {
  k7test::HttpsServer server(k7test::DownloadCa(), Signed("/pkg"));
  for (std::optional<std::string> content : {std::optional<std::string>(), std::optional<std::string>(""),
                                             std::optional<std::string>("not a certificate")}) {
    SCOPED_TRACE(content.value_or("<no file>"));
    Fresh();
    fs::remove(df.Path(kPublisherFile));
    if (content) df.Write(kPublisherFile, *content);
    Error err = Upgrade("303", server.Url("/pkg"));
    ExpectRefused(err, Refusal::kNoPublisher);
    EXPECT_TRUE(log->Contains(logger::Level::kError, "deviceUpgrade refused, " + err.message()));
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(Installers()));
}

// The detached signature must be there, verify over the package and be the
// publisher's. The package stays in the folder and is never run.
TEST_F(AutoUpdateTest, PackageWithoutThePublishersSignatureIsNeverRun) {
  const k7test::TestPublisher stranger("Someone Else");
  struct Case {
    std::string name;
    std::optional<Route> sig;
    Refusal refusal;
  };
  std::string altered = package_;
  altered.back() ^= 0x01;
  for (const Case& c : {Case{"no signature", std::nullopt, Refusal::kNoSignature},
                        Case{"an error page", Route{500, "try again later"}, Refusal::kNoSignature},
                        Case{"another signer", Route{200, stranger.Sign(package_)}, Refusal::kWrongSigner},
                        Case{"the signature of other bytes", Route{200, Publisher().Sign(altered)},
                             Refusal::kBadSignature},
                        Case{"no signature at all", Route{200, "-----BEGIN PKCS7-----"}, Refusal::kBadSignature}}) {
    SCOPED_TRACE(c.name);
    Fresh();
    std::map<std::string, Route> routes{{"/pkg", {200, package_}}};
    if (c.sig) routes["/pkg.sig"] = *c.sig;
    k7test::HttpsServer server(k7test::DownloadCa(), routes);
    Error err = Upgrade("303", server.Url("/pkg"));
    ExpectRefused(err, c.refusal);
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/pkg", "/pkg.sig"}));
    EXPECT_TRUE(log->Contains(logger::Level::kError, "checkSignature failed, " + err.message()));
    auto files = InstallerFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(k7test::ReadBytes(InInstallers(files[0])), package_);
  }
}

TEST_F(AutoUpdateTest, MatchingFileInTheFolderIsUsedWithoutDownload) {
  k7test::HttpsServer server(k7test::DownloadCa(), Signed("/pkg"));
  fs::create_directories(Installers() + "/a-folder");
  df.Write("installers/a-other.msi", "another package");
  k7test::WriteBytes(InInstallers("b-match.msi"), package_);
  k7test::WriteBytes(InInstallers("c-match.msi"), package_);
  ASSERT_FALSE(Upgrade("400", server.Url("/pkg")));
  // Its signature is still fetched and checked.
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/pkg.sig"});
  // The first match in order of file name.
  const std::string path = InInstallers("b-match.msi");
  EXPECT_TRUE(log->Contains(logger::Level::kInfo, "md5 of '" + path + "' match, use it"));
  EXPECT_FALSE(log->Contains("No md5-matched file exists"));
  ExpectInstalled(path);
}

#ifndef _WIN32
// A matching file behind a link or a pipe is not taken (reading a pipe would block
// the upgrade); the package is downloaded instead.
TEST_F(AutoUpdateTest, OnlyRegularFilesAreExamined) {
  k7test::HttpsServer server(k7test::DownloadCa(), Signed("/pkg"));
  k7test::TempDir outside;
  k7test::WriteBytes(outside.Path("pkg.msi"), package_);
  fs::create_directories(Installers());
  fs::create_symlink(outside.Path("pkg.msi"), Installers() + "/a-link.msi");
  ASSERT_EQ(::mkfifo((Installers() + "/b-pipe.msi").c_str(), 0600), 0);
  ASSERT_FALSE(Upgrade("400", server.Url("/pkg")));
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/pkg", "/pkg.sig"}));
  auto call = msiexec.WaitCall();
  ASSERT_TRUE(call);
  ASSERT_EQ(call->args.size(), 3u);
  EXPECT_TRUE(std::regex_match(call->args[1], std::regex(".*/installers/installer-[0-9a-f]{8}\\.msi")));
}
#endif

// The MD5 comes first: compared letter case included, a download that does not match
// is kept but never run, nor is its signature asked for; so is an error page,
// whatever the status.
TEST_F(AutoUpdateTest, MismatchingDownloadIsKeptAndNeverRun) {
  struct Case {
    std::string name;
    Route route;
    std::string checksum, computed;
  };
  const std::string upper = "9E107D9D372BB6826BD81D3542A419D6";
  for (const Case& c : {Case{"upper-case checksum", {200, kText}, upper, kTextMd5},
                        Case{"404 page", {404, "404 page not found\n"}, kTextMd5, "595e88012a6521aae3e12cbebe76eb9e"},
                        Case{"500 page", {500, ""}, kTextMd5, "d41d8cd98f00b204e9800998ecf8427e"}}) {
    SCOPED_TRACE(c.name);
    Fresh();
    // A matching file sits in the folder, yet an upper-case checksum never matches it.
    if (c.checksum == upper) df.Write("installers/a-match.msi", kText);
    k7test::HttpsServer server(k7test::DownloadCa(), {{"/pkg", c.route}, {"/pkg.sig", {200, Publisher().Sign(kText)}}});
    Error err = Upgrade("303", server.Url("/pkg"), c.checksum);
    ExpectRefused(err, Refusal::kChecksum);
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/pkg"});
    auto files = InstallerFiles();
    ASSERT_EQ(files.size(), c.checksum == upper ? 2u : 1u);
    const std::string saved = InInstallers(files.back());  // "installer-..." sorts after "a-match.msi"
    EXPECT_EQ(df.Read("installers/" + files.back()), c.route.body);
    const std::string expected = "file checksum not match for '" + saved + "': '" + c.computed + "' != '" + c.checksum + "'";
    EXPECT_EQ(err.message(), expected);
    EXPECT_TRUE(log->Contains(logger::Level::kError, "getFile failed, " + expected));
  }
}

// A package over "upgrade_size_limit" MiB is refused, whether its length is declared
// or not, and what arrived of it is removed; an unusable setting leaves the default.
TEST_F(AutoUpdateTest, PackageOverTheSizeLimitIsRefused) {
  const std::string big(1024 * 1024 + 1, 'x');
  Route declared{200, big};
  Route chunked{200, big};
  chunked.chunked = true;
  k7test::HttpsServer server(k7test::DownloadCa(), {{"/declared", declared}, {"/chunked", chunked}});
  SetSetting(kSizeLimitKey, "1");
  for (const std::string path : {"/declared", "/chunked"}) {
    SCOPED_TRACE(path);
    Fresh();
    Error err = Upgrade("303", server.Url(path), k7test::Md5Hex(big));
    ExpectRefused(err, Refusal::kTooLarge);
    EXPECT_NE(err.message().find("larger than the limit of 1048576 bytes"), std::string::npos) << err;
    EXPECT_TRUE(InstallerFiles().empty());
  }
  for (const std::string value : {"0", "-3", "x", "1 "}) {
    SCOPED_TRACE(value);
    Fresh();
    SetSetting(kSizeLimitKey, value);
    // Past the size check the package, a plain file, fails its signature.
    Error err = Upgrade("303", server.Url("/chunked"), k7test::Md5Hex(big));
    ASSERT_TRUE(err);
    EXPECT_NE(RefusalOf(err), Refusal::kTooLarge) << err;
    auto files = InstallerFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::file_size(InInstallers(files[0])), big.size());
  }
}

// There is no overall time limit: a slow download that keeps moving completes even
// when it takes longer than the stall limit. A server that stops sending is given up
// after the stall limit, or when the stop signal comes.
TEST_F(AutoUpdateTest, SlowServers) {
  Route trickle{200, package_};
  trickle.send = Route::Send::kTrickle;
  trickle.trickle_pause = 300ms;  // 8 pieces: about 2.4 s in all
  Route stall{200, package_};
  stall.send = Route::Send::kStallHalfway;
  k7test::HttpsServer server(k7test::DownloadCa(),
                             {{"/slow", trickle}, {"/slow.sig", {200, Publisher().Sign(package_)}}, {"/stall", stall}});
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
    // curl measures the stall limit on a speed averaged over a few seconds.
    EXPECT_LT(took, by_stop ? 5s : 20s);
    if (!by_stop) {
      EXPECT_GE(took, 1s);
    }
    EXPECT_TRUE(log->Contains(logger::Level::kError, "getFile failed"));
    EXPECT_FALSE(RefusalOf(err)) << err;
    ExpectNotInstalled();
  }
}

TEST_F(AutoUpdateTest, InstallerArgumentsReachItAsThreeWords) {
  // A path that a shell would split or expand reaches the installer untouched.
  const std::string path = msiexec.dir() + "/my installer;$(touch hacked) `touch hacked2`.msi";
  ASSERT_FALSE(RunInstaller(path, msiexec.program()));
  auto call = msiexec.WaitCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args, (std::vector<std::string>{"/i", path, "/qn"}));
  EXPECT_FALSE(fs::exists("hacked"));
  EXPECT_FALSE(fs::exists(msiexec.dir() + "/hacked"));
}

TEST_F(AutoUpdateTest, InstallerThatCannotStartFailsTheOrder) {
  k7test::HttpsServer server(k7test::DownloadCa(), Signed("/pkg"));
  k7test::TempDir empty;
#ifdef _WIN32
  opts.installer = empty.Path("msiexec.exe");
#endif
  k7test::ScopedEnv path("PATH", empty.path());
  Error err = Upgrade("303", server.Url("/pkg"));
  ASSERT_TRUE(err);
  EXPECT_FALSE(RefusalOf(err));
  auto files = InstallerFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(log->Contains(logger::Level::kError, "RunInstaller failed for '" + InInstallers(files[0]) + "'"));
  EXPECT_FALSE(log->Contains(logger::Level::kError, "getFile failed"));
  EXPECT_TRUE(RunInstaller(InInstallers(files[0]), opts.installer));
}

// The system's installer, never one found on PATH (Windows); Linux, which has none,
// finds a stand-in there.
TEST_F(AutoUpdateTest, TheInstallerIsTheSystemsOwn) {
  auto program = platform::InstallerProgram();
  ASSERT_TRUE(program.ok()) << program.error();
#ifdef _WIN32
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(*program, k7test::U(std::wstring(system, n)) + "\\msiexec.exe");
  // A planted msiexec first on PATH is not the one started.
  k7test::ScopedEnv path("PATH", msiexec.dir() + ";" + std::getenv("PATH"));
  ASSERT_FALSE(RunInstaller(msiexec.dir() + "\\no-such-package.msi"));
  EXPECT_TRUE(msiexec.NeverCalled()) << "the msiexec on PATH was started";
#else
  EXPECT_EQ(*program, "msiexec");
  ASSERT_FALSE(RunInstaller("/nowhere/pkg.msi"));
  auto call = msiexec.WaitCall();
  ASSERT_TRUE(call) << "the msiexec on PATH was not started";
  EXPECT_EQ(call->args, (std::vector<std::string>{"/i", "/nowhere/pkg.msi", "/qn"}));
#endif
}

#ifndef _WIN32
// A folder "installers" that someone else made, or may write to, is not used: a
// package put there could be installed.
TEST_F(AutoUpdateTest, InstallersFolderOfAnotherOrOpenToOthersIsRefused) {
  k7test::HttpsServer server(k7test::DownloadCa(), Signed("/pkg"));
  k7test::TempDir elsewhere;
  struct Case {
    std::string name, why;
    std::function<void()> make;
  };
  std::vector<Case> cases = {
      {"writable by all", "others may write to it", [&] { fs::create_directory(Installers()); ::chmod(Installers().c_str(), 0777); }},
      {"writable by the group", "others may write to it", [&] { fs::create_directory(Installers()); ::chmod(Installers().c_str(), 0775); }},
      {"a link", "is not a folder", [&] { fs::create_directory_symlink(elsewhere.path(), Installers()); }},
      {"a file", "is not a folder", [&] { df.Write("installers", ""); }},
      // Whoever may rename what the data folder or its parent holds can swap the folder.
      {"in a data folder open to others", "others may write to it", [&] { ::chmod(df.data().c_str(), 0777); }},
      {"under a parent open to others", "others may write to it",
       [&] { ::chmod(fs::path(df.data()).parent_path().c_str(), 0777); }},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another owner", "belongs to user 65534", [&] {
                       fs::create_directory(Installers());
                       ASSERT_EQ(::chown(Installers().c_str(), 65534, 65534), 0);
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    fs::remove(Installers());
    c.make();
    Error err = Upgrade("303", server.Url("/pkg"));
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.why), std::string::npos) << err;
    EXPECT_TRUE(log->Contains(logger::Level::kError, "getFile failed, " + err.message()));
    ExpectNotInstalled();
    ::chmod(df.data().c_str(), 0700);
    ::chmod(fs::path(df.data()).parent_path().c_str(), 0755);
  }
  fs::remove_all(Installers());
  EXPECT_TRUE(server.requests().empty());
  // Its own folder, made before, is used.
  ASSERT_FALSE(PrepareInstallersFolder().error());
  ASSERT_FALSE(Upgrade("303", server.Url("/pkg")));
  struct stat st {};
  ASSERT_EQ(::stat(Installers().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // private, as the data folder
}
#endif

}  // namespace
}  // namespace k7::auto_update
