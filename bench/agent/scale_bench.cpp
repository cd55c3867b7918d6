// The real agent process at scale, against the directory simulator, with local accounts
// on the Linux system realisation (account files under a throw-away root) or on the
// sandbox computer:
//
//   scale_bench signin [stored...]      agent CPU per directory-up sign-in with that many
//                                       users stored (default 10 10000 100000), beside
//                                       the SRP floor
//   scale_bench burst [stored] [n] [cpus] [fallback]  n sign-ins (300) started at once
//                                       from n client processes, 10000 stored, the agent
//                                       on `cpus` cores (2), the clients on the others;
//                                       "fallback": with the directory away
//   scale_bench sync [accounts...]      full syncs of that many local accounts (default
//                                       1000 10000): the first pass, one in which every
//                                       record changed, an unchanged one; time, agent
//                                       CPU, peak resident memory, the account files
//                                       replaced once, sign-ins served during the pass
//   scale_bench sandbox [accounts...]   the same on the sandbox computer
//   scale_bench large [users] [accounts]  a directory that answers with all of its 100000
//                                       users, 10000 of whom have local accounts: the
//                                       pass's time and the agent's peak resident memory
//
// Run as root (the account files are written as on a real installation). Every user of
// the directory has a local account, so that none is pruned and every one is stored.
#include <fmt/format.h>
#include <openssl/bn.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent/figures.h"
#include "lib/ipc/server.h"
#include "lib/srp/srp.h"
#include "lib/system/system.h"
#include "lib/user/platform/user_platform.h"
#include "platform/accounts.h"
#include "platform/fs.h"
#include "tests/support/linux_root.h"
#include "tests/support/support.h"
#include "tools/directory_sim/directory_sim.h"
#include "tools/provision/provision.h"
#include "tools/signin_client/client.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace k7;

