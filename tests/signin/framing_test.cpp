// Delimiter framing and the transform stack, over a connection that delivers the
// bytes in exactly the pieces a test chooses (a real socket cannot promise that).
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "lib/ipc/channel.h"

namespace k7::ipc {
namespace {

const std::string D(kDelimiter);

// Hands out at most one piece per Read, even when the buffer has room for more, so the piece
// boundaries are the read boundaries the channel sees.
class ScriptedConn final : public platform::PipeConnection {
 public:
  explicit ScriptedConn(std::deque<std::string> pieces, Error end = {}) : pieces_(std::move(pieces)), end_(end) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    ++reads;
    if (pieces_.empty()) {
      // Out of pieces, the stream either fails with end_ or, when that holds no error, reports a
      // clean end as zero bytes.
      if (end_) return end_;
      return size_t{0};
    }
    std::string& p = pieces_.front();
    size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.begin(), n, buf.begin());
    // A piece larger than the buffer keeps its rest at the front for the next Read.
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    return n;
  }
  Error Write(std::span<const uint8_t> data) override {
    // Recorded before the result is chosen, so a write that reports writeError appears in the list
    // too.
    writes.emplace_back(data.begin(), data.end());
    return writeError;
  }
  Error CloseWrite() override { return {}; }
  Error Close() override { return {}; }
  Error SetReadTimeout(Duration) override { return {}; }
  Error SetWriteTimeout(Duration) override { return {}; }
  platform::PipePeer Peer() const override { return {}; }

  std::vector<std::string> writes;
  Error writeError;
  int reads = 0;

 private:
  std::deque<std::string> pieces_;
  Error end_;
};

// Every message until the end of the stream or an error (returned as "ERR:<text>").
std::vector<std::string> readAll(IChannel& c) {
  std::vector<std::string> out;
  // The bound turns a channel that never reports its end into a test failure instead of an endless
  // loop.
  for (int i = 0; i < 100; ++i) {
    auto m = c.Read();
    if (!m.ok()) {
      out.push_back("ERR:" + m.error().message());
      return out;
    }
    // A result without a value is the end of the stream; an empty message has a value and is kept
    // as "".
    if (!m->has_value()) return out;
    out.push_back(ToString(**m));
  }
  ADD_FAILURE() << "no end of stream";
  return out;
}

TEST(StringIpc, SplitsFramesWhereverTheReadsFall) {
  // In the near-delimiter case the second message ends in "^", so three carets stand in a row and
  // the delimiter starts at the second. A search that skips past a failed match would miss it.
  const struct {
    const char* name;
    std::deque<std::string> pieces;
    std::vector<std::string> want;
  } cases[] = {
      {"delimiter split across reads",
       {"hel", "lo^^2552", "*1814^^wor", "ld^", "^2552*1814^", "^"},
       {"hello", "world"}},
      {"several frames in one read, last without delimiter", {"a" + D + "bb" + D + "ccc"}, {"a", "bb", "ccc"}},
      {"empty frames", {D + D + "x" + D}, {"", "", "x"}},
      {"near-delimiters inside messages", {"^^2552*1814^x" + D + "^2552*1814^" + D}, {"^^2552*1814^x", "^2552*1814^"}},
      {"nothing at all", {}, {}},
      {"a message of 9000 bytes byte by byte", {}, {std::string(9000, 'q')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<std::string> pieces = c.pieces;
    // Only the 9000-byte case expects a message but lists no pieces; they are made here, one per
    // character, delimiter included.
    if (pieces.empty() && !c.want.empty()) {
      for (char ch : c.want[0] + D) pieces.emplace_back(1, ch);
    }
    ScriptedConn conn(pieces);
    StringIpc ipc(conn, kDelimiter);
    EXPECT_EQ(readAll(ipc), c.want);
    // The end of the stream is reported again, without reading past it.
    auto again = ipc.Read();
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->has_value());
  }
}

TEST(StringIpc, FrameLimitIs65536BytesWithTheDelimiter) {
  // The limit counts the delimiter: 65536 less its 13 bytes leaves 65523 for the message.
  const size_t largest = kMaxFrameSize - kDelimiter.size();
  {
    // More than 65536 bytes are waiting here, yet both frames pass, because the limit applies to
    // each frame and not to what has been buffered.
    ScriptedConn conn({std::string(largest, 'a') + D + "next" + D});
    StringIpc ipc(conn, kDelimiter);
    auto got = readAll(ipc);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), largest);
    EXPECT_EQ(got[1], "next");
  }
  // The first is one byte over with its delimiter in place; the second has no delimiter at all and
  // must be refused without one.
  for (const std::string& tooBig : {std::string(largest + 1, 'a') + D, std::string(70000, 'b')}) {
    ScriptedConn conn({"ok" + D, tooBig, "never" + D});
    StringIpc ipc(conn, kDelimiter);
    auto got = readAll(ipc);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "ok");
    EXPECT_EQ(got[1], "ERR:" + ErrFrameTooLong().message());
    // The channel stays failed.
    auto again = ipc.Read();
    EXPECT_TRUE(again.error().Is(ErrFrameTooLong()));
  }
}

