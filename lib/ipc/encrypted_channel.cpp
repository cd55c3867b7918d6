/*
 * Seals and opens single messages with AES-GCM and refuses a nonce it still remembers. Read and
 * Write share one memory of nonces, so a frame sent by this side is also refused when it comes
 * back. A set answers the lookup and a queue gives the order of forgetting; both must hold the
 * same nonces.
 */
#include "lib/ipc/encrypted_channel.h"

#include <algorithm>

#include "lib/crypto/aes_gcm.h"

namespace k7::ipc {

namespace {
std::array<uint8_t, crypto::kGcmNonceSize> nonceOf(std::span<const uint8_t> frame) {
  std::array<uint8_t, crypto::kGcmNonceSize> n{};
  std::copy_n(frame.begin(), n.size(), n.begin());
  return n;
}
}  // namespace

const Error& ErrReplayedFrame() {
  static const Error e = Error::New("replayed frame");
  return e;
}

Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Errorf("crypto/aes: invalid key size {}", key.size());
  }
  // The constructor is private, so std::make_unique cannot reach it; this friend checks the key
  // length first.
  return std::unique_ptr<EncryptedChannel>(new EncryptedChannel(key));
}

EncryptedChannel::~EncryptedChannel() { crypto::WipeBytes(block_); }

bool EncryptedChannel::remember(const Nonce& nonce) {
  if (!seen_.insert(nonce).second) return false;
  order_.push_back(nonce);
  if (order_.size() > kReplayMemory) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

Result<Bytes> EncryptedChannel::Read(std::span<const uint8_t> frame) {
  auto plain = crypto::Decrypt(frame, block_);
  if (!plain.ok()) return plain.error();
  // Remembered only after the frame has been authenticated; otherwise forged frames could push
  // genuine nonces out of the memory.
  if (!remember(nonceOf(frame))) {
    crypto::WipeBytes(*plain);
    return ErrReplayedFrame();
  }
  return plain;
}

Result<Bytes> EncryptedChannel::Write(std::span<const uint8_t> message) {
  auto frame = crypto::Encrypt(message, block_);
  if (!frame.ok()) return frame.error();
  if (!remember(nonceOf(*frame))) return ErrReplayedFrame();  // the random source repeated itself
  return frame;
}

}  // namespace k7::ipc
