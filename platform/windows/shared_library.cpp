#include "platform/windows/win.h"
#include "platform/shared_library.h"

namespace k7::platform {

Result<SharedLibrary> SharedLibrary::Open(const std::string& file) {
  auto wfile = win::Wide(file);
  if (!wfile.ok()) return wfile.error();
  // The program's folder and the system folder only: never the current folder.
  HMODULE h = ::LoadLibraryExW(wfile->c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!h) return Errorf("load {}: {}", file, win::ErrorText(::GetLastError()));
  return SharedLibrary(std::shared_ptr<void>(h, [](void* p) { ::FreeLibrary(static_cast<HMODULE>(p)); }));
}

Result<void*> SharedLibrary::Symbol(const char* symbol) const {
  FARPROC p = ::GetProcAddress(static_cast<HMODULE>(handle_.get()), symbol);
  if (!p) return Errorf("symbol {}: {}", symbol, win::ErrorText(::GetLastError()));
  return reinterpret_cast<void*>(p);
}

}  // namespace k7::platform
