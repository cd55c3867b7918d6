// Messages over a pipe connection: frames split by a fixed delimiter (StringIpc),
// and a channel that passes every message through a stack of reversible transforms
// (ChannelPipe), such as the encryption switched on after the sign-in handshake.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/utils/encoding.h"
#include "lib/utils/error.h"
#include "platform/pipe.h"

namespace k7::ipc {

// Between two messages on the wire.
inline constexpr std::string_view kDelimiter = "^^2552*1814^^";
// The largest frame, message and delimiter together.
inline constexpr size_t kMaxFrameSize = 65536;
inline constexpr size_t kInitialBufferSize = 4096;

// A frame did not fit into kMaxFrameSize bytes.
const Error& ErrFrameTooLong();

// The next message, or none at the end of the stream.
using Message = std::optional<Bytes>;

class IChannel {
 public:
  virtual ~IChannel() = default;
  virtual Result<Message> Read() = 0;
  virtual Error Write(std::span<const uint8_t> message) = 0;
};

// A reversible transform of whole messages.
class IPipe {
 public:
  virtual ~IPipe() = default;
  virtual Result<Bytes> Read(std::span<const uint8_t> data) = 0;   // incoming
  virtual Result<Bytes> Write(std::span<const uint8_t> data) = 0;  // outgoing
};

// Delimiter framing over a connection. The bytes before the first delimiter in the
// buffered input form the next message; at the end of the stream the remaining
// bytes form a last message. An empty frame is an empty message.
class StringIpc final : public IChannel {
 public:
  StringIpc(platform::PipeConnection& conn, std::string_view delimiter);

  // No message and no error at the end of the stream; a read error or a frame
  // larger than kMaxFrameSize ends the channel for good.
  Result<Message> Read() override;
  // Message and delimiter in one write.
  Error Write(std::span<const uint8_t> message) override;
  // From the next Read on, each message must arrive whole within `timeout` of the
  // Read's start, however the client trickles its bytes (zero: no limit, the default);
  // a message that does not ends the channel with platform::ErrPipeTimeout.
  void SetMessageTimeout(Duration timeout) { timeout_ = timeout; }

 private:
  // Gives the connection's read what is left of the message's time.
  Error armRead(Clock::time_point deadline);

  platform::PipeConnection& m_;
  Bytes t_;  // the delimiter
  size_t l_;  // its length
  Bytes buf_ = Bytes(kInitialBufferSize);
  size_t start_ = 0;    // first unconsumed byte
  size_t end_ = 0;      // end of the buffered bytes
  size_t scanned_ = 0;  // bytes after start_ known to hold no delimiter start
  bool eof_ = false;
  Error err_;
  Duration timeout_{0};
  Duration armed_{0};  // the read time-out last given to the connection
};

// A channel with transforms: incoming messages pass them in the order they were
// added, outgoing ones in the reverse order.
class ChannelPipe final : public IChannel {
 public:
  explicit ChannelPipe(IChannel& c) : c_(c) {}

  void AddPipe(std::unique_ptr<IPipe> pipe) { d_.push_back(std::move(pipe)); }
  size_t PipeCount() const { return d_.size(); }

  Result<Message> Read() override;
  Error Write(std::span<const uint8_t> message) override;

 private:
  IChannel& c_;
  std::vector<std::unique_ptr<IPipe>> d_;
};

}  // namespace k7::ipc
