// Starting a program and leaving it to run: the program is looked up on PATH only
// (never in the current folder, where anyone who can write there could plant an
// "msiexec.exe"), its command line is quoted so that each argument reaches it as one
// word, and no handle of the agent is inherited.
#include <string>
#include <vector>

#include "platform/windows/win.h"
#include "platform/process.h"

namespace k7::platform {
namespace {

bool IsFile(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool HasExtension(const std::wstring& name) {
  const size_t dot = name.find_last_of(L'.');
  return dot != std::wstring::npos && name.find_first_of(L"\\/", dot) == std::wstring::npos;
}

// The program's full path: a name with a folder in it is taken as given; a bare name
// is looked for in each PATH folder in turn, with ".exe" added when it has no
// extension (CreateProcess starts only programs, so other PATHEXT kinds are no use).
Result<std::wstring> FindProgram(const std::string& program) {
  auto wide = win::Wide(program);
  if (!wide.ok()) return wide.error();
  if (wide->empty()) return Error::New("start: empty program name");
  if (wide->find_first_of(L"\\/:") != std::wstring::npos) {
    if (!IsFile(*wide)) return win::WinError("start", program, ERROR_FILE_NOT_FOUND);
    return *wide;
  }
  const std::wstring file = HasExtension(*wide) ? *wide : *wide + L".exe";
  std::wstring path;
  if (DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0); n > 0) {
    path.resize(n);
    n = ::GetEnvironmentVariableW(L"PATH", path.data(), n);
    path.resize(n);
  }
  for (size_t begin = 0; begin <= path.size();) {
    size_t end = path.find(L';', begin);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(begin, end - begin);
    begin = end + 1;
    // A folder may be written in quotes (it can hold a ';').
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    // An empty or relative entry would mean the current folder, or a folder under it.
    const bool drive = dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/');
    const bool unc = dir.size() >= 2 && dir[0] == L'\\' && dir[1] == L'\\';
    if (!drive && !unc) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    if (IsFile(dir + file)) return dir + file;
  }
  return win::WinError("start", program + " (not found on PATH)", ERROR_FILE_NOT_FOUND);
}

}  // namespace

Error StartDetached(const std::string& program, const std::vector<std::string>& args, bool new_process_group) {
  auto exe = FindProgram(program);
  if (!exe.ok()) return exe.error();
  // The program's own name first, in quotes (a path holds no quote); then the arguments.
  std::wstring cmd = L"\"" + *exe + L"\"";
  for (const auto& a : args) {
    auto w = win::Wide(a);
    if (!w.ok()) return w.error();
    if (w->find(L'\0') != std::wstring::npos) return Errorf("start {}: an argument holds a NUL", program);
    cmd += L' ';
    win::AppendQuoted(cmd, *w);
  }
  if (cmd.size() >= 32767) return win::WinError("start", program, ERROR_FILENAME_EXCED_RANGE);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (new_process_group ? CREATE_NEW_PROCESS_GROUP : 0);
  // No handle inherited: the program gets none of the agent's files, sockets, pipes or
  // locks, which would otherwise stay open for as long as it runs.
  if (!::CreateProcessW(exe->c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi)) {
    return win::WinError("start", program, ::GetLastError());
  }
  // Nobody waits for it; a Windows process leaves nothing behind for a parent to reap.
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

Result<std::string> InstallerProgram() {
  std::wstring dir(MAX_PATH, L'\0');
  UINT n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  if (n >= dir.size()) {
    dir.resize(n);
    n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  }
  if (n == 0 || n >= dir.size()) return win::WinError("GetSystemDirectoryW", "system folder", ::GetLastError());
  dir.resize(n);
  auto narrow = win::Narrow(dir);
  if (!narrow.ok()) return narrow.error();
  return *narrow + "\\msiexec.exe";
}

}  // namespace k7::platform
