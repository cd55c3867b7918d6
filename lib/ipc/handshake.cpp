#include "lib/ipc/handshake.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "lib/activity/activity.h"
#include "lib/crypto/aes_gcm.h"
#include "lib/db/stores.h"
#include "lib/ipc/lockout.h"
#include "lib/ipc/log.h"
#include "lib/login_manager/login_manager.h"
#include "lib/srp/srp.h"
#include "lib/user/account_map.h"
#include "lib/user/user.h"
#include "lib/utils/config.h"
#include "lib/utils/device_status.h"
#include "lib/utils/system_lock.h"

namespace k7::ipc {

namespace {

using login_manager::ErrLoginRequestTimeout;
using login_manager::ErrUserForbidden;

constexpr int64_t kDefaultLoginTimeout = 5;
// Longer waits than a day make no sense and would overflow the clock's range.
constexpr int64_t kMaxLoginTimeout = 24 * 3600;

// Encoding and write failures are logged but not returned, so a step's result tells how the step
// went, not whether its answer arrived.
template <class R>
void responseClient(IChannel& channel, const R& response) {
  std::string text;
  try {
    text = json::Encode(response);
  } catch (const std::exception& e) {
    Log().Error("Fail to encode response ({})", e.what());
    return;
  }
  if (Error err = channel.Write(ToBytes(text))) Log().Error("Response failed ({})", err);
}

// The client's next message of the exchange; the end of the stream is an empty one,
// which then fails to parse.
Result<std::string> readNext(IChannel& channel) {
  auto m = channel.Read();
  if (!m.ok()) return m.error();
  if (!m->has_value()) return std::string();
  return ToString(**m);
}

// A hexadecimal text of the user record as minimal big-endian bytes.
Bytes hexNumberBytes(const std::string& text) { return srp::NumberFromString(text).ToBytes(); }

// Reads and parses the next request of a step; a failure is answered on `resp`. The
// key step and the two later steps word their log lines differently.
template <class Req, class Resp>
Error readRequest(IChannel& channel, Req& req, Resp& resp, bool keyStep) {
  auto text = readNext(channel);
  if (!text.ok()) {
    if (keyStep) {
      Log().Error("Failed to read key request ({})", text.error());
    } else {
      Log().Error("Fail to read challenge request failed ({})", text.error());
    }
    SetError(resp, text.error(), "read request failed");
    responseClient(channel, resp);
    return text.error();
  }
  if (Error err = json::Decode(*text, req)) {
    if (keyStep) {
      Log().Error("Failed to parse key request ({}, {})", err, *text);
    } else {
      Log().Error("Fail to parse challenge request ({})", err);
    }
    SetErrorCode(resp, kCodeInvalidRequest, "parse request failed");
    responseClient(channel, resp);
    return err;
  }
  return {};
}

// Keeps the configured seconds within 0 to 86400: -3 becomes 5, 0 stays 0 and 100000 becomes
// 86400.
Duration loginTimeout() {
  int64_t seconds = utils::Config().GetIntConfig(utils::kLoginTimeout, kDefaultLoginTimeout);
  if (seconds < 0) seconds = kDefaultLoginTimeout;
  return std::chrono::seconds(std::min(seconds, kMaxLoginTimeout));
}

// One password, one account: the directory password is verified only for the one local
// account the sync keeps in step with that directory user (lib/user/account_map.h), so
// that it never opens another, such as "ALICIA" beside "alicia" on Linux.
Error oneAccount(const std::string& typed, const user::UserCtx& u) {
  Error refused;
  if (!user::SameUsername(typed, u.Username)) {
    refused = Errorf("the directory's record names {}", u.Username);
  } else if (auto m = user::AccountForUser(user::Get(), u.Username, u.UserID); !m.ok()) {
    refused = m.error();
  } else if (m->kind == user::AccountFor::kAmbiguous || m->kind == user::AccountFor::kBuiltin) {
    refused = Error::New(m->Describe());
  }
  if (!refused) return {};
  Log().Warn("sign-in for {} refused: no one local account is kept in step with it ({})", typed, refused);
  return Wrapf(ErrUserForbidden(), "{} ({})", ErrUserForbidden(), refused);
}

struct exchange {
  IChannel& channel;
  user::UserCtx user;
  Bytes salt;
  std::string typed;  // the name the client gave
  std::optional<SignInLimiter::Attempt> attempt;  // counted from the start to the proof

