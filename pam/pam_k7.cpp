// pam_k7.so: the "auth" facility signs a user in with their directory password by
// the agent's SRP handshake; the password never leaves this process. See README.md.
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "pam/options.h"
#include "pam/signin.h"
#include "pam/syslog.h"

namespace {

using namespace k7::pam;

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "localhost";
  return buf;
}

int authenticate(pam_handle_t* pamh, int argc, const char** argv) {
  const ParsedOptions parsed = ParseOptions(argc, argv);
  const Options& options = parsed.options;
  ScopedLog log(pamh, options.debug);
  for (const auto& problem : parsed.problems) Syslog(LOG_ERR, "option ignored: " + problem);

  const char* user = nullptr;
  int rc = pam_get_user(pamh, &user, nullptr);
  if (rc == PAM_CONV_AGAIN) return PAM_INCOMPLETE;
  if (rc != PAM_SUCCESS || user == nullptr) {
    Syslog(LOG_ERR, fmt::format("cannot get the user name: {}", pam_strerror(pamh, rc)));
    return rc == PAM_SUCCESS ? PAM_USER_UNKNOWN : rc;
  }
  const std::string_view name(user);
  if (!PlausibleUsername(name)) {
    Syslog(LOG_NOTICE, fmt::format("user name \"{}\" refused: not 1 to 32 bytes of printable UTF-8", Printable(name)));
    return PAM_USER_UNKNOWN;
  }
  auto normal = IsNormalAccount(options.accounts_root, name);
  if (!normal.ok()) {
    Syslog(LOG_ERR, fmt::format("cannot read the local accounts: {}", normal.error()));
    return PAM_AUTHINFO_UNAVAIL;
  }
  if (!*normal) {
    // The agent never creates accounts and keeps only normal ones in step; a system
    // account (root) never signs in with a directory password.
    Syslog(LOG_NOTICE, fmt::format("user {} has no normal local account: left to the other modules", name));
    return PAM_USER_UNKNOWN;
  }
  // From here on a failure costs the caller the delay before it may try again.
  if (!options.nodelay) (void)pam_fail_delay(pamh, static_cast<unsigned>(kFailDelay.count()) * 1000u);
  // An account the directory manages is never left to a local password: when the agent
  // cannot decide, the sign-in fails and ends the stack. A list that cannot be trusted
  // counts every account as managed.
  auto listed = IsManagedAccount(options.managed, name);
  if (!listed.ok()) Syslog(LOG_ERR, fmt::format("cannot use the managed accounts list: {}", listed.error()));
  const bool managed = !listed.ok() || *listed;

  // The password stays in libpam's item, which libpam wipes; no copy is made here.
  const char* password = nullptr;
  rc = pam_get_authtok(pamh, PAM_AUTHTOK, &password, nullptr);
  if (rc == PAM_CONV_AGAIN) return PAM_INCOMPLETE;
  if (rc != PAM_SUCCESS || password == nullptr) {
    Syslog(LOG_ERR, fmt::format("cannot get the password of {}: {}", name, pam_strerror(pamh, rc)));
    return rc == PAM_SUCCESS ? PAM_AUTHTOK_ERR : rc;
  }
  if (*password == '\0') {
    Syslog(LOG_NOTICE, fmt::format("authentication failure for {}: empty password", name));
    return PAM_AUTH_ERR;
  }

  Outcome o = SignIn(options, name, password, hostName());
  if (managed && (o.pam == PAM_AUTHINFO_UNAVAIL || o.pam == PAM_USER_UNKNOWN)) {
    o.reason += o.pam == PAM_AUTHINFO_UNAVAIL ? "; the directory manages this account: no other module decides"
                                              : "; the directory manages this account and refused it";
    o.pam = o.pam == PAM_AUTHINFO_UNAVAIL ? PAM_AUTH_ERR : PAM_PERM_DENIED;
  }
  const char* trail = o.recorded ? "" : " (no activity recorded)";
  if (o.pam == PAM_SUCCESS) {
    Syslog(LOG_INFO, fmt::format("user {} signed in with the directory password{}", name, trail));
  } else {
    Syslog(o.pam == PAM_AUTHINFO_UNAVAIL ? LOG_ERR : LOG_NOTICE,
           fmt::format("authentication failure for {}: {} [{}]{}", name, o.reason, pam_strerror(pamh, o.pam), trail));
  }
  return o.pam;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t* pamh, int /*flags*/, int argc,
                                                               const char** argv) {
  // Nothing may escape into the calling program.
  try {
    return authenticate(pamh, argc, argv);
  } catch (const std::exception& e) {
    pam_syslog(pamh, LOG_ERR, "sign-in failed: %s", e.what());
  } catch (...) {
    pam_syslog(pamh, LOG_ERR, "sign-in failed");
  }
  return PAM_SERVICE_ERR;
}

// The module establishes no credentials of its own; succeeding lets it sit in an
// auth stack whose setcred pass runs every module.
__attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/,
                                                          const char** /*argv*/) {
  return PAM_SUCCESS;
}

}  // extern "C"
