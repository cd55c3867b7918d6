// A DLL that says where it was loaded: when a process maps it, it appends that
// process's program path to the file named by K7_MARKER_FILE. A planted openssl.cnf
// names it as an OpenSSL provider module; a line in the file means OpenSSL read the
// configuration and loaded a DLL of the configuration's choosing.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t marker[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(L"K7_MARKER_FILE", marker, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return TRUE;
  wchar_t program[MAX_PATH];
  const DWORD len = ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  HANDLE f = ::CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return TRUE;
  char line[4 * MAX_PATH + 2];
  int bytes = ::WideCharToMultiByte(CP_UTF8, 0, program, static_cast<int>(len), line, sizeof line - 2, nullptr, nullptr);
  line[bytes++] = '\n';
  DWORD written = 0;
  ::WriteFile(f, line, static_cast<DWORD>(bytes), &written, nullptr);
  ::CloseHandle(f);
  return TRUE;
}
