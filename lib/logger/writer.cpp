#include "lib/logger/writer.h"
#include "lib/utils/files.h"

#include <cstdio>
#include <filesystem>
#include <map>

#include "lib/logger/stderr_file.h"

namespace k7::logger {

Error RotateLogWriter::OpenLocked() {
  auto f = platform::File::Open(path_, platform::kWriteOnly | platform::kAppend | platform::kCreate, 0600);
  if (!f.ok()) {
    WriteStderrFile("Failed to open log at '" + path_ + "'");
    return f.error();
  }
  fp_ = std::move(*f);
  return {};
}

Error RotateLogWriter::Write(std::string_view bytes) {
  std::lock_guard l(lock_);
  if (!fp_.is_open()) {
    if (auto err = OpenLocked()) return err;
  }
  auto size = fp_.Size();
  if (!size.ok()) {
    WriteStderrFile("Failed to stat log at '" + path_ + "'");
    return size.error();
  }
  if (*size > kRotateSize) {
    if (auto err = fp_.Close()) {
      WriteStderrFile("Failed to close log at '" + path_ + "'");
      return err;
    }
    std::error_code ec;  // errors of the shuffle are ignored
    std::filesystem::remove(utils::PathOf(path_ + "_" + std::to_string(kRotateKeep)), ec);
    for (int n = kRotateKeep - 1; n >= 1; --n) {
      std::filesystem::rename(utils::PathOf(path_ + "_" + std::to_string(n)),
                              utils::PathOf(path_ + "_" + std::to_string(n + 1)), ec);
    }
    std::filesystem::rename(utils::PathOf(path_), utils::PathOf(path_ + "_1"), ec);
    if (auto err = OpenLocked()) return err;
  }
  // The whole entry in one write, so the rotation above falls only between entries.
  return fp_.Write(bytes);
}

std::shared_ptr<RotateLogWriter> WriterFor(const std::string& path) {
  static std::mutex mu;
  static auto* writers = new std::map<std::string, std::shared_ptr<RotateLogWriter>>();
  std::lock_guard l(mu);
  auto& w = (*writers)[path];
  if (!w) w = std::make_shared<RotateLogWriter>(path);
  return w;
}

std::string ToCRLF(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 8);
  for (char c : in) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

Error CRLFSink::Write(std::string_view bytes) {
  // One entry, one write: written in pieces, each under the writer's lock on its own,
  // another entry or a rotation could fall between them, splitting the line.
  return next_->Write(ToCRLF(bytes));
}

Error StdoutSink::Write(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) return Error::New("write to standard output failed");
  std::fflush(stdout);
  return {};
}

}  // namespace k7::logger
