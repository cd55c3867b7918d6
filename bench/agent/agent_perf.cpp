// Measures the real agent process on a provisioned sandbox, against the directory
// simulator:
//   - start to sign-in pipe served (spawn until the first answer on the pipe);
//   - an approved, connected agent left idle: processor share and resident memory;
//   - a sign-in while the directory is up (its "user" answer completes the sign-in)
//     against the same sign-in through the local fallback (directory away).
// Usage: agent_perf [idle seconds, default 60] [sign-ins per road, default 30]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent/figures.h"
#include "lib/ipc/server.h"
#include "lib/system/system.h"
#include "lib/user/platform/user_platform.h"
#include "platform/accounts.h"
#include "tests/support/support.h"
#include "tools/directory_sim/directory_sim.h"
#include "tools/provision/provision.h"
#include "tools/signin_client/client.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace k7;

namespace {

using k7bench::CpuTicks;
using k7bench::Median;
using k7bench::Ms;

long RssKiB(int pid) { return k7bench::StatusKiB(pid, "VmRSS"); }

// A successful dial is not enough: the pipe counts as served only once a call has come back with
// Success. main polls this, so the short dial timeout keeps one failed try from taking up much of
// the measured time.
bool PipeAnswers() {
  auto c = signin::Client::Dial(ipc::kPipeName, 50ms);
  if (!c.ok()) return false;
  auto r = (*c)->Call("check_master_key");
  return r.ok() && r->Success;
}

// Members are destroyed in reverse order, so the agent object goes before the environment
// overrides, the simulator and the temporary folders. Keep the agent declared after everything it
// uses.
struct Bench {
  k7test::TempDataFolder df;
  k7test::TempDir dir;
  std::unique_ptr<dirsim::DirectorySim> sim;
  std::optional<k7test::ScopedEnv> env[5];
  std::optional<k7test::AgentProcess> agent;
  std::string uuid;

