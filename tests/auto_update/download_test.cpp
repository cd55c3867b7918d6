// The installer download over the system's HTTP client (libcurl on Linux, WinHTTP on
// Windows) against the loopback HTTPS server: redirects, https only, the size limit,
// the trust store, the system's proxy, answers that are not files.
#include "lib/auto_update/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "lib/auto_update/auto_update.h"
#include "platform/download.h"
#include "tests/auto_update/fixture.h"
#include "tests/auto_update/https_server.h"
#include "tests/cloud/connect_proxy.h"

namespace k7::auto_update {
namespace {

using namespace std::chrono_literals;
using k7test::Route;

TEST(ResolveUrl, ReferencesAreReadAgainstTheAddressAsked) {
  const std::string base = "https://dl.example.com:8443/k7/builds/latest.msi?channel=stable#top";
  struct Case {
    std::string reference, expected;
  };
  for (const Case& c : {
           Case{"https://other.example.com/a.msi", "https://other.example.com/a.msi"},
           Case{"HTTP://other.example.com/a.msi", "HTTP://other.example.com/a.msi"},
           Case{"//cdn.example.com/x/y.msi", "https://cdn.example.com/x/y.msi"},
           Case{"/root.msi", "https://dl.example.com:8443/root.msi"},
           Case{"303.msi", "https://dl.example.com:8443/k7/builds/303.msi"},
           Case{"../303.msi?x=1", "https://dl.example.com:8443/k7/303.msi?x=1"},
           Case{"./a/../b/./c.msi", "https://dl.example.com:8443/k7/builds/b/c.msi"},
           Case{"../../../../up.msi", "https://dl.example.com:8443/up.msi"},
           Case{"?channel=beta", "https://dl.example.com:8443/k7/builds/latest.msi?channel=beta"},
           Case{"next.msi#part", "https://dl.example.com:8443/k7/builds/next.msi"},
           Case{"http:relative", "http:relative"},
       }) {
    EXPECT_EQ(ResolveUrl(base, c.reference), c.expected) << c.reference;
  }
  EXPECT_EQ(ResolveUrl("https://h", "a.msi"), "https://h/a.msi");
}

TEST(IsHttps, TheSchemeDecides) {
  for (const char* yes : {"https://h/a", "HTTPS://h/a", "hTtPs://h"}) EXPECT_TRUE(IsHttps(yes)) << yes;
  for (const char* no : {"http://h/a", "https:/h", "https", "", "file:///a", " https://h", "httpss://h"}) {
    EXPECT_FALSE(IsHttps(no)) << no;
  }
}

class DownloadTest : public ::testing::Test {
 protected:
  Result<Fetched> Get(const std::string& url) { return DownloadToMemory(url, options); }

