/*
 * Fixtures that give a test its own data folder, registry, environment and log record, plus
 * helpers that start programs and wait for conditions. The fixtures work by scope: constructors
 * redirect process-wide state such as environment variables, the registry root or the log
 * observer, and destructors put it back, so two that touch the same state must nest. On Linux the
 * child processes go through SpawnTied, with EnvironmentWith building their environment, and most
 * waiting rests on Eventually. Windows has its own versions of the folder, environment and
 * registry code, while the process helpers there only abort or report an error.
 */
#include "tests/support/support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/utils/config.h"
#include "lib/utils/device_status.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace fs = std::filesystem;

namespace k7test {
namespace {

#ifdef _WIN32
std::string MakeTemp(const char* prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  // create_directory returns false for a name that already exists, so a taken name leads to
  // another draw and a folder is never shared. After 100 failures the test process aborts.
  for (int i = 0; i < 100; ++i) {
    fs::path p = fs::temp_directory_path() / (std::string(prefix) + std::to_string(rng() % 1000000000));
    std::error_code ec;
    if (fs::create_directory(p, ec)) return p.string();
  }
  std::abort();
}

std::wstring Wide(const std::string& s) {
  // UTF-8 never turns into more UTF-16 units than it has bytes, so s.size() is room enough, and
  // the result is cut to what was written. A two-byte letter leaves one unit; an empty string
  // converts to 0 units and stays empty.
  std::wstring out(s.size(), L'\0');
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The wide environment is the one Windows itself and the platform layer read; the C
// runtime keeps its narrow copy in step.
void SetEnv(const char* name, const std::string* value) {
  ::_wputenv_s(Wide(name).c_str(), value ? Wide(*value).c_str() : L"");
}
#else
std::string MakeTemp(const char* prefix) {
  // mkdtemp replaces the six X in place, so it needs a writable buffer, and creates the folder for
  // the owner alone.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  char* p = ::mkdtemp(tmpl.data());
  if (!p) std::abort();
  return p;
}

// Null removes the variable, while an empty string sets it to an empty value. In the Windows
// version both remove it, as _wputenv_s treats an empty value as removal.
void SetEnv(const char* name, const std::string* value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}
#endif

}  // namespace

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // The old value is copied before the change, since getenv's pointer may not survive it. If there
  // was none, old_ stays empty and the destructor removes the variable.
  if (const char* old = std::getenv(name)) old_ = old;
  SetEnv(name, value ? &*value : nullptr);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_.c_str(), old_ ? &*old_ : nullptr); }

// A path below `base` written with the system's separator.
static std::string Below(const std::string& base, std::string sub) {
#ifdef _WIN32
  // Only the part below `base` is converted: "a/b" under "C:\t" gives "C:\t\a\b".
  for (auto& c : sub) {
    if (c == '/') c = '\\';
  }
  return base + "\\" + sub;
#else
  return base + "/" + sub;
#endif
}

// PROGRAMDATA points at the root, not at the data folder two levels below it. The folders exist
// before the variable changes, and the configuration cache and device status are reset last, so
// that nothing kept from an earlier folder carries over.
TempDataFolder::TempDataFolder() {
  root_ = MakeTemp("k7data-");
  data_ = Below(root_, "Ostrinda/K7IdentityAgent");
  fs::create_directories(data_ + "/log");
  programdata_.emplace("PROGRAMDATA", root_);
  k7::utils::Config().ClearCache();
  k7::utils::ResetDeviceStatusForTest();
}

// The variable goes back first and the cache is cleared after it, so later lookups do not start
// from the folder about to be deleted. The error code overload keeps a failed removal from
// throwing out of a destructor.
TempDataFolder::~TempDataFolder() {
  programdata_.reset();
  k7::utils::Config().ClearCache();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string TempDataFolder::Path(const std::string& sub) const { return Below(data_, sub); }
std::string TempDir::Path(const std::string& name) const { return Below(path_, name); }

// Creates missing parent folders and replaces an existing file. Binary mode keeps line ends as
// given on Windows too.
void TempDataFolder::Write(const std::string& sub, const std::string& content) const {
  fs::path p(Path(sub));
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A missing file reads as an empty string, just like an empty one; Exists tells the two apart.
std::string TempDataFolder::Read(const std::string& sub) const {
  std::ifstream in(Path(sub), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempDataFolder::Exists(const std::string& sub) const { return fs::exists(Path(sub)); }

TempDir::TempDir() : path_(MakeTemp("k7tmp-")) {}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

#ifdef _WIN32
// Redirects HKEY_LOCAL_MACHINE, for this process only, to a fresh key of its own. Process id and
// counter form the name, so process 4711 uses 4711-0, then 4711-1. The key is created before the
// override, while the path still resolves against the real hive.
PrivateRegistry::PrivateRegistry() {
  static std::atomic<int> count{0};
  own_ = "SOFTWARE\\K7TestRegistry\\" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(count++);
  HKEY key = nullptr;
  ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(own_).c_str());  // an earlier process's of the same number
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(own_).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                        nullptr, &key, nullptr) != ERROR_SUCCESS ||
      ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, key) != ERROR_SUCCESS) {
    // Going on without the override would send the test's writes to the machine's real registry,
    // so the process stops here.
    std::fprintf(stderr, "PrivateRegistry: cannot stand in for HKEY_LOCAL_MACHINE\n");
    std::abort();
  }
  key_ = key;
}

