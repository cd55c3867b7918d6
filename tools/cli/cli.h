// The options and exit statuses every tool shares:
//   --version   prints "<tool> <agent version>" and exits 0
//   --verbose   the libraries' log lines on standard error (otherwise none)
//   --help      exits 0; a usage error prints the reason and exits 2
//
//   CLI::App app{"..."};
//   k7::tools::Common common(app, "k7-status");
//   ...
//   K7_TOOL_PARSE(common, argc, argv);
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace k7::tools {

inline constexpr int kUsageError = 2;

class Common {
 public:
  Common(CLI::App& app, std::string tool);
  // The exit status to end with at once (0 after --help or --version, kUsageError after
  // a usage error), or -1 to go on. Routes the log lines as --verbose asks.
  int Parse(int argc, char** argv);
  bool verbose() const { return verbose_; }
  const std::string& tool() const { return tool_; }

 private:
  CLI::App& app_;
  std::string tool_;
  bool verbose_ = false;
};

// "<tool> <agent version>".
std::string VersionText(const std::string& tool);

}  // namespace k7::tools

#define K7_TOOL_PARSE(common, argc, argv)                     \
  do {                                                        \
    if (int k7_rc_ = (common).Parse((argc), (argv)); k7_rc_ >= 0) \
      return k7_rc_;                                          \
  } while (false)
