/*
 * Checks how a connection to the server is opened, covering the signed request, certificate
 * checks, the proxy tunnel, deadlines, cancellation and bad keys, and how it then reads, writes,
 * acknowledges and closes. The tests start a loopback server in the mode they need, dial it and
 * compare both ends: the connection or error on the client's side, and the peer, accept count or
 * recorded requests on the server's. Timed cases use bounds wide enough for a slow machine but
 * narrow enough to tell the expected cause from a plain timeout.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lib/utils/encoding.h"
#include "lib/websocket/connection.h"
#include "platform/net.h"
#include "tests/cloud/cloud_fixture.h"
#include "tests/cloud/connect_proxy.h"

namespace k7test {
namespace {

using namespace std::chrono_literals;
using k7::websocket::BinaryMessage;
using k7::websocket::TextMessage;

// Returns a marker for bad input, so that the caller's comparison fails and shows why.
std::string DecodeB64(const std::string& text) {
  auto b = k7::Base64Decode(text);
  return b.ok() ? k7::ToString(*b) : "<not base64>";
}

class Dialing : public CloudTest {};

TEST_F(Dialing, OpeningRequestCarriesSignatureAndClientInfo) {
  WsServer server(SharedCa());
  auto [conn, peer] = Open(server);
  ASSERT_TRUE(conn && peer);
  const OpeningRequest& req = peer->request();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/ws/v1/websocket");
  EXPECT_EQ(req.Header("Host"), server.Address());
  EXPECT_EQ(DecodeB64(req.Header("X-K7-User-Info")),
            std::string(R"({"tenant":"tenant-a","role":"device","uuid":")") + kDevice + "\"}");
  auto sig = k7::Base64Decode(req.Header("X-K7-Signature"));
  ASSERT_TRUE(sig.ok());
  // The signed text is the method and path followed by two spaces, and the signature covers those
  // trailing spaces too.
  EXPECT_TRUE(SharedRsaKey().Verify("GET /ws/v1/websocket  ", *sig));
  EXPECT_FALSE(req.Has("Sec-WebSocket-Extensions")) << "no compression";
  EXPECT_FALSE(req.Has("Sec-WebSocket-Protocol")) << "no subprotocol";
  EXPECT_FALSE(req.Has("X-K7-Sign-Headers"));
  EXPECT_TRUE(logs_.Contains("serverAddr is 'wss://" + server.Address() + "/ws/v1/websocket'"));

  // Messages both ways, with their types.
  ASSERT_FALSE(conn->WriteMessage(TextMessage, R"({"channel":"x","data":{}})"));
  auto got = peer->Receive(5s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->text);
  EXPECT_EQ(got->data, R"({"channel":"x","data":{}})");
  ASSERT_TRUE(peer->SendText("hello"));
  // The length is given because a string built from the literal alone would stop at its leading
  // zero byte.
  ASSERT_TRUE(peer->SendBinary(std::string("\0\1", 2)));
  auto m1 = conn->ReadMessage();
  auto m2 = conn->ReadMessage();
  ASSERT_TRUE(m1.ok() && m2.ok());
  EXPECT_EQ(m1->type, TextMessage);
  EXPECT_EQ(m1->data, "hello");
  EXPECT_EQ(m2->type, BinaryMessage);
  EXPECT_EQ(m2->data, std::string("\0\1", 2));
  // 9 is the WebSocket opcode of a ping; text and binary messages are 1 and 2. The call must
  // report an error.
  EXPECT_TRUE(conn->WriteMessage(9, "ping")) << "only data messages are written";
}

TEST_F(Dialing, CloseFromAnotherThreadEndsABlockedRead) {
  WsServer server(SharedCa());
  auto [conn, peer] = Open(server);
  ASSERT_TRUE(conn && peer);
  // Starts as an error because the reader thread fills it in later. It is a plain object shared
  // between threads, so the test looks at it only after the join.
  k7::Result<k7::websocket::WsMessage> read = k7::Error::New("not read");
  std::atomic<bool> returned{false};
  // The binding by its own name: clang 14 cannot capture a structured binding.
  std::thread reader([&, &conn = conn] {
    read = conn->ReadMessage();
    returned = true;
  });
  // Gives the reader time to block, so that Close meets a read in progress and not one that has
  // yet to start.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned) << "the read should be waiting for a message";
  EXPECT_FALSE(conn->Close());
  EXPECT_TRUE(Eventually([&] { return returned.load(); }, 3000ms));
  reader.join();
  EXPECT_FALSE(read.ok());
  // A write after Close must report an error.
  EXPECT_TRUE(conn->WriteMessage(TextMessage, "late"));
  EXPECT_FALSE(conn->Close()) << "closing twice is harmless";
  EXPECT_TRUE(peer->WaitClosed(5s));
}

// Empty when the system reports a connected socket's unacknowledged bytes, else why not.
std::string UnacknowledgedBytesUnknown() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  boost::asio::ip::tcp::socket client(io);
  // Connects although nothing calls accept: the system completes the handshake for a listening
  // socket by itself.
  client.connect(acceptor.local_endpoint());
  auto n = k7::platform::UnacknowledgedBytes(static_cast<uintptr_t>(client.native_handle()));
  return n.ok() ? "" : n.error().message();
}

// What was written counts as acknowledged only once the peer's system took it: a peer
// that stops reading leaves bytes unacknowledged; once it reads again they are taken;
// a closed connection acknowledges nothing more.
TEST_F(Dialing, WrittenBytesAreAcknowledgedOnlyOnceThePeerTookThem) {
  // Probes a plain socket first, so a system without this figure skips the test and does not fail
  // it.
  if (auto why = UnacknowledgedBytesUnknown(); !why.empty()) {
    GTEST_SKIP() << "this system does not report a socket's unacknowledged bytes: " << why;
  }
  WsServer server(SharedCa());
  auto [conn, peer] = Open(server);
  ASSERT_TRUE(conn && peer);
  ASSERT_FALSE(conn->WriteMessage(TextMessage, "first"));
  EXPECT_TRUE(conn->WaitAcknowledged(5s));
  // Takes the first message off the peer before reading is paused, so that what follows concerns
  // the chunks alone.
  ASSERT_TRUE(peer->Receive(5s));

  peer->PauseReading();
  // 65,536 bytes, so 1000 rounds would write 62.5 MiB.
  const std::string chunk(64u << 10, 'x');
  bool stuck = false;
  for (int i = 0; i < 1000 && !stuck; ++i) {  // 64 MiB at most, far beyond the buffers
    ASSERT_FALSE(conn->WriteMessage(TextMessage, chunk)) << i;
    // Waiting after each write ends the loop at the first chunk left unacknowledged for 20 ms, so
    // no more is written to a peer that has stopped taking bytes.
    stuck = !conn->WaitAcknowledged(20ms);
  }
  EXPECT_TRUE(stuck) << "the peer's buffers never filled";
  peer->ResumeReading();
  EXPECT_TRUE(conn->WaitAcknowledged(10s));

  EXPECT_FALSE(conn->Close());
  // Returns false after Close, so a caller cannot take a closed connection for a delivered
  // message.
  EXPECT_FALSE(conn->WaitAcknowledged(1s));
}

TEST_F(Dialing, MessageOverTheReadLimitIsAReadError) {
  WsServer server(SharedCa());
  k7::websocket::DialOptions options;
  // The 1000-byte message is below this limit and must arrive whole; the 2000-byte one is above it
  // and must fail the read.
  options.read_limit = 1024;
  auto [conn, peer] = Open(server, options);
  ASSERT_TRUE(conn && peer);
  ASSERT_TRUE(peer->SendText(std::string(1000, 'a')));
  ASSERT_TRUE(peer->SendText(std::string(2000, 'b')));
  auto fits = conn->ReadMessage();
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fits->data.size(), 1000u);
  EXPECT_FALSE(conn->ReadMessage().ok());
}

TEST_F(Dialing, CertificatesThatDoNotFitFailTheDial) {
  // A second authority that the fixture's trust does not cover, since that is set up for
  // SharedCa() alone.
  TestCa stranger;
  struct Case {
    const char* name;
    const TestCa* issuer;
    std::vector<std::string> cert_hosts;
    std::string dial_host;
    std::string want;  // part of the error; empty: the dial succeeds
  } cases[] = {
      {"name matches", &SharedCa(), {"localhost"}, "localhost", ""},
      {"address matches", &SharedCa(), {"127.0.0.1"}, "127.0.0.1", ""},
      {"other name", &SharedCa(), {"other.test"}, "localhost", "hostname mismatch"},
      {"name but dialled by address", &SharedCa(), {"localhost"}, "127.0.0.1", "IP address mismatch"},
      {"untrusted authority", &stranger, {"localhost"}, "localhost", "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    WsServer server(*c.issuer, {c.cert_hosts, WsServer::Mode::kWebsocket});
    auto conn = Dial(server.Address(c.dial_host));
    if (c.want.empty()) {
      EXPECT_TRUE(conn.ok()) << c.name << ": " << conn.error();
      continue;
    }
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_NE(conn.error().message().find(c.want), std::string::npos) << c.name << ": " << conn.error();
    // The TCP connection was made, so the dial failed at the certificate and not for want of a
    // server.
    EXPECT_GE(server.tcp_accepts(), 1) << c.name;
    EXPECT_TRUE(server.requests().empty()) << c.name << ": the headers must not reach an unverified server";
  }
  EXPECT_TRUE(logs_.Contains(k7::logger::Level::kWarning, "Fail to dial"));
}

TEST_F(Dialing, ProxyFromTheEnvironmentCarriesTheTunnel) {
  // Only the proxy knows "k7.test": the dial can succeed through it alone.
  WsServer server(SharedCa(), {{"k7.test"}, WsServer::Mode::kWebsocket});
  ConnectProxy proxy(std::map<std::string, std::string>{{"k7.test", "127.0.0.1"}});
  // The fixture unset https_proxy; this sets it for the length of the test, with a user and
  // password that the proxy should receive.
  ScopedEnv env("https_proxy", "http://agent:pw@127.0.0.1:" + std::to_string(proxy.port()));

  auto conn = Dial(server.Address("k7.test"));
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto peer = server.Accept(5s);
  ASSERT_TRUE(peer);
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The proxy is handed the name itself, which shows that the client did not try to look it up
  // first.
  EXPECT_EQ(proxy.requests()[0].line, "CONNECT " + server.Address("k7.test") + " HTTP/1.1");
  // Basic authentication sends the user and password from the proxy URL, joined by a colon and
  // Base64-encoded.
  EXPECT_EQ(proxy.requests()[0].authorization, "Basic YWdlbnQ6cHc=");
  EXPECT_EQ(peer->request().Header("Host"), server.Address("k7.test"));
  ASSERT_TRUE(peer->SendText("through the tunnel"));
  auto m = (*conn)->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->data, "through the tunnel");

  // A proxy that cannot reach the destination refuses the tunnel.
  auto refused = Dial("unknown.test:443");
  ASSERT_FALSE(refused.ok());
  // The name is not in the proxy's map, so it answers 502, and the dial error must pass that
  // status on.
  EXPECT_NE(refused.error().message().find("502"), std::string::npos) << refused.error();
}

// A deadline that passes while the name is looked up (the lookup itself cannot be
// cancelled) still ends the opening: nothing after it runs without a deadline.
TEST_F(Dialing, DeadlineThatPassesDuringTheLookupEndsTheDial) {
  WsServer server(SharedCa(), {{"localhost"}, WsServer::Mode::kWebsocket});
  k7::websocket::DialOptions options;
  // A limit of zero has passed by the time the lookup returns, however quick it is, so the test
  // needs no slow name server.
  options.handshake_timeout = 0ms;
  auto conn = Dial(server.Address(), options);
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().message().find("i/o timeout"), std::string::npos) << conn.error();
}

TEST_F(Dialing, BrokenServersFailTheDialPromptly) {
  // Each `want` names the stage at which that server should make the dial fail, so an error from
  // an earlier or later stage is noticed.
  struct Case {
    WsServer::Mode mode;
    const char* name;
    std::string want;
  } cases[] = {
      {WsServer::Mode::kCloseAtConnect, "closes at connect", "tls handshake"},
      {WsServer::Mode::kCloseAfterRequest, "closes after the opening request", "websocket handshake"},
      {WsServer::Mode::kRefuse, "refuses the upgrade", "websocket handshake"},
      {WsServer::Mode::kSilent, "never answers", "i/o timeout"},
  };
  for (const auto& c : cases) {
    WsServer server(SharedCa(), {{"localhost"}, c.mode});
    k7::websocket::DialOptions options;
    options.handshake_timeout = 500ms;
    const auto start = std::chrono::steady_clock::now();
    auto conn = Dial(server.Address(), options);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_NE(conn.error().message().find(c.want), std::string::npos) << c.name << ": " << conn.error();
    EXPECT_LT(took, 3s) << c.name;
    // The silent server can fail the dial only through the 500 ms limit, so the error must not
    // come much sooner; 50 ms of slack is allowed.
    if (c.mode == WsServer::Mode::kSilent) {
      EXPECT_GE(took, 450ms);
    }
  }
}

// A cancel raised while the directory hangs ends the opening at once; one raised
// before the dial refuses it; a dial never cancelled is not disturbed by the option.
TEST_F(Dialing, CancelEndsAHangingOpeningAtOnce) {
  WsServer silent(SharedCa(), {{"localhost"}, WsServer::Mode::kSilent});
  k7::websocket::DialOptions options;
  // Far above the 5 s bound checked below, so a quick end can come only from the cancel and not
  // from this limit.
  options.handshake_timeout = 30s;
  options.cancel = k7::StopSignal();
  // Waits until the server has accepted the TCP connection, then a little longer, so that the
  // cancel lands in the middle of the opening.
  std::thread raiser([&] {
    while (silent.tcp_accepts() < 1) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    // Dial works on its own copy of the options, so this reaches it because copies of a StopSignal
    // share their state.
    options.cancel->Raise();
  });
  const auto start = std::chrono::steady_clock::now();
  auto conn = Dial(silent.Address(), options);
  const auto took = std::chrono::steady_clock::now() - start;
  raiser.join();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "dial: cancelled");
  EXPECT_LT(took, 5s);

  // The same options still carry the raised signal, so this dial is refused from the start.
  auto again = Dial(silent.Address(), options);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "dial: cancelled");

  WsServer server(SharedCa(), {{"localhost"}, WsServer::Mode::kWebsocket});
  // A fresh signal, because the earlier one stays raised.
  options.cancel = k7::StopSignal();
  auto ok = Dial(server.Address(), options);
  ASSERT_TRUE(ok.ok()) << ok.error();
  options.cancel->Raise();  // after the opening: the connection stays usable
  EXPECT_FALSE((*ok)->WriteMessage(k7::websocket::TextMessage, "still open"));
}

TEST_F(Dialing, BadPrivateKeyFailsBeforeAnyTraffic) {
  WsServer server(SharedCa());
  // The first key fails as Base64. The second is valid Base64 but holds the PKCS#8 form where
  // PKCS#1 is expected, so it fails one step later.
  for (const std::string& key : {std::string("not base64!"), SharedRsaKey().pkcs8_base64}) {
    // Called directly because the fixture's Dial passes the good key.
    auto conn = k7::websocket::GetConnection(kDevice, kTenant, server.Address(), key);
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().message().rfind("private key decode error", 0) == 0 ||
                conn.error().message().rfind("ParsePKCS1PrivateKey err", 0) == 0)
        << conn.error();
  }
  // Leaves time for a stray connection to be counted; without the pause a late one could be
  // missed.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.tcp_accepts(), 0);
}

}  // namespace
}  // namespace k7test