// The override must be lifted first: own_ is a path in the real hive, and under the override the
// deletion would look for it inside the private key.
PrivateRegistry::~PrivateRegistry() {
  ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  ::RegCloseKey(static_cast<HKEY>(key_));
  ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(own_).c_str());
}

static std::wstring KeyPath(const std::string& key) {
  std::wstring out = Wide(key);
  for (auto& c : out) {
    if (c == L'/') c = L'\\';
  }
  return out;
}

bool PrivateRegistry::MakeKey(const std::string& key) const {
  HKEY h = nullptr;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyPath(key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                        nullptr, &h, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(h);
  return true;
}

bool PrivateRegistry::PutString(const std::string& key, const std::string& name, const std::string& value) const {
  if (!MakeKey(key)) return false;
  const std::wstring v = Wide(value);
  // The size is in bytes and includes the closing null: "ab" takes (2 + 1) * 2 = 6.
  return ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, KeyPath(key).c_str(), Wide(name).c_str(), REG_SZ, v.c_str(),
                           static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}
#else
// On Linux the registry is a folder tree named by K7_REGISTRY_ROOT: a key is a folder below it,
// and a value is a file in that folder holding the bare text.
PrivateRegistry::PrivateRegistry() { root_.emplace("K7_REGISTRY_ROOT", dir_.path()); }
PrivateRegistry::~PrivateRegistry() { root_.reset(); }

bool PrivateRegistry::MakeKey(const std::string& key) const {
  std::error_code ec;
  fs::create_directories(dir_.Path(key), ec);
  // An existing folder leaves the error code clear, so making a key twice succeeds.
  return !ec;
}

bool PrivateRegistry::PutString(const std::string& key, const std::string& name, const std::string& value) const {
  if (!MakeKey(key)) return false;
  std::ofstream out(dir_.Path(key + "/" + name), std::ios::binary | std::ios::trunc);
  out << value;
  // Flushing before the test brings out write errors that would otherwise still sit in the buffer;
  // a failed open also ends up as false.
  return static_cast<bool>(out.flush());
}
#endif

// The observer keeps `this`, so the object must stay where it is until its destructor clears the
// observer. Component and line arrive as views and are copied into the entry. The mutex lets
// threads log while a test reads.
LogCapture::LogCapture() {
  k7::logger::SetObserver([this](std::string_view component, k7::logger::Level level, std::string_view line) {
    std::lock_guard l(mu_);
    entries_.push_back({std::string(component), level, std::string(line)});
  });
}

LogCapture::~LogCapture() { k7::logger::SetObserver(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (auto& e : entries_) out.push_back(e.line);
  return out;
}

namespace {
// The msg value of a line, unescaped enough to search in.
std::string MessageOf(const std::string& line) {
  // A line without a msg field is searched whole.
  auto pos = line.find(" msg=");
  if (pos == std::string::npos) return line;
  pos += 5;
  // An unquoted value ends at the next space: " msg=ready pid=7" gives "ready". With no space
  // after it, the count becomes huge and substr stops at the end of the line.
  if (line[pos] != '"') return line.substr(pos, line.find(' ', pos) - pos);
  std::string out;
  for (size_t i = pos + 1; i < line.size(); ++i) {
    // A backslash takes the next character with it, so an escaped quote does not end the value.
    // Only n, t and r turn into control characters; others stand for themselves.
    if (line[i] == '\\' && i + 1 < line.size()) {
      char n = line[++i];
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    } else if (line[i] == '"') {
      break;
    } else {
      out += line[i];
    }
  }
  return out;
}
}  // namespace

// Looks for a part of the decoded message, so `text` is given with real quotes and line breaks.
// Entries are never dropped, so a line logged long before the call matches too.
bool LogCapture::Contains(const std::string& text) const {
  std::lock_guard l(mu_);
  for (auto& e : entries_) {
    if (MessageOf(e.line).find(text) != std::string::npos) return true;
  }
  return false;
}

bool LogCapture::Contains(k7::logger::Level level, const std::string& text) const {
  std::lock_guard l(mu_);
  for (auto& e : entries_) {
    if (e.level == level && MessageOf(e.line).find(text) != std::string::npos) return true;
  }
  return false;
}

// Each poll takes the lock anew inside Contains, leaving the logging threads free to add entries
// in between. Text already logged returns at once.
bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Contains(text); }, timeout);
}

