// The log levels file: "component=level" lines, read when the loggers are bound to the
// log file at start.
//
// Input: the file's content.
//
// Checked: the parser keeps only lines of one "=" and a decimal level, names without a
// line end; each component logger ends at the level of the last line naming it (the
// information level when none does), levels beyond the ends included; lines at every
// level are then written or dropped as that level says.
#include <climits>
#include <map>

#include "fuzz/fuzz_support.h"
#include "lib/logger/logger.h"

using k7fuzz::Check;
namespace logger = k7::logger;

namespace {
constexpr const char* kComponents[] = {"lib_ipc", "lib_db", "lib_crypto", "lib_utils"};
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  k7fuzz::DataFolder();
  for (const char* c : kComponents) (void)logger::Get(c);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content = k7fuzz::AsText(data, size);
  const auto parsed = logger::ParseLevels(content);
  std::map<std::string, int, std::less<>> last;
  for (const auto& [name, level] : parsed) {
    Check(name.find('\n') == std::string::npos && name.find('=') == std::string::npos, "a name with a line end or '='");
    last[name] = level;
  }

  const std::string levels = k7fuzz::DataPath("levels");
  k7fuzz::WriteFile(levels, content);
  logger::ResetLogPathAndLogLevel(k7fuzz::DataPath("log/agent.log"), levels);

  for (const char* c : kComponents) {
    auto& l = logger::Get(c);
    auto it = last.find(c);
    const int want = it != last.end() ? it->second : static_cast<int>(logger::Level::kInfo);
    Check(static_cast<int>(l.level()) == want, std::string("the level of ") + c);
    for (int level = 0; level <= 6; ++level) {
      Check(l.Enabled(static_cast<logger::Level>(level)) == (level <= want), "a line at a level the file excludes");
    }
    l.Debug("levels {} {}", c, want);
  }
  return 0;
}