namespace {

using k7bench::Median;
using k7bench::Ms;

// utime + stime of a process, in seconds.
double CpuSeconds(int pid) {
  return static_cast<double>(k7bench::CpuTicks(pid)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The peak resident size (VmHWM) in MiB.
double PeakMiB(int pid) { return static_cast<double>(k7bench::StatusKiB(pid, "VmHWM")) / 1024.0; }

// A verifier and salt of the size the directory's are (2048-bit group): records of
// users nobody signs in as cost what real ones cost.
std::string Hex(size_t bytes, char fill) { return std::string(bytes * 2, fill); }

// The server's side of one SRP exchange, as the handshake runs it, on this core.
double SrpFloorMs() {
  const auto* g = srp::GetGroup(srp::kSigninGroup);
  auto x = srp::BigInt::FromBytes(Bytes(32, 0x42));
  auto [client, e1] = srp::newSRP(false, g, x, &srp::SigninMultiplier());
  (void)e1;
  const srp::BigInt A = client.EphemeralPublic();
  srp::BigInt v;
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(v.get(), g->g.get(), x.get(), g->n.get(), ctx);
  BN_CTX_free(ctx);
  const Bytes salt(16, 0x5a), proof(32, 0x11);
  constexpr int kRounds = 200;
  const auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto [s, err] = srp::newSRP(true, g, v, &srp::SigninMultiplier());
    (void)err;
    (void)s.SetOthersPublic(A);
    (void)s.EphemeralPublic().ToBytes();
    (void)s.Key();
    (void)s.M(salt, "user-id-0001");
    (void)s.GoodClientProof(proof);
  }
  return Ms(Clock::now() - t0) / kRounds;
}

enum class Computer { kLinux, kSandbox };

// One device with `accounts` local accounts u0..u{n-1} and `users` directory users (as
// many as accounts unless given), of whom the first `signers` have passwords
// ("pw-<name>").
class World {
 public:
  World(Computer kind, size_t accounts, size_t signers, size_t users = 0) : kind_(kind), n_(accounts) {
    if (users < accounts) users = accounts;
    dirsim::DirectorySim::Options o;
    o.tenant = "tenant-scale";
    o.iterations = 2;
    o.max_received = 1000000;
    auto s = dirsim::DirectorySim::Start(o);
    if (!s.ok()) Die(s.error());
    sim_ = std::move(*s);
    std::ofstream(dir_.Path("ca.pem")) << sim_->Authority().cert_pem;
    std::vector<dirsim::UserSeed> seeds;
    for (size_t i = 0; i < users; ++i) {
      dirsim::UserSeed u;
      u.Username = Name(i);
      u.DisplayName = "User " + std::to_string(i);
      if (i < signers) {
        u.Password = "pw-" + u.Username;
        if (auto err = sim_->AddUser(u)) Die(err);
        continue;
      }
      // About 0.8 KiB in an answer, as the directory's records are.
      u.SrpSalt = Hex(16, 'a');
      u.SrpVerifier = Hex(256, 'b');
      u.HashMeta = R"({"iterations":2,"memory":65536})";
      u.TOTPKey = std::string(32, 'K');
      u.DisplayName = "User " + std::to_string(i) + " of the Examples";
      seeds.push_back(std::move(u));
    }
    if (auto err = sim_->AddUsers(seeds)) Die(err);
    std::vector<std::string> names;
    for (size_t i = 0; i < accounts; ++i) names.push_back(Name(i));
    if (kind == Computer::kLinux) {
      root_ = dir_.Path("root");
      k7test::MakeLinuxRoot(root_);
      k7test::AddLinuxAccounts(root_, names, 1001);
      accounts_setting_ = "system:" + root_;
    } else {
      const std::string file = dir_.Path("accounts.json");
      platform::accounts::SandboxAccounts box(file);
      if (auto err = box.Update([&](platform::accounts::AccountsModel::State& st) {
            for (const auto& n : names) {
              platform::accounts::AccountsModel::Account a;
              a.name = n;
              st.accounts.push_back(a);
              for (auto& g : st.groups) {
                if (g.name == "Users") g.members.push_back(n);
              }
            }
          })) {
        Die(err);
      }
      accounts_setting_ = "sandbox:" + file;
    }
    // The agent's own lines about each user would fill the log many times over.
    df_.Write("component.debug", "lib_handler=3\nlib_user_platform=3\nlib_db=3\nlib_ipc=3\n");
    provision::Options p;
    p.tenant = o.tenant;
    p.domain = sim_->Address();
    p.status = "init";
    auto out = provision::Provision(p, system::DefaultManager());
    if (!out.ok()) Die(out.error());
    uuid_ = out->registration.Uuid;
    if (auto err = sim_->RegisterDevice(out->registration)) Die(err);
  }

  static std::string Name(size_t i) { return "u" + std::to_string(i); }
  static void Die(const Error& err) {
    std::fprintf(stderr, "setup failed: %s\n", err.message().c_str());
    std::exit(1);
  }

  // Starts the agent and waits for its first full sync; how long that sync took.
  double Start() {
    const size_t done = Handled();
    agent_.emplace(df_.root(), df_.Path("agent.out"),
                   std::vector<std::pair<std::string, std::string>>{{"K7_PIPE_DIR", dir_.path()},
                                                                    {"K7_ACCOUNTS", accounts_setting_},
                                                                    {"SSL_CERT_FILE", dir_.Path("ca.pem")},
                                                                    {"K7_REGISTRY_ROOT", dir_.Path("registry")},
                                                                    {"K7_CERT_STORE_ROOT", dir_.Path("certstore")}});
    if (!sim_->WaitConnected(uuid_, 30s)) Die(Error::New("the agent never connected"));
    // The first query of the sync: the pass begins (its listing and pruning before).
    if (!sim_->WaitReceived("user", 1, 120s)) Die(Error::New("the agent never asked"));
    const auto t0 = Clock::now();
    WaitHandled(done + sim_->ReceivedMessages("user").size(), 600s);
    byId_ = ByIdQueries();
    return Ms(Clock::now() - t0);
  }
  int pid() const { return agent_->pid(); }
  void Pin(int first, int last) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = first; c <= last; ++c) CPU_SET(c, &set);
    // Every thread of the agent.
    for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid()))) {
      (void)::sched_setaffinity(std::stoi(t.path().filename().string()), sizeof set, &set);
    }
  }

  // "user" answers the agent finished handling so far.
  size_t Handled() const {
    size_t n = 0;
    const std::string needle = "Handle message 'user' done";
    for (const auto& e : std::filesystem::directory_iterator(df_.Path("log"), std::filesystem::directory_options::none)) {
      if (e.path().filename().string().rfind("service.log", 0) != 0) continue;
      auto text = platform::ReadFile(e.path().string());
      if (!text.ok()) continue;
      for (size_t at = text->find(needle); at != std::string::npos; at = text->find(needle, at + 1)) ++n;
    }
    return n;
  }
  void WaitHandled(size_t n, std::chrono::milliseconds limit) {
    if (!k7test::Eventually([&] { return Handled() >= n; }, limit)) Die(Error::New("an answer was not handled in time"));
  }

  // A full sync the directory starts ("groupChangedEvent"): how long until its answers
  // were handled, and how many there were.
  double FullSync() {
    const size_t done = Handled();
    const size_t asked = sim_->ReceivedMessages("user").size();
    const auto t0 = Clock::now();
    if (auto err = sim_->GroupChanged("bench")) Die(err);
    // The pass's query by id goes out at its start; every query (sign-ins' included)
    // gets one answer: the pass is over when all answers asked for were handled.
    if (!k7test::Eventually([&] { return ByIdQueries() > byId_; }, 60s)) Die(Error::New("no query"));
    byId_ = ByIdQueries();
    if (!k7test::Eventually(
            [&] { return Handled() - done >= sim_->ReceivedMessages("user").size() - asked; }, 600s)) {
      Die(Error::New("the answers were not handled in time"));
    }
    return Ms(Clock::now() - t0);
  }
  size_t ByIdQueries() {
    size_t n = 0;
    for (const auto& m : sim_->ReceivedMessages("user")) n += m.Data.find(R"("idType":"ID")") != std::string::npos;
    return n;
  }

  dirsim::DirectorySim& sim() { return *sim_; }
  void StopDirectory() { sim_.reset(); }
  const std::string& root() const { return root_; }
  std::string AccountFile(const char* name) const { return platform::ReadFile(root_ + "/etc/" + name).value_or(""); }

  Error SignIn(const std::string& name) {
    auto c = signin::Client::Dial(ipc::kPipeName, 30s);
    if (!c.ok()) return c.error();
    return (*c)->Authenticate(name, "pw-" + name);
  }

 private:
  Computer kind_;
  size_t n_;
  k7test::TempDataFolder df_;
  k7test::TempDir dir_;
  std::string root_;
  std::string accounts_setting_;
  std::unique_ptr<dirsim::DirectorySim> sim_;
  std::optional<k7test::ScopedEnv> pipe_env_{std::in_place, "K7_PIPE_DIR", dir_.path()};
  std::optional<k7test::AgentProcess> agent_;
  std::string uuid_;
  size_t byId_ = 0;
};