#ifndef _WIN32
// Returns this process's environment with `extra` taking the place of variables of the same name.
// Each entry must have the form NAME=value.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    bool replaced = false;
    for (const auto& add : extra) {
      const size_t eq = add.find('=');
      // The comparison takes in the equals sign, so "A=1" replaces "A=0" but leaves "AB=0" alone.
      replaced = replaced || kv.compare(0, eq + 1, add, 0, eq + 1) == 0;
    }
    if (!replaced) out.push_back(kv);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Starts a program that is killed when its parent goes away, and returns its pid, or -1 if the
// fork failed. A failed exec shows only as exit code 127. The death signal follows the thread that
// called fork, so that thread must outlive the child. The caller has to reap the pid and still
// owns the descriptors in `stdio`.
int SpawnTied(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::vector<int>& stdio) {
  // Everything the child needs is made before the fork: after it only calls that are
  // safe in a child of a threaded process run.
  std::string program = argv.at(0);
  // execve does not search PATH, so the lookup happens here, in the test's own PATH rather than
  // the one in `env`. The first executable match wins; without a match the name stays as given.
  if (program.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const std::string candidate = dir + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
    }
  }
  // execve wants arrays of mutable char pointers ending in null. The pointers lead into these
  // copies, which must not change once the arrays are filled.
  std::vector<std::string> args_s = argv, env_s = env;
  std::vector<char*> args, envp;
  for (auto& a : args_s) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[3] = {-1, -1, -1};
  // A missing or negative entry leaves that stream as the test has it: {-1, out, err} shares the
  // standard input and redirects the other two.
  for (size_t i = 0; i < 3 && i < stdio.size(); ++i) fds[i] = stdio[i];
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: moved descriptors first (one may sit on another's number), then the rest closed.
  int moved[3];
  // The copies get numbers from 10 up, so no dup2 below can overwrite a source still needed. With
  // {1, 0, -1}, a direct dup2 of 1 onto 0 would lose the old 0 before its turn.
  for (int i = 0; i < 3; ++i) moved[i] = fds[i] >= 0 ? ::fcntl(fds[i], F_DUPFD, 10) : -1;
  for (int i = 0; i < 3; ++i) {
    // The descriptor dup2 makes has no close-on-exec flag, so it survives execve even if the
    // original was opened with O_CLOEXEC.
    if (moved[i] >= 0) ::dup2(moved[i], i);
  }
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the test ended before the signal was armed
  ::execve(program.c_str(), args.data(), envp.data());
  ::_exit(127);
}

// Runs the client and returns its verdict lines in order. Without `hold` its input is closed at
// once and its end is awaited. With `hold` the call returns at "ready", leaves the client running
// and hands over the write end of its input, which the caller then has to close.
std::vector<std::string> RunPipeClient(const std::string& path, const std::string& real_uid, int count,
                                       const char* mode, int* hold, const std::string& message) {
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {"pipe failed"};
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {"pipe failed"};
  }
  std::vector<std::string> argv = {BuiltProgram("tests/signin/signin_pipe_client"), path, real_uid,
                                   std::to_string(count), mode};
  if (!message.empty()) argv.push_back(message);
  // The client's ends are closed here right after the start; an out[1] left open in this process
  // would keep read from ever reporting the end of the output.
  const int pid = SpawnTied(argv, EnvironmentWith({}), {in[0], out[1], -1});
  ::close(out[1]);
  ::close(in[0]);
  if (hold) {
    *hold = in[1];
  } else {
    ::close(in[1]);
  }
  // Bounded: a client that hangs is killed and says so by what it did not print.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::string text;
  char buf[256];
  for (;;) {
    // The time left is worked out anew in each round, so the 120 seconds bound the whole exchange
    // and not each read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      if (pid > 0) ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The whole text is searched, not just the last chunk, because "ready" and its line end may
    // arrive in separate reads.
    if (hold && text.find("ready\n") != std::string::npos) break;
  }
  ::close(out[0]);
  if (!hold && pid > 0) ::waitpid(pid, nullptr, 0);
  // Its log lines go to the same output: only the verdicts count.
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) {
    if (l == "served" || l == "refused" || l == "ready") lines.push_back(l);
  }
  return lines;
}

