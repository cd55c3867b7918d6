// The operator's command language and the local control socket that speaks it.
#include "tools/directory_sim/control.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>
#include <vector>
#include <sstream>

#include "platform/pipe.h"

namespace k7::dirsim {
namespace {

// Serves as the answer to "help" and as the text of each usage error. Execute does not derive its
// commands from it, so a new command has to be added in both places.
constexpr std::string_view kHelp =
    "commands: users | add-user <name> <password> [privilege] | password <name> <password> | "
    "rename <name> <new> | enable <name> | disable <name> | privilege <name> <privilege> | "
    "forbid <name> | allow <name> | group-changed [event] | devices | register <file> | load <state-file> | "
    "device-status <uuid> <status> [push] | notify <uuid|*> <action> | error <uuid|*> <code> [message] | "
    "upgrade <uuid|*> <major> <minor> <hotfix> <build> <url> <checksum> | disconnect <uuid|*> | "
    "received [channel] | wait <channel> <count> <seconds> | refusals | quit";

// Splits at any white space and knows no quotes, so a name or a password given as a word cannot
// contain a blank.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

// The whole text must be a number: "12x" fails because parsing stops before the x. An overflowing
// number fails too. `out` counts only when this returns true.
bool ParseInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string Answer(const Error& err) { return err ? "error " + err.message() : "ok"; }

template <class T>
std::string AnswerValue(const T& value) {
  return "ok " + json::Encode(value);
}

// The rest of the line after the first `skip` words.
std::string Rest(std::string_view line, size_t skip) {
  // Words are stepped over in the original text, so blanks inside the rest survive: for "error * 7
  // try  later" and 3 words to skip, the result is "try  later" with both blanks.
  size_t pos = 0;
  for (size_t i = 0; i < skip; ++i) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) return {};
    pos = line.find_first_of(" \t", pos);
    if (pos == std::string_view::npos) return {};
  }
  pos = line.find_first_not_of(" \t", pos);
  return pos == std::string_view::npos ? std::string() : std::string(line.substr(pos));
}

}  // namespace

// Runs one command and returns its answer without a line break. A command matches only with the
// right number of words; an unknown one, or one with too few or too many, falls through to the
// usage text at the end. `quit` may be null and is only ever set to true, so the caller clears it
// beforehand.
std::string Execute(DirectorySim& sim, std::string_view line, bool* quit) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto w = Words(line);
  if (w.empty()) return "error empty command";
  const std::string& cmd = w[0];
  const size_t n = w.size();
  // The counts include the command itself: "add-user ann pw" has 3 words, and 4 with a privilege.
  auto need = [&](size_t min, size_t max) { return n >= min && n <= max; };
  const std::string usage = "error usage: " + std::string(kHelp);

  if (cmd == "help") return "ok " + json::Encode(std::string(kHelp));
  if (cmd == "quit") {
    if (quit) *quit = true;
    return "ok";
  }
  if (cmd == "users" && n == 1) return AnswerValue(sim.Users());
  if (cmd == "add-user" && need(3, 4)) {
    UserSeed seed;
    seed.Username = w[1];
    seed.Password = w[2];
    if (n == 4) seed.Privilege = w[3];
    return Answer(sim.AddUser(seed));
  }
  if (cmd == "password" && n == 3) return Answer(sim.SetPassword(w[1], w[2]));
  if (cmd == "rename" && n == 3) return Answer(sim.Rename(w[1], w[2]));
  if (cmd == "enable" && n == 2) return Answer(sim.SetEnabled(w[1], true));
  if (cmd == "disable" && n == 2) return Answer(sim.SetEnabled(w[1], false));
  if (cmd == "privilege" && n == 3) return Answer(sim.SetPrivilege(w[1], w[2]));
  if (cmd == "forbid" && n == 2) return Answer(sim.SetForbidden(w[1], true));
  if (cmd == "allow" && n == 2) return Answer(sim.SetForbidden(w[1], false));
  if (cmd == "group-changed" && need(1, 2)) return Answer(sim.GroupChanged(n == 2 ? w[1] : "changed"));
  if (cmd == "devices" && n == 1) return AnswerValue(sim.Devices());
  if (cmd == "register" && n == 2) {
    // The simulator opens the file, not the client, so a relative path starts at the simulator's
    // working directory.
    auto reg = LoadRegistrationFile(w[1]);
    return Answer(reg.ok() ? sim.RegisterDevice(*reg) : reg.error());
  }
  if (cmd == "load" && n == 2) {
    auto state = LoadStateFile(w[1]);
    return Answer(state.ok() ? sim.Load(*state) : state.error());
  }
  if (cmd == "device-status" && need(3, 4)) {
    if (n == 4 && w[3] != "push") return usage;
    return Answer(sim.SetDeviceStatus(w[1], w[2], n == 4));
  }
  if (cmd == "notify" && n == 3) return Answer(sim.Notify(w[1], w[2]));
  if (cmd == "error" && n >= 3) {
    int64_t code = 0;
    if (!ParseInt(w[2], code)) return "error the code must be a number";
    // The message is taken from the line rather than from the words, to keep its spacing; without
    // one it is empty.
    return Answer(sim.SendError(w[1], code, Rest(line, 3)));
  }
  if (cmd == "upgrade" && n == 8) {
    // The words fill the order's fields by position, so the order in the help text and that of the
    // structure must agree.
    return Answer(sim.SendUpgrade(w[1], protocol::DeviceUpgrade{w[2], w[3], w[4], w[5], w[6], w[7]}));
  }
  if (cmd == "disconnect" && n == 2) return Answer(sim.Disconnect(w[1]));
  if (cmd == "received" && need(1, 2)) return AnswerValue(sim.ReceivedMessages(n == 2 ? w[1] : ""));
  if (cmd == "wait" && n == 4) {
    int64_t count = 0, seconds = 0;
    // Negative values are refused before the cast to size_t would turn them into huge counts. The
    // wait blocks this client's thread, hence the limit of an hour.
    if (!ParseInt(w[2], count) || !ParseInt(w[3], seconds) || count < 0 || seconds < 0 || seconds > 3600) {
      return "error count and seconds must be small numbers";
    }
    return sim.WaitReceived(w[1], static_cast<size_t>(count), std::chrono::seconds(seconds))
               ? "ok"
               : "error timeout";
  }
  if (cmd == "refusals" && n == 1) return AnswerValue(sim.Refusals());
  return usage;
}

