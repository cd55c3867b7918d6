// OpenSSL reads no configuration file in the Windows programs. A planted openssl.cnf
// that names a DLL as a provider module (the marker DLL, which records every process
// that maps it) is put where OpenSSL looks: the file OPENSSL_CONF names, and
// "openssl.cnf" in OpenSSL's built-in folder. The agent, the sign-in tool and the
// provisioning program run their OpenSSL work beside it and load nothing; a program
// that asks OpenSSL for its configuration loads the DLL from the same file (the
// control that shows the planted file would work).
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "lib/ipc/channel.h"
#include "lib/ipc/messages.h"
#include "lib/utils/json.h"
#include "platform/pipe.h"
#include "tests/support/pipe_name.h"
#include "tests/support/run_program.h"
#include "tests/support/support.h"
#include "tests/support/wide.h"

namespace k7 {
namespace {

using namespace std::chrono_literals;
using k7test::W;
namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(fs::path(W(path)), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets a variable of this process's environment, which the programs it starts inherit.
struct Env {
  std::wstring name;
  Env(const wchar_t* n, const std::string& value) : name(n) { ::SetEnvironmentVariableW(n, W(value).c_str()); }
  ~Env() { ::SetEnvironmentVariableW(name.c_str(), nullptr); }
};

// Runs a program until it ends or `ready` says it has done its OpenSSL work (then it
// is ended), with `input` on its standard input. Returns what it wrote.
std::string RunProgram(const std::string& exe, const std::vector<std::string>& args, const std::string& input,
                       const std::function<bool()>& ready, std::chrono::seconds limit) {
  const k7test::Ran r = k7test::RunProgram(exe, args, input, limit, ready);
  return r.note.empty() ? r.out : r.out + "\n(" + r.note + ")";
}

// Answers the first sign-in step of one client with a well-formed salt and hash
// parameters, so that the client derives its key and makes its SRP values, then reads
// its next message and hangs up.
class SigninStepServer {
 public:
  explicit SigninStepServer(std::string name) : name_(std::move(name)) {
    auto l = platform::PipeListener::Listen(name_);
    if (!l.ok()) {
      error_ = l.error().message();
      return;
    }
    listener_ = std::move(*l);
    done_ = std::async(std::launch::async, [this] { return serve(); });
  }
  ~SigninStepServer() {
    if (listener_) (void)listener_->Close();
  }
  // Whether the client came back with its SRP value (it did its OpenSSL work).
  bool WaitServed(std::chrono::seconds limit) {
    return done_.valid() && done_.wait_for(limit) == std::future_status::ready && done_.get();
  }
  const std::string& error() const { return error_; }

 private:
  bool serve() {
    auto c = listener_->Accept();
    if (!c.ok()) return false;
    (void)(*c)->SetReadTimeout(30s);
    if (!readFrame(**c)) return false;
    ipc::authResponse r;
    r.Success = true;
    r.Salt = Bytes{0x5a, 0x17, 0x01, 0x02};
    r.UserID = "id-alice";
    r.HashType = "pbkdf2_sha256";
    r.HashMeta = R"({"iterations":1000})";
    const std::string frame = json::Encode(r) + std::string(ipc::kDelimiter);
    if ((*c)->Write({reinterpret_cast<const uint8_t*>(frame.data()), frame.size()})) return false;
    const bool answered = readFrame(**c);
    (void)(*c)->Close();
    return answered;
  }
  static bool readFrame(platform::PipeConnection& c) {
    std::string got;
    uint8_t buf[4096];
    while (got.find(ipc::kDelimiter) == std::string::npos) {
      auto n = c.Read(buf);
      if (!n.ok() || *n == 0) return false;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    return true;
  }

  std::string name_;
  std::string error_;
  std::unique_ptr<platform::PipeListener> listener_;
  std::future<bool> done_;
};

enum class Plant { kThroughOpensslConf, kAtTheBuiltInFolder };

class OpensslConfigTest : public testing::TestWithParam<Plant> {
 protected:
  void SetUp() override {
    const std::string dll = k7test::BuiltProgram("tests/windows/k7-openssl-marker.dll");
    ASSERT_TRUE(fs::exists(fs::path(W(dll)))) << dll;
    // With its drive: OpenSSL puts a path without one below its modules folder.
    wchar_t full[MAX_PATH];
    const DWORD len = ::GetFullPathNameW(W(dll).c_str(), MAX_PATH, full, nullptr);
    ASSERT_TRUE(len > 0 && len < MAX_PATH) << dll;
    // Forward slashes: a backslash escapes the next character in the file.
    std::string module = k7test::U(std::wstring(full, len));
    for (auto& ch : module) {
      if (ch == '\\') ch = '/';
    }
    const std::string cnf =
        "openssl_conf = conf_sect\n[conf_sect]\nproviders = prov_sect\n[prov_sect]\nmarker = marker_sect\n"
        "[marker_sect]\nmodule = " + module + "\nactivate = 1\n";
    if (GetParam() == Plant::kThroughOpensslConf) {
      cnfPath_ = dir_.Path("planted.cnf");
      conf_.emplace(L"OPENSSL_CONF", cnfPath_);
    } else {
      // The built-in folder, as the library in these programs has it compiled in.
      std::string builtIn = OPENSSL_info(OPENSSL_INFO_CONFIG_DIR);
      ASSERT_NE(builtIn.find("Ostrinda K7"), std::string::npos)
          << "OpenSSL's built-in folder is not under the agent's installation folder: " << builtIn;
      std::error_code ec;
      fs::create_directories(fs::path(W(builtIn)), ec);
      ASSERT_FALSE(ec) << builtIn << ": " << ec.message();
      cnfPath_ = builtIn + "/openssl.cnf";
      ::SetEnvironmentVariableW(L"OPENSSL_CONF", nullptr);
    }
    std::ofstream(fs::path(W(cnfPath_)), std::ios::binary) << cnf;
    ASSERT_TRUE(fs::exists(fs::path(W(cnfPath_))));
  }
  void TearDown() override {
    if (GetParam() == Plant::kAtTheBuiltInFolder) {
      std::error_code ec;
      fs::remove(fs::path(W(cnfPath_)), ec);
    }
  }
  // The programs that mapped the marker DLL while `marker` was the marker file.
  static std::string Loaded(const std::string& marker) { return ReadAll(marker); }

  k7test::TempDir dir_;
  std::string cnfPath_;
  std::optional<Env> conf_;
};

TEST_P(OpensslConfigTest, ThePlantedFileLoadsNothingIntoTheAgentAndItsTools) {
  // The control: a program that wants its configuration gets the DLL from this file.
  {
    const std::string marker = dir_.Path("probe.marker");
    Env m(L"K7_MARKER_FILE", marker);
    const std::string out = RunProgram(k7test::BuiltProgram("tests/windows/openssl_config_probe.exe"), {}, "", nullptr, 60s);
    ASSERT_NE(Loaded(marker).find("openssl_config_probe.exe"), std::string::npos)
        << "the planted file did not load the marker DLL even into the control program, so the test would "
           "prove nothing: "
        << out;
  }

  // The provisioning program: keys, stores and the device's first signature.
  const std::string programdata = dir_.Path("programdata");
  const std::string data = programdata + "\\Ostrinda\\K7IdentityAgent";
  {
    const std::string marker = dir_.Path("provision.marker");
    Env m(L"K7_MARKER_FILE", marker);
    const std::string out =
        RunProgram(k7test::BuiltProgram("tests/windows/k7-e2e-provision.exe"),
            {programdata, "tenant-ossl", "127.0.0.1:9", dir_.Path("registration.json"), dir_.Path("accounts.json")},
            "", nullptr, 120s);
    ASSERT_TRUE(fs::exists(fs::path(W(data + "\\private.key")))) << "the provisioning did not finish: " << out;
    EXPECT_EQ(Loaded(marker), "") << out;
  }

  // The agent, started by hand (a console program), in that data folder: key2, the
  // stores and, in the test build that gets past the device signature under Wine, the
  // directory's TLS connection. Each runs until its log shows the step.
  Env pd(L"PROGRAMDATA", programdata);
  const std::string log = data + "\\log\\service.log";
  struct Agent {
    const char* program;
    const char* reached;  // a line its start-up writes after its OpenSSL work
  };
  for (const Agent& a : {Agent{"main/zarnk7ia-service.exe", "checkDeviceSignature"},
                         Agent{"tests/windows/k7-e2e-agent.exe", "connect to server"}}) {
    SCOPED_TRACE(a.program);
    const std::string marker = dir_.Path(std::string(fs::path(a.program).stem().string()) + ".marker");
    Env m(L"K7_MARKER_FILE", marker);
    const std::string before = ReadAll(log);
    const std::string out = RunProgram(
        k7test::BuiltProgram(a.program), {}, "",
        [&] { return ReadAll(log).find(a.reached, before.size()) != std::string::npos; }, 120s);
    const std::string lines = ReadAll(log).substr(before.size());
    EXPECT_NE(lines.find(a.reached), std::string::npos) << "its start-up did not get that far: " << lines << out;
    EXPECT_EQ(Loaded(marker), "") << lines;
  }

  // The sign-in tool, against a pipe that answers its first step.
  {
    const std::string marker = dir_.Path("signin.marker");
    Env m(L"K7_MARKER_FILE", marker);
    const std::string pipe = k7test::TestPipeName(dir_, "ossl");
    SigninStepServer server(pipe);
    ASSERT_EQ(server.error(), "");
    auto ran = std::async(std::launch::async, [&] {
      return RunProgram(k7test::BuiltProgram("tools/signin/k7-signin.exe"), {"--pipe", pipe, "--user", "alice", "auth"},
                 "some password\n", nullptr, 120s);
    });
    EXPECT_TRUE(server.WaitServed(120s)) << "the sign-in tool never sent its SRP value";
    const std::string out = ran.get();
    EXPECT_EQ(Loaded(marker), "") << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Planted, OpensslConfigTest,
                         testing::Values(Plant::kThroughOpensslConf, Plant::kAtTheBuiltInFolder),
                         [](const auto& info) {
                           return info.param == Plant::kThroughOpensslConf ? "ThroughOpensslConf"
                                                                           : "AtTheBuiltInFolder";
                         });

}  // namespace
}  // namespace k7
