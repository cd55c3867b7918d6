#include "tests/support/support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/utils/config.h"
#include "lib/utils/device_status.h"

namespace fs = std::filesystem;

namespace k7test {
namespace {

std::string MakeTemp(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  char* p = ::mkdtemp(tmpl.data());
  if (!p) std::abort();
  return p;
}

}  // namespace

TempDataFolder::TempDataFolder() {
  root_ = MakeTemp("k7data-");
  data_ = root_ + "/Ostrinda/K7IdentityAgent";
  fs::create_directories(data_ + "/log");
  if (const char* old = std::getenv("PROGRAMDATA")) {
    had_programdata_ = true;
    old_programdata_ = old;
  }
  ::setenv("PROGRAMDATA", root_.c_str(), 1);
  k7::utils::Config().ClearCache();
  k7::utils::ResetDeviceStatusForTest();
}

TempDataFolder::~TempDataFolder() {
  if (had_programdata_) {
    ::setenv("PROGRAMDATA", old_programdata_.c_str(), 1);
  } else {
    ::unsetenv("PROGRAMDATA");
  }
  k7::utils::Config().ClearCache();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TempDataFolder::Write(const std::string& sub, const std::string& content) const {
  fs::path p(Path(sub));
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string TempDataFolder::Read(const std::string& sub) const {
  std::ifstream in(Path(sub), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempDataFolder::Exists(const std::string& sub) const { return fs::exists(Path(sub)); }

TempDir::TempDir() : path_(MakeTemp("k7tmp-")) {}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

LogCapture::LogCapture() {
  k7::logger::SetObserver([this](std::string_view component, k7::logger::Level level, std::string_view line) {
    std::lock_guard l(mu_);
    entries_.push_back({std::string(component), level, std::string(line)});
  });
}

LogCapture::~LogCapture() { k7::logger::SetObserver(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (auto& e : entries_) out.push_back(e.line);
  return out;
}

namespace {
// The msg value of a line, unescaped enough to search in.
std::string MessageOf(const std::string& line) {
  auto pos = line.find(" msg=");
  if (pos == std::string::npos) return line;
  pos += 5;
  if (line[pos] != '"') return line.substr(pos, line.find(' ', pos) - pos);
  std::string out;
  for (size_t i = pos + 1; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      char n = line[++i];
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    } else if (line[i] == '"') {
      break;
    } else {
      out += line[i];
    }
  }
  return out;
}
}  // namespace

bool LogCapture::Contains(const std::string& text) const {
  std::lock_guard l(mu_);
  for (auto& e : entries_) {
    if (MessageOf(e.line).find(text) != std::string::npos) return true;
  }
  return false;
}

bool LogCapture::Contains(k7::logger::Level level, const std::string& text) const {
  std::lock_guard l(mu_);
  for (auto& e : entries_) {
    if (e.level == level && MessageOf(e.line).find(text) != std::string::npos) return true;
  }
  return false;
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Contains(text); }, timeout);
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string BuiltProgram(const std::string& name) {
  // Test binaries live in <build>/tests/<module>/; programs are found by CMake's
  // K7_BUILD_DIR definition.
  return std::string(K7_BUILD_DIR) + "/" + name;
}

}  // namespace k7test
