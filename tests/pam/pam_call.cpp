// k7-pam-call: a calling program for the PAM tests. It runs pam_authenticate (and,
// after a success, pam_setcred) for one service and user, answering every password
// prompt with the bytes it read from standard input, and exits with the PAM return
// value. Where pamtester cannot go: any bytes in the user name (given in hex), a
// password of any length.
//
//   k7-pam-call SERVICE USER_HEX < password
//
// This machine has no syslog daemon, so the program stands in for one: the syslog
// calls of libpam and the modules it loads land here and are appended, one line each,
// to the file named by $K7_PAM_SYSLOG.
#include <security/pam_appl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::string password;

void appendSyslog(int priority, const char* format, va_list ap) {
  const char* path = std::getenv("K7_PAM_SYSLOG");
  if (path == nullptr) return;
  char line[8192];
  std::vsnprintf(line, sizeof line, format, ap);
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "<%d> %s\n", priority, line);
    std::fclose(f);
  }
}

int conversation(int n, const pam_message** msg, pam_response** resp, void*) {
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    if (msg[i]->msg_style == PAM_PROMPT_ECHO_OFF || msg[i]->msg_style == PAM_PROMPT_ECHO_ON) {
      out[i].resp = static_cast<char*>(std::malloc(password.size() + 1));
      if (out[i].resp == nullptr) return PAM_BUF_ERR;
      std::memcpy(out[i].resp, password.data(), password.size());
      out[i].resp[password.size()] = '\0';
    } else {
      std::cerr << "message: " << (msg[i]->msg ? msg[i]->msg : "") << "\n";
    }
  }
  *resp = out;
  return PAM_SUCCESS;
}

bool fromHex(const std::string& hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return true;
}

}  // namespace

extern "C" {
void syslog(int priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  appendSyslog(priority, format, ap);
  va_end(ap);
}
void vsyslog(int priority, const char* format, va_list ap) { appendSyslog(priority, format, ap); }
void __syslog_chk(int priority, int, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  appendSyslog(priority, format, ap);
  va_end(ap);
}
void __vsyslog_chk(int priority, int, const char* format, va_list ap) { appendSyslog(priority, format, ap); }
void openlog(const char*, int, int) {}
void closelog() {}
}

int main(int argc, char** argv) {
  std::string user;
  if (argc != 3 || !fromHex(argv[2], user)) {
    std::cerr << "usage: k7-pam-call SERVICE USER_HEX < password\n";
    return 100;
  }
  password.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  const pam_conv conv{conversation, nullptr};
  pam_handle_t* pamh = nullptr;
  // A NUL in the name ends it here, as it would in any calling program.
  int rc = pam_start(argv[1], user.c_str(), &conv, &pamh);
  if (rc != PAM_SUCCESS) {
    std::cerr << "pam_start: " << pam_strerror(pamh, rc) << "\n";
    return 101;
  }
  rc = pam_authenticate(pamh, 0);
  std::cout << pam_strerror(pamh, rc) << "\n";
  if (rc == PAM_SUCCESS) {
    const int cred = pam_setcred(pamh, PAM_ESTABLISH_CRED);
    std::cout << "setcred: " << pam_strerror(pamh, cred) << "\n";
    if (cred != PAM_SUCCESS) rc = 102;
  }
  pam_end(pamh, rc);
  return rc;
}
