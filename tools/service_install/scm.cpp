#include "tools/service_install/scm.h"

#include <memory>
#include <thread>

#include "platform/windows/win.h"

namespace k7::service_install {
namespace {

using platform::win::Narrow;
using platform::win::Wide;
using platform::win::WinError;

// Lets ScHandle close its handle on every return path. SC_HANDLE is itself a pointer type, so the
// unique_ptr below is declared on the type it points to.
struct ScHandleCloser {
  void operator()(SC_HANDLE h) const {
    if (h) ::CloseServiceHandle(h);
  }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

// The two null arguments select the local machine and its active service database.
Result<ScHandle> OpenManager(DWORD access) {
  ScHandle m(::OpenSCManagerW(nullptr, nullptr, access));
  if (!m) return WinError("OpenSCManager", "local", ::GetLastError());
  return m;
}

// The manager handle closes when this returns; the service handle stays valid without it. The
// caller must ask for every right it will use later, since an open handle cannot gain more.
Result<ScHandle> OpenService(const std::string& name, DWORD access) {
  auto w = Wide(name);
  if (!w.ok()) return w.error();
  auto m = OpenManager(SC_MANAGER_CONNECT);
  if (!m.ok()) return m.error();
  ScHandle s(::OpenServiceW(m->get(), w->c_str(), access));
  if (!s) return WinError("OpenService", name, ::GetLastError());
  return s;
}

Status FromRaw(const SERVICE_STATUS_PROCESS& s) {
  return Status{s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode,
                s.dwProcessId};
}

// This information level is used because it includes the process id, which the older
// SERVICE_STATUS lacks.
Result<Status> QueryHandle(SC_HANDLE s, const std::string& name) {
  SERVICE_STATUS_PROCESS raw{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&raw), sizeof raw, &needed)) {
    return WinError("QueryServiceStatusEx", name, ::GetLastError());
  }
  return FromRaw(raw);
}

// Looks at the state before the clock, so even a wait of 0 gets one look. With 50 ms the looks
// fall at about 0, 20, 40 and 60 ms, and the last one gives the error. A state that comes and goes
// between two looks is missed.
Result<Status> WaitHandle(SC_HANDLE s, const std::string& name, DWORD state, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto st = QueryHandle(s, name);
    if (!st.ok()) return st.error();
    if (st->state == state) return st;
    if (std::chrono::steady_clock::now() >= deadline) {
      return Errorf("service {}: still {} after {} ms, not {}", name, StateName(st->state), wait.count(),
                    StateName(state));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<std::wstring> CommandLine(const std::string& program, const std::vector<std::string>& args) {
  auto path = Wide(program);
  if (!path.ok()) return path.error();
  if (path->empty()) return Error::New("service program: empty path");
  wchar_t full[MAX_PATH * 4];
  // On success n is the length without the terminator; when the buffer is too small it is the size
  // needed. Hence n >= size means the path did not fit.
  const DWORD n = ::GetFullPathNameW(path->c_str(), static_cast<DWORD>(std::size(full)), full, nullptr);
  if (n == 0 || n >= std::size(full)) return WinError("GetFullPathName", program, ::GetLastError());
  std::wstring exe(full, n);
  // A path cannot hold a quote on Windows; one here would end the quoted path early.
  if (exe.find(L'"') != std::wstring::npos) return Errorf("service program {}: a path holds no quote", program);
  // The program must already exist as a file when the command line is built. A directory is found
  // without any system error, so ERROR_FILE_NOT_FOUND is supplied for it.
  const DWORD attrs = ::GetFileAttributesW(exe.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return WinError("service program", program, attrs == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : ERROR_FILE_NOT_FOUND);
  }
  std::wstring cmd = L"\"" + exe + L"\"";
  for (const auto& a : args) {
    auto w = Wide(a);
    if (!w.ok()) return w.error();
    cmd += L' ';
    platform::win::AppendQuoted(cmd, *w);
  }
  return cmd;
}

// The service's QUERY_SERVICE_CONFIGW with the texts it points to, in one buffer.
Result<std::vector<uint8_t>> QueryConfigBuffer(SC_HANDLE s, const std::string& name) {
  DWORD needed = 0;
  ::QueryServiceConfigW(s, nullptr, 0, &needed);
  std::vector<uint8_t> buf(needed + sizeof(QUERY_SERVICE_CONFIGW));
  if (!::QueryServiceConfigW(s, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()), static_cast<DWORD>(buf.size()),
                             &needed)) {
    return WinError("QueryServiceConfig", name, ::GetLastError());
  }
  return buf;  // moved (never copied: the record points into its own storage)
}

}  // namespace

// An unlisted value keeps its number, for example "state 9", so that messages stay useful.
std::string StateName(uint32_t state) {
  switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "starting";
    case SERVICE_STOP_PENDING: return "stopping";
    case SERVICE_RUNNING: return "running";
    case SERVICE_CONTINUE_PENDING: return "continuing";
    case SERVICE_PAUSE_PENDING: return "pausing";
    case SERVICE_PAUSED: return "paused";
    default: return "state " + std::to_string(state);
  }
}

