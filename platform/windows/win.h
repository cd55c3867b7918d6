// What the Windows bodies of the platform layer share: <windows.h> without the macros
// that would rename this layer's own functions, UTF-8 <-> UTF-16 at every call, and
// Windows errors as Error values.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/error.h"

// <windows.h> names its generic entry points as macros; these would otherwise rename
// the platform functions of the same name. The Windows calls are always spelled with
// their W suffix.
#undef ExpandEnvironmentStrings
#undef GetDiskFreeSpace
#undef LookupAccountName
#undef LookupAccountSid
#undef AddUsersToEncryptedFile
#undef QueryUsersOnEncryptedFile

namespace k7::platform::win {

// UTF-8 to UTF-16 and back; ill-formed input is an error, never a silent replacement.
Result<std::wstring> Wide(std::string_view utf8);
Result<std::string> Narrow(std::wstring_view utf16);

// A path for the wide file calls: backslashes, and the "\\?\" form for an absolute
// path too long for MAX_PATH (that form takes no "." or ".." and no forward slashes,
// so the path is made full first).
Result<std::wstring> WidePath(std::string_view utf8);

// The system's text for a Windows error code, without its line end.
std::string ErrorText(DWORD code);
// "<op> <what>: <system text>" with the domain "os" and the Windows code.
Error WinError(std::string_view op, std::string_view what, DWORD code);

// Appends one argument to a command line so that the C runtime and CommandLineToArgvW
// read it back as one word: quoted when it is empty or holds a blank, tab or quote; a
// quote escaped with a backslash, and the backslashes before a quote (or before the
// closing quote) doubled.
void AppendQuoted(std::wstring& cmd, const std::wstring& arg);

// A well-known SID, and the SID of the account this process runs as, as bytes.
Result<std::vector<BYTE>> WellKnownSid(WELL_KNOWN_SID_TYPE type);
Result<std::vector<BYTE>> ProcessUserSid();
// Whether `owner` (possibly null) is the system, the administrators or the account
// this process runs as: the owners of what the service creates.
Result<bool> IsServiceOwner(PSID owner);

// The private folder's access list in SDDL: full control for the system and the
// administrators, and for this process's account when it is neither.
Result<std::wstring> PrivateListSddl();

// Owns a handle; closes it when destroyed.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace k7::platform::win
