// k7-demo: the whole system on this machine, step by step, every step checked. A
// sandbox computer whose administrator made accounts named like directory users; the
// directory simulator; the agent provisioned, started as after its installation,
// "rebooted", and approved by the directory; sign-ins on its pipe; the directory's
// users mirrored onto the local accounts and the directory's changes followed; the
// activity trail the directory received; a clean stop. It drives the project's own
// programs as an operator would (scripts/demo.sh builds them first) and ends with
// status 0 only when every check held.
//
//   k7-demo [--build DIR] [--sandbox DIR] [--keep]     the demonstration
//   k7-demo --stop [--sandbox DIR]                     stops what --keep left running
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "lib/protocol/messages.h"
#include "lib/utils/json.h"
#include "tools/cli/cli.h"
#include "tools/demo/process.h"
#include "tools/directory_sim/control.h"
#include "tools/directory_sim/records.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace k7::demo {
namespace {

// The agent's test build: the shipped program plus the setting that points it at the
// sandbox computer instead of this machine's accounts.
constexpr const char* kAgentProgram = "k7-e2e-agent";

// Written into the simulator's state and passed to the provisioning tool; the two must agree for
// the device to register with the tenant that is served.
constexpr const char* kTenant = "demo-tenant";

// One user as the directory knows it. Directory() seeds the simulator from these values, and the
// later steps compare the local accounts with the same ones, so `privilege` has to be spelled as
// k7-accounts prints it.
struct DemoUser {
  const char* name;
  const char* display;
  const char* password;
  const char* privilege;
};
// carol has no local account: the agent must not make one.
constexpr DemoUser kAlice{"alice", "Alice Liddell", "Looking-Glass-7", "administrator"};
constexpr DemoUser kBob{"bob", "Bob Builder", "Can-We-Fix-It-3", "general"};
constexpr DemoUser kCarol{"carol", "Carol Jones", "Carol-Sings-5", "general"};

// How long the agent and the directory get to react: generous, for a loaded machine.
constexpr auto kReact = 20s;
// Limit for one run of a helper program in Tool(); running over it ends the demonstration.
constexpr auto kToolLimit = 60s;
// The agent's stop sequence waits at most 5 s for its workers.
constexpr auto kStopLimit = 5s;
constexpr auto kEndLimit = 10s;  // how long a stopped program may take to go away
// Pause between two tries in WaitFor. A wait of 20 s therefore makes at most about 200 tries,
// fewer when the condition itself runs a program.
constexpr auto kPoll = 100ms;
// Unix socket paths are limited to this length by the kernel's address structure.
constexpr size_t kMaxSocketPath = 107;

// ---- output ----

struct Failure {
  // `what` goes on the FAILED line; `detail` may be empty and is shown indented below it.
  std::string what;
  std::string detail;
};

// Flushes at once, so that a step's title is visible while the step is still waiting.
void Section(std::string_view title) { std::cout << "\n== " << title << std::endl; }
void Say(std::string_view text) { std::cout << "   " << text << std::endl; }
void Ok(std::string_view what) { std::cout << "ok      " << what << std::endl; }
void Show(std::string_view text) {
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) std::cout << "     | " << line << "\n";
  std::cout.flush();
}

// Leaves the running step by an exception that main catches. Destructors on the way still run,
// which is how the PAM service file gets removed when a check fails.
[[noreturn]] void Fail(std::string what, std::string detail = {}) {
  throw Failure{std::move(what), std::move(detail)};
}
// Prints the "ok" line when the condition holds and throws otherwise, so the code after a Check
// may rely on it. `detail` is an ordinary argument: it is built even when the check passes and is
// then dropped.
void Check(bool held, std::string_view what, std::string detail = {}) {
  if (!held) Fail(std::string(what), std::move(detail));
  Ok(what);
}

// Polls `pred` until it holds or the time is up; an interrupt ends the demonstration.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit right when the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tried before the clock is looked at, so it runs at least once, and once
    // more after the last pause. A slow condition can carry the wait past the limit, since a try
    // that has begun is not cut short.
    if (pred()) return true;
    if (Interrupted()) Fail("interrupted");
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

// A file that is missing or cannot be read gives an empty string, not a failure. Status(),
// KeptProcess() and Tail() build on that: they are called when the file may not exist yet.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Tail(const std::string& path, size_t count) {
  std::istringstream in(ReadText(path));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(std::move(l));
  }
  std::string out;
  // With 45 lines and a count of 40 this starts at index 5. With 3 lines it starts at 0: the
  // comparison comes first because the unsigned subtraction 3 - 40 would wrap round to a huge
  // index.
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

void WriteText(const std::string& path, const std::string& text, fs::perms mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before `out` is tested, so that an error that shows up when the last buffered bytes are
  // written counts as a failure too.
  out.close();
  std::error_code ec;
  fs::permissions(path, mode, ec);
  if (!out || ec) Fail("writing " + path);
}

// ---- local accounts as k7-accounts lists them ----

struct Account {
  std::string state;  // "enabled" or "disabled"
  // "administrator" or "general" in the checks below; k7-accounts prints "?" here, as in the state
  // column, when it cannot read the value.
  std::string privilege;
  int sessions = 0;
  std::string display;
};

// Lines "name TAB enabled|disabled TAB privilege TAB <n> session(s) TAB full name".
std::map<std::string, Account> ParseAccounts(const std::string& listing) {
  std::map<std::string, Account> out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cols;
    std::istringstream l(line);
    for (std::string c; std::getline(l, c, '\t');) cols.push_back(c);
    // An account without a full name still passes: its line ends in a tab, getline yields nothing
    // after it, and four columns remain. Lines with fewer are skipped.
    if (cols.size() < 4) continue;
    Account a;
    a.state = cols[1];
    a.privilege = cols[2];
    // atoi stops at the first character that is not a digit, so "1 session(s)" gives 1.
    a.sessions = std::atoi(cols[3].c_str());
    a.display = cols.size() > 4 ? cols[4] : "";
    out[cols[0]] = a;
  }
  return out;
}

