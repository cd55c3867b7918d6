// k7-provision: what the installation writes before the agent's first start, and the
// device's registration with the directory (simulator). See README.md.
#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "lib/system/system.h"
#include "lib/utils/files.h"
#include "platform/fs.h"
#include "platform/pipe.h"
#include "tools/provision/provision.h"

namespace {

int Fail(const std::string& text) {
  std::cerr << "k7-provision: " << text << "\n";
  return 1;
}

// Sends one command to the simulator's control socket and returns its answer line.
k7::Result<std::string> Command(const std::string& socket, const std::string& line) {
  auto conn = k7::platform::DialPipe(std::filesystem::absolute(socket).string());
  if (!conn.ok()) return conn.error();
  const std::string text = line + "\n";
  if (auto err = (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()))) return err;
  if (auto err = (*conn)->SetReadTimeout(std::chrono::seconds(30))) return err;
  std::string answer;
  uint8_t buf[1024];
  while (answer.find('\n') == std::string::npos) {
    auto n = (*conn)->Read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  (void)(*conn)->Close();
  return answer.substr(0, answer.find('\n'));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Provisions the agent's data folder and registers the device with the directory"};
  k7::provision::Options o;
  std::string programdata, registration, control, publisher;
  app.add_option("--programdata", programdata, "machine-wide application data folder (else $PROGRAMDATA, /var/lib)");
  app.add_option("--tenant", o.tenant, "tenant identifier")->required();
  app.add_option("--domain", o.domain, "directory server, host[:port]")->required();
  app.add_option("--status", o.status, "first device status (default newly_installed)");
  app.add_option("--directory-status", o.directory_status,
                 "device status the directory answers (default updated: approved)");
  app.add_option("--registration", registration, "write the device registration (JSON) to this file")->required();
  app.add_option("--control", control, "simulator control socket: register the device there at once");
  app.add_flag("--force", o.force, "replace the keys of an earlier installation");
  app.add_option("--publisher", publisher,
                 "the upgrade publisher's certificate (PEM), written as upgrade_publisher.pem; without it the "
                 "agent refuses every upgrade")
      ->check(CLI::ExistingFile);
  CLI11_PARSE(app, argc, argv);

  if (!publisher.empty()) {
    auto pem = k7::platform::ReadFile(publisher);
    if (!pem.ok()) return Fail(pem.error().message());
    o.publisher_pem = *pem;
  }
  if (!programdata.empty()) setenv("PROGRAMDATA", std::filesystem::absolute(programdata).c_str(), 1);
  ::umask(077);  // the agent's files are owner-only unless a mode says otherwise
  const std::string reg_path = std::filesystem::absolute(registration).string();
  if (!control.empty() && reg_path.find_first_of(" \t\r\n") != std::string::npos) {
    return Fail("the registration path must not contain white space to be sent to the control socket");
  }

  auto out = k7::provision::Provision(o, k7::system::DefaultManager());
  if (!out.ok()) return Fail(out.error().message());
  // The registration carries the master key only encrypted under the device's key2;
  // still, only the operator needs to read it.
  if (auto err = k7::utils::WriteFileAtomic(reg_path, k7::json::Encode(out->registration), 0600)) {
    return Fail(err.message());
  }
  std::cout << "data folder: " << out->data_folder << "\n"
            << "device: " << out->registration.Uuid << "\n"
            << "registration: " << reg_path << std::endl;
  if (!control.empty()) {
    auto answer = Command(control, "register " + reg_path);
    if (!answer.ok()) return Fail("registering with the simulator: " + answer.error().message());
    if (*answer != "ok") return Fail("registering with the simulator: " + *answer);
    std::cout << "registered with the simulator" << std::endl;
  }
  return 0;
}
