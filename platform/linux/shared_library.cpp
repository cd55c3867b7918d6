/*
 * Loads a library at run time and looks up its symbols, closing it when the last shared handle
 * goes.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace k7::platform {

Result<SharedLibrary> SharedLibrary::Open(const std::string& file) {
  // RTLD_NOW makes unresolved functions fail here, not at a later call.
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return Errorf("load {}: {}", file, ::dlerror());
  return SharedLibrary(std::shared_ptr<void>(h, [](void* p) { ::dlclose(p); }));
}

Result<void*> SharedLibrary::Symbol(const char* symbol) const {
  ::dlerror();
  void* p = ::dlsym(handle_.get(), symbol);
  if (!p) {
    const char* why = ::dlerror();
    return Errorf("symbol {}: {}", symbol, why ? why : "not found");
  }
  return p;
}

}  // namespace k7::platform
