// The installation side for the end-to-end run under Windows: provisions the agent's
// data folder under the given common application data folder (the one the service
// manager gives the agent) with the same library as k7-provision on Linux and writes
// the device's registration for the directory simulator.
//   k7-e2e-provision <programdata> <tenant> <domain host:port> <registration file> <accounts file>
//                    [<authorities.pem>]
// The accounts file is the sandbox computer (K7_ACCOUNTS=sandbox:<file>) with the
// accounts an administrator made before the agent came: alice and bob. The authorities
// (one or more certificates), when given, are added to the machine's trusted roots (its
// "ROOT" certificate store), as an administrator does for servers with certificates of a
// private authority.
// Exit status 0 done, 1 failed (the message says why).
#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/system/system.h"
#include "lib/user/platform/user_platform.h"
#include "platform/accounts.h"
#include "lib/utils/files.h"
#include "lib/utils/json.h"
#include "tools/provision/provision.h"
#include "util/crypto/openssl_init.h"

namespace {

// Adds every PEM certificate in `file` to the local machine's ROOT store.
bool TrustAuthorities(const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (!store) {
    std::cerr << "cannot open the machine's ROOT store: error " << ::GetLastError() << "\n";
    return false;
  }
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  bool ok = true;
  for (size_t at = pem.find("-----BEGIN CERTIFICATE-----"); ok && at != std::string::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    const size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string one = pem.substr(at, end + kEnd.size() - at);
    DWORD size = 0;
    std::vector<BYTE> der;
    ok = ::CryptStringToBinaryA(one.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr);
    if (ok) {
      der.resize(size);
      ok = ::CryptStringToBinaryA(one.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr) &&
           ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    }
    if (!ok) std::cerr << "cannot add an authority of " << file << " to the ROOT store: error " << ::GetLastError() << "\n";
    added += ok;
  }
  ::CertCloseStore(store, 0);
  if (ok && added == 0) std::cerr << "no certificate in " << file << "\n";
  return ok && added > 0;
}

}  // namespace

int main(int argc, char** argv) {
  k7::crypto::StartOpenSsl();
  if (argc != 6 && argc != 7) {
    std::cerr << "usage: k7-e2e-provision <programdata> <tenant> <domain> <registration file> <accounts file> "
                 "[<authorities.pem>]\n";
    return 1;
  }
  if (argc == 7 && !TrustAuthorities(argv[6])) return 1;
  ++argv;  // the arguments after the folder keep the order of k7-provision's
  // Wine gives its own ProgramData to every program it starts from Linux, so the folder
  // is set here, as the tests' data folders are.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, argv[0], -1, nullptr, 0);
  std::wstring folder(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, argv[0], -1, folder.data(), n);
  if (n <= 0 || ::_wputenv_s(L"PROGRAMDATA", folder.c_str()) != 0) {
    std::cerr << "cannot set PROGRAMDATA\n";
    return 1;
  }
  k7::provision::Options o;
  o.tenant = argv[1];
  o.domain = argv[2];
  o.status = "init";
  o.directory_status = "updated";  // approved
  o.force = true;
  auto out = k7::provision::Provision(o, k7::system::DefaultManager());
  if (!out.ok()) {
    std::cerr << "provisioning failed: " << out.error() << "\n";
    return 1;
  }
  k7::user::UserPlatform users(std::make_shared<k7::platform::accounts::SandboxAccounts>(argv[4]));
  for (const char* name : {"alice", "bob"}) {
    k7::user::UserCtx u;
    u.Username = name;
    u.Privilege = "general";
    if (auto err = users.Create(u, "")) {
      std::cerr << "creating the account " << name << ": " << err << "\n";
      return 1;
    }
  }
  if (auto err = k7::utils::WriteFileAtomic(argv[3], k7::json::Encode(out->registration), 0600)) {
    std::cerr << "writing the registration: " << err << "\n";
    return 1;
  }
  std::cout << "data folder: " << out->data_folder << "\ndevice: " << out->registration.Uuid << std::endl;
  return 0;
}
