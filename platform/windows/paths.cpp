#include <shlobj.h>

#include <cstdlib>

#include "platform/windows/win.h"
#include "platform/paths.h"

namespace k7::platform {

Result<std::string> CommonAppDataFolder() {
  // PROGRAMDATA is the variable Windows itself sets to this folder; honouring it lets
  // an installation (or a test) place the data folder elsewhere.
  if (const wchar_t* v = ::_wgetenv(L"PROGRAMDATA")) return win::Narrow(v);
  wchar_t buf[MAX_PATH] = {};
  HRESULT hr = ::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf);
  if (FAILED(hr)) return win::WinError("known folder", "common application data", static_cast<DWORD>(hr));
  return win::Narrow(buf);
}

}  // namespace k7::platform