  // The order matters: provisioning needs the simulator's address and the sandbox paths from the
  // environment, and the simulator can register the device only with the registration that
  // provisioning returns.
  bool Setup() {
    dirsim::DirectorySim::Options o;
    o.tenant = "tenant-bench";
    auto s = dirsim::DirectorySim::Start(o);
    if (!s.ok()) return Fail(s.error());
    sim = std::move(*s);
    // The stream is a temporary, closed at the end of this statement, so the certificate is
    // completely written before SSL_CERT_FILE points to it.
    std::ofstream(dir.Path("ca.pem")) << sim->Authority().cert_pem;
    env[0].emplace("K7_ACCOUNTS", "sandbox:" + dir.Path("accounts.json"));
    env[1].emplace("K7_PIPE_DIR", dir.path());
    env[2].emplace("K7_REGISTRY_ROOT", dir.Path("registry"));
    env[3].emplace("K7_CERT_STORE_ROOT", dir.Path("certstore"));
    env[4].emplace("SSL_CERT_FILE", dir.Path("ca.pem"));
    dirsim::UserSeed u;
    u.Username = "alice";
    u.DisplayName = "Alice";
    u.Password = "pw-alice";
    if (auto err = sim->AddUser(u)) return Fail(err);
    user::UserPlatform users(std::make_shared<platform::accounts::SandboxAccounts>(dir.Path("accounts.json")));
    user::UserCtx local;
    local.Username = "alice";
    local.Privilege = "general";
    if (auto err = users.Create(local, "")) return Fail(err);
    provision::Options p;
    p.tenant = o.tenant;
    p.domain = sim->Address();
    p.status = "init";
    auto out = provision::Provision(p, system::DefaultManager());
    if (!out.ok()) return Fail(out.error());
    uuid = out->registration.Uuid;
    if (auto err = sim->RegisterDevice(out->registration)) return Fail(err);
    return true;
  }
  bool Fail(const Error& err) {
    std::fprintf(stderr, "setup failed: %s\n", err.message().c_str());
    return false;
  }
  void Start() {
    agent.emplace(df.root(), "/dev/null", std::vector<std::pair<std::string, std::string>>{{"K7_PIPE_DIR", dir.path()}});
  }
  std::chrono::milliseconds Stop() {
    auto took = agent->Stop();
    // Empties the optional, so agent holds a value only between Start and Stop.
    agent.reset();
    return took;
  }
  // Times the dial and the authentication together; the client is destroyed after the clock is
  // read, so hanging up is not counted. A failure yields -1, which main looks for before it prints
  // any sign-in figure.
  double SignInMs() {
    const auto t0 = Clock::now();
    auto c = signin::Client::Dial(ipc::kPipeName, 5s);
    if (!c.ok() || (*c)->Authenticate("alice", "pw-alice")) return -1;
    return Ms(Clock::now() - t0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int idle_s = argc > 1 ? std::atoi(argv[1]) : 60;
  const int signins = argc > 2 ? std::atoi(argv[2]) : 30;
  Bench b;
  if (!b.Setup()) return 1;

  // Start to pipe served; the first start also approves the device and stores alice.
  std::vector<double> starts;
  // All starts share one data folder, so the later ones find what the first one stored.
  for (int i = 0; i < 8; ++i) {
    const auto t0 = Clock::now();
    b.Start();
    if (!k7test::Eventually(PipeAnswers, 10s)) {
      std::fprintf(stderr, "the pipe was never served\n");
      return 1;
    }
    // Recorded before the wait for the directory below, which is therefore not part of the first
    // sample.
    starts.push_back(Ms(Clock::now() - t0));
    if (i == 0 && !b.sim->WaitConnected(b.uuid, 15s)) return 1;
    b.Stop();
  }
  fmt::print("start to pipe served: median {:.1f} ms (min {:.1f}, max {:.1f}, {} starts)\n", Median(starts),
             *std::min_element(starts.begin(), starts.end()), *std::max_element(starts.begin(), starts.end()),
             starts.size());

  // Idle, approved and connected.
  b.Start();
  if (!b.sim->WaitConnected(b.uuid, 15s)) return 1;
  std::this_thread::sleep_for(3s);  // the first sync and reports are done
  const int pid = b.agent->pid();
  const long t0 = CpuTicks(pid);
  long peak_rss = RssKiB(pid);
  for (int s = 0; s < idle_s; ++s) {
    std::this_thread::sleep_for(1s);
    peak_rss = std::max(peak_rss, RssKiB(pid));
  }
  // Ticks divided by ticks per second give processor seconds. With 100 ticks per second, 30 ticks
  // over 60 idle seconds come to 100 * 30 / 100 / 60 = 0.5 %.
  const double cpu = 100.0 * double(CpuTicks(pid) - t0) / double(sysconf(_SC_CLK_TCK)) / idle_s;
  fmt::print("idle {} s, connected: {:.3f} % of one core, resident up to {:.1f} MiB\n", idle_s, cpu,
             peak_rss / 1024.0);

  // Sign-ins with the directory up, then through the local fallback.
  std::vector<double> up, fallback;
  for (int i = 0; i < signins; ++i) up.push_back(b.SignInMs());
  // Destroying the simulator takes the directory away while the same agent keeps running; the
  // pause gives it time to notice the loss.
  b.sim.reset();
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < signins; ++i) fallback.push_back(b.SignInMs());
  b.Stop();
  // Comparing doubles exactly works here because a failed sign-in returns the literal -1. One
  // failure rejects the whole run, since a -1 would pull the median down.
  if (std::count(up.begin(), up.end(), -1.0) || std::count(fallback.begin(), fallback.end(), -1.0)) {
    std::fprintf(stderr, "a sign-in failed\n");
    return 1;
  }
  const double mu = Median(up), mf = Median(fallback);
  fmt::print("sign-in: directory up median {:.2f} ms, local fallback median {:.2f} ms, ratio {:.2f}\n", mu, mf,
             mu / mf);
  return 0;
}
