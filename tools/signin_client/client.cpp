#include "tools/signin_client/client.h"

#include <openssl/evp.h>

#include "lib/crypto/aes_gcm.h"
#include "lib/ipc/encrypted_channel.h"
#include "tools/signin_client/password.h"

namespace k7::signin {

namespace {

// Hashes the parts in order as one concatenated message. Once a step fails, ok skips the rest and
// the result is empty instead of 32 bytes, which Proof checks for.
Bytes sha256(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out(32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) out.clear();
  return out;
}

Error refused(const ipc::handleError& e) {
  return Error::Code(fmt::format("{} (code {})", e.Reason, e.Code), kServiceErrorDomain, e.Code);
}

}  // namespace

std::string_view OutcomeText(int code) {
  switch (code) {
    case ipc::kCodeNone: return "";
    case ipc::kCodeGeneral: return "the agent failed (its log says why)";
    case ipc::kCodeInvalidRequest: return "the agent did not understand the request";
    case ipc::kCodeChallengeFailed: return "wrong password";
    case ipc::kCodeActionRequires: return "sign in first";
    case ipc::kCodeUserForbidden: return "unknown to the directory or forbidden";
    case ipc::kCodeLoginTimeout: return "the directory did not answer in time";
    case ipc::kCodeUnknownStatus: return "the account's state in the directory is unknown";
    case ipc::kCodeUserDisabled: return "the account is disabled";
    case ipc::kCodeUserStaged: return "the account is not activated yet";
    case ipc::kCodePasswordPending: return "the password must be set first";
    case ipc::kCodePasswordExpired: return "the password has expired";
    case ipc::kCodeLockedOut: return "too many wrong passwords: try again in a few minutes";
    default: return "refused";
  }
}

const Error& ErrConnectionClosed() {
  static const Error e = Error::New("connection closed by the service");
  return e;
}

const Error& ErrServerNotProved() {
  static const Error e = Error::New("the service's proof does not match");
  return e;
}

// ---- SrpClient ----

Result<SrpClient> SrpClient::New(std::string_view password, std::span<const uint8_t> salt, std::string_view hashType,
                                 std::string_view hashMeta) {
  auto x = DeriveX(password, salt, hashType, hashMeta);
  if (!x.ok()) return x.error();
  auto [s, err] = srp::newSRP(false, srp::GetGroup(srp::kSigninGroup), *x, &srp::SigninMultiplier());
  if (err) return err;
  return SrpClient(std::move(s));
}

Bytes SrpClient::PublicA() { return srp_.EphemeralPublic().ToBytes(); }

Result<Bytes> SrpClient::Proof(std::span<const uint8_t> B, std::span<const uint8_t> salt, std::string_view userID) {
  // B has to be set before Key and M are asked for, since both depend on it.
  if (auto err = srp_.SetOthersPublic(srp::BigInt::FromBytes(B))) return err;
  auto key = srp_.Key();
  if (!key.ok()) return key.error();
  auto m = srp_.M(salt, userID);
  if (!m.ok()) return m.error();
  Bytes proof = sha256({srp_.EphemeralPublic().ToBytes(), *m, *key});
  // Only this copy is wiped; Authenticate asks srp_ for the key again through SessionKey.
  crypto::WipeBytes(*key);
  if (proof.empty()) return Error::New("sha256 failed");
  return proof;
}

// ---- Client ----

Result<std::unique_ptr<Client>> Client::Dial(std::string_view pipeName, std::optional<Duration> readTimeout) {
  auto conn = platform::DialPipe(pipeName);
  if (!conn.ok()) return conn.error();
  if (readTimeout) {
    if (auto err = (*conn)->SetReadTimeout(*readTimeout)) return err;
  }
  return std::unique_ptr<Client>(new Client(std::move(*conn)));
}

Error Client::Send(std::string_view message) {
  return channel_.Write(std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

Result<std::string> Client::Receive() {
  auto m = channel_.Read();
  if (!m.ok()) return m.error();
  // A read that succeeds without a message means the service hung up, which is kept apart from a
  // read error.
  if (!m->has_value()) return ErrConnectionClosed();
  return ToString(**m);
}

// Sends one step and waits for its answer. An answer with Success false becomes an error of
// kServiceErrorDomain, so callers can tell a refusal from a transport or decoding failure.
template <class Rec>
Error Client::exchange(const Rec& request, auto& response) {
  if (auto err = Send(json::Encode(request))) return err;
  auto text = Receive();
  if (!text.ok()) return text.error();
  if (auto err = json::Decode(*text, response)) return Wrapf(err, "unreadable answer ({})", err);
  if (!response.Success) return refused(response.Error);
  return {};
}

Error Client::Authenticate(std::string_view username, std::string_view password) {
  ipc::authResponse user;
  const ipc::Request auth{"auth", json::RawJson{json::Encode(ipc::authRequest{std::string(username)})}};
  if (auto err = exchange(auth, user)) return err;

  // A failure of our own mid-exchange leaves the service waiting for the next step, which
  // whatever we sent next would be taken for: the connection ends with it.
  auto abandon = [this](Error err) {
    (void)conn_->Close();
    return err;
  };
  // The same salt bytes must go into x here and into M in Proof.
  const Bytes salt = user.Salt.value_or(Bytes{});
  auto srp = SrpClient::New(password, salt, user.HashType, user.HashMeta);
  if (!srp.ok()) return abandon(srp.error());
  ipc::exchangePartialKeyResponse b;
  if (auto err = exchange(ipc::exchangePartialKeyRequest{srp->PublicA()}, b)) return err;

  auto proof = srp->Proof(b.B.value_or(Bytes{}), salt, user.UserID);
  if (!proof.ok()) return abandon(proof.error());
  ipc::challengeKeyResponse challenge;
  if (auto err = exchange(ipc::challengeKeyRequest{*proof}, challenge)) return err;

  // The verdict is sent even when it is false, so the service still gets its fourth step. A failed
  // proof then outranks any error from that last exchange.
  const bool proved = srp->CheckServer(challenge.ServerM);
  ipc::doubleCheckResponse done;
  Error err = exchange(ipc::doubleCheckRequest{proved}, done);
  if (!proved) return ErrServerNotProved();
  if (err) return err;

  auto key = srp->SessionKey();
  if (!key.ok()) return key.error();
  auto enc = ipc::NewEncryptedChannel(*key);
  crypto::WipeBytes(*key);
  if (!enc.ok()) return enc.error();
  // Added only after the last handshake answer has been read, because that exchange still runs in
  // plain text.
  channel_.AddPipe(std::move(enc).value());
  return {};
}

// Unlike in exchange, a refusal is no error here: the caller gets the Response and must look in it
// for the outcome.
Result<ipc::Response> Client::Call(std::string_view action, std::string_view dataJson) {
  ipc::Response r;
  if (auto err = Send(json::Encode(ipc::Request{std::string(action), json::RawJson{std::string(dataJson)}}))) return err;
  auto text = Receive();
  if (!text.ok()) return text.error();
  if (auto err = json::Decode(*text, r)) return Wrapf(err, "unreadable answer ({})", err);
  return r;
}

}  // namespace k7::signin
