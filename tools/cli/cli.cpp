#include "tools/cli/cli.h"

#include "lib/auto_update/auto_update.h"
#include "lib/logger/logger.h"

namespace k7::tools {

std::string VersionText(const std::string& tool) { return tool + " " + auto_update::kAgentVersion; }

Common::Common(CLI::App& app, std::string tool) : app_(app), tool_(std::move(tool)) {
  app_.name(tool_);
  app_.set_version_flag("--version", VersionText(tool_), "print the version and exit");
  app_.add_flag("--verbose", verbose_, "show the libraries' log lines (on standard error)");
}

int Common::Parse(int argc, char** argv) {
  // Quiet from the start: a logger used while parsing must not write to standard output.
  logger::UseStandardError(std::nullopt);
  try {
    app_.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version are "errors" of status 0 to CLI11; every other one is a
    // mistake in the command line.
    const int rc = app_.exit(e);
    return rc == 0 ? 0 : kUsageError;
  }
  logger::UseStandardError(verbose_ ? std::optional<logger::Level>(logger::Level::kDebug) : std::nullopt);
  return -1;
}

}  // namespace k7::tools
