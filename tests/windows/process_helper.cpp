// The program the process tests start: it writes the arguments it received, as the C
// runtime and as CommandLineToArgvW read its command line, to the file named by
// K7_ECHO_OUT (each argument in hex, one per line), and first waits for the event named
// by K7_ECHO_WAIT when that is set, so a test can see that nobody waited for it.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Hex(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, utf8.data(), n, nullptr, nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : utf8) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* out = _wgetenv(L"K7_ECHO_OUT");
  if (!out) return 2;
  if (const wchar_t* wait = _wgetenv(L"K7_ECHO_WAIT")) {
    HANDLE ev = ::OpenEventW(SYNCHRONIZE, FALSE, wait);
    if (!ev) return 3;
    ::WaitForSingleObject(ev, 60000);
    ::CloseHandle(ev);
  }
  std::string text;
  for (int i = 1; i < argc; ++i) text += "crt " + Hex(argv[i]) + "\n";
  int n = 0;
  wchar_t** shell = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  for (int i = 1; shell && i < n; ++i) text += "shell " + Hex(shell[i]) + "\n";
  text += "end\n";
  // Written under another name and renamed, so the test never reads half a file.
  const std::wstring tmp = std::wstring(out) + L".tmp";
  FILE* f = _wfopen(tmp.c_str(), L"wb");
  if (!f) return 4;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return ::MoveFileExW(tmp.c_str(), out, MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}