TEST(StringIpc, ReadErrorsEndTheChannelAndWritesAddTheDelimiter) {
  const Error broken = Error::New("device gone");
  ScriptedConn conn({"one" + D + "part"}, broken);
  StringIpc ipc(conn, kDelimiter);
  // An error drops the unfinished "part", whereas a clean end delivers a last message that lacks
  // its delimiter.
  EXPECT_EQ(readAll(ipc), (std::vector<std::string>{"one", "ERR:device gone"}));
  // The count must stay the same below: the error is remembered, and the connection is not asked
  // again.
  const int reads = conn.reads;
  EXPECT_TRUE(ipc.Read().error().Is(broken));
  EXPECT_EQ(conn.reads, reads);

  ASSERT_FALSE(ipc.Write(ToBytes("{\"a\":1}")));
  // An empty message still goes out, as a delimiter alone.
  ASSERT_FALSE(ipc.Write({}));
  EXPECT_EQ(conn.writes, (std::vector<std::string>{"{\"a\":1}" + D, D}));
  conn.writeError = Error::New("pipe broken");
  EXPECT_EQ(ipc.Write(ToBytes("x")).message(), "pipe broken");
}

// Appends its tag on the way out and removes it (checking it) on the way in.
class TagPipe final : public IPipe {
 public:
  explicit TagPipe(char tag) : tag_(tag) {}
  Result<Bytes> Read(std::span<const uint8_t> d) override {
    // The empty check comes first because back() on an empty span is undefined.
    if (d.empty() || d.back() != tag_) return Errorf("missing tag {}", tag_);
    return Bytes(d.begin(), d.end() - 1);
  }
  Result<Bytes> Write(std::span<const uint8_t> d) override {
    if (fail) return Error::New("transform failed");
    Bytes out(d.begin(), d.end());
    out.push_back(static_cast<uint8_t>(tag_));
    return out;
  }
  bool fail = false;

 private:
  char tag_;
};

TEST(ChannelPipe, TransformsApplyInOrderInAndInReverseOut) {
  // Arriving "m21" loses 1 to the oldest transform, then 2 to the next, and leaves "m". In "m12"
  // the oldest finds 2 at the end and refuses.
  ScriptedConn conn({"m12" + D, "m21" + D});
  StringIpc ipc(conn, kDelimiter);
  ChannelPipe ch(ipc);
  ASSERT_FALSE(ch.Write(ToBytes("plain")));
  ch.AddPipe(std::make_unique<TagPipe>('1'));
  auto second = std::make_unique<TagPipe>('2');
  // The channel takes ownership below; this pointer lets the test switch on the failure later and
  // is valid only while ch keeps the transform.
  TagPipe* secondRaw = second.get();
  ch.AddPipe(std::move(second));
  // Out: newest first, so the oldest transform's tag ends up outermost.
  ASSERT_FALSE(ch.Write(ToBytes("m")));
  EXPECT_EQ(conn.writes, (std::vector<std::string>{"plain" + D, "m21" + D}));
  // In: oldest first; "m12" has its tags in the wrong order.
  auto first = ch.Read();
  EXPECT_EQ(first.error().message(), "missing tag 1");
  // A refused transform costs only its own frame; unlike a framing error, it leaves the channel
  // usable.
  auto ok = ch.Read();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ToString(**ok), "m");
  // A failing transform writes nothing.
  secondRaw->fail = true;
  EXPECT_EQ(ch.Write(ToBytes("x")).message(), "transform failed");
  EXPECT_EQ(conn.writes.size(), 2u);
}

}  // namespace
}  // namespace k7::ipc