int SigninCost(const std::vector<size_t>& counts) {
  const double floor = SrpFloorMs();
  fmt::print("SRP floor (the server's side of one exchange, one core): {:.2f} ms\n", floor);
  fmt::print("{:>10} {:>22} {:>20} {:>16}\n", "stored", "agent CPU per sign-in", "wall per sign-in", "first sync");
  const int kSignIns = std::getenv("K7_BENCH_SIGNINS") ? std::atoi(std::getenv("K7_BENCH_SIGNINS")) : 100;
  for (size_t n : counts) {
    World w(Computer::kLinux, n, 1);
    const double first = w.Start();
    for (int i = 0; i < 5; ++i) (void)w.SignIn(World::Name(0));  // warm
    if (const char* pause = std::getenv("K7_BENCH_PAUSE")) {
      fmt::print("agent {}; signing in in {} s\n", w.pid(), pause);
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(std::atoi(pause)));
    }
    std::vector<double> wall;
    const double cpu0 = CpuSeconds(w.pid());
    for (int i = 0; i < kSignIns; ++i) {
      const auto t0 = Clock::now();
      if (Error err = w.SignIn(World::Name(0))) World::Die(err);
      wall.push_back(Ms(Clock::now() - t0));
    }
    const double cpu = (CpuSeconds(w.pid()) - cpu0) * 1000.0 / kSignIns;
    fmt::print("{:>10} {:>19.2f} ms {:>17.2f} ms {:>13.0f} ms\n", n, cpu, Median(wall), first);
  }
  return 0;
}

