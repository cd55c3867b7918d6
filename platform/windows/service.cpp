#include <mutex>

#include "platform/windows/win.h"
#include "platform/service.h"

// Started by the service control manager, the agent runs as a Windows service: the
// dispatcher calls ServiceMain on its own thread, which reports the service's state and
// calls Start and, once the manager asks for a stop or the system shuts down, Stop.
// Started any other way (a developer's console, a test), it runs as a console program:
// Ctrl+C, Ctrl+Break, closing the console, log-off or shutdown stop it.
namespace k7::platform {
namespace {

// The program's stop waits at most 5 s for its workers; the steps around that wait
// (log lines, the status file) get a little more. The manager takes a service that
// reports nothing new within the hint for hung.
constexpr DWORD kStopWaitHintMs = 5000 + 2000;
constexpr DWORD kStartWaitHintMs = 5000;
// The service-specific exit code reported when Start or Stop failed.
constexpr DWORD kProgramFailed = 1;

// What the dispatcher's thread and the control handler share for one Run.
struct ScmRun {
  std::wstring name;
  ServiceProgram* program = nullptr;
  HANDLE stop = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  std::mutex mu;  // status reports come from ServiceMain and from the handler
  SERVICE_STATUS status{};
  bool started = false;  // ServiceMain ran
  Error result;          // Start's, Stop's or the registration's failure
};

ScmRun* g_run = nullptr;

void Report(ScmRun& run, DWORD state, DWORD win32_exit = NO_ERROR, DWORD wait_hint = 0) {
  std::lock_guard l(run.mu);
  SERVICE_STATUS& s = run.status;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  // Stop and shutdown are taken only while running: Start returns at once, and a stop
  // that arrives during it would have nothing to stop yet. At shutdown the manager sends
  // "preshutdown" first and waits for the service to stop (up to the service's
  // preshutdown time-out, which the installation sets to cover the stop bound); plain
  // "shutdown" gives a service a few seconds at most, with the machine already going.
  s.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.dwWin32ExitCode = win32_exit;
  s.dwServiceSpecificExitCode = win32_exit == ERROR_SERVICE_SPECIFIC_ERROR ? kProgramFailed : 0;
  s.dwWaitHint = wait_hint;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  s.dwCheckPoint = pending ? s.dwCheckPoint + 1 : 0;
  ::SetServiceStatus(run.status_handle, &s);
}

DWORD WINAPI OnControl(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto& run = *static_cast<ScmRun*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN:
      // The handler must return quickly; ServiceMain's thread runs the program's Stop.
      Report(run, SERVICE_STOP_PENDING, NO_ERROR, kStopWaitHintMs);
      ::SetEvent(run.stop);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  ScmRun& run = *g_run;
  run.started = true;
  run.status_handle = ::RegisterServiceCtrlHandlerExW(run.name.c_str(), OnControl, &run);
  if (!run.status_handle) {
    std::string name = win::Narrow(run.name).value_or("service");
    run.result = win::WinError("RegisterServiceCtrlHandlerEx", name, ::GetLastError());
    return;
  }
  Report(run, SERVICE_START_PENDING, NO_ERROR, kStartWaitHintMs);
  if (auto err = run.program->Start()) {
    run.result = err;
    Report(run, SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  Report(run, SERVICE_RUNNING);
  ::WaitForSingleObject(run.stop, INFINITE);
  run.result = run.program->Stop();
  // Once STOPPED is reported the manager may end the process: nothing runs after it.
  Report(run, SERVICE_STOPPED, run.result ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR);
}

HANDLE g_console_stop = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD) {
  if (g_console_stop) ::SetEvent(g_console_stop);
  return TRUE;
}

Error RunInConsole(ServiceProgram& program, HANDLE stop, const std::string& name) {
  g_console_stop = stop;
  if (!::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    g_console_stop = nullptr;
    return win::WinError("SetConsoleCtrlHandler", name, ::GetLastError());
  }
  Error err = program.Start();
  if (!err) {
    ::WaitForSingleObject(stop, INFINITE);
    err = program.Stop();
  }
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  g_console_stop = nullptr;
  return err;
}

}  // namespace

Result<std::unique_ptr<Service>> Service::New(ServiceConfig config, ServiceProgram& program) {
  if (config.name.empty()) return Error::New("service name is empty");
  if (auto w = win::Wide(config.name); !w.ok()) return w.error();
  return std::unique_ptr<Service>(new Service(std::move(config), program));
}

Error Service::Run() {
  win::Handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop.valid()) return win::WinError("CreateEvent", "stop", ::GetLastError());
  auto name = win::Wide(config_.name);
  if (!name.ok()) return name.error();

  ScmRun run;
  run.name = *name;
  run.program = &program_;
  run.stop = stop.get();
  g_run = &run;
  SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), ServiceMain}, {nullptr, nullptr}};
  // Returns once the service has reported STOPPED, or at once when this process was
  // not started by the service control manager.
  const BOOL dispatched = ::StartServiceCtrlDispatcherW(table);
  const DWORD code = ::GetLastError();
  g_run = nullptr;
  if (dispatched) {
    if (!run.started) return Errorf("service {}: the service control manager never started it", config_.name);
    return run.result;
  }
  if (code != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    return win::WinError("StartServiceCtrlDispatcher", config_.name, code);
  }
  return RunInConsole(program_, stop.get(), config_.name);
}

}  // namespace k7::platform