// ---- the sandbox ----

struct Paths {
  std::string build, sandbox;
  std::string marker, programdata, data, accounts, registry, certstore, pipe_dir, pipe;
  std::string directory, state, tls, ca, control, registration, sim_log, agent_log, service_log;
  std::string sim_pid, agent_pid, env_file;
  std::string agent, sim, provision, signin, accounts_tool, sysinfo;

  // Works out names and creates nothing, so `--stop` can use it as well. The assignments build on
  // one another (`data` on `programdata`, `state` and `tls` on `directory`, `ca` on `tls`); moved
  // above its base, a path would start from an empty string.
  Paths(const std::string& build_dir, const std::string& sandbox_dir) {
    build = fs::absolute(build_dir).lexically_normal().string();
    sandbox = fs::absolute(sandbox_dir).lexically_normal().string();
    // Normalizing "/tmp/x/" keeps the last slash, which would double when names are appended. The
    // size test leaves a bare "/" as it is.
    if (sandbox.size() > 1 && sandbox.back() == '/') sandbox.pop_back();
    auto in = [&](const std::string& sub) { return sandbox + "/" + sub; };
    marker = in(".k7-demo");
    programdata = in("ProgramData");
    data = programdata + "/Ostrinda/K7IdentityAgent";
    service_log = data + "/log/service.log";
    accounts = in("accounts.json");
    registry = in("registry");
    certstore = in("certstore");
    pipe_dir = in("pipe");
    pipe = pipe_dir + "/zarnk7ia-service";
    directory = in("directory");
    state = directory + "/state.json";
    tls = directory + "/tls";
    ca = tls + "/ca.pem";
    control = directory + "/control.sock";
    registration = directory + "/registration.json";
    sim_log = directory + "/simulator.out";
    sim_pid = directory + "/simulator.pid";
    agent_log = in("agent.out");
    agent_pid = in("agent.pid");
    env_file = in("env.sh");
    agent = build + "/main/" + std::string(kAgentProgram);
    sim = build + "/tools/directory_sim/k7-directory-sim";
    provision = build + "/tools/provision/k7-provision-sim";
    signin = build + "/tools/signin/k7-signin";
    accounts_tool = build + "/tools/accounts/k7-accounts";
    sysinfo = build + "/tools/sysinfo/k7-sysinfo";
  }
};

// The process recorded in `pid_file`, when it still runs the program named `program`.
pid_t KeptProcess(const std::string& pid_file, const std::string& program) {
  const pid_t pid = static_cast<pid_t>(std::atol(ReadText(pid_file).c_str()));
  if (!Alive(pid)) return -1;
  // The system may have given the recorded number to an unrelated process since, so the number
  // alone is not enough: the program's file name must match before anything treats it as ours.
  return fs::path(ProgramOf(pid)).filename() == program ? pid : -1;
}

// Stops the simulator and the agent that an earlier run left running.
int StopKept(const Paths& p) {
  // Becomes 1 when either program outlives its limit and stays so, even if the other one stops. It
  // is the exit status of `--stop`.
  int rc = 0;
  for (auto [file, program] : {std::pair{p.agent_pid, kAgentProgram}, std::pair{p.sim_pid, "k7-directory-sim"}}) {
    const pid_t pid = KeptProcess(file, program);
    bool gone = true;
    if (pid < 0) {
      std::cout << program << ": not running\n";
    } else if (auto took = TerminateOther(pid, kEndLimit)) {
      std::cout << program << " (pid " << pid << "): stopped in " << took->count() << " ms\n";
    } else {
      std::cout << program << " (pid " << pid << "): still running after " << kEndLimit.count() << " s\n";
      gone = false;
      rc = 1;
    }
    std::error_code ec;
    // The record is dropped when the program was stopped or was not running. It is kept for one
    // that still runs, so that a later `--stop` can find it again.
    if (gone) fs::remove(file, ec);
  }
  return rc;
}

// Turns a raw wait status into words for failure details: a program that returned 3 gives "exit
// status 3", one killed with SIGKILL gives "ended by signal Killed".
std::string WaitStatusText(const Child& c) {
  if (!c.wait_status) return "still running";
  const int st = *c.wait_status;
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return std::string("ended by signal ") + strsignal(WTERMSIG(st));
  return "wait status " + std::to_string(st);
}

// Whether `dir` holds nothing but what a sandbox holds (an earlier demonstration's,
// from before the marker file, included), so that emptying it loses nothing else.
bool OnlySandboxFiles(const std::string& dir) {
  // These are names directly in the sandbox folder; what lies below them is not looked at. An
  // empty folder passes, and a single unknown name is enough to refuse.
  static const std::set<std::string> known = {".k7-demo", "ProgramData", "accounts.json", "accounts.json.lock",
                                              "registry", "certstore", "pipe", "directory", "agent.out",
                                              "agent.pid", "env.sh"};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!known.count(entry.path().filename().string())) return false;
  }
  // A folder that could not be opened counts as unknown, so it is not emptied.
  return !ec;
}

// Runs the steps of the demonstration in order and owns the two background programs. The steps
// hand results on through members: Directory() sets `sim_` and `port_`, Provision() sets `uuid_`,
// StartAgent() sets `agent_`. A step reports trouble by throwing Failure; the caller must then
// call Abandon() to have the programs stopped.
class Demo {
 public:
  Demo(Paths p, bool keep) : p_(std::move(p)), keep_(keep) {
    // One byte more than the longest name, and zero-filled, so the text is terminated. The name
    // matters beyond display: ActivityTrail() looks for it inside the messages the directory
    // received.
    char host[HOST_NAME_MAX + 1] = {};
    host_ = ::gethostname(host, sizeof host) == 0 ? host : "this computer";
  }

