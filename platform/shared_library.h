// Loading a shared library when it is first needed, rather than with the program.
#pragma once

#include <memory>
#include <string>

#include "lib/utils/error.h"

namespace k7::platform {

// A library loaded at run time; unloaded when the last copy goes.
class SharedLibrary {
 public:
  // Loads the library `file` (a file name found the system's usual way, or a path)
  // with every symbol bound at once.
  static Result<SharedLibrary> Open(const std::string& file);
  // The address of `symbol`, or an error naming it.
  Result<void*> Symbol(const char* symbol) const;

 private:
  explicit SharedLibrary(std::shared_ptr<void> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<void> handle_;
};

}  // namespace k7::platform
