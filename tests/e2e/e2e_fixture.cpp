#include "tests/e2e/e2e_fixture.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include <signal.h>
#include <unistd.h>

#include "lib/ipc/server.h"
#include "lib/system/system.h"
#include "lib/user/platform/user_platform.h"
#include "tools/provision/provision.h"
#include "tools/signin_client/client.h"
#include "tests/support/linux_root.h"

namespace k7test {

using namespace k7;

using namespace std::chrono_literals;

void E2ETest::SetUp() {
  StartDirectory();
  ca_file_ = dir_.Path("directory-ca.pem");
  // The temporary stream closes at the end of this statement, so the PEM is flushed before
  // anything reads the path.
  std::ofstream(ca_file_) << sim_->Authority().cert_pem;
  // The agent and this test see the same sandbox computer, registry and pipe.
  pipe_env_.emplace("K7_PIPE_DIR", dir_.path());
  registry_env_.emplace("K7_REGISTRY_ROOT", dir_.Path("registry"));
  certs_env_.emplace("K7_CERT_STORE_ROOT", dir_.Path("certstore"));
  ssl_env_.emplace("SSL_CERT_FILE", ca_file_);
  UseComputer(dir_.Path("accounts.json"));
}

void E2ETest::StartDirectory(uint16_t port) {
  dirsim::DirectorySim::Options o;
  o.tenant = kTenant;
  o.iterations = 2;
  o.port = port;
  o.authority = authority_;
  o.max_received = max_received_;
  auto sim = dirsim::DirectorySim::Start(o);
  ASSERT_TRUE(sim.ok()) << sim.error();
  sim_ = std::move(*sim);
  // Empty on the first start; kept here so that a later start reuses it and the CA file written by
  // SetUp still applies.
  authority_ = sim_->Authority();
  // The directory: two users with local accounts, one without.
  for (auto [name, display, priv] : {std::tuple{"alice", "Alice Liddell", "administrator"},
                                     std::tuple{"bob", "Bob Builder", "general"},
                                     std::tuple{"dave", "Dave Nolocal", "general"}}) {
    dirsim::UserSeed u;
    u.Username = name;
    u.DisplayName = display;
    u.Password = std::string("pw-") + name;
    u.Privilege = priv;
    ASSERT_FALSE(sim_->AddUser(u));
  }
  // Unset during SetUp, since Provision fills it later; after a restart it puts the device back
  // into the new simulator.
  if (registration_) {
    ASSERT_FALSE(sim_->RegisterDevice(*registration_));
  }
}

void E2ETest::StopDirectory() { sim_.reset(); }

size_t E2ETest::AgentThreads() const {
  // Linux lists one entry per thread here, so the distance is the thread count. The agent must be
  // running.
  return std::distance(std::filesystem::directory_iterator(fmt::format("/proc/{}/task", agent_->pid())),
                       std::filesystem::directory_iterator());
}

size_t E2ETest::AgentDescriptors() const {
  return std::distance(std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", agent_->pid())),
                       std::filesystem::directory_iterator());
}

void E2ETest::TearDown() {
  // A test that already stopped its agent left this empty, so nothing is stopped twice.
  if (agent_) StopAgent();
  sim_.reset();
}

void E2ETest::UseComputer(const std::string& file) {
  accounts_file_ = file;
  accounts_env_.reset();
  accounts_env_.emplace("K7_ACCOUNTS", "sandbox:" + accounts_file_);
  box_ = std::make_shared<platform::accounts::SandboxAccounts>(accounts_file_);
  user::UserPlatform users(box_);
  for (const char* name : {"alice", "bob", "localadmin"}) {
    user::UserCtx u;
    u.Username = name;
    // Alice starts as "general" while the directory has her as "administrator", so seeing
    // "administrator" later proves that a sync happened.
    u.Privilege = std::string(name) == "localadmin" ? "administrator" : "general";
    ASSERT_FALSE(users.Create(u, ""));
  }
}

std::string E2ETest::UseLinuxRoot(const std::vector<std::string>& names) {
  if (::geteuid() != 0) return "the account files of a Linux system are written by root";
  root_ = dir_.Path("root");
  MakeLinuxRoot(root_);
  AddLinuxAccounts(root_, names, 1001);
  accounts_env_.reset();
  accounts_env_.emplace("K7_ACCOUNTS", "system:" + root_);
  return "";
}

void E2ETest::Provision(const std::string& first_status, const std::string& directory_status) {
  provision::Options o;
  o.tenant = kTenant;
  o.domain = sim_->Address();
  o.status = first_status;
  o.directory_status = directory_status;
  o.force = true;  // a test may provision the same folder again
  auto out = provision::Provision(o, system::DefaultManager());
  ASSERT_TRUE(out.ok()) << out.error();
  uuid_ = out->registration.Uuid;
  registration_ = out->registration;
  ASSERT_FALSE(sim_->RegisterDevice(out->registration));
}

void E2ETest::StartAgent() {
  auto env = agent_env_;
  env.emplace_back("K7_PIPE_DIR", dir_.path());
  agent_.emplace(df_.root(), df_.Path("log/agent.out"), env, agent_stderr_);
}

std::chrono::milliseconds E2ETest::StopAgent() {
  auto took = agent_->Stop();
  agent_.reset();
  return took;
}

void E2ETest::KillAgent() {
  ::kill(agent_->pid(), SIGKILL);
  // Reaps it: the signal Stop sends finds it dead already.
  (void)agent_->Stop();
  agent_.reset();
}

std::vector<std::string> E2ETest::LogLines(const std::string& text) const {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(df_.Path("log"))) {
    if (e.path().filename().string().rfind("service.log", 0) != 0) continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
  }
  return out;
}

bool E2ETest::WaitLog(const std::string& text, std::chrono::milliseconds timeout) const {
  // Searches the whole log, so text written before the call satisfies it at once.
  return Eventually([&] { return ServiceLog().find(text) != std::string::npos; }, timeout);
}

bool E2ETest::WaitStatus(const std::string& status, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Status() == status; }, timeout);
}

E2ETest::Local E2ETest::Account(const std::string& name) {
  platform::accounts::SystemOptions o;
  o.root = root_;
  user::UserPlatform users(root_.empty() ? std::shared_ptr<platform::accounts::AccountsApi>(box_)
                                         : platform::accounts::OpenSystemAccounts(o));
  Local l;
  auto exists = users.IsExists(name);
  if (!exists.ok() || !*exists) return l;
  l.exists = true;
  l.enabled = users.GetEnabled(name).value_or(false);
  l.privilege = users.GetPrivilege(name).value_or("?");
  l.display = users.GetDisplayName(name).value_or("?");
  return l;
}

bool E2ETest::WaitAccount(const std::string& name, const std::function<bool(const Local&)>& pred,
                          std::chrono::milliseconds timeout) {
  // The predicate also receives missing accounts, so it must test exists where that matters.
  return Eventually([&] { return pred(Account(name)); }, timeout);
}

Error E2ETest::SignIn(const std::string& name, const std::string& password) {
  // Each call dials its own connection and changes no fixture members, which lets load tests call
  // it from several threads.
  auto c = signin::Client::Dial(ipc::kPipeName, 20s);
  if (!c.ok()) return c.error();
  return (*c)->Authenticate(name, password);
}

}  // namespace k7test