  // The order is binding. Provision needs the port and control socket of Directory, and the starts
  // need the provisioned device. Its status goes from newly_installed over reboot_needed and init
  // to staged and approved, each step checking its part. Both sign-in steps use the name alice and
  // so must come before DirectoryChanges renames her.
  void Run() {
    PrepareSandbox();
    Computer();
    Directory();
    Provision();
    FirstStart();
    Approval();
    FullSync();
    SignIn();
    PamSignIn();
    DirectoryChanges();
    ActivityTrail();
    if (keep_) {
      Explore();
    } else {
      Stop();
    }
  }

  // After a failure: what the programs said last, then everything stopped.
  void Abandon() {
    // The logs are read before the programs are stopped, so that the lines shown are those around
    // the failure and not those of the shutdown. A log that is missing or empty is passed over.
    for (auto [title, path, lines] : {std::tuple{"agent log (service.log)", p_.service_log, 40},
                                      std::tuple{"agent output", p_.agent_log, 10},
                                      std::tuple{"simulator output", p_.sim_log, 10}}) {
      const std::string tail = Tail(path, static_cast<size_t>(lines));
      if (tail.empty()) continue;
      std::cout << "--- last lines of the " << title << ", " << path << "\n" << tail;
    }
    for (Child* c : {&agent_, &sim_}) {
      // A program that does not go within the limit is killed, and the second Terminate waits for
      // that end. The pid files stay behind; the next run finds no such process in them and goes
      // on.
      if (c->Running() && !c->Terminate(kEndLimit)) {
        ::kill(c->pid, SIGKILL);
        (void)c->Terminate(kEndLimit);
      }
      *c = Child{};
    }
  }

 private:
  // ---- helpers ----