int Burst(size_t stored, size_t n, int agent_cpus, bool fallback) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  World w(Computer::kLinux, std::max(stored, n), n);
  w.Start();
  w.Pin(0, agent_cpus - 1);
  if (fallback) {
    // The local fallback's level for comparison: the directory gone, each user stored.
    w.StopDirectory();
    std::this_thread::sleep_for(1s);
  }
  const double floor = SrpFloorMs();
  // The clients: one process each, on the other cores, released together.
  int release[2];
  if (::pipe(release) != 0) World::Die(Error::New("pipe"));
  struct Child {
    int pid = -1;
    int out = -1;
  };
  std::vector<Child> children;
  const auto env = k7test::EnvironmentWith({});
  for (size_t i = 0; i < n; ++i) {
    int out[2];
    if (::pipe(out) != 0) World::Die(Error::New("pipe"));
    const std::string name = World::Name(i);
    Child c;
    c.pid = k7test::SpawnTied({k7test::BuiltProgram("tests/e2e/signin_child"), name, "pw-" + name,
                               std::to_string(agent_cpus), std::to_string(std::max(agent_cpus, cores - 1))},
                              env, {release[0], out[1], -1});
    ::close(out[1]);
    c.out = out[0];
    children.push_back(c);
  }
  ::close(release[0]);
  std::this_thread::sleep_for(1s);  // every child waits on its input
  // For a profiler to attach first: K7_BENCH_PAUSE=<seconds>.
  if (const char* pause = std::getenv("K7_BENCH_PAUSE")) {
    fmt::print("agent {}; releasing in {} s\n", w.pid(), pause);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(pause)));
  }
  const double cpu0 = CpuSeconds(w.pid());
  const auto t0 = Clock::now();
  ::close(release[1]);
  size_t ok = 0;
  std::vector<std::string> failures;
  std::vector<double> each;
  for (auto& c : children) {
    std::string text;
    char buf[512];
    for (ssize_t r; (r = ::read(c.out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(r));
    ::close(c.out);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    if (text.rfind("ok ", 0) == 0) {
      ++ok;
      each.push_back(std::stod(text.substr(3)));
    } else {
      failures.push_back(text);
    }
  }
  const double wall = Ms(Clock::now() - t0);
  const double cpu = CpuSeconds(w.pid()) - cpu0;
  fmt::print("{} sign-ins at once from {} processes, {} users stored, agent on {} cores{}:\n", n, n, stored,
             agent_cpus, fallback ? ", directory away (local fallback)" : "");
  fmt::print("  signed in {}, failed {}; all done after {:.0f} ms: {:.0f} sign-ins/s\n", ok, failures.size(), wall,
             1000.0 * static_cast<double>(n) / wall);
  fmt::print("  each from release to its answer: median {:.0f} ms, slowest {:.0f} ms\n", Median(each),
             each.empty() ? 0 : *std::max_element(each.begin(), each.end()));
  fmt::print("  agent CPU {:.2f} ms per sign-in; the SRP floor {:.2f} ms per exchange, {:.0f}/s on {} cores\n",
             cpu * 1000.0 / static_cast<double>(n), floor, 1000.0 / floor * agent_cpus, agent_cpus);
  for (size_t i = 0; i < failures.size() && i < 5; ++i) fmt::print("  failure: {}", failures[i]);
  return failures.empty() ? 0 : 1;
}

int Sync(Computer kind, const std::vector<size_t>& counts) {
  fmt::print("{} computer\n", kind == Computer::kLinux ? "Linux system realisation (throw-away root)" : "sandbox");
  fmt::print("{:>8} {:>12} {:>14} {:>14} {:>14} {:>12} {:>16} {:>22}\n", "accounts", "first pass", "all changed",
             "CPU", "unchanged", "peak RSS", "files once", "sign-ins during pass");
  for (size_t n : counts) {
    World w(kind, n, 1);
    const double first = w.Start();
    // Every record changes (but the one signing in meanwhile, whose own answers would
    // write the files between the passes): each account's full name and group.
    if (auto err = w.sim().ReviseUsers([](user::UserCtx& u) {
          if (u.Username == World::Name(0)) return false;
          u.DisplayName += " (changed)";
          u.Privilege = u.Privilege == "general" ? "administrator" : "general";
          return true;
        })) {
      World::Die(err);
    }
    const std::string passwd = w.AccountFile("passwd"), shadow = w.AccountFile("shadow"),
                      group = w.AccountFile("group");
    // Sign-ins all through the pass.
    std::atomic<bool> during{true};
    std::vector<double> latencies;
    size_t refused = 0;
    std::thread signer([&] {
      while (during) {
        const auto t0 = Clock::now();
        if (w.SignIn(World::Name(0))) ++refused;
        latencies.push_back(Ms(Clock::now() - t0));
        std::this_thread::sleep_for(100ms);
      }
    });
    const double cpu0 = CpuSeconds(w.pid());
    const double changed = w.FullSync();
    const double cpu = (CpuSeconds(w.pid()) - cpu0) * 1000.0;
    during = false;
    signer.join();
    std::string once = "-";
    if (kind == Computer::kLinux) {
      // One replacement per file: the backup each keeps is the file as it was before.
      const bool one = w.AccountFile("passwd-") == passwd && w.AccountFile("group-") == group &&
                       w.AccountFile("passwd") != passwd && w.AccountFile("group") != group;
      once = one ? "yes" : "no";
      (void)shadow;
    }
    const double unchanged = w.FullSync();
    fmt::print("{:>8} {:>9.0f} ms {:>11.0f} ms {:>11.0f} ms {:>11.0f} ms {:>8.1f} MiB {:>16} {:>10} ok, {} refused, max {:.0f} ms\n",
               n, first, changed, cpu, unchanged, PeakMiB(w.pid()), once, latencies.size() - refused, refused,
               latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end()));
  }
  return 0;
}