  Error syncData(const json::RawJson& data);
  Error exchangePartialKey(srp::SRP& s);
  Error challengeKey(srp::SRP& s);
  Error doubleCheck();
};

Error exchange::syncData(const json::RawJson& data) {
  Log().Info("srp: sync data");
  authResponse resp;
  authRequest req;
  if (Error err = json::Decode(data.text, req)) {
    Log().Error("Fail to parse auth request ({}, {})", err, data.text);
    SetErrorCode(resp, kCodeInvalidRequest, "parse request failed");
    responseClient(channel, resp);
    return err;
  }

  typed = req.Username;
  // A user locked out after too many wrong passwords is not even looked up; nor is one
  // with as many sign-ins under way as refusals are left before the lock-out.
  if (auto begun = SignInLimits().Begin(req.Username)) attempt.emplace(std::move(*begun));
  if (!attempt) {
    Log().Warn("sign-in of {} refused: too many failed sign-ins", req.Username);
    SetErrorCode(resp, kCodeLockedOut, "too many failed sign-ins");
    responseClient(channel, resp);
    return Error::New("user locked out");
  }

  Result<user::UserCtx> found = ErrUserForbidden();
  if (!user::IsReservedName(req.Username)) {
    found = login_manager::GetLoginManager().Request(req.Username, loginTimeout());
  }
  if (!found.ok()) {
    const Error lookupErr = found.error();
    if (lookupErr.Is(ErrLoginRequestTimeout()) && utils::Flags().Get(utils::VerifierDbReady)) {
      Log().Info("fallback to get db user data");
      found = getUserInfo(req.Username);
      if (!found.ok()) Log().Warn("login request failed with db ({})", found.error());
    } else {
      Log().Warn("login request failed ({})", lookupErr);
    }
    if (!found.ok()) {
      SetError(resp, lookupErr, "request server failed");
      responseClient(channel, resp);
      return lookupErr;
    }
  }
  user = std::move(*found);
  if (Error err = oneAccount(req.Username, user)) {
    SetError(resp, ErrUserForbidden(), "request server failed");
    responseClient(channel, resp);
    return err;
  }

  if (user.UserStatus == "Active") {
    salt = hexNumberBytes(user.SrpSalt);
    resp.Success = true;
    resp.Salt = salt;
    resp.UserID = user.UserID;
    resp.HashType = user.HashType;
    resp.HashMeta = user.HashMeta;
    responseClient(channel, resp);
    return {};
  }

  Log().Info("user disabled ({})", req.Username);
  struct statusAnswer {
    const char* status;
    int code;
    const char* reason;
  };
  static constexpr statusAnswer kAnswers[] = {
      {"Disabled", kCodeUserDisabled, "user disabled"},
      {"Staged", kCodeUserStaged, "user staged"},
      {"PasswordPending", kCodePasswordPending, "user password pending"},
      {"PasswordExpired", kCodePasswordExpired, "user password expired"},
  };
  SetErrorCode(resp, kCodeUnknownStatus, fmt::format("unknown user status ({})", user.UserStatus));
  for (const auto& a : kAnswers) {
    if (user.UserStatus == a.status) SetErrorCode(resp, a.code, a.reason);
  }
  responseClient(channel, resp);
  return Error::New(resp.Error.Reason);
}

Error exchange::exchangePartialKey(srp::SRP& s) {
  Log().Info("srp: exchange partial key");
  exchangePartialKeyResponse resp;
  exchangePartialKeyRequest req;
  if (Error err = readRequest(channel, req, resp, true)) return err;
  // The client's value is taken before B is sent, so a refused A ends the exchange with no B given
  // out.
  if (Error err = s.SetOthersPublic(srp::BigInt::FromBytes(req.A))) {
    Log().Error("Failed to set other key ({})", err);
    SetError(resp, err, "set partial key failed");
    responseClient(channel, resp);
    return err;
  }
  resp.Success = true;
  resp.B = s.EphemeralPublic().ToBytes();
  responseClient(channel, resp);
  return {};
}

Error exchange::challengeKey(srp::SRP& s) {
  Log().Info("srp: challenge key");
  challengeKeyResponse resp;
  challengeKeyRequest req;
  if (Error err = readRequest(channel, req, resp, false)) return err;
  auto key = s.Key();
  if (!key.ok()) {
    Error err = Wrapf(key.error(), "Fail to get server session key ({})", key.error());
    Log().Error("{}", err);
    SetError(resp, err, "get session key failed");
    responseClient(channel, resp);
    return err;
  }
  crypto::WipeBytes(*key);
  auto m = s.M(salt, user.UserID);
  if (!m.ok()) {
    Log().Error("Fail to generate challenge request ({})", m.error());
    SetError(resp, m.error(), "generate challenge failed");
    responseClient(channel, resp);
    return m.error();
  }
  if (!s.GoodClientProof(req.M)) {
    // M depends on the password: shown to a client that has not proved it, it would
    // let that client test guesses offline. It goes out only after a good proof.
    Log().Warn("srp_server GoodClientProof failed");
    // Each refusal in a row waits longer before it is answered, and enough of them
    // lock the user out: guessing online goes no faster than this.
    const auto verdict = attempt->Refused();
    if (verdict.locked) {
      Log().Warn("{} locked out for {} s after {} failed sign-ins", typed,
                 std::chrono::duration_cast<std::chrono::seconds>(SignInLimits().options().lock_time).count(),
                 verdict.failures);
      activity::AddUserLockedOut(typed, verdict.failures);
    }
    (void)utils::ServiceStopSignal().WaitFor(verdict.delay);
    SetErrorCode(resp, kCodeChallengeFailed, "challenge failed");
    responseClient(channel, resp);
    return Error::New("challenge failed");
  }
  attempt->Succeeded();
  resp.Success = true;
  resp.ServerM = std::move(*m);
  responseClient(channel, resp);
  return {};
}

Error exchange::doubleCheck() {
  Log().Info("srp: double check");
  doubleCheckResponse resp;
  doubleCheckRequest req;
  if (Error err = readRequest(channel, req, resp, false)) return err;
  // Check is the client's verdict on ServerM. It defaults to false, so only an explicit true
  // completes the handshake.
  if (!req.Check) {
    SetErrorCode(resp, kCodeGeneral, "srp validation failed");
    responseClient(channel, resp);
    return Error::New("Client check srp failed");
  }
  resp.Success = true;
  responseClient(channel, resp);
  return {};
}

}  // namespace

int ErrorCodeOf(const Error& err) {
  if (!err) return kCodeNone;
  if (err.Is(ErrUserForbidden())) return kCodeUserForbidden;
  if (err.Is(ErrLoginRequestTimeout())) return kCodeLoginTimeout;
  return kCodeGeneral;
}

Result<Bytes> srpHandshake(const json::RawJson& data, IChannel& channel) {
  exchange x{channel, {}, {}, {}, {}};
  // The user's record lives for the exchange only.
  struct wipeOnExit {
    exchange& x;
    ~wipeOnExit() {
      user::WipeSecrets(x.user);
      crypto::WipeBytes(x.salt);
    }
  } wipe{x};
  if (Error err = x.syncData(data)) return err;

  // An empty verifier gives v = 0: B stays zero and the key step fails.
  auto [s, ignored] = srp::newSRP(true, srp::GetGroup(srp::kSigninGroup), srp::NumberFromString(x.user.SrpVerifier),
                                  &srp::SigninMultiplier());
  (void)ignored;
  if (Error err = x.exchangePartialKey(s)) return err;
  if (Error err = x.challengeKey(s)) return err;
  if (Error err = x.doubleCheck()) return err;
  return s.Key();
}

Result<user::UserCtx> getUserInfo(const std::string& username) {
  Log().Info("getUserInfo: {}", username);
  // When the lock is not obtained, the error is returned before either store is touched, and there
  // is nothing to unlock.
  if (Error err = utils::EnterCritical(utils::DBCritical(), utils::kCriticalTimeout)) {
    if (err.Is(utils::ErrServiceAborted())) {
      Log().Error("lock db.DBCritical, service aborted");
    } else {
      Log().Error("lock db.DBCritical, {}", err);
    }
    return err;
  }
  // A lambda, so that its early returns still lead to the Unlock below. The first store supplies
  // only the user id; the record returned is the verifier store's.
  auto lookup = [&]() -> Result<user::UserCtx> {
    auto ru = db::RandomDb().GetUser("", username);
    if (!ru.ok()) {
      Log().Info("GetUser: {}", ru.error());
      return ru.error();
    }
    auto vu = db::VerifierDb()->GetByUserID(ru->UserID);
    if (!vu.ok()) {
      Log().Info("GetByUserID ({})", vu.error());
      return vu.error();
    }
    return vu;
  };
  auto result = lookup();
  if (Error err = utils::DBCritical().Unlock()) Log().Error("unlock db.DBCritical, {}", err);
  return result;
}

}  // namespace k7::ipc