  k7test::TempDir dir;
  k7test::DownloadTrust trust{k7test::DownloadCa()};
  k7test::NoProxy no_proxy;
  DownloadOptions options{.stall_limit = std::chrono::seconds(30), .max_bytes = 1024 * 1024};
};

// Redirects of every kind are followed, relative ones too, and the final answer's body
// comes back whatever its status.
TEST_F(DownloadTest, RedirectsAreFollowedAndTheFinalAnswerKept) {
  k7test::HttpsServer server(k7test::DownloadCa(), {{"/a", {301, "moved", "/b"}},
                                                    {"/b", {302, "", "c?x=1"}},
                                                    {"/c?x=1", {303, "", "//localhost:0/unused"}},
                                                    {"/d", {307, "", "/e"}},
                                                    {"/e", {308, "", "/gone"}}});
  // The scheme-relative one names the server's own port.
  server.SetRoute("/c?x=1", {303, "", "//localhost:" + std::to_string(server.port()) + "/d"});
  auto got = Get(server.Url("/a"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->body, "no such file");
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/a", "/b", "/c?x=1", "/d", "/e", "/gone"}));
  // A redirect status without a Location is an answer like any other.
  server.SetRoute("/plain", {302, "a body"});
  got = Get(server.Url("/plain"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->body, "a body");
}

TEST_F(DownloadTest, ARedirectLoopEnds) {
  k7test::HttpsServer server(k7test::DownloadCa(), {{"/loop", {302, "", "/loop"}}});
  auto got = Get(server.Url("/loop"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Get \"" + server.Url("/loop") + "\": more than 10 redirects");
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST_F(DownloadTest, OnlyHttpsIsAskedForEvenAfterRedirects) {
  k7test::HttpsServer server(k7test::DownloadCa(), {{"/away", {302, "", "http://localhost:1/pkg"}},
                                                    {"/ftp", {301, "", "ftp://localhost/pkg"}},
                                                    {"/upper", {302, "", "HTTPS://localhost:0/x"}}});
  for (const char* path : {"/away", "/ftp"}) {
    SCOPED_TRACE(path);
    auto got = Get(server.Url(path));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(RefusalOf(got.error()), Refusal::kNotHttps) << got.error();
  }
  auto plain = Get("http://localhost:" + std::to_string(server.port()) + "/away");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(RefusalOf(plain.error()), Refusal::kNotHttps);
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/away", "/ftp"}));
  // The scheme's letter case does not matter.
  server.SetRoute("/upper", {302, "", "HTTPS://localhost:" + std::to_string(server.port()) + "/x"});
  server.SetRoute("/x", {200, "x"});
  auto upper = Get(server.Url("/upper"));
  ASSERT_TRUE(upper.ok()) << upper.error();
  EXPECT_EQ(upper->body, "x");
  // Nor does the platform's client take anything else, whoever asks it.
  struct Nothing final : platform::HttpsReceiver {
    Result<bool> Head(const platform::HttpsHead&) override { return true; }
    Error Body(std::span<const uint8_t>) override { return {}; }
  } nothing;
  EXPECT_TRUE(platform::HttpsGet("http://localhost:" + std::to_string(server.port()) + "/x", {}, nothing));
}

// The limit holds for a declared length (refused before the body) and for a body of no
// declared length (refused as it goes over); a file left by either is removed.
TEST_F(DownloadTest, SizeLimit) {
  const std::string at_limit(1024 * 1024, 'a');
  const std::string over = at_limit + "b";
  Route lying{200, "short"};
  lying.declared_length = 5ull * 1024 * 1024 * 1024;
  Route chunked{200, over};
  chunked.chunked = true;
  Route chunked_ok{200, at_limit};
  chunked_ok.chunked = true;
  k7test::HttpsServer server(k7test::DownloadCa(), {{"/at", {200, at_limit}},
                                                    {"/over", {200, over}},
                                                    {"/lying", lying},
                                                    {"/chunked", chunked},
                                                    {"/chunked-ok", chunked_ok}});
  for (const char* path : {"/at", "/chunked-ok"}) {
    SCOPED_TRACE(path);
    const std::string file = dir.Path("ok.bin");
    ASSERT_FALSE(DownloadToFile(file, server.Url(path), options));
    EXPECT_EQ(k7test::ReadBytes(file), at_limit);
  }
  for (const char* path : {"/over", "/lying", "/chunked"}) {
    SCOPED_TRACE(path);
    const std::string file = dir.Path(std::string("refused") + (path + 1));
    Error err = DownloadToFile(file, server.Url(path), options);
    EXPECT_EQ(RefusalOf(err), Refusal::kTooLarge) << err;
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

// Requests that get no answer: nothing is saved.
TEST_F(DownloadTest, FailedRequestsSaveNothing) {
  k7test::TestCa stranger;
  k7test::HttpsServer untrusted(stranger, {{"/pkg", {200, "package"}}});
  k7test::HttpsServer other_host(k7test::DownloadCa(), {{"/pkg", {200, "package"}}}, {"other.test"});
  uint16_t closed_port = 0;
  {
    k7test::HttpsServer gone(k7test::DownloadCa(), {});
    closed_port = gone.port();
  }
  struct Case {
    std::string name, url;
  };
  for (const Case& c : {Case{"untrusted certificate", untrusted.Url("/pkg")},
                        Case{"certificate of another host", other_host.Url("/pkg")},
                        Case{"nobody listening", "https://localhost:" + std::to_string(closed_port) + "/pkg"}}) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.Path("f.bin");
    Error err = DownloadToFile(file, c.url, options);
    ASSERT_TRUE(err);
    EXPECT_FALSE(RefusalOf(err)) << err;
    EXPECT_NE(err.message().find(c.url), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  EXPECT_TRUE(untrusted.requests().empty()) << "no request may cross an unverified connection";
  EXPECT_TRUE(other_host.requests().empty()) << "no request may cross an unverified connection";
}

// The proxy comes from the system's settings: the server's name is known to the proxy
// only.
TEST_F(DownloadTest, ProxyFromTheSystemsSettings) {
  k7test::HttpsServer server(k7test::DownloadCa(), {{"/pkg", {200, "through the proxy"}}}, {"k7-downloads.test"});
  k7test::ConnectProxy proxy(std::map<std::string, std::string>{{"k7-downloads.test", "127.0.0.1"}});
  k7test::SystemProxy system_proxy("127.0.0.1:" + std::to_string(proxy.port()));
  auto got = Get(server.Url("/pkg", "k7-downloads.test"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->body, "through the proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].line, "CONNECT k7-downloads.test:" + std::to_string(server.port()) + " HTTP/1.1");
}

// A server sending one byte a second is not cut short by the stall limit, and the stop
// signal still ends the transfer at once.
TEST_F(DownloadTest, AByteASecondKeepsGoingUntilTheStop) {
  Route slow{200, std::string(100, 's')};
  slow.send = Route::Send::kTrickle;
  slow.trickle_piece = 1;
  slow.trickle_pause = 1s;
  k7test::HttpsServer server(k7test::DownloadCa(), {{"/slow", slow}});
  StopSignal stop;
  options.stop = &stop;
  // curl takes the stall limit as a speed averaged over that time: a byte a second
  // stays above it.
  options.stall_limit = 5s;
  std::atomic<size_t> received{0};
  std::thread stopper([&] {
    k7test::Eventually([&] { return received >= 4; }, 20s);
    stop.Raise();
  });
  const auto start = Clock::now();
  auto status = Download(server.Url("/slow"), options, [&](std::span<const uint8_t> piece) {
    received += piece.size();
    return Error();
  });
  const auto took = Clock::now() - start;
  stopper.join();
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Is(platform::ErrDownloadStopped())) << status.error();
  EXPECT_GE(received.load(), 4u) << "the stall limit cut the slow transfer short";
  EXPECT_LT(received.load(), 100u);
  EXPECT_LT(took, 20s);
}

}  // namespace
}  // namespace k7::auto_update
