// k7-service: the agent's Windows service for an administrator (or an installer):
//
//   k7-service install [--program PATH] [--manual]   create "zarnk7ia-service"
//   k7-service configure [--data-folder] [--publisher PEM]
//                           the quoted path, the preshutdown time-out and the restart
//                           on failure (an installer that creates the service itself
//                           runs this after it); with --data-folder the agent's data
//                           folder made private (or repaired), with --publisher the
//                           upgrade publisher's certificate written into it
//   k7-service remove-data  stops the service when it runs and removes the agent's data
//                           folder (keys, stores, logs); the installer's uninstall runs it
//                           only when asked
//   k7-service start | stop [--wait S] | status | uninstall
//
// install stores the agent's full path in quotes (a path with blanks is safe) and
// starts it with the system unless --manual; the program defaults to
// zarnk7ia-service.exe beside this tool. --name works on another service name (tests).
// Exit status: 0 done, 1 the service manager refused, 2 wrong use.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>

#include "lib/auto_update/auto_update.h"
#include "lib/service/program.h"
#include "lib/utils/files.h"
#include "platform/fs.h"
#include "platform/private_folder.h"
#include "platform/windows/win.h"
#include "tools/cli/cli.h"
#include "tools/service_install/scm.h"
#include "util/crypto/openssl_init.h"

namespace {

using namespace k7;

int Fail(const Error& err) {
  std::cerr << "k7-service: " << err << "\n";
  return 1;
}

// The agent installed beside this tool.
std::string AgentBesideTool() {
  wchar_t self[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  std::wstring dir(self, n);
  dir = dir.substr(0, dir.find_last_of(L"\\/") + 1);
  return platform::win::Narrow(dir + L"zarnk7ia-service.exe").value_or("zarnk7ia-service.exe");
}

// The agent's data folder, private: the system and the administrators only; its parent
// protected.
Error PrepareDataFolder() {
  auto data = utils::GetDataFolder();
  if (!data.ok()) return data.error();
  return utils::ProtectDataFolder(*data, platform::SharedFolder::kRepair);
}

Error WritePublisher(const std::string& pem_file) {
  auto pem = platform::ReadFile(pem_file);
  if (!pem.ok()) return pem.error();
  if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Errorf("{}: no certificate (PEM) in it", pem_file);
  }
  auto path = utils::GetDataFolder(auto_update::kPublisherFile);
  if (!path.ok()) return path.error();
  return utils::WriteFileAtomic(*path, *pem, 0600);
}

}  // namespace

int main(int argc, char** argv) {
  k7::crypto::StartOpenSsl();
  CLI::App app{"The agent's Windows service: install, start, stop, status, uninstall"};
  k7::tools::Common common(app, "k7-service");
  std::string name = service::kServiceName;
  app.add_option("--name", name, "service name")->capture_default_str();
  app.require_subcommand(1);
  std::string program;
  bool manual = false;
  auto* install = app.add_subcommand("install", "create the service");
  install->add_option("--program", program, "the agent program (default: beside this tool)");
  install->add_flag("--manual", manual, "start on demand only, not with the system");
  bool data_folder = false;
  std::string publisher;
  auto* configure = app.add_subcommand(
      "configure", "set the quoted path, the preshutdown time-out and the restart after a failure");
  configure->add_flag("--data-folder", data_folder, "make the agent's data folder private (or repair it)");
  configure->add_option("--publisher", publisher, "write this certificate (PEM) as the upgrade publisher's");
  auto* remove_data = app.add_subcommand("remove-data", "remove the agent's data folder with everything in it");
  auto* start = app.add_subcommand("start", "start the service");
  int waitSeconds = 10;
  auto* stop = app.add_subcommand("stop", "stop the service and wait until it has stopped");
  stop->add_option("--wait", waitSeconds, "seconds to wait")->capture_default_str()->check(CLI::Range(1, 3600));
  auto* status = app.add_subcommand("status", "print the service's state");
  auto* uninstall = app.add_subcommand("uninstall", "stop the service if it runs, then remove it");
  K7_TOOL_PARSE(common, argc, argv);

  if (install->parsed()) {
    service_install::ServiceDefinition definition;
    definition.name = name;
    definition.display_name = service::kDisplayName;
    definition.description = service::kDescription;
    definition.program = program.empty() ? AgentBesideTool() : program;
    definition.auto_start = !manual;
    if (auto err = service_install::Install(definition)) return Fail(err);
    auto cmd = service_install::ServiceCommandLine(definition.program, definition.args);
    std::cout << "installed " << name << ": " << (cmd.ok() ? *cmd : definition.program) << std::endl;
    return 0;
  }
  if (configure->parsed()) {
    if (auto err = service_install::Configure(name)) return Fail(err);
    if (data_folder || !publisher.empty()) {
      if (auto err = PrepareDataFolder()) return Fail(err);
    }
    if (!publisher.empty()) {
      if (auto err = WritePublisher(publisher)) return Fail(err);
    }
    std::cout << "configured " << name << std::endl;
    return 0;
  }
  if (remove_data->parsed()) {
    // The agent keeps its stores and logs open while it runs. An installer stops the
    // service before this step; stopped here as well, whoever runs it.
    if (auto st = service_install::Query(name); st.ok() && st->state != SERVICE_STOPPED) {
      if (auto err = service_install::Stop(name, std::chrono::seconds(waitSeconds))) return Fail(err);
    }
    auto data = utils::GetDataFolder();
    if (!data.ok()) return Fail(data.error());
    if (auto err = platform::RemoveTree(*data)) return Fail(Wrapf(err, "removing {}: {}", *data, err));
    std::cout << "removed " << *data << std::endl;
    return 0;
  }
  if (start->parsed()) {
    if (auto err = service_install::Start(name)) return Fail(err);
    auto st = service_install::WaitFor(name, SERVICE_RUNNING, std::chrono::seconds(30));
    if (!st.ok()) return Fail(st.error());
    std::cout << name << " running, process " << st->process_id << std::endl;
    return 0;
  }
  if (stop->parsed()) {
    if (auto err = service_install::Stop(name, std::chrono::seconds(waitSeconds))) return Fail(err);
    auto st = service_install::Query(name);
    if (!st.ok()) return Fail(st.error());
    std::cout << name << " stopped, exit code " << st->win32_exit_code << std::endl;
    return st->win32_exit_code == 0 ? 0 : 1;
  }
  if (status->parsed()) {
    auto st = service_install::Query(name);
    if (!st.ok()) return Fail(st.error());
    std::cout << name << " " << service_install::StateName(st->state) << ", process " << st->process_id
              << ", exit code " << st->win32_exit_code << " (service " << st->service_exit_code << ")" << std::endl;
    return 0;
  }
  if (uninstall->parsed()) {
    if (auto err = service_install::Uninstall(name)) return Fail(err);
    std::cout << "removed " << name << std::endl;
    return 0;
  }
  return 2;
}
