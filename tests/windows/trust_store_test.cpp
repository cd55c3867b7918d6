// The directory's TLS certificate is checked against the machine's trusted roots: the
// local machine's "ROOT" certificate store, read through CryptoAPI. An explicit set
// (SSL_CERT_FILE, SSL_CERT_DIR) replaces the store; a certificate file planted in
// OpenSSL's built-in folder is trusted by nobody. Each test trusts an authority of its
// own, added to the machine's store for the test and removed again.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <windows.h>
#include <wincrypt.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "lib/websocket/connection.h"
#include "tests/cloud/test_ca.h"
#include "tests/cloud/ws_server.h"
#include "tests/support/support.h"
#include "tests/support/wide.h"

namespace k7test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The certificate of `pem` in the local machine's ROOT store while this lives.
class MachineRoot {
 public:
  explicit MachineRoot(const std::string& pem) {
    DWORD size = 0;
    if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) return;
    der_.resize(size);
    if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der_.data(), &size, nullptr, nullptr)) return;
    HCERTSTORE store = open();
    if (!store) return;
    added_ = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der_.data(), size,
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    error_ = added_ ? 0 : ::GetLastError();
    ::CertCloseStore(store, 0);
  }
  ~MachineRoot() { (void)Remove(); }
  // Takes the certificate out of the store again; false (with error()) when it is
  // still listed afterwards.
  bool Remove() {
    if (!added_) return true;
    HCERTSTORE store = open();
    if (!store) return fail();
    PCCERT_CONTEXT mine =
        ::CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()));
    if (!mine) {
      ::CertCloseStore(store, 0);
      return fail();
    }
    if (PCCERT_CONTEXT found =
            ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr)) {
      ::CertDeleteCertificateFromStore(found);  // frees `found`
    }
    ::CertCloseStore(store, 0);
    // Wine answers the deletion with success and keeps the certificate: its entry in the
    // registry, where the machine's store keeps it, goes as well.
    BYTE thumb[20];
    DWORD size = sizeof thumb;
    if (::CertGetCertificateContextProperty(mine, CERT_SHA1_HASH_PROP_ID, thumb, &size)) {
      std::wstring key = L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";
      for (DWORD i = 0; i < size; ++i) {
        wchar_t hex[3];
        ::swprintf(hex, 3, L"%02X", thumb[i]);
        key += hex;
      }
      ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    }
    ::CertFreeCertificateContext(mine);
    added_ = listed();
    if (added_) error_ = ERROR_ALREADY_EXISTS;
    return !added_;
  }
  bool added() const { return added_; }
  DWORD error() const { return error_; }

 private:
  // Whether the machine's ROOT store lists the certificate.
  bool listed() const {
    HCERTSTORE store = open();
    if (!store) return false;
    bool found = false;
    PCCERT_CONTEXT c = nullptr;
    while (!found && (c = ::CertEnumCertificatesInStore(store, c)) != nullptr) {
      found = c->cbCertEncoded == der_.size() && std::equal(der_.begin(), der_.end(), c->pbCertEncoded);
    }
    if (c) ::CertFreeCertificateContext(c);
    ::CertCloseStore(store, 0);
    return found;
  }
  bool fail() {
    error_ = ::GetLastError();
    return false;
  }
  static HCERTSTORE open() {
    return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  }
  std::vector<BYTE> der_;
  bool added_ = false;
  DWORD error_ = 0;
};

class WindowsTrustStore : public testing::Test {
 protected:
  // A dial to a fresh server with a certificate of this test's authority (a server
  // whose earlier client gave up in the handshake is not reused).
  k7::Result<std::shared_ptr<k7::websocket::ConnectionInterface>> Dial() {
    server_.emplace(ca_);
    return k7::websocket::GetConnection("4C4C4544-0042-3510-8052-B3C04F4A4E32", "tenant-a", server_->Address(),
                                        SharedRsaKey().pkcs1_base64);
  }
  static constexpr const char* kUntrusted = "unable to get local issuer certificate";

  TestCa ca_;  // this test's own authority
  std::optional<WsServer> server_;
  ScopedEnv noFile_{"SSL_CERT_FILE", std::nullopt};
  ScopedEnv noDir_{"SSL_CERT_DIR", std::nullopt};
  ScopedEnv noProxy_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv noProxyLower_{"https_proxy", std::nullopt};
};

TEST_F(WindowsTrustStore, AnAuthorityInTheMachinesRootStoreIsTrustedAndOnlyWhileItIsThere) {
  auto refused = Dial();
  ASSERT_FALSE(refused.ok()) << "a server of an authority the machine does not trust was accepted";
  EXPECT_NE(refused.error().message().find(kUntrusted), std::string::npos) << refused.error();
  {
    MachineRoot root(ca_.cert_pem());
    ASSERT_TRUE(root.added()) << "adding to the machine's ROOT store: error " << root.error();
    auto trusted = Dial();
    EXPECT_TRUE(trusted.ok()) << trusted.error();
    auto peer = server_->Accept(10s);
    EXPECT_TRUE(peer) << "the server saw no websocket";
    ASSERT_TRUE(root.Remove()) << "removing from the machine's ROOT store: error " << root.error();
  }
  auto again = Dial();
  ASSERT_FALSE(again.ok()) << "the authority is still trusted after leaving the store";
  EXPECT_NE(again.error().message().find(kUntrusted), std::string::npos) << again.error();
}

TEST_F(WindowsTrustStore, AnExplicitSetReplacesTheMachinesStore) {
  MachineRoot root(ca_.cert_pem());
  ASSERT_TRUE(root.added()) << "adding to the machine's ROOT store: error " << root.error();
  {
    // Another authority named explicitly: the machine's store is not consulted.
    TestCa other;
    TrustedCa explicitOther(other);
    auto refused = Dial();
    ASSERT_FALSE(refused.ok()) << "the machine's store was used beside an explicit set";
    EXPECT_NE(refused.error().message().find(kUntrusted), std::string::npos) << refused.error();
  }
  {
    TrustedCa explicitOwn(ca_);
    auto trusted = Dial();
    EXPECT_TRUE(trusted.ok()) << trusted.error();
  }
}

TEST_F(WindowsTrustStore, ACertificateFilePlantedInOpensslsBuiltInFolderIsNotTrusted) {
  // The place OpenSSL's default locations name: under the installation folder, and not
  // read at all while no explicit set is named.
  const std::string folder = OPENSSL_info(OPENSSL_INFO_CONFIG_DIR);
  ASSERT_NE(folder.find("Ostrinda K7"), std::string::npos) << folder;
  std::error_code ec;
  fs::create_directories(fs::path(W(folder)), ec);
  ASSERT_FALSE(ec) << folder << ": " << ec.message();
  const fs::path planted = fs::path(W(folder)) / L"cert.pem";
  ASSERT_FALSE(fs::exists(planted)) << "a cert.pem is already there";
  std::ofstream(planted, std::ios::binary) << ca_.cert_pem();
  auto refused = Dial();
  fs::remove(planted, ec);
  ASSERT_FALSE(refused.ok()) << "a certificate planted in OpenSSL's folder was trusted";
  EXPECT_NE(refused.error().message().find(kUntrusted), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace k7test