// Checks the disk just as Install does, so it fails for a program that is missing.
Result<std::string> ServiceCommandLine(const std::string& program, const std::vector<std::string>& args) {
  auto cmd = CommandLine(program, args);
  if (!cmd.ok()) return cmd.error();
  return Narrow(*cmd);
}

Error Install(const ServiceDefinition& definition) {
  auto name = Wide(definition.name);
  if (!name.ok()) return name.error();
  auto display = Wide(definition.display_name);
  if (!display.ok()) return display.error();
  auto description = Wide(definition.description);
  if (!description.ok()) return description.error();
  auto cmd = CommandLine(definition.program, definition.args);
  if (!cmd.ok()) return cmd.error();
  auto m = OpenManager(SC_MANAGER_CREATE_SERVICE);
  if (!m.ok()) return m.error();
  // The local system account (no account name): the agent changes local accounts.
  ScHandle s(::CreateServiceW(m->get(), name->c_str(), display->c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, definition.auto_start ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
                              SERVICE_ERROR_NORMAL, cmd->c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!s) return WinError("CreateService", definition.name, ::GetLastError());
  SERVICE_DESCRIPTIONW d{description->data()};
  if (!::ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_DESCRIPTION, &d)) {
    const DWORD code = ::GetLastError();
    // A service without its description is not what was asked for: take it away again.
    ::DeleteService(s.get());
    return WinError("ChangeServiceConfig2 (description)", definition.name, code);
  }
  if (auto err = Configure(definition.name)) {
    ::DeleteService(s.get());
    return err;
  }
  return {};
}

Error Configure(const std::string& name) {
  auto s = OpenService(name, SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_QUERY_CONFIG);
  if (!s.ok()) return s.error();
  // The program's path in quotes: unquoted, a path with blanks would be run up to its
  // first blank ("C:\Program.exe" first). Not every installer writes the quotes.
  auto buf = QueryConfigBuffer(s->get(), name);
  if (!buf.ok()) return buf.error();
  const auto* q = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf->data());
  const std::wstring image = q->lpBinaryPathName ? q->lpBinaryPathName : L"";
  if (!image.empty() && image.front() != L'"') {
    // Without quotes the whole text is the path (an installer's service has no arguments).
    const std::wstring quoted = L"\"" + image + L"\"";
    if (!::ChangeServiceConfigW(s->get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, quoted.c_str(),
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      return WinError("ChangeServiceConfig (quoted path)", name, ::GetLastError());
    }
  }
  SERVICE_PRESHUTDOWN_INFO pre{static_cast<DWORD>(kPreshutdownTimeout.count())};
  if (!::ChangeServiceConfig2W(s->get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &pre)) {
    return WinError("ChangeServiceConfig2 (preshutdown time-out)", name, ::GetLastError());
  }
  // A restart action needs SERVICE_START on the handle.
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  if (!::ChangeServiceConfig2W(s->get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return WinError("ChangeServiceConfig2 (failure actions)", name, ::GetLastError());
  }
  // A start or stop that fails reports an error exit code without a crash: that
  // counts as a failure too. A manager that does not know the setting (Wine's) restarts
  // after crashes only.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!::ChangeServiceConfig2W(s->get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) &&
      ::GetLastError() != ERROR_INVALID_LEVEL) {
    return WinError("ChangeServiceConfig2 (failure actions flag)", name, ::GetLastError());
  }
  return {};
}

