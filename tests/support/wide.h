// UTF-8 and UTF-16 for the Windows tests' direct system calls (Windows only).
#pragma once

#include <windows.h>

#include <string>

namespace k7test {

inline std::wstring W(const std::string& s) {
  std::wstring out(s.size(), L'\0');
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline std::string U(const std::wstring& w) {
  std::string out(w.size() * 4, '\0');
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), static_cast<int>(out.size()),
                                nullptr, nullptr);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace k7test
