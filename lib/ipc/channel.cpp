#include "lib/ipc/channel.h"

#include <algorithm>

#include "lib/crypto/aes_gcm.h"
#include "lib/ipc/log.h"

namespace k7::ipc {

const Error& ErrFrameTooLong() {
  static const Error e = Errorf("frame too long (more than {} bytes)", kMaxFrameSize);
  return e;
}

StringIpc::StringIpc(platform::PipeConnection& conn, std::string_view delimiter)
    : m_(conn), t_(delimiter.begin(), delimiter.end()), l_(delimiter.size()) {}

Error StringIpc::armRead(Clock::time_point deadline) {
  Duration want{0};
  if (timeout_.count() > 0) {
    want = deadline - Clock::now();
    if (want.count() <= 0) return platform::ErrPipeTimeout();
    // A time-out of zero would mean none at all.
    want = std::max<Duration>(want, std::chrono::milliseconds(1));
  }
  if (want == armed_) return {};
  armed_ = want;
  return m_.SetReadTimeout(want);
}

Result<Message> StringIpc::Read() {
  if (err_) return err_;
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    // Look for the delimiter, resuming where the last search stopped (less the
    // bytes a delimiter split across two reads may have started in).
    const size_t from = start_ + (scanned_ >= l_ ? scanned_ - (l_ - 1) : 0);
    auto it = std::search(buf_.begin() + static_cast<ptrdiff_t>(from), buf_.begin() + static_cast<ptrdiff_t>(end_),
                          t_.begin(), t_.end());
    if (l_ > 0 && it != buf_.begin() + static_cast<ptrdiff_t>(end_)) {
      const size_t pos = static_cast<size_t>(it - buf_.begin());
      Bytes msg(buf_.begin() + static_cast<ptrdiff_t>(start_), it);
      start_ = pos + l_;
      scanned_ = 0;
      return Message(std::move(msg));
    }
    scanned_ = end_ - start_;
    if (eof_) {
      if (end_ == start_) return Message();
      Bytes msg(buf_.begin() + static_cast<ptrdiff_t>(start_), buf_.begin() + static_cast<ptrdiff_t>(end_));
      start_ = end_ = scanned_ = 0;
      return Message(std::move(msg));
    }
    // Need more bytes: move what is left to the front, grow when full.
    if (start_ > 0) {
      std::copy(buf_.begin() + static_cast<ptrdiff_t>(start_), buf_.begin() + static_cast<ptrdiff_t>(end_),
                buf_.begin());
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxFrameSize) {
        err_ = ErrFrameTooLong();
        return err_;
      }
      buf_.resize(std::min(buf_.size() * 2, kMaxFrameSize));
    }
    if (auto err = armRead(deadline)) {
      err_ = err;
      return err_;
    }
    auto n = m_.Read(std::span(buf_).subspan(end_));
    if (!n.ok()) {
      err_ = n.error();
      return err_;
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

Error StringIpc::Write(std::span<const uint8_t> message) {
  Bytes frame;
  // Reserved in full, so the inserts do not reallocate and leave a copy behind that the wipe below
  // would miss.
  frame.reserve(message.size() + l_);
  frame.insert(frame.end(), message.begin(), message.end());
  frame.insert(frame.end(), t_.begin(), t_.end());
  Error err = m_.Write(frame);
  crypto::WipeBytes(frame);
  if (err) Log().Error("write message failed ({})", err);
  return err;
}

Result<Message> ChannelPipe::Read() {
  auto msg = c_.Read();
  if (!msg.ok() || !msg->has_value()) return msg;
  Bytes data = std::move(**msg);
  for (auto& p : d_) {
    auto out = p->Read(data);
    if (!out.ok()) return out.error();
    data = std::move(*out);
  }
  return Message(std::move(data));
}

Error ChannelPipe::Write(std::span<const uint8_t> message) {
  if (d_.empty()) return c_.Write(message);
  // Newest transform first. The intermediate forms may be plaintext: wiped when done.
  Bytes data;
  std::span<const uint8_t> in = message;
  // With A added before B, outgoing data passes B and then A, and incoming data A and then B. `in`
  // points into `data` after the first round, so `data` may be wiped only once the next form
  // exists; the caller's message is not touched.
  for (auto it = d_.rbegin(); it != d_.rend(); ++it) {
    auto out = (*it)->Write(in);
    crypto::WipeBytes(data);
    if (!out.ok()) return out.error();
    data = std::move(*out);
    in = data;
  }
  return c_.Write(data);
}

}  // namespace k7::ipc
