/*
 * Runs a Windows program with its standard handles on two pipes and gathers output, exit code and
 * a note on what went wrong. The input is written and closed first, then a second thread drains
 * the output while the calling thread polls for the program's end, the caller's condition or the
 * time limit. Each early return closes the handles opened so far.
 */
#include "tests/support/run_program.h"

#include <windows.h>

#include <future>

#include "tests/support/wide.h"

namespace k7test {

Ran RunProgram(const std::string& exe, const std::vector<std::string>& args, const std::string& input,
               std::chrono::seconds limit, const std::function<bool()>& ready) {
  Ran r;
  std::wstring cmd = L"\"" + W(exe) + L"\"";
  for (const auto& a : args) cmd += L" \"" + W(a) + L"\"";
  // Both ends of each pipe start out inheritable. The flag is then taken off the two ends kept
  // here, because a child holding inWr itself would not see its input end.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE outRd = nullptr, outWr = nullptr, inRd = nullptr, inWr = nullptr;
  if (!::CreatePipe(&outRd, &outWr, &sa, 0)) {
    r.note = "no pipe for the output";
    return r;
  }
  if (!::CreatePipe(&inRd, &inWr, &sa, 0)) {
    ::CloseHandle(outRd);
    ::CloseHandle(outWr);
    r.note = "no pipe for the input";
    return r;
  }
  ::SetHandleInformation(outRd, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(inWr, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = outWr;
  si.hStdError = outWr;
  si.hStdInput = inRd;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the mutable buffer of cmd.
  r.started = ::CreateProcessW(W(exe).c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &si, &pi);
  ::CloseHandle(outWr);
  ::CloseHandle(inRd);
  if (!r.started) {
    r.note = "could not start " + exe + ": error " + std::to_string(::GetLastError());
    ::CloseHandle(outRd);
    ::CloseHandle(inWr);
    return r;
  }
  DWORD n = 0;
  if (!input.empty()) ::WriteFile(inWr, input.data(), static_cast<DWORD>(input.size()), &n, nullptr);
  ::CloseHandle(inWr);
  // Draining on its own thread keeps a talkative program from blocking on a full pipe while the
  // loop below waits for it to end.
  auto reader = std::async(std::launch::async, [outRd] {
    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(outRd, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    return out;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The 100 ms wait also paces the two checks below. The program's own end is looked at first,
    // so its real exit code wins over `ready` and the limit.
    if (::WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0) {
      DWORD code = 0;
      if (::GetExitCodeProcess(pi.hProcess, &code)) r.exit = static_cast<int>(code);
      break;
    }
    if (ready && ready()) {
      ::TerminateProcess(pi.hProcess, 0);
      r.exit = 0;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::TerminateProcess(pi.hProcess, 1);
      r.note = "ended after " + std::to_string(limit.count()) + " s without ending by itself";
      break;
    }
  }
  ::WaitForSingleObject(pi.hProcess, 10000);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  // The reader ends with the last writer of the output pipe (a child the program left
  // running may hold it).
  if (reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    r.out = reader.get();
  } else {
    r.note += r.note.empty() ? "its output is still open" : "; its output is still open";
  }
  ::CloseHandle(outRd);
  return r;
}

}  // namespace k7test