Error Uninstall(const std::string& name, std::chrono::milliseconds stop_wait) {
  // DELETE is requested up front, so a caller without that right fails before the service is
  // stopped.
  auto s = OpenService(name, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (!s.ok()) return s.error();
  auto st = QueryHandle(s->get(), name);
  if (!st.ok()) return st.error();
  if (st->state != SERVICE_STOPPED) {
    SERVICE_STATUS raw{};
    // The service may end by itself between the query and this request; "not active" is then the
    // wanted result, not an error.
    if (!::ControlService(s->get(), SERVICE_CONTROL_STOP, &raw) && ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
      return WinError("ControlService (stop)", name, ::GetLastError());
    }
    // If the service does not stop in time it is left installed, though the stop request has
    // already been sent.
    if (auto stopped = WaitHandle(s->get(), name, SERVICE_STOPPED, stop_wait); !stopped.ok()) return stopped.error();
  }
  // This marks the service for deletion; the manager removes it once the last open handle to it is
  // closed.
  if (!::DeleteService(s->get())) return WinError("DeleteService", name, ::GetLastError());
  return {};
}

// Returns once the manager has accepted the start, when the service may still be starting. Use
// WaitFor to learn that it runs.
Error Start(const std::string& name) {
  auto s = OpenService(name, SERVICE_START);
  if (!s.ok()) return s.error();
  if (!::StartServiceW(s->get(), 0, nullptr)) return WinError("StartService", name, ::GetLastError());
  return {};
}

// Unlike Uninstall, this returns an error for a service that is not running.
Error Stop(const std::string& name, std::chrono::milliseconds wait) {
  auto s = OpenService(name, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!s.ok()) return s.error();
  SERVICE_STATUS raw{};
  if (!::ControlService(s->get(), SERVICE_CONTROL_STOP, &raw)) {
    return WinError("ControlService (stop)", name, ::GetLastError());
  }
  auto st = WaitHandle(s->get(), name, SERVICE_STOPPED, wait);
  if (!st.ok()) return st.error();
  return {};
}

Result<Status> Query(const std::string& name) {
  auto s = OpenService(name, SERVICE_QUERY_STATUS);
  if (!s.ok()) return s.error();
  return QueryHandle(s->get(), name);
}

Result<Status> WaitFor(const std::string& name, uint32_t state, std::chrono::milliseconds wait) {
  auto s = OpenService(name, SERVICE_QUERY_STATUS);
  if (!s.ok()) return s.error();
  return WaitHandle(s->get(), name, state, wait);
}

Result<Config> ReadConfig(const std::string& name) {
  auto s = OpenService(name, SERVICE_QUERY_CONFIG);
  if (!s.ok()) return s.error();
  auto buf = QueryConfigBuffer(s->get(), name);
  if (!buf.ok()) return buf.error();
  const auto* q = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf->data());
  DWORD needed = 0;
  Config c;
  c.start_type = q->dwStartType;
  c.service_type = q->dwServiceType;
  auto cmd = Narrow(q->lpBinaryPathName ? q->lpBinaryPathName : L"");
  auto display = Narrow(q->lpDisplayName ? q->lpDisplayName : L"");
  if (!cmd.ok()) return cmd.error();
  if (!display.ok()) return display.error();
  c.command_line = *cmd;
  c.display_name = *display;

  needed = 0;
  ::QueryServiceConfig2W(s->get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  std::vector<uint8_t> dbuf(needed + sizeof(SERVICE_DESCRIPTIONW));
  auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(dbuf.data());
  if (!::QueryServiceConfig2W(s->get(), SERVICE_CONFIG_DESCRIPTION, dbuf.data(), static_cast<DWORD>(dbuf.size()),
                              &needed)) {
    return WinError("QueryServiceConfig2 (description)", name, ::GetLastError());
  }
  auto desc = Narrow(d->lpDescription ? d->lpDescription : L"");
  if (!desc.ok()) return desc.error();
  c.description = *desc;

  SERVICE_PRESHUTDOWN_INFO pre{};
  if (::QueryServiceConfig2W(s->get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, reinterpret_cast<BYTE*>(&pre), sizeof pre,
                             &needed)) {
    c.preshutdown_timeout_ms = pre.dwPreshutdownTimeout;
  }
  needed = 0;
  ::QueryServiceConfig2W(s->get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  if (needed > 0) {
    std::vector<uint8_t> fbuf(needed);
    auto* f = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(fbuf.data());
    if (::QueryServiceConfig2W(s->get(), SERVICE_CONFIG_FAILURE_ACTIONS, fbuf.data(), needed, &needed)) {
      std::vector<Config::FailureAction> list;
      for (DWORD i = 0; i < f->cActions && f->lpsaActions; ++i) {
        list.push_back({static_cast<uint32_t>(f->lpsaActions[i].Type), f->lpsaActions[i].Delay});
      }
      c.failure_actions = std::move(list);
      c.failure_reset_seconds = f->dwResetPeriod;
    }
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  if (::QueryServiceConfig2W(s->get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, reinterpret_cast<BYTE*>(&flag),
                             sizeof flag, &needed)) {
    c.failure_actions_on_non_crash = flag.fFailureActionsOnNonCrashFailures != FALSE;
  }
  return c;
}

}  // namespace k7::service_install
