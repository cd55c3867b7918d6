#include "pam/signin.h"

#include <openssl/rand.h>
#include <fcntl.h>
#include <security/pam_modules.h>
#include <sys/stat.h>
#include <unistd.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "lib/crypto/aes_gcm.h"
#include "lib/ipc/channel.h"
#include "lib/ipc/encrypted_channel.h"
#include "lib/ipc/handler/actions.h"
#include "lib/ipc/messages.h"
#include "lib/utils/utf8.h"
#include "pam/connection.h"
#include "pam/syslog.h"
#include "platform/accounts.h"
#include "platform/fs.h"
#include "platform/linux/account_files.h"
#include "tools/signin_client/client.h"

namespace k7::pam {

namespace {

constexpr const char* kEventSucceeded = "user_login_succeeded";
constexpr const char* kEventFailed = "user_login_failed";
constexpr int kLevelInfo = 0;
constexpr int kLevelWarning = 1;
// Time the activity may take when the sign-in itself used up the time-out.
constexpr std::chrono::seconds kActivityGrace{1};

bool isLoginShell(const std::string& shell) {
  const auto slash = shell.rfind('/');
  const std::string base = slash == std::string::npos ? shell : shell.substr(slash + 1);
  return base != "nologin" && base != "false";
}

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The client's side of the pipe on one connection to the agent.
class Conversation {
 public:
  explicit Conversation(std::unique_ptr<AgentConnection> conn)
      : conn_(std::move(conn)), framing_(*conn_, ipc::kDelimiter), channel_(framing_) {}

  AgentConnection& connection() { return *conn_; }
  ipc::ChannelPipe& channel() { return channel_; }
  // False once an exchange broke off: the agent and we may be out of step.
  bool inStep() const { return inStep_; }

  // One request, one answer.
  template <class Rec, class Resp>
  Error Exchange(const Rec& request, Resp& response) {
    inStep_ = false;
    const std::string text = json::Encode(request);
    if (auto err = channel_.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()))) return err;
    auto m = channel_.Read();
    if (!m.ok()) return m.error();
    if (!m->has_value()) return signin::ErrConnectionClosed();
    const Bytes& answer = **m;
    if (auto err = json::Decode(std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()), response)) {
      return Wrapf(err, "unreadable answer ({})", err);
    }
    inStep_ = true;
    return {};
  }

  // We give up in the middle of the handshake: the agent would take whatever we sent
  // next for the step it waits for, so the connection ends here.
  void Abandon() {
    inStep_ = false;
    (void)conn_->Close();
  }

 private:
  std::unique_ptr<AgentConnection> conn_;
  ipc::StringIpc framing_;
  ipc::ChannelPipe channel_;
  bool inStep_ = true;
};

Outcome refusedBy(const ipc::handleError& e, std::string_view step) {
  Outcome o;
  o.code = e.Code;
  o.pam = PamCodeOf(e.Code);
  o.reason = fmt::format("the agent refused at {}: {} (code {})", step, e.Reason, e.Code);
  return o;
}

Outcome unavailable(std::string reason) {
  Outcome o;
  o.pam = PAM_AUTHINFO_UNAVAIL;
  o.reason = std::move(reason);
  return o;
}

