#include "platform/windows/win.h"
#include "platform/service.h"

// Until the service control manager's entry point comes, the agent runs as a console
// program: Ctrl+C, Ctrl+Break, closing the console, log-off or shutdown stop it.
namespace k7::platform {
namespace {

HANDLE g_stop = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD) {
  if (g_stop) ::SetEvent(g_stop);
  return TRUE;
}

}  // namespace

Result<std::unique_ptr<Service>> Service::New(ServiceConfig config, ServiceProgram& program) {
  if (config.name.empty()) return Error::New("service name is empty");
  return std::unique_ptr<Service>(new Service(std::move(config), program));
}

Error Service::Run() {
  win::Handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop.valid()) return win::WinError("CreateEvent", "stop", ::GetLastError());
  g_stop = stop.get();
  if (!::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    return win::WinError("SetConsoleCtrlHandler", config_.name, ::GetLastError());
  }
  if (auto err = program_.Start()) return err;
  ::WaitForSingleObject(stop.get(), INFINITE);
  Error err = program_.Stop();
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  g_stop = nullptr;
  return err;
}

}  // namespace k7::platform
