// What an administrator sees of the running agent: k7-status and its exit statuses,
// the service manager's READY and STATUS, and the journal's lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "lib/utils/json.h"
#include "tests/e2e/e2e_fixture.h"

namespace k7test {
namespace {

using namespace std::chrono_literals;

// The service manager's side of sd_notify: a datagram socket collecting what the agent
// says.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{0, 100000};
    if (bound_) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // Waits until some message holds `text`; every message received so far is kept.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    return Eventually(
        [&] {
          char buf[4096];
          const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
          if (n > 0) messages_.emplace_back(buf, static_cast<size_t>(n));
          for (const auto& m : messages_) {
            if (m.find(text) != std::string::npos) return true;
          }
          return false;
        },
        limit);
  }
  std::string All() const {
    std::string out;
    for (const auto& m : messages_) out += "[" + m + "]\n";
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> messages_;
};

class AdminTest : public E2ETest {
 protected:
  ProgramRun Status(bool as_json) {
    std::vector<std::string> argv{BuiltProgram("tools/status/k7-status")};
    if (as_json) argv.push_back("--json");
    return RunProgram(argv);
  }
  // Runs k7-status --json until `pred` holds for its exit status and object.
  bool WaitStatusCommand(const std::function<bool(int, const k7::json::Json&)>& pred, ProgramRun& last,
                         std::chrono::milliseconds limit = 20s) {
    return Eventually(
        [&] {
          last = Status(true);
          auto j = k7::json::Parse(last.out);
          return j.ok() && pred(last.exit_code, *j);
        },
        limit);
  }
  // The agent's standard error in a file that the agent takes for a journal stream, as
  // systemd's JOURNAL_STREAM names it.
  void JournalInFile(const std::string& path) {
    std::ofstream(path).flush();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    agent_stderr_ = path;
    agent_env_.emplace_back("JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  }
};

TEST_F(AdminTest, StatusCommandTellsHealthAndWhy) {
  Provision("init", "updated");
  StartAgent();
  ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
  ProgramRun r;
  // Healthy once connected, approved, and the full sync's answer stored alice and bob.
  ASSERT_TRUE(WaitStatusCommand(
      [](int rc, const k7::json::Json& j) { return rc == 0 && j["stored_users"] == 2 && j["verifier_users"] == 2; },
      r))
      << r.exit_code << "\n" << r.out << r.err << ServiceLog();
  auto j = *k7::json::Parse(r.out);
  EXPECT_EQ(j["version"], "1.0.0-00302");
  EXPECT_EQ(j["tenant"], kTenant);
  EXPECT_EQ(j["domain"], sim_->Address());
  EXPECT_EQ(j["device_status"], "approved");
  EXPECT_EQ(j["device_status_confirmed"], true);
  EXPECT_EQ(j["connected"], true);
  EXPECT_GT(j["connected_since"].get<int64_t>(), 0);
  EXPECT_EQ(j["last_connected"], j["connected_since"]);
  EXPECT_GT(j["last_full_sync"].get<int64_t>(), 0);
  EXPECT_EQ(j["last_full_sync_result"].get<std::string>().rfind("ok", 0), 0u) << j["last_full_sync_result"];
  EXPECT_EQ(j["master_key"], true);
  EXPECT_GE(j["pending_activities"].get<int64_t>(), 0);
  EXPECT_EQ(j["data_folder"], df_.data());
  EXPECT_EQ(j["log_file"], df_.Path("log/service.log"));
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["health"], 0);
  // Nothing secret: no key, salt or verifier field, whatever its name.
  for (const char* word : {"key\":\"", "verifier\":\"", "salt", "private"}) {
    EXPECT_EQ(r.out.find(word), std::string::npos) << word << " in " << r.out;
  }

  auto text = Status(false);
  EXPECT_EQ(text.exit_code, 0) << text.err;
  for (const std::string& part : {std::string("connected, approved"), std::string(kTenant), sim_->Address(),
                                  std::string("users stored:       2, 2 with verifiers")}) {
    EXPECT_NE(text.out.find(part), std::string::npos) << part << " not in\n" << text.out;
  }

  // The directory goes away: degraded, with the reason.
  StopDirectory();
  EXPECT_TRUE(WaitStatusCommand(
      [](int rc, const k7::json::Json& j) {
        return rc == 1 && j["connected"] == false && !j["connection_error"].get<std::string>().empty();
      },
      r))
      << r.exit_code << "\n" << r.out << r.err;

  // Stopped: down, with what the data folder shows.
  ASSERT_GE(StopAgent().count(), 0);
  r = Status(true);
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  j = *k7::json::Parse(r.out);
  EXPECT_EQ(j["running"], false);
  EXPECT_EQ(j["provisioned"], true);
  EXPECT_EQ(j["tenant"], kTenant);
  EXPECT_EQ(j["summary"].get<std::string>().rfind("not running", 0), 0u) << j["summary"];
}

TEST_F(AdminTest, ServiceManagerHearsReadyStatusAndStopping) {
  NotifySocket notify(dir_.Path("notify"));
  ASSERT_TRUE(notify.bound()) << notify.path();
  agent_env_.emplace_back("NOTIFY_SOCKET", notify.path());
  Provision("init", "updated");
  StartAgent();
  EXPECT_TRUE(notify.WaitFor("READY=1", 15s)) << notify.All();
  EXPECT_TRUE(notify.WaitFor("STATUS=connected, approved", 20s)) << notify.All() << ServiceLog();
  ASSERT_GE(StopAgent().count(), 0);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 5s)) << notify.All();
}

// A package installed but never provisioned: the service says so to the service
// manager and the journal, and k7-status reports it down.
TEST_F(AdminTest, UnprovisionedAgentSaysToRunProvisioning) {
  NotifySocket notify(dir_.Path("notify"));
  ASSERT_TRUE(notify.bound()) << notify.path();
  agent_env_.emplace_back("NOTIFY_SOCKET", notify.path());
  const std::string journal = dir_.Path("journal");
  JournalInFile(journal);
  StartAgent();
  EXPECT_TRUE(notify.WaitFor("READY=1", 15s)) << notify.All();
  EXPECT_TRUE(notify.WaitFor("STATUS=not provisioned: run k7-provision", 1s)) << notify.All();
  std::string lines;
  EXPECT_TRUE(Eventually(
      [&] {
        std::ifstream in(journal);
        lines.assign(std::istreambuf_iterator<char>(in), {});
        return lines.find("<3>this device is not provisioned (" + df_.Path("tenant") + " is missing): run k7-provision") !=
               std::string::npos;
      },
      5s))
      << lines;
  // The log file's error reaches the journal too, with its priority.
  EXPECT_NE(lines.find("<3>updater.ConfigUpdater failed"), std::string::npos) << lines;
  // Info lines stay in the file.
  EXPECT_EQ(lines.find("Start service"), std::string::npos) << lines;
  EXPECT_NE(ServiceLog().find("====== Start service"), std::string::npos);

  // The start-up ended before the pipe: k7-status reads the data folder.
  ProgramRun r = Status(true);
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  auto j = k7::json::Parse(r.out);
  ASSERT_TRUE(j.ok()) << r.out;
  EXPECT_EQ((*j)["summary"], "not provisioned: run k7-provision");
  EXPECT_EQ((*j)["provisioned"], false);
  EXPECT_EQ((*j)["missing"], df_.Path("tenant"));
}

}  // namespace
}  // namespace k7test
