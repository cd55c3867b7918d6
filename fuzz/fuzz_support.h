// Helpers shared by the fuzz targets: a throw-away data folder, quiet loggers, an
// in-memory pipe connection and a check that aborts with a message (libFuzzer then
// keeps the input that broke it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/encoding.h"
#include "platform/pipe.h"

namespace k7fuzz {

// Aborts with `what` when `ok` is false.
void Check(bool ok, std::string_view what);

// Once per process: $PROGRAMDATA points at a fresh temporary folder holding an empty
// data folder, removed when the process exits. Returns the data folder.
const std::string& DataFolder();
// A path inside the data folder.
std::string DataPath(std::string_view name);
// Writes a whole file (replacing it).
void WriteFile(const std::string& path, std::string_view content);

// Binds every component logger to a log file in the data folder, at the error level, so
// that the failure paths still format their lines without flooding the output.
void QuietLogs();

// Parts of an input split at every `separator` byte.
std::vector<std::string_view> Split(std::string_view input, char separator);

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A pipe connection over bytes held in memory: reads hand out at most `chunk` bytes at
// a time (0 = as many as asked for), then end of stream; writes are collected.
class MemoryConnection final : public k7::platform::PipeConnection {
 public:
  MemoryConnection(std::span<const uint8_t> input, size_t chunk) : input_(input), chunk_(chunk) {}

  k7::Result<size_t> Read(std::span<uint8_t> buf) override;
  k7::Error Write(std::span<const uint8_t> data) override;
  k7::Error CloseWrite() override { return {}; }
  k7::Error Close() override {
    closed_ = true;
    return {};
  }
  k7::Error SetReadTimeout(k7::Duration) override { return {}; }
  k7::Error SetWriteTimeout(k7::Duration) override { return {}; }
  k7::platform::PipePeer Peer() const override { return {}; }

  const std::vector<k7::Bytes>& writes() const { return writes_; }
  bool closed() const { return closed_; }

 private:
  std::span<const uint8_t> input_;
  size_t chunk_;
  size_t pos_ = 0;
  std::vector<k7::Bytes> writes_;
  bool closed_ = false;
};

}  // namespace k7fuzz
