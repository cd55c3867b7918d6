// The service wrapper: runs a program object with start and stop operations as a
// service of the operating system.
#pragma once

#include <memory>
#include <string>

#include "lib/utils/error.h"

namespace k7::platform {

class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  virtual Error Start() = 0;  // must return at once
  virtual Error Stop() = 0;   // returns once the program has stopped
};

struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
};

class Service {
 public:
  static Result<std::unique_ptr<Service>> New(ServiceConfig config, ServiceProgram& program);
  // Calls Start, waits for the stop request of the system, calls Stop and returns.
  // Linux: a foreground process; SIGTERM or SIGINT is the stop request.
  Error Run();

 private:
  Service(ServiceConfig config, ServiceProgram& program) : config_(std::move(config)), program_(program) {}
  ServiceConfig config_;
  ServiceProgram& program_;
};

}  // namespace k7::platform
