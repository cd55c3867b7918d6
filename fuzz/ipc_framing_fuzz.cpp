// The sign-in pipe's framing (StringIpc) and its transform stack (ChannelPipe with the
// encrypted channel) over a connection that hands out the input in chunks.
//
// Input: byte 0 picks the read chunk size, byte 1 the mode (bit 0: the encrypted
// channel is added), the rest is the byte stream the client sent.
//
// Checked: the messages read are the stream cut at the delimiters whatever the chunk
// size; a message written and read back comes back unchanged; a sealed message opens
// once and is refused when played back.
#include <algorithm>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "lib/crypto/aes_gcm.h"
#include "lib/ipc/channel.h"
#include "lib/ipc/encrypted_channel.h"

using k7::Bytes;
using k7fuzz::Check;
using k7fuzz::MemoryConnection;
namespace ipc = k7::ipc;

namespace {

const Bytes kKey(32, 0x42);

struct ReadAll {
  std::vector<Bytes> messages;
  bool failed = false;
  bool tooLong = false;
};

ReadAll readAll(std::span<const uint8_t> stream, size_t chunk, bool encrypted) {
  MemoryConnection conn(stream, chunk);
  ipc::StringIpc framing(conn, ipc::kDelimiter);
  ipc::ChannelPipe channel(framing);
  if (encrypted) channel.AddPipe(std::move(ipc::NewEncryptedChannel(kKey)).value());
  ReadAll r;
  // Bounded: every message but the last consumes a delimiter from the input.
  for (size_t i = 0; i <= stream.size() + 1; ++i) {
    auto m = channel.Read();
    if (!m.ok()) {
      r.failed = true;
      r.tooLong = m.error().Is(ipc::ErrFrameTooLong());
      // The failure is remembered: the next read reports it again.
      if (!encrypted) Check(!framing.Read().ok(), "a failed framing read again");
      return r;
    }
    if (!m->has_value()) return r;
    r.messages.push_back(std::move(**m));
  }
  Check(false, "more messages than the input can hold");
  return r;
}

Bytes join(const std::vector<Bytes>& messages) {
  Bytes out;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out.insert(out.end(), ipc::kDelimiter.begin(), ipc::kDelimiter.end());
    out.insert(out.end(), messages[i].begin(), messages[i].end());
  }
  return out;
}

// A message that, followed by the delimiter, is read back as itself (a message that
// ends in a part of the delimiter may not be).
bool framesCleanly(const Bytes& m) {
  std::string framed = k7::ToString(m) + std::string(ipc::kDelimiter);
  return framed.find(ipc::kDelimiter) == m.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  k7fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr size_t kChunks[] = {0, 1, 2, 3, 7, 12, 13, 14, 64, 4096};
  const size_t chunk = kChunks[data[0] % std::size(kChunks)];
  const bool encrypted = (data[1] & 1) != 0;
  const std::span<const uint8_t> stream(data + 2, size - 2);

  const ReadAll got = readAll(stream, chunk, false);
  // The cut does not depend on how the bytes arrive.
  const ReadAll whole = readAll(stream, 0, false);
  const ReadAll bytewise = readAll(stream, 1, false);
  Check(got.failed == whole.failed && got.messages == whole.messages, "chunking changed the messages");
  Check(bytewise.failed == whole.failed && bytewise.messages == whole.messages, "byte-wise reads changed the messages");
  if (!got.failed) {
    const Bytes joined = join(got.messages);
    Bytes delimited = joined;
    delimited.insert(delimited.end(), ipc::kDelimiter.begin(), ipc::kDelimiter.end());
    const Bytes input(stream.begin(), stream.end());
    Check(input == joined || (!got.messages.empty() && input == delimited), "messages do not make up the stream");
    for (const auto& m : got.messages) Check(m.size() <= ipc::kMaxFrameSize, "frame over the limit");
  } else {
    Check(got.tooLong, "a memory stream failed other than by a long frame");
  }
  // The same stream taken as sealed frames: every frame must open or be refused.
  if (encrypted) (void)readAll(stream, chunk, true);

  // Written and read back, through the same layers.
  std::vector<Bytes> sent;
  for (const auto& m : got.messages) {
    if (framesCleanly(m) && m.size() + ipc::kDelimiter.size() + 28 <= ipc::kMaxFrameSize) sent.push_back(m);
  }
  MemoryConnection sink({}, 0);
  {
    ipc::StringIpc framing(sink, ipc::kDelimiter);
    ipc::ChannelPipe channel(framing);
    if (encrypted) channel.AddPipe(std::move(ipc::NewEncryptedChannel(kKey)).value());
    for (const auto& m : sent) Check(!channel.Write(m), "write to memory failed");
  }
  Bytes wire;
  for (const auto& w : sink.writes()) wire.insert(wire.end(), w.begin(), w.end());
  const ReadAll back = readAll(wire, chunk, encrypted);
  Check(!back.failed && back.messages == sent, "written messages did not read back");

  if (encrypted && !sent.empty()) {
    // The same sealed frame twice on one channel: the second is a replay.
    const Bytes& frame = sink.writes().front();
    Bytes twice = frame;
    twice.insert(twice.end(), frame.begin(), frame.end());
    MemoryConnection conn(twice, chunk);
    ipc::StringIpc framing(conn, ipc::kDelimiter);
    ipc::ChannelPipe channel(framing);
    channel.AddPipe(std::move(ipc::NewEncryptedChannel(kKey)).value());
    auto first = channel.Read();
    Check(first.ok() && first->has_value() && **first == sent.front(), "sealed frame did not open");
    auto second = channel.Read();
    Check(!second.ok() && second.error().Is(ipc::ErrReplayedFrame()), "replayed frame accepted");
  }
  return 0;
}