  RunResult Tool(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                 bool echo = true) {
    // Runs a helper to its end and returns its output and exit status. A nonzero status is not a
    // failure here, because some steps expect one; each caller judges it. Not starting, an
    // interrupt and a timeout do end the demonstration.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    if (echo) {
      std::string line = "$ " + fs::path(program).filename().string();
      // The quotes are for the reader: the arguments reach the program as separate strings,
      // without a shell, so "Local Administrator" stays one argument.
      for (const auto& a : args) line += " " + (a.find(' ') == std::string::npos ? a : "\"" + a + "\"");
      if (!input.empty()) line += "   (standard input: " + input.substr(0, input.find('\n')) + ")";
      Say(line);
    }
    auto r = demo::Run(argv, input, kToolLimit);
    if (!r.ok()) Fail("running " + program, r.error().message());
    if (Interrupted()) Fail("interrupted");
    if (r->timed_out) Fail(program + " did not end within " + std::to_string(kToolLimit.count()) + " s", r->output);
    return *r;
  }

  std::map<std::string, Account> Accounts(bool echo = false) {
    // Runs the tool anew at every call, so a polling caller sees the current accounts. Polls leave
    // `echo` off, or every try would print the command and the listing.
    auto r = Tool(p_.accounts_tool, {"--sandbox", p_.accounts, "list"}, "", echo);
    if (r.exit_code != 0) Fail("listing the sandbox computer's accounts", r.output);
    if (echo) Show(r.output);
    return ParseAccounts(r.output);
  }

  // One command to the simulator's control socket; its answer line.
  std::string Control(const std::string& line) {
    // Fails when no answer comes back. An answer that refuses the command is returned like any
    // other; ControlOk is the one that tells them apart.
    auto answer = dirsim::SendCommand(p_.control, line, kReact);
    if (!answer.ok()) Fail("simulator command \"" + line + "\"", answer.error().message());
    return *answer;
  }
  // The JSON value of an "ok" answer ("null" when there is none).
  std::string ControlOk(const std::string& line, bool echo = true) {
    if (echo) Say("> " + line + "      (simulator control)");
    std::string answer = Control(line);
    // The space in the second test keeps a word that merely begins with "ok" from passing as
    // success.
    if (answer != "ok" && !answer.starts_with("ok ")) Fail("simulator command \"" + line + "\"", answer);
    // "ok [1]" gives "[1]", while "ok" alone has two characters and gives "null", so a caller that
    // decodes the result gets valid JSON either way.
    return answer.size() > 3 ? answer.substr(3) : "null";
  }

  // The file's content as it stands, without trimming; the comparisons with "staged" and the like
  // are exact. Before the file exists this is an empty string, which matches no status.
  std::string Status() const { return ReadText(p_.data + "/device_status"); }

  std::string StatusDetail() {
    return "device status " + Status() + (agent_.Running() ? "" : "; the agent ended: " + WaitStatusText(agent_));
  }

  bool WaitStatus(const std::string& status) {
    // The wait also ends when the agent dies, to save the rest of the 20 s. That makes WaitFor
    // return true without the status having been reached, hence the second comparison, which alone
    // decides.
    return WaitFor([&] { return Status() == status || !agent_.Running(); }, kReact) && Status() == status;
  }

  // How many messages the simulator holds for a channel. Steps take the count of "systemInfo"
  // before they cause a reconnection and wait for it to grow, which shows that the agent has
  // dialled again.
  size_t ReceivedCount(const std::string& channel) {
    std::vector<dirsim::Received> got;
    if (auto err = json::Decode(ControlOk("received " + channel, false), got)) Fail("reading received messages", err.message());
    return got.size();
  }

  // Every activity the directory received, in order.
  std::vector<protocol::ActivityMessage> Activities() {
    std::vector<dirsim::Received> got;
    if (auto err = json::Decode(ControlOk("received log", false), got)) Fail("reading received messages", err.message());
    std::vector<protocol::ActivityMessage> out;
    for (const auto& r : got) {
      // One received message carries a JSON array of activities. The batches are joined in order
      // of arrival: messages of 2 and 3 activities give a list of 5.
      std::vector<protocol::ActivityMessage> batch;
      if (auto err = json::Decode(r.Data, batch)) Fail("an unreadable activity batch", r.Data);
      out.insert(out.end(), batch.begin(), batch.end());
    }
    return out;
  }

  void StartAgent() {
    auto pid = Start({p_.agent}, p_.agent_log);
    if (!pid.ok()) Fail("starting the agent", pid.error().message());
    // Stored before the pid file is written: should the writing fail, Abandon() already knows the
    // process and can stop it.
    agent_ = *pid;
    WriteText(p_.agent_pid, std::to_string(agent_.pid) + "\n", fs::perms::owner_read | fs::perms::owner_write);
    Say("agent started (pid " + std::to_string(agent_.pid) + "): " + p_.agent);
  }

  void StopAgent() {
    // An agent that has already ended is a failure even if it ended well, since the step is meant
    // to test a stop on request.
    if (!agent_.Running()) Fail("the agent ended before it was stopped", WaitStatusText(agent_));
    auto took = agent_.Terminate(kEndLimit);
    if (!took) Fail("the agent did not end within " + std::to_string(kEndLimit.count()) + " s of SIGTERM");
    std::error_code ec;
    fs::remove(p_.agent_pid, ec);
    // Two limits apply. An agent gone after 6200 ms is within the 10 s allowed for ending, so its
    // real time can be reported, but it fails this check of 5 s. The pid file is removed before
    // the check because the process is gone either way.
    Check(*took < kStopLimit, "the agent stopped in " + std::to_string(took->count()) + " ms (limit 5 s)");
    Check(agent_.ExitedCleanly(), "the agent ended with exit status 0", WaitStatusText(agent_));
  }

  std::string StopCommand() const { return p_.build + "/tools/demo/k7-demo --stop --sandbox " + p_.sandbox; }

  std::string SignInInput(const DemoUser& u) const { return std::string(u.password) + "\n"; }

  // ---- the steps ----

  void PrepareSandbox() {
    Section("The sandbox: " + p_.sandbox);
    // Tested before anything is deleted or created. The longer of the two endings is
    // "/directory/control.sock" with 23 characters, so a sandbox path of up to 84 characters fits;
    // the default "/tmp/k7-demo" gives 35 in all.
    for (const auto& socket : {p_.pipe, p_.control}) {
      if (socket.size() > kMaxSocketPath) Fail("the sandbox path is too long for the sockets in it", socket);
    }
    std::error_code ec;
    if (fs::exists(p_.sandbox)) {
      // Emptying the folder under running programs would take away their files and the pid files
      // needed to stop them, so this comes before any removal.
      if (KeptProcess(p_.agent_pid, kAgentProgram) > 0 || KeptProcess(p_.sim_pid, "k7-directory-sim") > 0) {
        Fail("an earlier demonstration still runs in " + p_.sandbox,
             "stop it first: " + StopCommand());
      }
      // The marker vouches for the whole folder, also for entries that OnlySandboxFiles does not
      // know. Without it, every name must be a known one.
      if (!fs::exists(p_.marker) && !OnlySandboxFiles(p_.sandbox)) {
        Fail(p_.sandbox + " holds files of something else", "give an empty or new folder");
      }
      // A fresh start: the provisioning refuses to replace an earlier device's keys.
      std::vector<fs::path> entries;
      // The names are collected first, so that the folder is not changed while it is being walked.
      // An error here or in a removal skips the remaining removals and is reported below.
      for (const auto& entry : fs::directory_iterator(p_.sandbox, ec)) entries.push_back(entry.path());
      for (const auto& entry : entries) {
        if (!ec) fs::remove_all(entry, ec);
      }
      if (ec) Fail("emptying " + p_.sandbox, ec.message());
    }
    // The sandbox itself comes first, and each folder is opened to its owner alone right after it
    // is made.
    for (const auto& dir : {p_.sandbox, p_.registry, p_.certstore, p_.pipe_dir, p_.directory}) {
      fs::create_directories(dir, ec);
      if (!ec) fs::permissions(dir, fs::perms::owner_all, ec);
      if (ec) Fail("creating " + dir, ec.message());
    }
    WriteText(p_.marker, "a k7-demo sandbox: scripts/demo.sh empties it at every run\n",
              fs::perms::owner_read | fs::perms::owner_write);

    // What the agent and the tools share: the sandbox computer, its registry values,
    // certificate store and pipe folder, the data folder, and trust in the simulator.
    setenv("PROGRAMDATA", p_.programdata.c_str(), 1);
    // The "sandbox:" prefix goes before the path of the same accounts file that the k7-accounts
    // calls name with --sandbox, so the agent and the tool work on one set of accounts.
    setenv("K7_ACCOUNTS", ("sandbox:" + p_.accounts).c_str(), 1);
    setenv("K7_REGISTRY_ROOT", p_.registry.c_str(), 1);
    setenv("K7_CERT_STORE_ROOT", p_.certstore.c_str(), 1);
    setenv("K7_PIPE_DIR", p_.pipe_dir.c_str(), 1);
    // The file does not exist yet; Directory() checks that it is there once the simulator serves.
    // The agent is started after that.
    setenv("SSL_CERT_FILE", p_.ca.c_str(), 1);
    // The simulator is on loopback: a proxy of the surroundings must not carry the dial.
    for (const char* v : {"https_proxy", "HTTPS_PROXY"}) unsetenv(v);
    // The same settings as shell commands, for the by-hand exploring after `--keep`: a new shell
    // does not have the variables set in this process.
    std::string env;
    for (const char* v : {"PROGRAMDATA", "K7_ACCOUNTS", "K7_REGISTRY_ROOT", "K7_CERT_STORE_ROOT", "K7_PIPE_DIR",
                          "SSL_CERT_FILE"}) {
      env += std::string("export ") + v + "='" + std::getenv(v) + "'\n";
      Say(std::string(v) + "=" + std::getenv(v));
    }
    env += "unset https_proxy HTTPS_PROXY\n";
    WriteText(p_.env_file, env, fs::perms::owner_read | fs::perms::owner_write);
    Ok("sandbox ready (environment of the agent and the tools in " + p_.env_file + ")");
  }

  void Computer() {
    Section("1. The computer: local accounts its administrator made (the agent never creates any)");
    // alice and bob are made without a full name or `--admin`, so that FullSync has differences to
    // watch the agent correct. localadmin is unknown to the directory and serves to show that such
    // an account stays untouched.
    for (auto args : {std::vector<std::string>{"add", kAlice.name}, std::vector<std::string>{"add", kBob.name},
                      std::vector<std::string>{"add", "localadmin", "--admin", "--full-name", "Local Administrator"}}) {
      // The option goes in front of the subcommand. That makes the list "--sandbox", file, "add",
      // name, and so args[3] below is the account's name.
      args.insert(args.begin(), {"--sandbox", p_.accounts});
      auto r = Tool(p_.accounts_tool, args);
      Check(r.exit_code == 0, "account " + args[3] + " made on the sandbox computer", r.output);
    }
    auto accounts = Accounts(true);
    Check(accounts.count(kAlice.name) && accounts.count(kBob.name) && !accounts.count(kCarol.name),
          "alice and bob have local accounts, carol has none");
  }

  void Directory() {
    Section("2. The directory: the simulator serving tenant " + std::string(kTenant));
    dirsim::StateFile state;
    state.Tenant = kTenant;
    for (const auto& u : {kAlice, kBob, kCarol}) {
      dirsim::UserSeed seed;
      seed.Username = u.name;
      seed.DisplayName = u.display;
      seed.Password = u.password;
      seed.Privilege = u.privilege;
      state.Users.push_back(seed);
      Say(std::string("directory user ") + u.name + ": \"" + u.display + "\", " + u.privilege + ", password " +
          u.password);
    }
    // It holds the users' passwords: owner-only.
    WriteText(p_.state, json::Encode(state), fs::perms::owner_read | fs::perms::owner_write);
    // Port 0 lets the system choose a free port, so the demonstration does not collide with
    // another service. The number is read from the simulator's output further down.
    const std::vector<std::string> args{"--state", p_.state, "--port", "0", "--tls-dir", p_.tls, "--control", p_.control};
    std::string line = "$ k7-directory-sim";
    for (const auto& a : args) line += " " + a;
    Say(line);
    auto pid = Start([&] {
      std::vector<std::string> argv{p_.sim};
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    }(), p_.sim_log);
    if (!pid.ok()) Fail("starting the simulator", pid.error().message());
    sim_ = *pid;
    WriteText(p_.sim_pid, std::to_string(sim_.pid) + "\n", fs::perms::owner_read | fs::perms::owner_write);
    // It prints the control socket last, once everything is served.
    const bool up = WaitFor(
        [&] { return ReadText(p_.sim_log).find("control socket: ") != std::string::npos || !sim_.Running(); }, kReact);
    const std::string banner = ReadText(p_.sim_log);
    // The wait also ends when the simulator dies, so `up` alone proves nothing: the program must
    // still run and its last line must be there.
    Check(up && sim_.Running() && banner.find("control socket: ") != std::string::npos,
          "simulator serving (pid " + std::to_string(sim_.pid) + ")", banner);
    Show(banner);
    const std::string marker = "wss://localhost:";
    const auto at = banner.find(marker);
    port_ = at == std::string::npos ? 0 : std::atoi(banner.c_str() + at + marker.size());
    Check(port_ > 0 && port_ < 65536, "listening on port " + std::to_string(port_), banner);
    Check(fs::exists(p_.ca), "its certificate authority, which the agent trusts, is in " + p_.ca);
    std::vector<dirsim::UserSummary> users;
    const auto err = json::Decode(ControlOk("users"), users);
    Check(!err && users.size() == 3, "the directory holds alice, bob and carol");
  }

  void Provision() {
    Section("3. The installation: data folder, device keys, registration with the directory");
    // Two statuses are set here: the device's own file starts as newly_installed while the
    // directory holds it as staged. The agent takes over the second once it has asked, which
    // Approval() waits for.
    auto r = Tool(p_.provision, {"--programdata", p_.programdata, "--tenant", kTenant, "--domain",
                                 "localhost:" + std::to_string(port_), "--status", "newly_installed",
                                 "--directory-status", "staged", "--registration", p_.registration, "--control",
                                 p_.control});
    Show(r.output);
    Check(r.exit_code == 0, "device provisioned and registered", r.output);
    const auto at = r.output.find("device: ");
    // "device: " has 8 characters. Found at 10 with the line's end at 54, it gives 54 - 10 - 8 =
    // 36 characters from position 18. Should the line be the last one without a line end, the
    // length becomes huge and substr takes the rest.
    uuid_ = at == std::string::npos ? "" : r.output.substr(at + 8, r.output.find('\n', at) - at - 8);
    Check(!uuid_.empty(), "device identifier " + uuid_);
    std::vector<dirsim::DeviceSummary> devices;
    const auto err = json::Decode(ControlOk("devices"), devices);
    // Compares the identifier the tool printed with the one the directory holds. Later commands
    // address the device by it.
    Check(!err && devices.size() == 1 && devices[0].Uuid == uuid_ && devices[0].Status == "staged",
          "the directory knows the device, not yet approved (staged)");
    Check(Status() == "newly_installed", "device status after the installation: newly_installed");
  }

  void FirstStart() {
    Section("4. First start after the installation, then a reboot");
    StartAgent();
    Check(WaitStatus("reboot_needed"), "device status: reboot_needed", StatusDetail());
    // Nothing has connected before this start, so one message on each channel is enough proof.
    Check(WaitFor([&] { return ReceivedCount("systemInfo") >= 1 && ReceivedCount("systemStatus") >= 1; }, kReact),
          "the directory received the system information and status");
    Say("stopping the agent (SIGTERM), as a reboot would");
    StopAgent();
    // Read once, without waiting: StopAgent has returned, so the process that writes the status
    // has ended.
    Check(Status() == "init", "device status after the stop: init", StatusDetail());
  }

  void Approval() {
    Section("5. Start after the reboot; the directory approves the device");
    StartAgent();
    Check(WaitStatus("staged"), "the directory answered: staged (waiting for approval)", StatusDetail());
    // The directory approves as it does in service: it records the new status and tells
    // the device, which drops its connection and asks again on a new one. (A status
    // pushed on "deviceStatus" counts only while a connection is being set up.)
    const size_t dials = ReceivedCount("systemInfo");
    // The directory's record is changed before the device is told, because the agent asks again on
    // its new connection and must find the new status there. What the directory stores as
    // "updated" shows on the device as "approved".
    ControlOk("device-status " + uuid_ + " updated");
    ControlOk("notify " + uuid_ + " approve");
    Check(WaitFor([&] { return ReceivedCount("systemInfo") > dials; }, kReact), "the agent redialled");
    Check(WaitStatus("approved"), "device status: approved", StatusDetail());
  }

  void FullSync() {
    Section("6. The agent mirrors the directory onto the local accounts");
    std::map<std::string, Account> a;
    WaitFor(
        [&] {
          // Presence is tested before each lookup because operator[] would add an empty account to
          // the map. The result of the wait is not used: after a timeout the checks below name the
          // part that did not arrive.
          a = Accounts();
          return a.count(kAlice.name) && a[kAlice.name].display == kAlice.display &&
                 a[kAlice.name].privilege == "administrator" && a.count(kBob.name) &&
                 a[kBob.name].display == kBob.display;
        },
        kReact);
    // Listed once more with the output shown, and checked from that listing, so what the reader
    // sees is what is judged.
    a = Accounts(true);
    // For a missing account operator[] supplies an empty entry, so the check fails in the normal
    // way. carol and localadmin are tested with count, where the mere presence is the point.
    Check(a[kAlice.name].display == kAlice.display && a[kAlice.name].privilege == "administrator" &&
              a[kAlice.name].state == "enabled",
          "alice: display name \"Alice Liddell\", administrator, enabled");
    Check(a[kBob.name].display == kBob.display && a[kBob.name].privilege == "general" && a[kBob.name].state == "enabled",
          "bob: display name \"Bob Builder\", general, enabled");
    Check(!a.count(kCarol.name), "carol still has no local account");
    Check(a.count("localadmin") && a["localadmin"].state == "enabled" && a["localadmin"].privilege == "administrator",
          "localadmin, unknown to the directory, is left alone");
  }

  void SignIn() {
    Section("7. Sign-ins on the agent's pipe (" + p_.pipe + "), as the sign-in component does them");
    // The password goes in through standard input and is not part of the tool's arguments.
    auto r = Tool(p_.signin, {"--user", kAlice.name, "auth"}, SignInInput(kAlice));
    Show(r.output);
    Check(r.exit_code == 0, "alice signs in with her directory password");
    r = Tool(p_.signin, {"--user", kAlice.name, "auth"}, "not-her-password\n");
    Show(r.output);
    // The status must be exactly 1. Accepting any nonzero value would let a usage error, status 2,
    // pass for a refused password.
    Check(r.exit_code == 1, "a wrong password is refused", "exit status " + std::to_string(r.exit_code));
    r = Tool(p_.signin, {"--user", kAlice.name, "get-random-key"}, SignInInput(kAlice));
    Show(r.output);
    Check(r.exit_code == 0 && r.output.find("\"success\":true") != std::string::npos,
          "after the sign-in the component receives the device's random key");
    // The sign-in component records its outcomes; the agent uploads them.
    for (const char* event : {"user_login_succeeded", "user_login_failed"}) {
      const bool failed = std::string_view(event) == "user_login_failed";
      // The two arguments are the user and the computer, in this order; ActivityTrail() later
      // expects them in the texts, as in "alice has signed in to" followed by the host name. The
      // failed sign-in is recorded at level 1, the other at 0.
      r = Tool(p_.signin, {"add-activity", "--event", event, "--level", failed ? "1" : "0", "--actor", kAlice.name,
                           "--arg", kAlice.name, "--arg", host_});
      Check(r.exit_code == 0, std::string("activity ") + event + " recorded", r.output);
    }
  }

  // On Linux the sign-in component is the PAM module: the same check, driven by
  // pamtester through a PAM service of its own.
  void PamSignIn() {
    Section("7b. The same sign-in through PAM (pam_k7.so, driven by pamtester)");
    const std::string module = p_.build + "/pam/pam_k7.so";
    std::string pamtester;
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
      if (fs::exists(std::string(dir) + "/pamtester")) pamtester = std::string(dir) + "/pamtester";
    }
    // A missing prerequisite skips the step instead of failing it, so the demonstration also runs
    // to its end for an ordinary user.
    if (::geteuid() != 0 || pamtester.empty() || !fs::exists(module)) {
      Say("skipped: needs root (the PAM service file goes to /etc/pam.d), pamtester and " + module);
      return;
    }
    // The module asks the agent only about normal local accounts; the sandbox
    // computer's account is listed in an account file of the sandbox's own.
    const std::string root = p_.sandbox + "/pam-root";
    fs::create_directories(root + "/etc");
    // One line in passwd format with user and group number 1500. alice exists in the sandbox's
    // accounts file but not in the machine's own account list, so the module is pointed at this
    // folder with `accounts_root`.
    WriteText(root + "/etc/passwd", std::string(kAlice.name) + ":x:1500:1500::/home/" + kAlice.name + ":/bin/bash\n",
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // The process number keeps the service apart from those of other runs, since /etc/pam.d is
    // shared by the whole machine.
    const std::string service = "k7-demo-" + std::to_string(::getpid());
    const std::string file = "/etc/pam.d/" + service;
    const std::string line = "auth required " + module + " socket=" + p_.pipe + " accounts_root=" + root + "\n";
    WriteText(file, line, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // Takes the service file away when the step is left, also when a failed check leaves it by an
    // exception.
    struct Removed {
      std::string path;
      ~Removed() {
        std::error_code ec;
        fs::remove(path, ec);
      }
    } removed{file};
    Say(file + ": " + line.substr(0, line.size() - 1));
    auto r = Tool(pamtester, {service, kAlice.name, "authenticate"}, SignInInput(kAlice));
    Show(r.output);
    // Both the status and the message are required. For the refusal below, the text separates a
    // rejected password from pamtester failing for another reason.
    Check(r.exit_code == 0 && r.output.find("successfully authenticated") != std::string::npos,
          "alice signs in through PAM with her directory password", r.output);
    r = Tool(pamtester, {service, kAlice.name, "authenticate"}, "not-her-password\n");
    Show(r.output);
    Check(r.exit_code != 0 && r.output.find("Authentication failure") != std::string::npos,
          "PAM refuses a wrong password", r.output);
  }

  void DirectoryChanges() {
    Section("8. The directory changes its users; the agent follows");
    // Opened so that disabling bob has a session to end; without it the later check for 0 sessions
    // would show nothing.
    auto r = Tool(p_.accounts_tool, {"--sandbox", p_.accounts, "signin", kBob.name});
    Check(r.exit_code == 0 && Accounts()[kBob.name].sessions == 1, "bob has a session open on the computer", r.output);
    ControlOk("privilege bob administrator");
    ControlOk("disable bob");
    ControlOk("rename alice alicia");
    std::map<std::string, Account> a;
    WaitFor(
        [&] {
          a = Accounts();
          // Waits for bob's two changes and for both halves of the rename: the new name is there
          // and the old one is gone.
          return a.count(kBob.name) && a[kBob.name].state == "disabled" && a[kBob.name].privilege == "administrator" &&
                 a.count("alicia") && !a.count(kAlice.name);
        },
        kReact);
    a = Accounts(true);
    Check(a[kBob.name].privilege == "administrator", "bob is an administrator");
    Check(a[kBob.name].state == "disabled", "bob is disabled");
    Check(a[kBob.name].sessions == 0, "bob's session was ended");
    Check(a.count("alicia") && !a.count(kAlice.name) && a["alicia"].display == kAlice.display,
          "alice's account is now alicia, still \"Alice Liddell\"");
    // The password is still alice's own: the rename changes the name alone.
    r = Tool(p_.signin, {"--user", "alicia", "auth"}, SignInInput(kAlice));
    Check(r.exit_code == 0, "alicia signs in under her new name", r.output);
    // bob's right password is given, so the refusal can be put down to the disabled account.
    r = Tool(p_.signin, {"--user", kBob.name, "auth"}, SignInInput(kBob));
    Show(r.output);
    Check(r.exit_code == 1, "bob, disabled, is refused", "exit status " + std::to_string(r.exit_code));
  }

  void ActivityTrail() {
    Section("9. The activity trail the directory received");
    // The agent sends at most one batch of activities a minute on a connection; a new
    // connection sends what is waiting at once. Dropping the connection shows the
    // trail now and the agent's redial along the way.
    Say("the directory drops the connection; the agent redials and sends what it holds");
    // Taken before the disconnection; a count read afterwards might already include the new dial
    // and the wait would then run out.
    const size_t dials = ReceivedCount("systemInfo");
    ControlOk("disconnect " + uuid_);
    Check(WaitFor([&] { return ReceivedCount("systemInfo") > dials; }, kReact), "the agent redialled");
    // Pairs of a description for the reader and a piece of text that some received activity must
    // contain. The pieces may match in any order and leave out parts that vary, such as the
    // version after "upgraded to".
    const std::pair<const char*, std::string> expected[] = {
        {"the agent's installation", "Agent on " + host_ + " has been upgraded to"},
        {"the approval", host_ + " has been taken over by K7 Identity"},
        {"alice made administrator by the sync", "alice's privilege has been changed from general user to admin"},
        {"alice's sign-in", "alice has signed in to " + host_},
        {"alice's failed sign-in", "alice has failed to sign in to " + host_},
        {"bob made administrator", "bob's privilege has been changed from general user to admin"},
        {"bob signed out", "bob has been forced to sign out"},
        {"bob disabled", "bob has been disabled"},
        {"alice renamed", "alice has been renamed to alicia"},
    };
    // Returns the descriptions that no activity matches. The wait uses it to see whether
    // everything has arrived, and the checks use it again to name what has not.
    auto missing = [&](const std::vector<protocol::ActivityMessage>& got) {
      std::vector<std::string> out;
      for (const auto& [what, text] : expected) {
        bool found = false;
        for (const auto& m : got) found = found || m.Event.find(text) != std::string::npos;
        if (!found) out.push_back(what);
      }
      return out;
    };
    std::vector<protocol::ActivityMessage> got;
    WaitFor(
        [&] {
          // Fetches the whole trail at each try and replaces the last one, so messages that arrive
          // in several batches add up without being counted twice.
          got = Activities();
          return missing(got).empty();
        },
        kReact);
    std::string trail;
    for (const auto& m : got) trail += "[" + m.Level + "] " + m.Actor + ": " + m.Event + "\n";
    Show(trail);
    const auto lacking = missing(got);
    // One check per expected activity prints a line for each; the first one lacking ends the
    // demonstration, with the whole trail already shown above.
    for (const auto& [what, text] : expected) {
      Check(std::find(lacking.begin(), lacking.end(), what) == lacking.end(), std::string("activity: ") + what,
            "no activity containing \"" + text + "\"");
    }
  }

  void Stop() {
    Section("10. Stop");
    // The agent goes first, while the directory still serves it. Its log is read after the process
    // has ended, so the closing line must be there by then.
    StopAgent();
    Check(ReadText(p_.service_log).find("====== Stop service") != std::string::npos,
          "the agent logged its stop");
    // The simulator is ended by its own command, not by a signal. The command returns with the
    // answer, so the end of the process has to be waited for separately.
    ControlOk("quit");
    const bool ended = WaitFor([&] { return !sim_.Running(); }, kEndLimit);
    Check(ended && sim_.ExitedCleanly(), "the simulator ended with exit status 0", WaitStatusText(sim_));
    std::error_code ec;
    fs::remove(p_.sim_pid, ec);
  }

  void Explore() {
    // Used in place of Stop() with `--keep`. The pid files are left where they are, because the
    // printed stop command finds both programs through them. The sign-in shown is for alicia, the
    // name alice has had since step 8.
    Section("Left running (--keep): the simulator (pid " + std::to_string(sim_.pid) + ") and the agent (pid " +
            std::to_string(agent_.pid) + ")");
    const std::string b = p_.build;
    std::cout << "   In a shell, first:  . " << p_.env_file << "\n"
              << "   the local accounts:        " << b << "/tools/accounts/k7-accounts --sandbox " << p_.accounts
              << " list\n"
              << "   a sign-in (alicia's password is " << kAlice.password << "):\n"
              << "                              " << b << "/tools/signin/k7-signin --user alicia auth\n"
              << "   the directory's commands:  " << b << "/tools/directory_sim/k7-directory-sim --control "
              << p_.control << " --send help\n"
              << "     e.g. --send \"enable bob\"  --send users  --send devices  --send \"received log\"\n"
              << "   what the agent sees:       " << b << "/tools/sysinfo/k7-sysinfo\n"
              << "   the agent's log:           tail -f " << p_.service_log << "\n"
              << "   stop both:                 " << StopCommand() << "\n";
    agent_ = sim_ = Child{};  // no longer ours to stop
  }

  Paths p_;
  bool keep_;
  std::string host_;
  // Assigned once the program has started; Abandon() goes through both, whichever step failed.
  Child sim_, agent_;
  // 0 until Directory() has read the real number from the simulator's output.
  int port_ = 0;
  // Empty until Provision() has read it; the approval and the disconnection address the device
  // with it.
  std::string uuid_;
};

