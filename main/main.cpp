// The agent's entry point: no arguments, no command line; the service wrapper drives
// the program.
#include <cstdlib>

#include "lib/logger/logger.h"
#include "lib/service/program.h"
#include "platform/service.h"
#include "util/crypto/openssl_init.h"

namespace {

// K7_BACKOFF_UNIT_MS: the redial back-off's unit in milliseconds instead of a second,
// for tests that make the agent redial many times; unset, empty or not a positive
// number leaves the production unit.
k7::service::Options OptionsFromEnvironment() {
  k7::service::Options o;
  if (const char* v = std::getenv("K7_BACKOFF_UNIT_MS"); v && *v) {
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    if (*end == '\0' && ms > 0 && ms <= 1000) o.backoff_unit = std::chrono::milliseconds(ms);
  }
  return o;
}

}  // namespace

int main() {
  k7::crypto::StartOpenSsl();
  using namespace k7;
  auto& log = logger::Get("");
  service::Program program(OptionsFromEnvironment());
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
