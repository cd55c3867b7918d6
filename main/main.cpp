// The agent's entry point: no arguments, no command line; the service wrapper drives
// the program.
#include <cstdlib>

#include "lib/logger/logger.h"
#include "lib/service/program.h"
#include "platform/service.h"

int main() {
  using namespace k7;
  auto& log = logger::Get("");
  service::Program program;
  auto svc = platform::Service::New(
      {service::kServiceName, service::kDisplayName, service::kDescription}, program);
  if (!svc.ok()) {
    log.Fatal("{}", svc.error());
    std::quick_exit(EXIT_FAILURE);
  }
  if (auto err = (*svc)->Run()) log.Error("{}", err);
  // Workers that did not end in time are abandoned here, without running the
  // destructors of objects they may still use.
  std::quick_exit(EXIT_SUCCESS);
}
