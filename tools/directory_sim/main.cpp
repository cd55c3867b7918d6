// k7-directory-sim: the directory simulator as a program (see README.md).
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "lib/utils/files.h"
#include "lib/utils/sync.h"
#include "platform/fs.h"
#include "tools/directory_sim/control.h"
#include "tools/cli/cli.h"
#include "tools/directory_sim/directory_sim.h"

namespace {

using k7::Error;
using k7::Result;

// ReadAuthority and WriteAuthority share these names, so a rename makes an authority saved under
// the old names look absent, and agents that trust it would then face a fresh one.
constexpr const char* kCaCertFile = "ca.pem";
constexpr const char* kCaKeyFile = "ca.key";

// The authority kept in `dir` across runs: read when both files are there, otherwise
// made by the simulator and written there afterwards.
Result<std::optional<k7test::CertAndKey>> ReadAuthority(const std::string& dir) {
  namespace fs = std::filesystem;
  // Two files give three outcomes: neither yields an empty optional, which makes the simulator
  // create an authority; both are read; one alone is an error, so a half-present authority is not
  // silently replaced.
  const bool cert = fs::exists(dir + "/" + kCaCertFile), key = fs::exists(dir + "/" + kCaKeyFile);
  if (!cert && !key) return std::optional<k7test::CertAndKey>();
  if (cert != key) return k7::Errorf("{} holds only one of {} and {}", dir, kCaCertFile, kCaKeyFile);
  auto c = k7::platform::ReadFile(dir + "/" + kCaCertFile);
  if (!c.ok()) return c.error();
  auto k = k7::platform::ReadFile(dir + "/" + kCaKeyFile);
  if (!k.ok()) return k.error();
  return std::optional<k7test::CertAndKey>(k7test::CertAndKey{*c, *k});
}

Error WriteAuthority(const std::string& dir, const k7test::CertAndKey& ca) {
  std::error_code ec;
  // An existing folder is not an error here; ec is set only when the folder cannot be made.
  std::filesystem::create_directories(dir, ec);
  if (ec) return k7::Errorf("cannot create {}: {}", dir, ec.message());
  // The key signs certificates every trusting agent accepts: owner-only.
  if (auto err = k7::utils::WriteFileAtomic(dir + "/" + kCaKeyFile, ca.key_pem, 0600)) return err;
  return k7::utils::WriteFileAtomic(dir + "/" + kCaCertFile, ca.cert_pem, 0644);
}

// Returns the exit status so callers can write "return Fail(...)". The text goes to standard
// error, leaving standard output to answers and status lines.
int Fail(const std::string& text) {
  std::cerr << "k7-directory-sim: " << text << "\n";
  return 1;
}

// The operator's side of the control socket: one answer line per command.
int Send(const std::string& control, const std::vector<std::string>& commands) {
  if (control.empty()) return Fail("--send needs --control <socket>");
  // Long enough for the longest "wait" a command can ask for.
  constexpr auto kAnswerLimit = std::chrono::seconds(3600 + 60);
  int rc = 0;
  for (const auto& c : commands) {
    auto answer = k7::dirsim::SendCommand(std::filesystem::absolute(control).string(), c, kAnswerLimit);
    // A command that gets no answer ends the run and the later ones are not sent, whereas an
    // answer reporting an error only sets the exit status and the loop goes on.
    if (!answer.ok()) return Fail(answer.error().message());
    std::cout << *answer << std::endl;
    // Success is exactly "ok" or "ok " followed by a value. With the answers "ok", "error x", "ok
    // 3" all three are printed and the status is 1.
    if (*answer != "ok" && !answer->starts_with("ok ")) rc = 1;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Directory simulator: the cloud side of the identity agent's websocket, for demonstrations and "
               "tests. Exit status: 0 after quit or SIGTERM, 1 a failure, 2 a usage error."};
  k7::tools::Common common(app, "k7-directory-sim");
  k7::dirsim::DirectorySim::Options opts;
  opts.port = 8443;
  std::string state_file, tls_dir, ca_out, control;
  std::vector<std::string> registrations, hosts;
  bool use_stdin = false;
  app.add_option("--tenant", opts.tenant, "tenant served (else the state file's)");
  app.add_option("--state", state_file, "JSON state file: tenant, users, devices");
  app.add_option("--register", registrations, "device registration file written by k7-provision (repeatable)");
  app.add_option("--port", opts.port, "TCP port (default 8443; 0 for any free port)");
  app.add_option("--bind", opts.bind_address, "address to listen on (default 127.0.0.1)");
  app.add_option("--host", hosts, "name the server certificate carries (repeatable; default localhost, 127.0.0.1)");
  app.add_option("--tls-dir", tls_dir, "folder keeping the certificate authority (ca.pem, ca.key) across runs");
  app.add_option("--ca-out", ca_out, "write the authority's certificate (PEM) to this file");
  app.add_option("--control", control, "Unix socket for operator commands (owner-only)");
  app.add_flag("--stdin", use_stdin, "read operator commands from standard input (end of input quits)");
  std::vector<std::string> sends;
  app.add_option("--send", sends,
                 "instead of serving: send this command to the running simulator at --control and print "
                 "its answer (repeatable; exit status 1 when an answer is an error)");
  K7_TOOL_PARSE(common, argc, argv);
  if (!sends.empty()) return Send(control, sends);
  if (!hosts.empty()) opts.cert_hosts = hosts;

  k7::dirsim::StateFile state;
  if (!state_file.empty()) {
    auto s = k7::dirsim::LoadStateFile(state_file);
    if (!s.ok()) return Fail(s.error().message());
    state = std::move(*s);
    if (opts.tenant.empty()) opts.tenant = state.Tenant;
  }
  if (opts.tenant.empty()) return Fail("no tenant: give --tenant or a state file with one");
  if (!tls_dir.empty()) {
    auto ca = ReadAuthority(tls_dir);
    if (!ca.ok()) return Fail(ca.error().message());
    opts.authority = *ca;
  }

  // Only the signal thread below receives the stop signals.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGTERM);
  sigaddset(&stop_set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

  auto sim = k7::dirsim::DirectorySim::Start(opts);
  if (!sim.ok()) return Fail(sim.error().message());
  if (auto err = (*sim)->Load(state)) return Fail(err.message());
  for (const auto& r : registrations) {
    auto reg = k7::dirsim::LoadRegistrationFile(r);
    if (!reg.ok()) return Fail(reg.error().message());
    if (auto err = (*sim)->RegisterDevice(*reg)) return Fail(err.message());
  }
  std::string ca_path;
  if (!tls_dir.empty()) {
    if (auto err = WriteAuthority(tls_dir, (*sim)->Authority())) return Fail(err.message());
    ca_path = tls_dir + "/" + kCaCertFile;
  }
  if (!ca_out.empty()) {
    if (auto err = k7::utils::WriteFileAtomic(ca_out, (*sim)->Authority().cert_pem, 0644)) return Fail(err.message());
    ca_path = ca_out;
  }

  k7::StopSignal stop;
  std::unique_ptr<k7::dirsim::ControlServer> server;
  if (!control.empty()) {
    auto c = k7::dirsim::ControlServer::Listen(**sim, std::filesystem::absolute(control).string(), [stop] { stop.Raise(); });
    if (!c.ok()) return Fail(c.error().message());
    server = std::move(*c);
  }

  std::cout << "serving tenant " << opts.tenant << " on wss://" << (*sim)->Address(opts.cert_hosts.front())
            << "/ws/v1/websocket" << std::endl;
  if (!ca_path.empty()) {
    std::cout << "agents trust it with SSL_CERT_FILE=" << std::filesystem::absolute(ca_path).string() << std::endl;
  }
  if (server) std::cout << "control socket: " << server->path() << std::endl;

  std::thread signals([&stop, stop_set] {
    int sig = 0;
    while (sigwait(&stop_set, &sig) != 0) {
    }
    stop.Raise();
  });

  // Standard input: a thread that may still wait for a line when the program ends, so
  // it reaches the simulator only while the simulator exists.
  auto stdin_mu = std::make_shared<std::mutex>();
  auto live = std::make_shared<k7::dirsim::DirectorySim*>(sim->get());
  if (use_stdin) {
    std::thread([stdin_mu, live, stop] {
      for (std::string line; std::getline(std::cin, line);) {
        if (line.empty()) continue;
        bool quit = false;
        {
          std::lock_guard l(*stdin_mu);
          if (!*live) return;
          std::cout << k7::dirsim::Execute(**live, line, &quit) << std::endl;
        }
        if (quit) break;
      }
      stop.Raise();
    }).detach();
  }

  stop.Wait();
  server.reset();
  {
    std::lock_guard l(*stdin_mu);
    *live = nullptr;
    sim->reset();
  }
  kill(getpid(), SIGTERM);  // releases the signal thread if it still waits
  signals.join();
  return 0;
}
