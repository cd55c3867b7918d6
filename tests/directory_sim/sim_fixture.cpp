/*
 * Gives each test a directory simulator and the agent's websocket client talking to it. The
 * constructor starts the simulator and trusts its authority; Converse dials, gives each channel an
 * Inbox and runs the conversation on runner_. Messages arrive on that thread, while the test
 * thread picks them up through Inbox::Wait.
 */
#include "tests/directory_sim/sim_fixture.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "lib/protocol/messages.h"
#include "lib/utils/encoding.h"

namespace k7test {

using namespace std::chrono_literals;

std::string PublicPem(const std::string& pkcs1_base64) {
  auto der = k7::Base64Decode(pkcs1_base64);
  if (!der.ok()) return {};
  // d2i_PrivateKey advances the pointer it is given, so it gets a separate one.
  const unsigned char* p = der->data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size())), EVP_PKEY_free);
  if (!key) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO and has no terminator, so it is copied by length before the BIO
  // is freed.
  return std::string(data, static_cast<size_t>(n));
}

const std::string& OtherPkcs1Key() {
  static const std::string key = [] {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(EVP_RSA_gen(2048), EVP_PKEY_free);
    // A null pointer makes i2d_PrivateKey allocate the buffer, which is then released with
    // OPENSSL_free.
    unsigned char* out = nullptr;
    int len = i2d_PrivateKey(k.get(), &out);
    std::string b64 = k7::Base64Encode(std::span<const uint8_t>(out, static_cast<size_t>(len)));
    OPENSSL_free(out);
    return b64;
  }();
  return key;
}

void Inbox::Handle(std::string_view data) {
  std::lock_guard l(mu_);
  // Copies the bytes, since the view need not outlive the call.
  got_.emplace_back(data);
  cv_.notify_all();
}

std::string Inbox::Wait(size_t n) {
  std::unique_lock l(mu_);
  // Messages are counted, not consumed: one that came before the call satisfies it, and Wait(1)
  // twice gives the same message. `n` must be at least 1.
  if (!cv_.wait_for(l, 10s, [&] { return got_.size() >= n; })) return {};
  return got_[n - 1];
}

size_t Inbox::Count() {
  std::lock_guard l(mu_);
  return got_.size();
}

SimTest::SimTest() {
  k7::dirsim::DirectorySim::Options o;
  o.tenant = kSimTenant;
  o.iterations = 2;
  auto sim = k7::dirsim::DirectorySim::Start(o);
  if (!sim.ok()) {
    // ASSERT macros cannot be used in a constructor, so the failure is recorded and sim_ stays
    // null for the test to check.
    ADD_FAILURE() << sim.error();
    return;
  }
  sim_ = std::move(*sim);
  // The agent trusts the simulator's authority as an operator would set it up.
  auto ca = TestCa::FromPem(sim_->Authority());
  EXPECT_TRUE(ca.has_value());
  if (ca) trust_.emplace(*ca);
}

SimTest::~SimTest() {
  // Abort lets Run return so that the join can finish; the simulator goes last, once no thread is
  // using the connection.
  conv_.Abort();
  if (runner_.joinable()) runner_.join();
  sim_.reset();
}

k7::dirsim::DeviceRegistration SimTest::Device(const std::string& uuid, const std::string& pkcs1_base64,
                                               const std::string& meta_key) const {
  return {uuid, PublicPem(pkcs1_base64), meta_key, ""};
}

k7::Result<std::shared_ptr<k7::websocket::ConnectionInterface>> SimTest::Dial(const std::string& uuid,
                                                                              const std::string& pkcs1_base64,
                                                                              const std::string& tenant) {
  k7::websocket::DialOptions o;
  o.handshake_timeout = 10s;
  return k7::websocket::GetConnection(uuid, tenant, sim_->Address(), pkcs1_base64, o);
}

// Call at most once per test: assigning to a runner_ that is still joinable ends the program.
void SimTest::Converse(const std::string& uuid, const std::string& pkcs1_base64) {
  auto conn = Dial(uuid, pkcs1_base64);
  ASSERT_TRUE(conn.ok()) << conn.error();
  k7::websocket::MessageRoute route;
  for (std::string_view ch : {k7::protocol::kChannelDeviceMetaKey, k7::protocol::kChannelDeviceStatus,
                              k7::protocol::kChannelUser, k7::protocol::kChannelUserChangedEvent,
                              k7::protocol::kChannelGroupChangedEvent, k7::protocol::kChannelNotifyDevice,
                              k7::protocol::kChannelError, k7::protocol::kChannelDeviceUpgrade}) {
    // Shared by the route, which fills it, and inboxes_, where the test reads it.
    auto inbox = std::make_shared<Inbox>();
    inboxes_[std::string(ch)] = inbox;
    route.routeMap[std::string(ch)] = inbox;
  }
  // Routes and connection are set before the thread starts, so the first message already finds its
  // inbox.
  conv_.SetRouteMap(route);
  conv_.SetConnection(*conn);
  runner_ = std::thread([this] { conv_.Run(); });
  ASSERT_TRUE(sim_->WaitConnected(uuid, 10s));
}

}  // namespace k7test
