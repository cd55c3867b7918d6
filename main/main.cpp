// The agent's entry point: the service wrapper drives the program. It takes no
// arguments: any it is given are answered without starting the agent.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/crypto/secure_memory.h"
#include "lib/logger/logger.h"
#include "lib/service/program.h"
#include "lib/utils/system_lock.h"
#include "main/options.h"
#include "platform/service.h"

namespace {

// Both named locks are made while the program loads, so their paths are fixed before
// anything runs.
[[maybe_unused]] const bool kNamedLocksCreated = (k7::utils::DBCritical(), k7::utils::SyncCritical(), true);

constexpr const char* kUsage =
    "usage: %s\n"
    "The Ostrinda K7 Identity Agent Service. It takes no arguments: the service manager\n"
    "starts it (systemd unit zarnk7ia-service.service, or the Windows service\n"
    "zarnk7ia-service); started by hand it runs in the foreground until stopped.\n"
    "  --help     this text\n"
    "  --version  the agent's version\n";

// --help and --version are answered; anything else is a usage error (exit status 2).
// Never starts a second agent beside a running one.
int AnswerArguments(int argc, char** argv) {
  const char* program = argv[0] ? argv[0] : k7::service::kServiceName;
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s %s\n", k7::service::kServiceName, k7::service::kAgentVersion);
    return EXIT_SUCCESS;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(kUsage, program);
    return EXIT_SUCCESS;
  }
  std::fprintf(stderr, "%s: unexpected argument '%s'\n", program, argv[1]);
  std::fprintf(stderr, kUsage, program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace k7;
  if (argc > 1) return AnswerArguments(argc, argv);
  auto& log = logger::Get("");
  // Before any secret is read: no dump of the process holds verifiers or keys.
  if (auto err = crypto::ProtectProcessMemory()) log.Warn("the process memory is not fully protected: {}", err);
  service::Program program(agent::AgentOptions());
  auto svc = platform::Service::New(
      {service::kServiceName, service::kDisplayName, service::kDescription}, program);
  if (!svc.ok()) {
    log.Fatal("{}", svc.error());
    std::_Exit(EXIT_FAILURE);
  }
  if (auto err = (*svc)->Run()) log.Error("{}", err);
  // Workers that did not end in time are abandoned here, without running the
  // destructors of objects they may still use.
  std::_Exit(EXIT_SUCCESS);
}
