// k7-signin: talks to the agent's sign-in pipe as the local sign-in component does, so
// that an administrator can check a machine: signs a directory user in (the password
// is asked for without echo) and runs any action.
//
//   k7-signin --user alice auth                 sign in and report the outcome
//   k7-signin --user alice get-random-key       sign in, fetch the device key
//   k7-signin check-websocket | check-master-key
//   k7-signin check-login --pid 4242
//   k7-signin add-activity --event user_login_succeeded --arg alice --arg host
//   k7-signin set-connected on|off
//   k7-signin [--user alice] call ACTION [JSON]
//
// The random key is never printed: its length and a SHA-256 fingerprint show that it
// arrived. A refused sign-in is told in words with the sign-in code in brackets
// ("sign-in refused: wrong password [code 3]"). Exit status: 0 success, 1 refused by
// the service, 2 any other failure or a usage error.
#include <CLI/CLI.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <iostream>

#include "lib/crypto/aes_gcm.h"
#include "lib/ipc/handler/actions.h"
#include "lib/ipc/server.h"
#include "tools/cli/cli.h"
#include "tools/signin/terminal.h"
#include "tools/signin_client/client.h"

namespace {

using namespace k7;

constexpr int kOk = 0;
constexpr int kRefused = 1;
constexpr int kFailed = 2;

int fail(const std::string& what, const Error& err) {
  std::cerr << what << ": " << err << "\n";
  return kFailed;
}

// "<n> bytes, sha256 <first 8 bytes in hex>".
std::string fingerprint(std::string_view base64) {
  auto key = Base64Decode(base64);
  if (!key.ok()) return "unreadable";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(key->data(), key->size(), digest, &len, EVP_sha256(), nullptr);
  std::string text = fmt::format("{} bytes, sha256 {}", key->size(), HexEncode(Bytes(digest, digest + 8)));
  crypto::WipeBytes(*key);
  return text;
}

// Prints a response; a random key is shown by its fingerprint only.
int show(const Result<ipc::Response>& r) {
  if (!r.ok()) return fail("request failed", r.error());
  auto data = json::Parse(r->Data.text.empty() ? "null" : r->Data.text);
  json::Json shown = data.ok() ? *data : json::Json(r->Data.text);
  if (shown.is_object() && shown.contains("key") && shown["key"].is_string()) {
    std::string key = shown["key"].get<std::string>();
    shown["key"] = "<" + fingerprint(key) + ">";
    crypto::WipeBytes(key);
  }
  std::cout << json::Dump(json::Json{{"success", r->Success}, {"data", shown}}) << "\n";
  return r->Success ? kOk : kRefused;
}

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The identity agent's sign-in pipe, as the sign-in component uses it: signs a directory user in "
               "(the password is read without echo) and runs the pipe's actions. Run as root."};
  k7::tools::Common common(app, "k7-signin");
  std::string pipe(ipc::kPipeName);
  std::string username;
  int timeoutSeconds = 30;
  app.add_option("--pipe", pipe, "pipe name or socket path")->capture_default_str();
  app.add_option("--user", username, "directory user to sign in first (the password is asked for)");
  app.add_option("--timeout", timeoutSeconds, "seconds to wait for each answer")->capture_default_str()->check(
      CLI::Range(1, 3600));
  app.require_subcommand(1);

  auto* auth = app.add_subcommand("auth", "sign in and report the outcome");
  auto* randomKey = app.add_subcommand("get-random-key", "sign in and fetch the device's random key");
  auto* checkWs = app.add_subcommand("check-websocket", "is the agent connected to the directory");
  auto* checkMaster = app.add_subcommand("check-master-key", "has the directory's master key arrived");
  uint64_t pid = 0;
  auto* checkLogin = app.add_subcommand("check-login", "report a failed sign-in of a process");
  checkLogin->add_option("--pid", pid, "process id")->required();
  ipc::AddActivityRequest activity;
  activity.LogTime = nowMillis();
  auto* addActivity = app.add_subcommand("add-activity", "record a sign-in activity");
  addActivity->add_option("--event", activity.Event, "event key, e.g. user_login_succeeded")->required();
  addActivity->add_option("--level", activity.Level, "0 info, 1 warning, 2 error")->capture_default_str();
  addActivity->add_option("--actor", activity.Actor);
  addActivity->add_option("--arg", activity.DisplayArgs, "display argument (repeatable)");
  addActivity->add_option("--time", activity.LogTime, "milliseconds since 1970 (default: now)");
  std::string onOff;
  auto* setConnected = app.add_subcommand("set-connected", "switch the agent's directory connection");
  setConnected->add_option("state", onOff)->required()->check(CLI::IsMember({"on", "off"}));
  std::string action, data = "{}";
  auto* call = app.add_subcommand("call", "any action with a JSON argument");
  call->add_option("action", action)->required();
  call->add_option("data", data, "JSON argument object")->capture_default_str();
  K7_TOOL_PARSE(common, argc, argv);

  if ((auth->parsed() || randomKey->parsed()) && username.empty()) {
    std::cerr << "this action signs in first: give --user NAME\n";
    return k7::tools::kUsageError;
  }
  auto client = signin::Client::Dial(pipe, std::chrono::seconds(timeoutSeconds));
  if (!client.ok()) return fail("connect to " + pipe, client.error());
  signin::Client& c = **client;

  if (!username.empty()) {
    auto password = signin::ReadPassword("Password for " + username + ": ");
    if (!password.ok()) return fail("password", password.error());
    Error err = c.Authenticate(username, *password);
    crypto::WipeBytes(*password);
    if (err) {
      if (auto code = err.Find(signin::kServiceErrorDomain)) {
        std::cerr << "sign-in refused: " << signin::OutcomeText(code->code()) << " [code " << code->code() << "]\n";
        return kRefused;
      }
      std::cerr << "sign-in failed: " << err << "\n";
      return kFailed;
    }
    std::cerr << "signed in as " << username << "\n";
  }

  if (auth->parsed()) return kOk;
  if (randomKey->parsed()) {
    return show(c.Call(ipc::kActionGetRandomKey, json::Encode(ipc::GetRandomKeyRequest{username})));
  }
  if (checkWs->parsed()) return show(c.Call(ipc::kActionCheckWebsocketConnected));
  if (checkMaster->parsed()) return show(c.Call(ipc::kActionCheckMasterKey));
  if (checkLogin->parsed()) return show(c.Call(ipc::kActionCheckLogin, json::Encode(ipc::CheckLoginRequest{pid})));
  if (addActivity->parsed()) return show(c.Call(ipc::kActionAddActivity, json::Encode(activity)));
  if (setConnected->parsed()) {
    return show(c.Call(ipc::kActionSetConnected, json::Encode(ipc::SetConnectedRequest{onOff == "on"})));
  }
  return show(c.Call(action, data));
}
