/*
 * Backs the fuzz targets with a per-process scratch folder, quiet logging, input splitting and an
 * in-memory connection. Paths and log setup go through DataFolder, so whichever helper runs first
 * creates the folder and sets PROGRAMDATA; later calls reuse the result. Failed set-up steps
 * tested with Check end the process.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/logger/logger.h"

namespace k7fuzz {

void Check(bool ok, std::string_view what) {
  if (ok) return;
  // The precision bounds the print, since a string_view need not end in NUL.
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

namespace {
std::string& rootSlot() {
  static std::string root;
  return root;
}
// Runs at normal exit only: abort in Check skips atexit handlers, so a failed check leaves the
// folder behind.
void removeRoot() {
  std::error_code ec;
  if (!rootSlot().empty()) std::filesystem::remove_all(rootSlot(), ec);
}
}  // namespace

const std::string& DataFolder() {
  static const std::string data = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "k7-fuzz-XXXXXX").string();
    Check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    // Must precede atexit: a static built before the handler is registered outlives it, so
    // removeRoot can still read the path.
    rootSlot() = tmpl;
    std::atexit(removeRoot);
    ::setenv("PROGRAMDATA", tmpl.c_str(), 1);
    // The agent's data folder under the common application data folder.
    std::string d = tmpl + "/Ostrinda/K7IdentityAgent";
    std::filesystem::create_directories(d + "/log");
    return d;
  }();
  return data;
}

std::string DataPath(std::string_view name) { return DataFolder() + "/" + std::string(name); }

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  Check(out.good(), "write " + path);
}

void QuietLogs() {
  static const bool done = [] {
    std::string levels;
    for (const char* c : {"lib_activity_service", "lib_auto_update", "lib_crypto", "lib_db", "lib_device_uuid",
                          "lib_handler", "lib_ipc", "lib_login_manager", "lib_quit_manager", "lib_service", "lib_srp",
                          "lib_system", "lib_updater", "lib_user_platform", "lib_utils", "lib_websocket"}) {
      levels += std::string(c) + "=2\n";
    }
    WriteFile(DataPath("fuzz-levels"), levels);
    k7::logger::ResetLogPathAndLogLevel(DataPath("log/agent.log"), DataPath("fuzz-levels"));
    return true;
  }();
  (void)done;
}

// The views point into the input, which must outlive them. Empty input gives one empty part, and
// "a,b," split at ',' gives "a", "b" and "".
std::vector<std::string_view> Split(std::string_view input, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = input.find(separator, start);
    parts.push_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

k7::Result<size_t> MemoryConnection::Read(std::span<uint8_t> buf) {
  // With 10 bytes left, a 64-byte buffer and chunk 4, reads return 4, 4, 2, then 0 for end of
  // stream.
  size_t n = std::min(buf.size(), input_.size() - pos_);
  if (chunk_ > 0) n = std::min(n, chunk_);
  std::copy_n(input_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
  pos_ += n;
  return n;
}

k7::Error MemoryConnection::Write(std::span<const uint8_t> data) {
  // One entry per call, so callers can inspect each write separately.
  writes_.emplace_back(data.begin(), data.end());
  return {};
}

}  // namespace k7fuzz
