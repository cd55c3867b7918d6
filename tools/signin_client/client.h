// The client side of the sign-in pipe, for tests, tools and an administrator
// checking a machine: framing over the pipe, the SRP handshake ("auth") that
// switches the connection to AES-256-GCM, and the actions after it.
//
//   auto c = signin::Client::Dial(ipc::kPipeName);
//   if (auto err = (*c)->Authenticate("alice", password)) ...   // err.code(): sign-in code
//   auto r = (*c)->Call("get_random_key", R"({"username":"alice"})");
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/ipc/channel.h"
#include "lib/ipc/messages.h"
#include "lib/srp/srp.h"
#include "lib/utils/sync.h"
#include "platform/pipe.h"

namespace k7::signin {

// Errors answered by the service carry this domain and the sign-in code.
inline constexpr std::string_view kServiceErrorDomain = "signin";

// A sign-in code in the words of the person signing in: "wrong password" for 3,
// "unknown to the directory or forbidden" for 5, ...; "" for 0.
std::string_view OutcomeText(int code);

// The service hung up.
const Error& ErrConnectionClosed();
// The service's proof did not match: it does not hold this password's verifier.
const Error& ErrServerNotProved();

// The client role of SRP with the sign-in's group and multiplier.
class SrpClient {
 public:
  // Derives x from the password under the directory's scheme and draws a.
  static Result<SrpClient> New(std::string_view password, std::span<const uint8_t> salt, std::string_view hashType,
                               std::string_view hashMeta);
  Bytes PublicA();
  // From the service's B: the session key, M and this side's proof H(A || M || K),
  // which the client sends before the service shows its M.
  Result<Bytes> Proof(std::span<const uint8_t> B, std::span<const uint8_t> salt, std::string_view userID);
  // Constant-time check of the service's M.
  bool CheckServer(std::span<const uint8_t> serverM) { return srp_.GoodServerProof(serverM); }
  Result<Bytes> SessionKey() { return srp_.Key(); }

 private:
  explicit SrpClient(srp::SRP s) : srp_(std::move(s)) {}
  srp::SRP srp_;
};

class Client {
 public:
  // Reads wait at most `readTimeout` for the service (none: without limit).
  static Result<std::unique_ptr<Client>> Dial(std::string_view pipeName,
                                              std::optional<Duration> readTimeout = std::chrono::seconds(30));

  // One message out, one in (both through the encryption once it is on).
  Error Send(std::string_view message);
  Result<std::string> Receive();

  // The four steps of "auth". On success the connection is encrypted from here on.
  // A refusal by the service is an error of kServiceErrorDomain with its code.
  Error Authenticate(std::string_view username, std::string_view password);
  bool encrypted() const { return channel_.PipeCount() > 0; }

  // An action: {"action":..., "data":...}, answered by {"success":..., "data":...}.
  Result<ipc::Response> Call(std::string_view action, std::string_view dataJson = "{}");

  // The layers, for tests that need to send what a well-behaved client never would.
  platform::PipeConnection& connection() { return *conn_; }
  ipc::StringIpc& framing() { return framing_; }
  ipc::ChannelPipe& channel() { return channel_; }

 private:
  explicit Client(std::unique_ptr<platform::PipeConnection> conn)
      : conn_(std::move(conn)), framing_(*conn_, ipc::kDelimiter), channel_(framing_) {}
  template <class Rec>
  Error exchange(const Rec& request, auto& response);

  std::unique_ptr<platform::PipeConnection> conn_;
  ipc::StringIpc framing_;
  ipc::ChannelPipe channel_;
};

}  // namespace k7::signin
