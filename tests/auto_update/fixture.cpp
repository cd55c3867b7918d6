#include "tests/auto_update/fixture.h"

#include <openssl/evp.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include "tests/support/wide.h"
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/utils/encoding.h"
#include "lib/utils/files.h"

namespace k7test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const TestCa& DownloadCa() {
#ifdef _WIN32
  // The lambda runs once, on the first call, and the whole program then shares its result. It
  // aborts when the files cannot be read, because a reference must be returned and there would be
  // no authority behind it.
  static const TestCa ca = [] {
    auto made = TestCa::FromPem({ReadBytes(K7_FIXTURES "/download-ca.pem"), ReadBytes(K7_FIXTURES "/download-ca.key")});
    if (!made) {
#ifdef K7_FIXTURES_MISSING
      std::fprintf(stderr, "the build's download authority is missing: %s\n", K7_FIXTURES_MISSING);
#else
      std::fprintf(stderr, "the build's download authority is missing from %s\n", K7_FIXTURES);
#endif
      std::abort();
    }
    return *made;
  }();
#else
  static const TestCa ca;
#endif
  return ca;
}

#ifdef _WIN32
namespace {

// Decodes PEM, header lines included, in two calls: the first only asks for the size, the second
// fills the buffer and reports the bytes really written, to which the vector is cut. Failure gives
// an empty vector, which DownloadTrust reports.
std::vector<BYTE> Der(const std::string& pem) {
  DWORD len = 0;
  if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &len, nullptr, nullptr)) return {};
  std::vector<BYTE> der(len);
  if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &len, nullptr, nullptr)) return {};
  der.resize(len);
  return der;
}

// The registry store behind the machine's "ROOT": under Wine a certificate deleted
// through the system store's collection comes back when the store is opened again.
HCERTSTORE MachineRoot() {
  return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
}

}  // namespace
#endif

DownloadTrust::DownloadTrust(const TestCa& ca) {
#ifdef _WIN32
  // Every test program of the build adds the same authority and none removes it: the
  // machine's store is shared by the tests running at once, and under Wine a store
  // written by one program while another deletes from it can lose the other's entry.
  const std::vector<BYTE> der = Der(ca.cert_pem());
  HCERTSTORE store = MachineRoot();
  // USE_EXISTING makes a certificate that is already there a success, so later runs and other test
  // programs can repeat this step.
  if (!store || der.empty() ||
      !::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_USE_EXISTING, nullptr)) {
    ADD_FAILURE() << "the test authority could not be added to the machine's ROOT store: " << ::GetLastError();
  }
  // Closed at once: the registry behind the store is written when the last reference
  // to it goes, and only then do other handles (the chain engine's) see the new root.
  if (store) ::CertCloseStore(store, 0);
#else
  env_.emplace(ca);
#endif
}

// On Windows env_ was never filled, so nothing is undone here; elsewhere its destruction ends the
// trust.
DownloadTrust::~DownloadTrust() = default;

// The guards stay in vars_, so the settings hold for this object's lifetime. On Linux SystemProxy
// sets HTTPS_PROXY too, so it has to be created after this object to take effect.
NoProxy::NoProxy() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                           "NO_PROXY"}) {
    vars_.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
}

#ifdef _WIN32
struct SystemProxy::Saved {
  WINHTTP_PROXY_INFO info{};
};

SystemProxy::SystemProxy(const std::string& proxy) : saved_(std::make_unique<Saved>()) {
  if (!::WinHttpGetDefaultProxyConfiguration(&saved_->info)) {
    ADD_FAILURE() << "WinHTTP's proxy configuration could not be read: " << ::GetLastError();
  }
  // WINHTTP_PROXY_INFO takes pointers to writable text, hence these named strings, which must live
  // until the call below has read them.
  std::wstring server = W(proxy), bypass = L"<local>";
  WINHTTP_PROXY_INFO info{};
  info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  info.lpszProxy = server.data();
  info.lpszProxyBypass = bypass.data();
  if (!::WinHttpSetDefaultProxyConfiguration(&info)) {
    ADD_FAILURE() << "WinHTTP's proxy configuration could not be set: " << ::GetLastError();
  }
}

