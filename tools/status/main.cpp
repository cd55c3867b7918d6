// k7-status: the agent's state for an administrator or a monitoring check. Asks the
// running agent over its pipe (root only, like the whole pipe); when the agent does not
// answer, reports what its data folder shows.
//
//   k7-status            the state for people
//   k7-status --json     the same as one JSON object, for scripts
//
// Exit status: 0 healthy (connected, approved), 1 degraded (running, but not connected
// or not approved), 2 not running, not provisioned or its start-up failed (also a usage
// error), 3 the state could not be read (not root, no answer).
#include <CLI/CLI.hpp>

#include <cerrno>
#include <iostream>

#include "lib/ipc/server.h"
#include "lib/utils/agent_state.h"
#include "tools/cli/cli.h"
#include "tools/signin_client/client.h"
#include "tools/status/report.h"

int main(int argc, char** argv) {
  using namespace k7;
  CLI::App app{
      "Shows the identity agent's state: tenant, domain, device status, the directory connection, the last full "
      "sync, users stored, pending activities, version, data and log paths. Run as root. Exit status: 0 healthy, "
      "1 degraded (not connected or not approved), 2 not running or not provisioned (or a usage error), 3 the "
      "state could not be read."};
  tools::Common common(app, "k7-status");
  bool as_json = false;
  std::string pipe(ipc::kPipeName);
  int timeout = 10;
  app.add_flag("--json", as_json, "print one JSON object (for scripts)");
  app.add_option("--pipe", pipe, "the agent's pipe name or socket path")->capture_default_str();
  app.add_option("--timeout", timeout, "seconds to wait for the agent's answer")
      ->capture_default_str()
      ->check(CLI::Range(1, 600));
  K7_TOOL_PARSE(common, argc, argv);

  status::Report report;
  auto client = signin::Client::Dial(pipe, std::chrono::seconds(timeout));
  if (!client.ok()) {
    const auto os = client.error().Find("os");
    const bool denied = os && (os->sys_errno() == EACCES || os->sys_errno() == EPERM);
    report = status::FromFiles(denied ? "permission denied on the agent's pipe: run as root"
                                      : "the agent does not run (" + client.error().message() + ")",
                               denied);
  } else {
    auto answer = (*client)->Call(ipc::kActionStatus);
    ipc::StatusResult result;
    if (!answer.ok()) {
      report = status::FromFiles("the agent did not answer (" + answer.error().message() + ")", true);
    } else if (!answer->Success || json::Decode(answer->Data.text, result)) {
      report = status::FromFiles("the agent refused the status request: " + answer->Data.text, true);
    } else {
      report = status::FromAgent(result);
    }
  }
  if (as_json) {
    std::cout << json::Dump(status::ToJson(report)) << std::endl;
  } else {
    std::cout << status::ToText(report, utils::NowMillis()) << std::flush;
  }
  return report.health;
}
