#include "platform/windows/win.h"

namespace k7::platform::win {

Result<std::wstring> Wide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  // The first call only measures. It would fail on a length of zero, hence the early return for
  // empty text; with the length given explicitly, n counts no terminator.
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return WinError("convert", "text to UTF-16", ::GetLastError());
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

Result<std::string> Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                0, nullptr, nullptr);
  if (n <= 0) return WinError("convert", "text to UTF-8", ::GetLastError());
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

Result<std::wstring> WidePath(std::string_view utf8) {
  auto w = Wide(utf8);
  if (!w.ok()) return w.error();
  std::wstring path = std::move(*w);
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  // Short paths go to the calls as they are (relative ones included).
  if (path.size() < MAX_PATH - 12 || path.rfind(L"\\\\?\\", 0) == 0) return path;
  // Asked with no buffer, the call counts the terminator; the second call does not, so the resize
  // drops it.
  DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return WinError("resolve", utf8, ::GetLastError());
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (n == 0) return WinError("resolve", utf8, ::GetLastError());
  full.resize(n);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
  return L"\\\\?\\" + full;
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    auto narrow = Narrow(std::wstring_view(buf, n));
    if (narrow.ok()) text = std::move(*narrow);
  }
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // An unknown code or a message that cannot be converted still yields a text, such as "Windows
  // error 12345".
  if (text.empty()) text = fmt::format("Windows error {}", code);
  return text;
}

Error WinError(std::string_view op, std::string_view what, DWORD code) {
  return Error::Code(fmt::format("{} {}: {}", op, what, ErrorText(code)), "os", static_cast<long>(code),
                     static_cast<int>(code));
}

Result<std::vector<BYTE>> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  std::vector<BYTE> out(size);
  if (!::CreateWellKnownSid(type, nullptr, out.data(), &size)) {
    return WinError("security", "well-known SID", ::GetLastError());
  }
  out.resize(size);
  return out;
}

Result<std::vector<BYTE>> ProcessUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return WinError("security", "process token", ::GetLastError());
  }
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) {
    return WinError("security", "process user", ::GetLastError());
  }
  PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  return std::vector<BYTE>(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + ::GetLengthSid(user));
}

Result<bool> IsServiceOwner(PSID owner) {
  if (!owner || !::IsValidSid(owner)) return false;
  for (auto who : {WellKnownSid(WinLocalSystemSid), WellKnownSid(WinBuiltinAdministratorsSid), ProcessUserSid()}) {
    if (!who.ok()) return who.error();
    if (::EqualSid(owner, who->data())) return true;
  }
  return false;
}

// Adds no blank around the word; separating arguments is the caller's part.
void AppendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      // The closing quote follows: a single trailing backslash, as in "C:\my dir\", would escape
      // it and let the argument run on.
      cmd.append(backslashes * 2, L'\\');
      break;
    }
    // Two backslashes before a quote become five: four read back as two, the fifth escapes the
    // quote. Before other characters they stay two.
    cmd.append(arg[i] == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    cmd += arg[i];
  }
  cmd += L'"';
}

}  // namespace k7::platform::win
