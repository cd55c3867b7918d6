#include <cwchar>
#include <vector>

#include "platform/windows/win.h"
#include "platform/registry.h"

namespace k7::platform {
namespace {

Error RegError(std::string_view what, LONG code) {
  return Error::Code(fmt::format("{}: {}", what, win::ErrorText(static_cast<DWORD>(code))), "registry", code,
                     static_cast<int>(code));
}

}  // namespace

// The values live in the registry itself.
std::string RegistryRoot() { return "HKEY_LOCAL_MACHINE"; }

Result<RegistryKey> RegistryKey::OpenLocalMachine(std::string_view path) {
  auto wpath = win::Wide(path);
  if (!wpath.ok()) return wpath.error();
  HKEY key = nullptr;
  // The 64-bit view, whatever the program's own width.
  LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wpath->c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (rc != ERROR_SUCCESS) return RegError(path, rc);
  ::RegCloseKey(key);
  RegistryKey out;
  out.path_ = std::string(path);
  return out;
}

Result<std::string> RegistryKey::GetStringValue(std::string_view name) const {
  auto wpath = win::Wide(path_);
  if (!wpath.ok()) return wpath.error();
  auto wname = win::Wide(name);
  if (!wname.ok()) return wname.error();
  const std::string what = path_ + "\\" + std::string(name);
  HKEY key = nullptr;
  LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wpath->c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (rc != ERROR_SUCCESS) return RegError(what, rc);
  DWORD type = 0, size = 0;
  rc = ::RegQueryValueExW(key, wname->c_str(), nullptr, &type, nullptr, &size);
  std::vector<wchar_t> buf;
  // The value may grow between the two calls: ask again with the new size.
  while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      ::RegCloseKey(key);
      return RegError(what, ERROR_UNSUPPORTED_TYPE);
    }
    buf.assign(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    rc = ::RegQueryValueExW(key, wname->c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (rc == ERROR_SUCCESS) {
      size = got;
      break;
    }
    if (rc == ERROR_MORE_DATA) size = got;
  }
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return RegError(what, rc);
  // A stored string need not end in a null; one it does end in is not part of it.
  size_t n = size / sizeof(wchar_t);
  while (n > 0 && buf[n - 1] == L'\0') --n;
  return win::Narrow(std::wstring_view(buf.data(), n));
}

Result<std::string> ExpandEnvironmentStrings(std::string_view text) {
  auto wtext = win::Wide(text);
  if (!wtext.ok()) return wtext.error();
  if (wtext->empty()) return std::string();
  std::wstring out(wtext->size() + 64, L'\0');
  for (;;) {
    DWORD n = ::ExpandEnvironmentStringsW(wtext->c_str(), out.data(), static_cast<DWORD>(out.size()));
    if (n == 0) return win::WinError("expand", text, ::GetLastError());
    if (n <= out.size()) {
      out.resize(n - 1);  // n counts the terminating null
      return win::Narrow(out);
    }
    out.assign(n, L'\0');
  }
}

}  // namespace k7::platform