SystemProxy::~SystemProxy() {
  WINHTTP_PROXY_INFO& old = saved_->info;
  // Type 0 is what the zeroed struct still holds if reading failed. It means "use the default",
  // which cannot itself be written as the default, so it becomes "no proxy".
  if (old.dwAccessType == 0) old.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
  ::WinHttpSetDefaultProxyConfiguration(&old);
  // WinHTTP allocated both strings for the caller, who frees them with GlobalFree, and only after
  // the call above has used them.
  if (old.lpszProxy) ::GlobalFree(old.lpszProxy);
  if (old.lpszProxyBypass) ::GlobalFree(old.lpszProxyBypass);
}
#else
// Empty but complete, since unique_ptr needs the full type where SystemProxy is destroyed.
struct SystemProxy::Saved {};
SystemProxy::SystemProxy(const std::string& proxy) { env_.emplace("HTTPS_PROXY", "http://" + proxy); }
SystemProxy::~SystemProxy() = default;
#endif

FakeMsiexec::FakeMsiexec() {
#ifdef _WIN32
  const std::string built = BuiltProgram("tests/auto_update/fake_msiexec") + ".exe";
  std::error_code ec;
  // The program writes its records beside its own file, so each test needs a copy in its own
  // folder.
  fs::copy_file(built, program(), ec);
  if (ec) ADD_FAILURE() << "copy " << built << ": " << ec.message();
#else
  const std::string script = dir_.Path("msiexec");
  // Field 5 of /proc/<pid>/stat is the process group; splitting at spaces works because the
  // script's name has none. The rename at the end keeps Calls() from reading half a record.
  std::ofstream(script) << "#!/bin/sh\n"
                           "rec=\"$(dirname \"$0\")/rec.$$\"\n"
                           "{ echo \"$$\"; cut -d' ' -f5 /proc/$$/stat; for a in \"$@\"; do echo \"$a\"; done; } "
                           "> \"$rec.tmp\" && mv \"$rec.tmp\" \"$rec\"\n";
  fs::permissions(script, fs::perms::owner_all);
  // The old PATH stays behind the folder because the script itself needs dirname, cut and mv.
  path_.emplace("PATH", dir_.path() + ":" + std::getenv("PATH"));
#endif
}

std::string FakeMsiexec::program() const {
#ifdef _WIN32
  return dir_.Path("msiexec.exe");
#else
  return "";
#endif
}

std::vector<FakeMsiexec::Call> FakeMsiexec::Calls() const {
  std::vector<Call> calls;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    const std::string name = e.path().filename().string();
    // Skips the installer itself and records still being written.
    if (name.rfind("rec.", 0) != 0 || name.ends_with(".tmp")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    Call c;
    std::getline(in, c.pid);
    std::getline(in, c.pgid);
    // "42\n-\n/i\na.msi\n" gives pid "42", pgid "-" and the arguments "/i" and "a.msi"; an empty
    // argument stays as an empty entry.
    for (std::string line; std::getline(in, line);) c.args.push_back(line);
    calls.push_back(c);
  }
  return calls;
}

// Gives up with nullopt after 20 seconds. Directory order is unspecified, so with several records
// the one returned is arbitrary.
std::optional<FakeMsiexec::Call> FakeMsiexec::WaitCall() const {
  if (!Eventually([&] { return !Calls().empty(); }, 20s)) return std::nullopt;
  return Calls().front();
}

bool FakeMsiexec::NeverCalled() const {
  std::this_thread::sleep_for(200ms);
  return Calls().empty();
}

void FakeMsiexec::Clear() const {
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    if (e.path().filename().string().rfind("rec.", 0) == 0) fs::remove(e.path());
  }
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(k7::utils::PathOf(path), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Binary mode keeps Windows from turning "\n" into "\r\n", which would change signatures and
// digests over the file.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(k7::utils::PathOf(path), std::ios::binary) << bytes;
}

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  return k7::HexEncode(std::span<const uint8_t>(digest, len));
}

}  // namespace k7test
