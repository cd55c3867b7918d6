/*
 * Keeps one process-wide file for error text, guarded by g_mu, and writes to stderr while that
 * file is not open. InitStdErrFile opens it, writes a marker through WriteStderrFile, then
 * redirects standard error to it.
 */
#include "lib/logger/stderr_file.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/fs.h"
#include "platform/local_time.h"
#include "platform/stdio.h"

namespace k7::logger {
namespace {

std::mutex g_mu;
platform::File& StderrFile() {
  static auto* f = new platform::File();
  return *f;
}

}  // namespace

void WriteStderrFile(std::string_view text) {
  std::lock_guard l(g_mu);
  std::string line(text);
  line += "\r\n";
  auto& f = StderrFile();
  if (f.is_open()) {
    (void)f.Write(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

Error InitStdErrFile(const std::string& path) {
  auto f = platform::File::Open(path, platform::kWriteOnly | platform::kAppend | platform::kCreate, 0666);
  if (!f.ok()) return f.error();
  {
    // Released before the marker is written, because WriteStderrFile locks g_mu itself and
    // std::mutex is not recursive.
    std::lock_guard l(g_mu);
    StderrFile() = std::move(*f);
  }
  const auto local = platform::LocalTimeOf(std::time(nullptr));
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local.tm);
  // %z itself is not the numeric offset on every system.
  const long off = local.utc_offset < 0 ? -local.utc_offset : local.utc_offset;
  WriteStderrFile(fmt::format("\n\nInit at {} {}{:02}{:02}\n", buf, local.utc_offset < 0 ? '-' : '+', off / 3600,
                              (off % 3600) / 60));
  std::lock_guard l(g_mu);
  return platform::RedirectStderr(StderrFile());
}

}  // namespace k7::logger
