// Outputs of the component loggers: the rotating log file and the CR LF transformer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "lib/utils/error.h"
#include "platform/fs.h"

namespace k7::logger {

inline constexpr int64_t kRotateSize = 1048576;
inline constexpr int kRotateKeep = 16;

// Where a logger's entries go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Error Write(std::string_view bytes) = 0;
};

// Appends to `path`; before a write that finds the file above 1 MiB, the file is
// rotated to path_1 ... path_16 (newest first). Each call is one whole entry, written
// under the lock, so entries never interleave and a rotation falls between entries.
class RotateLogWriter : public Sink {
 public:
  explicit RotateLogWriter(std::string path) : path_(std::move(path)) {}
  Error Write(std::string_view bytes) override;
  const std::string& path() const { return path_; }

 private:
  Error OpenLocked();
  std::mutex lock_;
  std::string path_;
  platform::File fp_;
};

// The shared writer of a path, created the first time the path is seen.
std::shared_ptr<RotateLogWriter> WriterFor(const std::string& path);

// Copies its input, writing every line feed as CR LF.
std::string ToCRLF(std::string_view in);

// Passes each entry to `next` whole, with CR LF line ends.
class CRLFSink : public Sink {
 public:
  explicit CRLFSink(std::shared_ptr<Sink> next) : next_(std::move(next)) {}
  Error Write(std::string_view bytes) override;

 private:
  std::shared_ptr<Sink> next_;
};

// Standard output (before the loggers are bound).
class StdoutSink : public Sink {
 public:
  Error Write(std::string_view bytes) override;
};

}  // namespace k7::logger
