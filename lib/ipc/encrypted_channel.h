// The transform switched on after the sign-in handshake: every message becomes one
// AES-GCM frame under the session key, nonce (12 bytes) || ciphertext || tag
// (16 bytes), with a fresh random nonce per frame and no additional data. Both
// directions share the key and the layout.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <span>

#include "lib/ipc/channel.h"

namespace k7::ipc {

// A frame whose nonce this channel still remembers having sent or received.
const Error& ErrReplayedFrame();

// Nonces one channel remembers, sent and received together; past that the oldest is
// forgotten. A connection may carry any number of frames: the memory bounds what it
// costs, never how long it may live.
inline constexpr size_t kReplayMemory = 4096;

class EncryptedChannel final : public IPipe {
 public:
  ~EncryptedChannel() override;
  EncryptedChannel(const EncryptedChannel&) = delete;
  EncryptedChannel& operator=(const EncryptedChannel&) = delete;

  // Opens a frame; fails for a short, damaged, foreign or repeated frame.
  Result<Bytes> Read(std::span<const uint8_t> frame) override;
  // Seals a message.
  Result<Bytes> Write(std::span<const uint8_t> message) override;

 private:
  using Nonce = std::array<uint8_t, 12>;
  friend Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::span<const uint8_t> key);
  explicit EncryptedChannel(std::span<const uint8_t> key) : block_(key.begin(), key.end()) {}

  // False when the nonce is already remembered; otherwise remembers it, forgetting
  // the oldest when the memory is full.
  bool remember(const Nonce& nonce);

  Bytes block_;  // the key; the cipher is set up per frame
  // Honest peers draw every nonce at random, so a nonce seen twice on one channel
  // is a frame played back (or reflected): refused.
  std::set<Nonce> seen_;
  std::deque<Nonce> order_;  // the remembered nonces, oldest first
};

// Fails unless the key has a length AES takes (16, 24 or 32 bytes).
Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::span<const uint8_t> key);

}  // namespace k7::ipc