// A directory that answers every query with all its users: one answer of `users`
// records, `accounts` of whom have local accounts.
int Large(size_t users, size_t accounts) {
  World w(Computer::kLinux, accounts, 1, users);
  w.sim().SetHostility(dirsim::Hostility::kAllUsers);
  const double first = w.Start();
  const double peak_first = PeakMiB(w.pid());
  const double cpu0 = CpuSeconds(w.pid());
  const double again = w.FullSync();
  const double cpu = CpuSeconds(w.pid()) - cpu0;
  fmt::print("answers of {} users ({} with local accounts) on the Linux system realisation:\n", users, accounts);
  fmt::print("  first: {:.1f} s, peak resident {:.1f} MiB\n", first / 1000, peak_first);
  fmt::print("  a full sync with each query answered so (every user known): {:.1f} s, agent CPU {:.1f} s, peak "
             "resident {:.1f} MiB\n",
             again / 1000, cpu, PeakMiB(w.pid()));
  return 0;
}

std::vector<size_t> Counts(int argc, char** argv, int from, std::vector<size_t> defaults) {
  std::vector<size_t> out;
  for (int i = from; i < argc; ++i) out.push_back(std::stoul(argv[i]));
  return out.empty() ? defaults : out;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "scale_bench writes account files as the agent does on a real installation: run it as root\n");
    return 2;
  }
  const std::string part = argc > 1 ? argv[1] : "";
  if (part == "signin") return SigninCost(Counts(argc, argv, 2, {10, 10000, 100000}));
  if (part == "burst") {
    return Burst(argc > 2 ? std::stoul(argv[2]) : 10000, argc > 3 ? std::stoul(argv[3]) : 300,
                 argc > 4 ? std::stoi(argv[4]) : 2, argc > 5 && std::string(argv[5]) == "fallback");
  }
  if (part == "sync") return Sync(Computer::kLinux, Counts(argc, argv, 2, {1000, 10000}));
  if (part == "large") {
    return Large(argc > 2 ? std::stoul(argv[2]) : 100000, argc > 3 ? std::stoul(argv[3]) : 10000);
  }
  if (part == "sandbox") return Sync(Computer::kSandbox, Counts(argc, argv, 2, {1000, 10000}));
  std::fprintf(stderr, "usage: scale_bench signin [stored...] | burst [stored] [n] [cpus] | sync [accounts...] | "
                       "sandbox [accounts...] | large [users] [accounts]\n");
  return 2;
}