// The agent as a process of its own: Linux only for now.
AgentProcess::AgentProcess(const std::string& programdata, const std::string& stdout_path,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           const std::string& stderr_path) {
  std::vector<std::string> extra;
  for (auto& [k, v] : env) extra.push_back(k + "=" + v);
  extra.push_back("PROGRAMDATA=" + programdata);
  // The agent serves the sign-in pipe: keep it out of the machine's pipe folder.
  bool pipe_dir_given = false;
  for (auto& [k, v] : env) pipe_dir_given = pipe_dir_given || k == "K7_PIPE_DIR";
  // The default comes in only when the caller named no pipe folder, so a given one is not doubled.
  if (!pipe_dir_given) extra.push_back("K7_PIPE_DIR=" + programdata);
  const int out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    std::fprintf(stderr, "AgentProcess: cannot open %s\n", stdout_path.c_str());
    std::abort();
  }
  // Without a path err stays -1, which SpawnTied takes as leaving the agent's standard error on
  // the test's own.
  const int err = stderr_path.empty() ? -1 : ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!stderr_path.empty() && err < 0) {
    std::fprintf(stderr, "AgentProcess: cannot open %s\n", stderr_path.c_str());
    std::abort();
  }
  // The agent's test build: the shipped program plus the hooks tests set (sandbox
  // accounts, a shorter back-off unit). The test's own sockets (a directory's listening
  // socket, say) do not live on in it: a restarted directory could not listen again.
  pid_ = SpawnTied({BuiltProgram("main/k7-e2e-agent")}, EnvironmentWith(extra), {-1, out, err});
  ::close(out);
  if (err >= 0) ::close(err);
  if (pid_ < 0) {
    std::perror("AgentProcess: cannot start the agent");
    std::abort();
  }
}

// Output goes to files rather than pipes, so the program can write any amount without a reader.
// Both files are read back once it has ended, before `dir` removes them. A failed open or fork
// returns early with the reason in `err`.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                      std::chrono::milliseconds limit) {
  ProgramRun r;
  TempDir dir;
  const std::string out_path = dir.Path("out"), err_path = dir.Path("err");
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> extra;
  for (auto& [k, v] : env) extra.push_back(k + "=" + v);
  const int pid = out < 0 || err < 0 ? -1 : SpawnTied(argv, EnvironmentWith(extra), {-1, out, err});
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  if (pid < 0) {
    r.err = "cannot start " + argv.at(0);
    return r;
  }
  int status = 0;
  // WNOHANG makes each poll return at once. Past the limit the kill is followed by a blocking
  // waitpid, which reaps the program and fills in `status`.
  if (!Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    r.timed_out = true;
  }
  // Only a normal exit has a code: exit(3) gives 3, an end by a signal gives -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

AgentProcess::~AgentProcess() {
  // After a successful Stop pid_ is -1 and nothing is left to do. Otherwise the agent gets its
  // chance to end by SIGTERM first, and SIGKILL only if that times out.
  if (pid_ > 0 && Stop().count() < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Returns how long the agent took to end, or -1 ms if it is still running after 10 seconds. In
// that case pid_ is kept, so that the destructor can kill it.
std::chrono::milliseconds AgentProcess::Stop(int* exit_status) {
  auto start = std::chrono::steady_clock::now();
  ::kill(pid_, SIGTERM);
  int status = 0;
  if (!Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(10))) {
    return std::chrono::milliseconds(-1);
  }
  pid_ = -1;
  if (exit_status) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

#else
// Tests that start the agent skip on Windows before they get here.
AgentProcess::AgentProcess(const std::string&, const std::string&,
                           const std::vector<std::pair<std::string, std::string>>&, const std::string&) {
  std::fputs("AgentProcess: not on Windows yet\n", stderr);
  std::abort();
}
AgentProcess::~AgentProcess() = default;
std::chrono::milliseconds AgentProcess::Stop(int*) { return std::chrono::milliseconds(-1); }
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>&,
                      std::chrono::milliseconds) {
  ProgramRun r;
  r.err = "RunProgram: not on Windows yet (" + argv[0] + ")";
  return r;
}
#endif

bool UnderWine() {
#ifdef _WIN32
  // Wine's ntdll exports wine_get_version, which Windows's own does not. GetModuleHandleW adds no
  // reference, so there is nothing to release.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// The condition is checked before the clock, so it runs at least once even with a zero timeout.
// With 25 ms and a quick condition, the checks fall at about 0, 10, 20 and 30 ms, the last one
// after the deadline. A slow condition is not interrupted.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string BuiltProgram(const std::string& name) {
  // Test binaries live in <build>/tests/<module>/; programs are found by CMake's
  // K7_BUILD_DIR definition.
  return std::string(K7_BUILD_DIR) + "/" + name;
}

}  // namespace k7test