// ---- the control socket ----

struct ControlServer::State {
  // Not owned: the simulator must outlive the control server, whose client threads call it.
  DirectorySim* sim;
  std::function<void()> on_quit;
  std::unique_ptr<platform::PipeListener> listener;
  std::thread acceptor;
  std::atomic<bool> stopping{false};
  // Guards `clients`, which the acceptor thread extends and the destructor takes over.
  std::mutex mu;
  std::vector<std::thread> clients;
};

namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr auto kReadPoll = std::chrono::milliseconds(200);

Error WriteText(platform::PipeConnection& conn, const std::string& text) {
  return conn.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void ServeClient(ControlServer::State& st, platform::PipeConnection& conn) {
  // Reads wake up now and then, so that a client that says nothing cannot hold the
  // simulator's shutdown.
  if (conn.SetReadTimeout(kReadPoll)) return;
  // Bytes not yet ended by a line break. After a read of "users\nqu" the command "users" is run
  // and "qu" waits here for the rest.
  std::string pending;
  uint8_t buf[4096];
  while (!st.stopping) {
    auto got = conn.Read(buf);
    if (!got.ok() && got.error().Is(platform::ErrPipeTimeout())) continue;
    if (!got.ok() || *got == 0) return;
    pending.append(reinterpret_cast<const char*>(buf), *got);
    for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      bool quit = false;
      if (WriteText(conn, Execute(*st.sim, line, &quit) + "\n")) return;
      // Runs on this client's thread, so the callback must not destroy the server itself: the
      // destructor joins this thread. Signalling another thread to do so is fine.
      if (quit && st.on_quit) st.on_quit();
    }
    // Complete lines are gone from `pending` by now, so the limit of 65536 bytes applies to the
    // unfinished one alone.
    if (pending.size() > kMaxLine) {
      (void)WriteText(conn, "error line too long\n");
      return;
    }
  }
}

}  // namespace

Result<std::unique_ptr<ControlServer>> ControlServer::Listen(DirectorySim& sim, const std::string& path,
                                                             std::function<void()> on_quit) {
  auto listener = platform::PipeListener::Listen(path);
  if (!listener.ok()) return listener.error();
  auto st = std::make_shared<State>();
  st->sim = &sim;
  st->on_quit = std::move(on_quit);
  st->listener = std::move(*listener);
  // The thread gets a plain pointer, which stays valid because the destructor joins it before the
  // state is released.
  st->acceptor = std::thread([raw = st.get()] {
    for (;;) {
      auto conn = raw->listener->Accept();
      if (!conn.ok()) return;  // closed
      std::lock_guard l(raw->mu);
      raw->clients.emplace_back([raw, c = std::shared_ptr<platform::PipeConnection>(std::move(*conn))] {
        ServeClient(*raw, *c);
        (void)c->Close();
      });
    }
  });
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(st)));
}

Result<std::string> SendCommand(const std::string& path, std::string_view line, std::chrono::milliseconds timeout) {
  // A line break would make two commands, and two answers.
  if (line.find_first_of("\r\n") != std::string_view::npos) return Error::New("a command is one line");
  auto conn = platform::DialPipe(path);
  if (!conn.ok()) return conn.error();
  if (auto err = WriteText(**conn, std::string(line) + "\n")) return err;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string answer;
  uint8_t buf[4096];
  for (;;) {
    if (auto eol = answer.find('\n'); eol != std::string::npos) {
      (void)(*conn)->Close();
      return answer.substr(0, eol);
    }
    // Rounded up, so that a remainder of 0.4 ms becomes a wait of 1 ms instead of 0, which would
    // count as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Errorf("no answer from {} within {} ms", path, timeout.count());
    if (auto err = (*conn)->SetReadTimeout(left)) return err;
    auto got = (*conn)->Read(buf);
    if (!got.ok() && got.error().Is(platform::ErrPipeTimeout())) continue;
    if (!got.ok()) return got.error();
    if (*got == 0) return Errorf("{} closed the connection without an answer", path);
    answer.append(reinterpret_cast<const char*>(buf), *got);
  }
}

const std::string& ControlServer::path() const { return st_->listener->path(); }

ControlServer::~ControlServer() {
  // The order matters: the flag releases clients from their read loops, closing the listener ends
  // Accept, and once the acceptor is joined no client can be added.
  st_->stopping = true;
  (void)st_->listener->Close();
  st_->acceptor.join();
  std::vector<std::thread> clients;
  {
    std::lock_guard l(st_->mu);
    clients.swap(st_->clients);
  }
  // An idle client leaves after one read timeout at the latest; one inside a command, such as a
  // long "wait", finishes that first.
  for (auto& t : clients) t.join();
}

}  // namespace k7::dirsim
