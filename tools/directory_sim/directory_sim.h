// A directory simulator: the cloud side of the agent's websocket for demonstrations
// and end-to-end tests. It serves one tenant over TLS on loopback (certificates of
// its own authority, which the agent must be told to trust), admits only dials whose
// signature verifies with a registered device's public key, answers the agent's
// queries ("deviceMetaKey", "deviceStatus", "user"), records everything the agent
// sends, and lets an operator change users and devices and push messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/protocol/messages.h"
#include "lib/user/context/user_ctx.h"
#include "lib/utils/error.h"
#include "tests/cloud/test_ca.h"
#include "tools/signin_client/password.h"
#include "tools/directory_sim/records.h"

namespace k7::dirsim {

// A message the agent sent.
struct Received {
  std::string Device;   // the sending device's identifier
  std::string Channel;
  std::string Data;     // the record's JSON text
  static constexpr auto Fields() {
    return std::tuple{json::F("device", &Received::Device), json::F("channel", &Received::Channel),
                      json::F("data", &Received::Data)};
  }
};

// What the operator sees of a user: the record without salt, verifier, scheme and
// one-time-password key.
struct UserSummary {
  std::string ID;
  std::string Username;
  std::string DisplayName;
  std::string UserStatus;
  std::string Privilege;
  int64_t Version = 0;
  bool Forbidden = false;
  static constexpr auto Fields() {
    using T = UserSummary;
    return std::tuple{json::F("id", &T::ID),           json::F("username", &T::Username),
                      json::F("displayName", &T::DisplayName), json::F("userStatus", &T::UserStatus),
                      json::F("privilege", &T::Privilege),     json::F("version", &T::Version),
                      json::F("forbidden", &T::Forbidden)};
  }
};

struct DeviceSummary {
  std::string Uuid;
  std::string Status;
  bool Connected = false;
  static constexpr auto Fields() {
    return std::tuple{json::F("uuid", &DeviceSummary::Uuid), json::F("status", &DeviceSummary::Status),
                      json::F("connected", &DeviceSummary::Connected)};
  }
};

// Loads a JSON state or registration file.
Result<StateFile> LoadStateFile(const std::string& path);
Result<DeviceRegistration> LoadRegistrationFile(const std::string& path);

// How the directory misbehaves towards every device that connects from now on
// (tests of the agent's defences).
enum class Hostility {
  kNone,
  kFlood,            // answers, and sends a stream of junk messages as fast as the agent reads
  kHugeMessages,     // answers, after two messages of several megabytes on arrival
  kDeepNesting,      // answers, after records nested a hundred thousand levels deep
  kHugeUserAnswer,   // answers every "user" query with 100,000 extra records
  kSilent,           // admits the connection and never answers anything
  kCutMidFrame,      // starts a frame and drops the connection in its middle
  kSilentUsers,      // answers everything but "user" queries (also on connections made before)
  kGiantMessage,     // answers, after a message of 200 MB on arrival
  kAllUsers,         // answers every "user" query with every user it has, asked for or not
};
// "none", "flood", "huge", "deep", "huge-users", "silent", "cut", "silent-users", "giant",
// "all-users".
std::string_view HostilityName(Hostility h);

class DirectorySim {
 public:
  struct Options {
    std::string tenant;
    // Names the server certificate carries (DNS names or IP addresses).
    std::vector<std::string> cert_hosts = {"localhost", "127.0.0.1"};
    std::string bind_address = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    // An authority made earlier (kept across runs so a trusting agent keeps trusting);
    // a fresh one when none.
    std::optional<k7test::CertAndKey> authority;
    size_t max_received = 10000;  // the oldest recorded messages are dropped beyond it
    // Cost of the password scheme for users given without one (tests lower it).
    uint32_t iterations = signin::kDefaultIterations;
  };

  static Result<std::unique_ptr<DirectorySim>> Start(Options options);
  ~DirectorySim();
  DirectorySim(const DirectorySim&) = delete;
  DirectorySim& operator=(const DirectorySim&) = delete;

  uint16_t port() const;
  // "host:port", the form of the agent's "domain" setting.
  std::string Address(std::string_view host = "localhost") const;
  // The authority's certificate (PEM) and key: what an agent must trust, and what a
  // later run needs to present certificates of the same authority.
  const k7test::CertAndKey& Authority() const;
  const std::string& tenant() const;

  // ---- users ----
  // Adds the users and devices of a state file (its tenant must be empty or this one).
  Error Load(const StateFile& state);
  Error AddUser(const UserSeed& seed);
  // Many users at once, each given with its salt and verifier (no password work);
  // fails without adding any when one is incomplete or taken.
  Error AddUsers(const std::vector<UserSeed>& seeds);
  // Runs `change` on every user's record; each one it changes (true) gets a new
  // version. No device is told: the caller decides how the change reaches them.
  Error ReviseUsers(const std::function<bool(user::UserCtx&)>& change);
  std::vector<UserSummary> Users() const;
  // The full record, salt and verifier included (tests).
  Result<user::UserCtx> User(std::string_view username) const;
  // Each change raises the user's version and tells every connected device with
  // "userChangedEvent".
  Error SetPassword(std::string_view username, std::string_view password);
  Error Rename(std::string_view username, std::string_view newName);
  Error SetEnabled(std::string_view username, bool enabled);
  Error SetPrivilege(std::string_view username, std::string_view privilege);
  // A forbidden user is answered under "forbidden" instead of with its record. Without
  // `push` no device is told: the next query meets the change.
  Error SetForbidden(std::string_view username, bool forbidden, bool push = true);
  // Tells every connected device with "groupChangedEvent".
  Error GroupChanged(std::string_view event);

  // ---- devices ----
  Error RegisterDevice(const DeviceRegistration& device);
  std::vector<DeviceSummary> Devices() const;
  // Changes what "deviceStatus" answers and, with `push`, sends it to the device now.
  Error SetDeviceStatus(std::string_view uuid, std::string_view status, bool push);
  // Messages to a connected device ("*": every connected device).
  Error Notify(std::string_view uuid, std::string_view action);
  Error SendError(std::string_view uuid, int64_t code, std::string_view message);
  Error SendUpgrade(std::string_view uuid, const protocol::DeviceUpgrade& order);
  // Ends the device's connection (the agent reconnects).
  Error Disconnect(std::string_view uuid);
  // Applies to connections made from now on.
  void SetHostility(Hostility h);
  // Websocket connections admitted so far.
  size_t Admitted() const;

  // ---- observation ----
  // What the agents sent, oldest first; every channel when `channel` is empty.
  std::vector<Received> ReceivedMessages(std::string_view channel = {}) const;
  // Waits until at least `count` messages of `channel` were received.
  bool WaitReceived(std::string_view channel, size_t count, std::chrono::milliseconds timeout) const;
  bool WaitConnected(std::string_view uuid, std::chrono::milliseconds timeout) const;
  // Why dials were refused, one text per refused dial.
  std::vector<std::string> Refusals() const;

  struct Impl;

 private:
  explicit DirectorySim(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The operator's command language (see README.md): one command per line, one answer
// line per command, "ok" with an optional JSON value, or "error <text>". `quit` is set
// by the command "quit".
std::string Execute(DirectorySim& sim, std::string_view line, bool* quit = nullptr);

}  // namespace k7::dirsim