// <build>/tools/demo/k7-demo: the build folder is three levels up.
std::string OwnBuildDir() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  // For "/src/build/tools/demo/k7-demo" the three steps up give "/src/build". When the link cannot
  // be read, "build" is used, relative to the current folder.
  return ec ? std::string("build") : self.parent_path().parent_path().parent_path().string();
}

}  // namespace
}  // namespace k7::demo

int main(int argc, char** argv) {
  using namespace k7::demo;
  CLI::App app{"The identity agent's demonstration: every step run and checked on a sandbox. Exit status: 0 "
               "every check held, 1 a check failed, 2 a usage error or a missing program."};
  k7::tools::Common common(app, "k7-demo");
  std::string build = OwnBuildDir(), sandbox = "/tmp/k7-demo";
  bool keep = false, stop = false;
  app.add_option("--build", build, "build folder holding the agent and the tools")->capture_default_str();
  app.add_option("--sandbox", sandbox, "folder of the sandbox (emptied first)")->capture_default_str();
  app.add_flag("--keep", keep, "leave the simulator and the agent running at the end, to explore");
  app.add_flag("--stop", stop, "stop the simulator and the agent an earlier --keep left running");
  K7_TOOL_PARSE(common, argc, argv);

  Paths paths(build, sandbox);
  // Comes before the test for the programs, so that stopping works even when the build folder is
  // gone or another one is in use.
  if (stop) return StopKept(paths);
  // Tested before the sandbox is touched, so a missing program leaves an earlier sandbox as it
  // was. k7-sysinfo is not in the list because no step runs it; Explore() merely mentions it.
  for (const auto& program : {paths.agent, paths.sim, paths.provision, paths.signin, paths.accounts_tool}) {
    if (::access(program.c_str(), X_OK) != 0) {
      std::cerr << "k7-demo: " << program << " is missing: build it first (scripts/demo.sh does)\n";
      return 2;
    }
  }
  // In place before the first program starts. From here an interrupt is noticed in WaitFor and
  // Tool, which turn it into a Failure, so it ends in the same orderly stop as a failed check.
  CatchInterrupts();
  Demo demo(paths, keep);
  try {
    demo.Run();
  } catch (const Failure& f) {
    std::cout << "FAILED  " << f.what << "\n";
    if (!f.detail.empty()) Show(f.detail);
    // The failure is printed before this, so its reason stands above the log excerpts. The sandbox
    // is left in place; the next run empties it.
    demo.Abandon();
    std::cout << "\nThe demonstration FAILED (sandbox kept for inspection: " << paths.sandbox << ")" << std::endl;
    return 1;
  }
  std::cout << "\nThe demonstration ran to its end: every step checked ok." << std::endl;
  return 0;
}
