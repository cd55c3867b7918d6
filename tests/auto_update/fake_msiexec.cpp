// A stand-in for the Windows installer (Windows builds only): records its process id,
// "-" for the process group and its arguments, one per line, in "rec.<pid>" beside
// itself, written whole under a temporary name first.
#include <windows.h>

#include <string>

namespace {

std::string Utf8(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  const DWORD len = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return 2;
  std::wstring dir(self, len);
  dir.resize(dir.find_last_of(L'\\') + 1);
  const std::wstring rec = dir + L"rec." + std::to_wstring(::GetCurrentProcessId());
  std::string text = std::to_string(::GetCurrentProcessId()) + "\n-\n";
  for (int i = 1; i < argc; ++i) text += Utf8(argv[i]) + "\n";
  HANDLE h = ::CreateFileW((rec + L".tmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const BOOL ok = ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(h);
  if (!ok || !::MoveFileExW((rec + L".tmp").c_str(), rec.c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;
  return 0;
}