// The four steps of "auth". `answered` tells whether the agent answered the first
// step in its protocol: only then is the outcome worth an activity.
Outcome handshake(Conversation& c, std::string_view username, std::string_view password, bool& answered) {
  answered = false;
  ipc::authResponse user;
  const ipc::Request auth{std::string(ipc::kActionAuth),
                          json::RawJson{json::Encode(ipc::authRequest{std::string(username)})}};
  if (auto err = c.Exchange(auth, user)) return unavailable(fmt::format("no answer to the sign-in request: {}", err));
  answered = true;
  if (!user.Success) return refusedBy(user.Error, "the user lookup");
  Syslog(LOG_DEBUG, fmt::format("the agent knows {}; password scheme {}", username, user.HashType));

  // The SRP engine gives up the whole process when the random source fails; ask
  // first, so that the calling program only ever sees a PAM error.
  uint8_t probe[32];
  if (RAND_bytes(probe, sizeof probe) != 1) {
    c.Abandon();
    return unavailable("the random source failed");
  }
  const Bytes salt = user.Salt.value_or(Bytes{});
  auto srp = signin::SrpClient::New(password, salt, user.HashType, user.HashMeta);
  if (!srp.ok()) {
    c.Abandon();
    return unavailable(fmt::format("the agent's password scheme is not usable: {}", srp.error()));
  }

  ipc::exchangePartialKeyResponse b;
  if (auto err = c.Exchange(ipc::exchangePartialKeyRequest{srp->PublicA()}, b)) {
    return unavailable(fmt::format("no answer to the key exchange: {}", err));
  }
  if (!b.Success) return refusedBy(b.Error, "the key exchange");

  auto proof = srp->Proof(b.B.value_or(Bytes{}), salt, user.UserID);
  if (!proof.ok()) {
    c.Abandon();
    return unavailable(fmt::format("the agent's key is not usable: {}", proof.error()));
  }
  ipc::challengeKeyResponse challenge;
  if (auto err = c.Exchange(ipc::challengeKeyRequest{*proof}, challenge)) {
    return unavailable(fmt::format("no answer to the proof: {}", err));
  }
  if (!challenge.Success) return refusedBy(challenge.Error, "the proof");

  // The agent accepted our proof; it must prove in turn that it holds the verifier,
  // or it is not the agent that can vouch for this password.
  const bool proved = srp->CheckServer(challenge.ServerM);
  ipc::doubleCheckResponse done;
  const Error err = c.Exchange(ipc::doubleCheckRequest{proved}, done);
  if (!proved) {
    Outcome o;
    o.pam = PAM_AUTH_ERR;
    o.reason = "the agent's proof did not match";
    return o;
  }
  if (err) return unavailable(fmt::format("no answer to the confirmation: {}", err));
  if (!done.Success) return refusedBy(done.Error, "the confirmation");

  // From here on the agent speaks AES-GCM on this connection.
  auto key = srp->SessionKey();
  if (!key.ok()) {
    c.Abandon();
    return unavailable(fmt::format("no session key: {}", key.error()));
  }
  auto enc = ipc::NewEncryptedChannel(*key);
  crypto::WipeBytes(*key);
  if (!enc.ok()) {
    c.Abandon();
    return unavailable(fmt::format("no encrypted channel: {}", enc.error()));
  }
  c.channel().AddPipe(std::move(enc).value());
  Outcome o;
  o.pam = PAM_SUCCESS;
  o.code = ipc::kCodeNone;
  o.reason = "the directory password matched";
  return o;
}

// Records the outcome as the sign-in component does; on the sign-in's connection
// while it is in step, else on a new one.
bool recordActivity(const Options& options, Conversation& c, std::string_view username, const std::string& host,
                    bool succeeded, TimePoint deadline) {
  deadline = std::max(deadline, Clock::now() + kActivityGrace);
  std::unique_ptr<Conversation> fresh;
  Conversation* on = &c;
  if (c.inStep()) {
    c.connection().SetDeadline(deadline);
  } else {
    auto conn = AgentConnection::Dial(options.socket, deadline);
    if (!conn.ok()) {
      Syslog(LOG_WARNING, fmt::format("activity not recorded: {}", conn.error()));
      return false;
    }
    fresh = std::make_unique<Conversation>(std::move(*conn));
    on = fresh.get();
  }
  ipc::AddActivityRequest a;
  a.Level = succeeded ? kLevelInfo : kLevelWarning;
  a.LogTime = nowMillis();
  a.Actor = std::string(username);
  a.Event = succeeded ? kEventSucceeded : kEventFailed;
  a.DisplayArgs = {std::string(username), host};
  ipc::Response r;
  const ipc::Request req{std::string(ipc::kActionAddActivity), json::RawJson{json::Encode(a)}};
  if (auto err = on->Exchange(req, r)) {
    Syslog(LOG_WARNING, fmt::format("activity not recorded: {}", err));
    return false;
  }
  if (!r.Success) {
    Syslog(LOG_WARNING, fmt::format("activity not recorded: the agent answered {}", r.Data.text));
    return false;
  }
  return true;
}

}  // namespace

