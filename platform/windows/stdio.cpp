#include <io.h>

#include <cerrno>

#include "platform/windows/win.h"
#include "platform/stdio.h"

namespace k7::platform {

Error RedirectStderr(const File& file) {
  // Both views of standard error: the C runtime's descriptor 2 (and stderr) and the
  // process's handle, which the system's own crash reports use.
  if (::_dup2(file.native_handle(), 2) != 0) return OsError("dup2", file.path(), errno);
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(2));
  if (h == INVALID_HANDLE_VALUE || !::SetStdHandle(STD_ERROR_HANDLE, h)) {
    return win::WinError("SetStdHandle", file.path(), ::GetLastError());
  }
  return {};
}

// A service has no console of its own; the service manager keeps its state.
Result<Console> OpenConsole() { return Error::New("no console"); }

}  // namespace k7::platform
