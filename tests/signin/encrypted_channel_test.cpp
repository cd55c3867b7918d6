#include "lib/ipc/encrypted_channel.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/crypto/aes_gcm.h"

namespace k7::ipc {
namespace {

Bytes key32(uint8_t seed) {
  Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

std::unique_ptr<EncryptedChannel> channel(const Bytes& key) {
  auto c = NewEncryptedChannel(key);
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

TEST(EncryptedChannel, RoundTripWithAFreshNonceEachFrame) {
  const Bytes key = key32(1);
  auto server = channel(key), client = channel(key);
  for (const std::string& text : {std::string("{\"action\":\"get_random_key\"}"), std::string(), std::string(5000, 'z')}) {
    auto frame = server->Write(ToBytes(text));
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->size(), 12 + text.size() + 16);
    // The layout is nonce || ciphertext || tag, no additional data.
    auto raw = crypto::Decrypt(*frame, key);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(ToString(*raw), text);
    auto back = client->Read(*frame);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(ToString(*back), text);
  }
  auto f1 = client->Write(ToBytes("same")), f2 = client->Write(ToBytes("same"));
  EXPECT_NE(Bytes(f1->begin(), f1->begin() + 12), Bytes(f2->begin(), f2->begin() + 12));
  EXPECT_NE(*f1, *f2);
  EXPECT_EQ(ToString(*server->Read(*f2)), "same");
  EXPECT_EQ(ToString(*server->Read(*f1)), "same");  // order is free
}

TEST(EncryptedChannel, DamagedShortAndForeignFramesAreRefused) {
  const Bytes key = key32(7);
  auto sender = channel(key);
  const Bytes frame = *sender->Write(ToBytes("hello there"));
  std::vector<std::pair<std::string, Bytes>> bad;
  for (size_t at : {size_t{0}, size_t{11}, size_t{12}, size_t{20}, frame.size() - 1}) {
    Bytes f = frame;
    f[at] ^= 0x01;
    bad.emplace_back("bit flipped at " + std::to_string(at), f);
  }
  for (size_t len : {size_t{0}, size_t{11}, size_t{12}, size_t{27}}) {
    bad.emplace_back("length " + std::to_string(len), Bytes(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(len)));
  }
  bad.emplace_back("truncated tag", Bytes(frame.begin(), frame.end() - 1));
  bad.emplace_back("another key", *channel(key32(8))->Write(ToBytes("hello there")));
  auto receiver = channel(key);
  for (const auto& [name, f] : bad) EXPECT_FALSE(receiver->Read(f).ok()) << name;
  // The intact frame still opens afterwards.
  EXPECT_TRUE(receiver->Read(frame).ok());
}

TEST(EncryptedChannel, ReplayedAndReflectedFramesAreRefused) {
  const Bytes key = key32(3);
  auto server = channel(key), client = channel(key);
  const Bytes request = *client->Write(ToBytes("{\"action\":\"get_random_key\"}"));
  ASSERT_TRUE(server->Read(request).ok());
  EXPECT_TRUE(server->Read(request).error().Is(ErrReplayedFrame()));
  // The server's own answer sent back to it.
  const Bytes answer = *server->Write(ToBytes("{\"success\":true}"));
  EXPECT_TRUE(server->Read(answer).error().Is(ErrReplayedFrame()));
  EXPECT_TRUE(client->Read(answer).ok());
}

// The replay memory holds the latest kReplayMemory nonces, sent and received alike:
// a channel carries any number of frames, a replay within the memory is refused, and
// only a frame older than the memory is forgotten.
TEST(EncryptedChannel, ReplayMemoryForgetsTheOldestAndNeverEndsTheChannel) {
  const Bytes key(32, 7);
  auto server = channel(key), client = channel(key);
  const Bytes first = *client->Write(ToBytes("first"));
  ASSERT_TRUE(server->Read(first).ok());
  // Frames both ways, far past the memory and past 65,536 in all.
  const size_t kRounds = 40000;
  for (size_t i = 0; i < kRounds; ++i) {
    auto request = client->Write(ToBytes("q"));
    ASSERT_TRUE(request.ok()) << i << ": " << request.error();
    ASSERT_TRUE(server->Read(*request).ok()) << i;
    auto answer = server->Write(ToBytes("a"));
    ASSERT_TRUE(answer.ok()) << i << ": " << answer.error();
    ASSERT_TRUE(client->Read(*answer).ok()) << i;
  }
  // The server now remembers exactly the latest kReplayMemory nonces it handled. The
  // oldest of them is refused; once one more frame pushes it out, it opens again.
  std::vector<Bytes> recent;
  for (size_t i = 0; i < kReplayMemory; ++i) {
    recent.push_back(*client->Write(ToBytes("r")));
    ASSERT_TRUE(server->Read(recent.back()).ok()) << i;
  }
  EXPECT_TRUE(server->Read(recent.front()).error().Is(ErrReplayedFrame()));
  EXPECT_TRUE(server->Read(recent.back()).error().Is(ErrReplayedFrame()));
  ASSERT_TRUE(server->Write(ToBytes("one more")).ok());
  EXPECT_TRUE(server->Read(recent[1]).error().Is(ErrReplayedFrame()));
  EXPECT_TRUE(server->Read(recent.front()).ok()) << "beyond the memory";
  EXPECT_TRUE(server->Read(first).ok()) << "long forgotten";
}

TEST(EncryptedChannel, KeyMustHaveAnAesLength) {
  for (size_t n : {0, 1, 15, 31, 33, 64}) {
    auto c = NewEncryptedChannel(Bytes(n, 1));
    ASSERT_FALSE(c.ok()) << n;
    EXPECT_EQ(c.error().message(), "crypto/aes: invalid key size " + std::to_string(n));
  }
  for (size_t n : {16, 24, 32}) EXPECT_TRUE(NewEncryptedChannel(Bytes(n, 1)).ok()) << n;
}

}  // namespace
}  // namespace k7::ipc