bool PlausibleUsername(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const size_t n = DecodeUtf8(name, i, &cp);
    if (n == 0 || cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return false;
    i += n;
  }
  return true;
}

Result<bool> IsNormalAccount(const std::string& root, std::string_view name) {
  auto accounts = platform::linux_impl::ReadPasswd(root);
  if (!accounts.ok()) return accounts.error();
  const auto defs = platform::linux_impl::ReadLoginDefs(root);
  return std::any_of(accounts->begin(), accounts->end(), [&](const platform::linux_impl::PasswdEntry& pw) {
    return pw.name == name && pw.uid >= defs.uid_min && pw.uid <= defs.uid_max && isLoginShell(pw.shell);
  });
}

Result<bool> IsManagedAccount(const std::string& path, std::string_view name) {
  // A missing list means nothing is managed only where nobody but root could have
  // removed it: the nearest folder above it that exists is root's and only root's to
  // write.
  std::string folder = path;
  for (;;) {
    const size_t slash = folder.find_last_of('/');
    folder = slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
    struct stat fst {};
    if (::lstat(folder.c_str(), &fst) != 0) {
      if (errno == ENOENT && folder != "/") continue;
      return platform::OsError("stat", folder, errno);
    }
    if (!S_ISDIR(fst.st_mode) || fst.st_uid != 0 || (fst.st_mode & 022) != 0) {
      return Errorf("{} is not a folder of root's that only root may write", folder);
    }
    break;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return platform::OsError("open", path, errno);
  }
  struct stat st {};
  std::string text;
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = platform::OsError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    err = Errorf("{} is not a file of root's that only root may write", path);
  } else if (st.st_size > (16 << 20)) {
    err = Errorf("{} is larger than any list of accounts", path);
  } else {
    text.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    text.resize(done);
  }
  ::close(fd);
  if (err) return err;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (platform::accounts::EqualFold(std::string_view(text).substr(start, end - start), name)) return true;
    start = end + 1;
  }
  return false;
}

int PamCodeOf(int signinCode) {
  switch (signinCode) {
    case ipc::kCodeChallengeFailed: return PAM_AUTH_ERR;        // wrong password
    case ipc::kCodeUserForbidden: return PAM_USER_UNKNOWN;      // unknown to the directory, or refused by it
    case ipc::kCodeLoginTimeout: return PAM_AUTHINFO_UNAVAIL;   // neither the directory nor the stores answered
    case ipc::kCodeUserDisabled: return PAM_ACCT_EXPIRED;       // as a disabled local account (locked and expired)
    case ipc::kCodeUserStaged: return PAM_PERM_DENIED;          // not yet activated
    case ipc::kCodeUnknownStatus: return PAM_PERM_DENIED;
    case ipc::kCodePasswordPending:
    case ipc::kCodePasswordExpired: return PAM_AUTHTOK_EXPIRED;  // to be set in the directory, not here
    case ipc::kCodeLockedOut: return PAM_MAXTRIES;                // too many wrong passwords: later
    default: return PAM_AUTHINFO_UNAVAIL;  // the agent failed, not the user (0: a refusal without a code)
  }
}

Outcome SignIn(const Options& options, std::string_view username, std::string_view password,
               const std::string& host) {
  const TimePoint deadline = Clock::now() + options.timeout;
  auto conn = AgentConnection::Dial(options.socket, deadline);
  if (!conn.ok()) return unavailable(fmt::format("cannot reach the agent: {}", conn.error()));
  Conversation c(std::move(*conn));
  bool answered = false;
  Outcome o = handshake(c, username, password, answered);
  if (answered) o.recorded = recordActivity(options, c, username, host, o.pam == PAM_SUCCESS, deadline);
  return o;
}

}  // namespace k7::pam
