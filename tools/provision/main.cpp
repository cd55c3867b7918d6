// k7-provision: what the installation writes before the agent's first start, the
// device's registration for the directory, and later changes of tenant or domain.
//
//   k7-provision --tenant T --domain HOST[:PORT] --registration FILE [--status S] [--force]
//   k7-provision reconfigure [--tenant T] [--domain HOST[:PORT]]
//
// Exit status: 0 done, 1 failed, 2 a usage error. The test build k7-provision-sim also
// takes the directory simulator's options (--directory-status, --control).
#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "lib/system/system.h"
#include "lib/utils/files.h"
#include "platform/fs.h"
#include "platform/pipe.h"
#include "tools/cli/cli.h"
#include "tools/provision/provision.h"

namespace {

#ifdef K7_PROVISION_SIM
constexpr const char* kTool = "k7-provision-sim";
#else
constexpr const char* kTool = "k7-provision";
#endif

// Prints the message to standard error and hands back the failure status, so main can end with
// return Fail(...); results go to standard output.
int Fail(const std::string& text) {
  std::cerr << kTool << ": " << text << "\n";
  return 1;
}

// For option combinations that parse correctly but make no sense together; the separate exit
// status lets a script tell wrong use from a failed run.
int Usage(const std::string& text) {
  std::cerr << kTool << ": " << text << " (see --help)\n";
  return k7::tools::kUsageError;
}

#ifdef K7_PROVISION_SIM
// Sends one command to the simulator's control socket and returns its answer line.
k7::Result<std::string> Command(const std::string& socket, const std::string& line) {
  auto conn = k7::platform::DialPipe(std::filesystem::absolute(socket).string());
  if (!conn.ok()) return conn.error();
  // The newline ends the command, just as it ends the answer below.
  const std::string text = line + "\n";
  if (auto err = (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()))) return err;
  // Set before the first read, so a simulator that stays silent leads to an error and not to an
  // endless wait.
  if (auto err = (*conn)->SetReadTimeout(std::chrono::seconds(30))) return err;
  std::string answer;
  uint8_t buf[1024];
  // The answer can arrive in pieces: "o" and then "k\n" still give "ok". Reading ends at the
  // newline or when the other side closes, which shows as a read of 0 bytes.
  while (answer.find('\n') == std::string::npos) {
    auto n = (*conn)->Read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  (void)(*conn)->Close();
  // Without a newline, find returns npos and substr keeps the whole text. A connection closed with
  // no answer thus gives an empty string, which main rejects because it is not "ok".
  return answer.substr(0, answer.find('\n'));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Provisions the identity agent's data folder (device keys, tenant, domain, first device status and "
      "signature) and writes the device's registration for the directory. Run as root before the agent's first "
      "start; 'reconfigure' later changes the tenant or the domain and keeps the keys."};
  k7::tools::Common common(app, kTool);
  k7::provision::Options o;
  std::string programdata, registration, control, publisher;
  app.add_option("--programdata", programdata,
                 "machine-wide application data folder (default $PROGRAMDATA, else /var/lib)");
  app.add_option("--tenant", o.tenant, "tenant identifier");
  app.add_option("--domain", o.domain, "directory server, host[:port] (no scheme, no path)");
  app.add_option("--status", o.status, "first device status")->capture_default_str();
  app.add_option("--registration", registration, "write the device's registration (JSON) for the directory here");
  app.add_flag("--force", o.force, "replace the keys of an earlier provisioning (the directory must learn the new ones)");
  app.add_option("--publisher", publisher,
                 "the upgrade publisher's certificate (PEM), written as upgrade_publisher.pem; without it the "
                 "agent refuses every upgrade")
      ->check(CLI::ExistingFile);
#ifdef K7_PROVISION_SIM
  app.add_option("--directory-status", o.directory_status,
                 "simulator: device status the directory answers (default updated: approved)");
  app.add_option("--control", control, "simulator: control socket to register the device at once");
#endif
  std::string new_tenant, new_domain;
  auto* reconfigure = app.add_subcommand("reconfigure", "change the tenant and/or the domain, keeping the keys");
  reconfigure->add_option("--tenant", new_tenant, "new tenant identifier");
  reconfigure->add_option("--domain", new_domain, "new directory server, host[:port]");
  // No subcommand means provisioning. The subcommand fills its own variables, so the two pairs of
  // --tenant and --domain do not mix.
  app.require_subcommand(0, 1);
  K7_TOOL_PARSE(common, argc, argv);

  if (!publisher.empty()) {
    auto pem = k7::platform::ReadFile(publisher);
    if (!pem.ok()) return Fail(pem.error().message());
    o.publisher_pem = *pem;
  }
  // Must come before the calls that look up the data folder, which depends on this variable; the 1
  // replaces a value inherited from the environment.
  if (!programdata.empty()) setenv("PROGRAMDATA", std::filesystem::absolute(programdata).c_str(), 1);
  ::umask(077);  // the agent's files are owner-only unless a mode says otherwise

  if (reconfigure->parsed()) {
    // Options before the word reconfigure belong to provisioning: "--tenant A reconfigure" fills
    // o.tenant, not new_tenant. That is refused, since the value would otherwise be ignored.
    if (!o.tenant.empty() || !o.domain.empty() || !registration.empty()) {
      return Usage("reconfigure takes its own --tenant and --domain, after the word reconfigure");
    }
    // Reconfigure makes the same test; made here first, it ends with the usage status instead of
    // 1.
    if (new_tenant.empty() && new_domain.empty()) return Usage("reconfigure needs --tenant, --domain or both");
    if (auto err = k7::provision::Reconfigure(new_tenant, new_domain)) return Fail(err.message());
    if (!new_tenant.empty()) std::cout << "tenant: " << new_tenant << "\n";
    if (!new_domain.empty()) std::cout << "domain: " << new_domain << "\n";
    std::cout << "the agent takes them at its next start (systemctl restart zarnk7ia-service)" << std::endl;
    return 0;
  }

  // Tested by hand instead of being marked as required, because reconfigure must run without them.
  if (o.tenant.empty() || o.domain.empty() || registration.empty()) {
    return Usage("provisioning needs --tenant, --domain and --registration");
  }
  const std::string reg_path = std::filesystem::absolute(registration).string();
  // The path travels inside the one-line command "register PATH", where a blank or line break
  // would split it. Checked before Provision, so a refusal leaves no new keys behind.
  if (!control.empty() && reg_path.find_first_of(" \t\r\n") != std::string::npos) {
    return Fail("the registration path must not contain white space to be sent to the control socket");
  }

  // Once this succeeds the new keys are on disk. If a later step fails, running again needs
  // --force, which makes another set of keys and so another registration.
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
#ifdef K7_PROVISION_SIM
  // Comes after the file is written, because the command carries only its path, not its content.
  if (!control.empty()) {
    auto answer = Command(control, "register " + reg_path);
    if (!answer.ok()) return Fail("registering with the simulator: " + answer.error().message());
    if (*answer != "ok") return Fail("registering with the simulator: " + *answer);
    std::cout << "registered with the simulator" << std::endl;
  }
#endif
  return 0;
}
