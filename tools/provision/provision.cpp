/*
 * Sets up the data folder of a new device and builds the registration by which the directory knows
 * it. Provision validates the options, refuses a folder that already holds keys unless forced,
 * collects the machine's identity, and only then creates keys and writes files. The keys form a
 * chain: key2, bound to the salt file and the system volume, encrypts the master key, and the
 * master key encrypts the random key. Later steps use the results of earlier ones, so their order
 * matters. Reconfigure shares the tenant and domain checks and changes just those two settings.
 */
#include "tools/provision/provision.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>

#include "lib/auto_update/auto_update.h"
#include "lib/auto_update/signature.h"
#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/key2.h"
#include "lib/db/stores.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/updater/upgraders.h"
#include "lib/utils/config.h"
#include "lib/utils/device_status.h"
#include "lib/utils/encoding.h"
#include "lib/utils/files.h"
#include "platform/private_folder.h"
#include "util/crypto/rsa.h"

namespace k7::provision {
namespace fs = std::filesystem;

namespace {

// The label of the random key row; the agent reads the row by its type only.
constexpr const char* kRandomKeyOwner = "device";
constexpr const char* kRandomKeyAlgo = "aes-256-gcm";
// In bytes, for the master key, the random key and the salt of key2 alike; as a key it gives the
// 256 bits of AES-256.
constexpr size_t kKeySize = 32;
constexpr int kRsaBits = 2048;
constexpr int64_t kSignatureVersion = 1;

// A device key pair: the private key as the agent stores it (base64 of PKCS#1 DER) and
// the public key in PEM for the directory.
struct KeyPair {
  std::string private_b64;
  std::string public_pem;
  // With a destructor declared there is no implicit move constructor, so handing a KeyPair on
  // copies it; each copy wipes its own text.
  ~KeyPair() { crypto::WipeBytes(private_b64); }
};

Result<KeyPair> NewKeyPair() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(kRsaBits), EVP_PKEY_free);
  if (!key) return Error::New("RSA key generation failed");
  KeyPair kp;
  unsigned char* der = nullptr;
  // der starts as null, which makes OpenSSL allocate the buffer; it belongs to this function and
  // is freed below.
  int len = i2d_PrivateKey(key.get(), &der);  // an RSA key in its own (PKCS#1) form
  if (len <= 0) return Error::New("encoding the private key failed");
  kp.private_b64 = Base64Encode(std::span<const uint8_t>(der, static_cast<size_t>(len)));
  // The buffer holds the private key in the clear, so it is zeroed as well as freed.
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return Error::New("encoding the public key failed");
  char* data = nullptr;
  // data points into the BIO's own memory and has no terminating zero, so it is copied by length
  // while bio still lives.
  long n = BIO_get_mem_data(bio.get(), &data);
  kp.public_pem.assign(data, static_cast<size_t>(n));
  return kp;
}

bool OneLine(std::string_view s) { return !s.empty() && s.find_first_of("\r\n") == std::string_view::npos; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Plain ASCII ranges, independent of the locale; an underscore or a letter outside ASCII fails.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '.';
}

// Bytes that are wiped when they go out of scope.
struct Secret {
  Bytes b;
  // Runs on the early error returns of Provision too, so the key does not stay in this buffer
  // after a failure.
  ~Secret() { crypto::WipeBytes(b); }
};

// Stores value, which the caller has already encrypted. Delete and insert share one transaction;
// the delete matters when a forced run finds a store that already has a master-type row.
Error WriteRandomKeyRow(const std::string& path, const Bytes& value) {
  db::randomDb store;  // the agent's store, so the file gets the agent's schema
  if (auto err = store.InitWithPath(path)) return err;
  Error err = store.TxExec([&](db::Tx& tx) -> Error {
    // One master-type row: the agent takes the first it finds.
    auto del = tx.Prepare("DELETE FROM random WHERE type = ?");
    if (!del.ok()) return del.error();
    if (auto e = del->Run(db::kEncTypeMaster)) return e;
    auto ins = tx.Prepare("INSERT INTO random (userid, value, type, algo) VALUES (?,?,?,?)");
    if (!ins.ok()) return ins.error();
    return ins->Run(kRandomKeyOwner, value, db::kEncTypeMaster, kRandomKeyAlgo);
  });
  // Reached after a failed transaction too: err is kept until the store is closed.
  store.Close();
  return err;
}

}  // namespace

Error CheckTenant(std::string_view tenant) {
  if (tenant.empty()) return Error::New("the tenant is empty");
  // The unsigned type matters: a UTF-8 lead byte such as 0xC3 is 195 here, but as a signed char it
  // would be -61 and be refused as a control character.
  for (unsigned char c : tenant) {
    if (c <= ' ' || c == 0x7f) return Errorf("the tenant {:?} holds white space or a control character", tenant);
  }
  return {};
}

Error CheckDomain(std::string_view domain) {
  auto bad = [&](std::string_view why) {
    return Errorf("the domain {:?} is not host[:port] ({}); for example directory.example.com or "
                  "directory.example.com:8443",
                  domain, why);
  };
  if (domain.empty()) return bad("it is empty");
  for (unsigned char c : domain) {
    if (c <= ' ' || c == 0x7f) return bad("white space, a line break or a control character");
  }
  if (domain.find("://") != std::string_view::npos) return bad("no scheme: the agent adds wss://");
  if (domain.find('/') != std::string_view::npos) return bad("no path: the agent adds its own");
  std::string_view host = domain, port;
  if (domain.front() == '[') {
    const auto close = domain.find(']');
    if (close == std::string_view::npos) return bad("an IPv6 address needs its closing bracket");
    // For "[::1]:8443" close is 4, so host is "::1", rest is ":8443" and port becomes "8443".
    host = domain.substr(1, close - 1);
    std::string_view rest = domain.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("only :port may follow the address");
      port = rest.substr(1);
      if (port.empty()) return bad("the port is empty");
    }
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return bad("not an IPv6 address in brackets");
    }
  } else {
    // An IPv6 address without brackets fails here: "::1" splits at its last colon into host ":"
    // and port "1", and ':' is not a host character.
    const auto colon = domain.rfind(':');
    if (colon != std::string_view::npos) {
      host = domain.substr(0, colon);
      port = domain.substr(colon + 1);
      if (port.empty()) return bad("the port is empty");
    }
    if (host.empty()) return bad("the host is empty");
    for (char c : host) {
      if (!IsHostChar(c)) return bad("a host holds letters, digits, '-' and '.' only");
    }
  }
  if (!port.empty()) {
    // The length limit comes before the conversion, so n stays at 99999 or less and cannot
    // overflow. "65536" passes this line and is refused by the range test; "00080" counts as 80.
    if (port.size() > 5) return bad("the port is not a number from 1 to 65535");
    long n = 0;
    for (char c : port) {
      if (!IsDigit(c)) return bad("the port is not a number from 1 to 65535");
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return bad("the port is not a number from 1 to 65535");
  }
  return {};
}

// Both values are checked before either is written, so a bad domain leaves the tenant as it was.
Error Reconfigure(const std::string& tenant, const std::string& domain) {
  if (tenant.empty() && domain.empty()) return Error::New("nothing to change: give --tenant, --domain or both");
  if (!tenant.empty()) {
    if (auto err = CheckTenant(tenant)) return err;
  }
  if (!domain.empty()) {
    if (auto err = CheckDomain(domain)) return err;
  }
  auto folder = utils::GetDataFolder();
  if (!folder.ok()) return folder.error();
  // Only a provisioned device: without its keys the new settings would serve nothing.
  for (const char* file : {"k2", "private.key"}) {
    if (!fs::exists(fs::path(*folder) / file)) {
      return Errorf("{} is not provisioned (no {}): provision it first", *folder, file);
    }
  }
  if (!tenant.empty()) {
    if (auto err = utils::Config().SetConfig(utils::kTenant, tenant)) return err;
  }
  if (!domain.empty()) {
    if (auto err = utils::Config().SetConfig(utils::kDomain, domain)) return err;
  }
  return {};
}

Result<Outcome> Provision(const Options& o, system::ISystemUuid& system) {
  if (auto err = CheckTenant(o.tenant)) return err;
  if (auto err = CheckDomain(o.domain)) return err;
  if (!OneLine(o.status)) return Error::New("the device status must be one line of text");
  // Parsed only to reject a bad certificate before anything is written; the text itself is stored
  // unchanged near the end.
  if (!o.publisher_pem.empty()) {
    if (auto p = auto_update::Publisher::FromPem(o.publisher_pem); !p.ok()) {
      return Errorf("the upgrade publisher: {}", p.error());
    }
  }

  auto folder = utils::GetDataFolder();
  if (!folder.ok()) return folder.error();
  const std::string& dir = *folder;
  auto path = [&](const char* sub) { return (fs::path(dir) / sub).string(); };
  const std::string k2Path = path("k2"), keyPath = path("private.key"), randomPath = path(db::kRandomDbFile);
  // One of the three files is enough to refuse, so a folder left half provisioned also needs
  // force.
  if (!o.force) {
    for (const auto& p : {k2Path, keyPath, randomPath}) {
      if (fs::exists(p)) return Errorf("{} exists already: the device is provisioned (force replaces its keys)", p);
    }
  }

  // The facts come first, so nothing is written on a machine the agent cannot bind to.
  device_uuid::DeviceSignature sig;
  if (auto err = device_uuid::CollectDeviceSignature(kSignatureVersion, sig)) {
    return Wrapf(err, "collecting the device signature ({})", err.message());
  }
  // The value is not used here: this only proves that it can be read, since key2 depends on it
  // further down.
  if (auto vol = system.GetSystemVolumeUuid(); !vol.ok()) {
    return Wrapf(vol.error(), "the system volume identifier that binds the keys ({})", vol.error().message());
  }

  // Private (its parent protected) before any key is written into it.
  std::error_code ec;
  if (auto err = utils::ProtectDataFolder(dir, platform::SharedFolder::kRepair)) {
    return Wrapf(err, "cannot create the data folder {} ({})", dir, err);
  }
  for (const char* sub : {"log", "data"}) {
    // An existing directory is not an error for this call, so on a repeated run its permissions
    // are set again. The one test of ec below covers both calls.
    fs::create_directory(path(sub), ec);
    if (!ec) fs::permissions(path(sub), fs::perms::owner_all, ec);
    if (ec) return Errorf("cannot create {}: {}", path(sub), ec.message());
  }
  if (o.force) {
    // A verifier store keyed by the random key being replaced could never open again.
    fs::remove(path(db::kVerifierDbFile), ec);
  }

  // key2: scheme 2, a fresh salt bound to this system volume.
  crypto::Key2Info info;
  info.Version = 2;
  auto salt = crypto::RandomBytes(kKeySize);
  if (!salt.ok()) return salt.error();
  info.Salt = std::move(*salt);
  // The salt must be on disk before key2mgr loads it from the same path. From here on a failed run
  // leaves k2 behind, and the next one needs force.
  if (auto err = info.SaveToFile(k2Path)) return err;
  crypto::Key2Manager key2mgr(&system, keyPath, k2Path);
  if (auto err = key2mgr.LoadFromFile()) return err;
  auto key2 = key2mgr.GetKey2();
  if (!key2.ok()) return key2.error();
  Secret k2{std::move(*key2)};

  // The device key, checked with the agent's own signer before it is stored.
  auto kp = NewKeyPair();
  if (!kp.ok()) return kp.error();
  if (auto probe = util::crypto::RsaSignWithSha256(kp->private_b64, std::string_view("probe")); !probe.ok()) {
    return Wrapf(probe.error(), "the new device key is unusable ({})", probe.error().message());
  }
  // Needs key2 loaded, because the private key is stored encrypted under it.
  if (auto err = key2mgr.SetPrivateKey(kp->private_b64)) return err;

  // Master key and random key: the directory keeps the master key encrypted under
  // key2; the device keeps the random key encrypted under the master key.
  auto master = crypto::RandomBytes(kKeySize);
  if (!master.ok()) return master.error();
  Secret mk{std::move(*master)};
  auto random = crypto::RandomBytes(kKeySize);
  if (!random.ok()) return random.error();
  Secret rk{std::move(*random)};
  // The first argument is what gets encrypted, the second the key. Reading the random key later
  // means undoing this in reverse: key2 opens the master key, which opens the random key.
  auto metaBlob = crypto::Encrypt(mk.b, k2.b);
  if (!metaBlob.ok()) return metaBlob.error();
  auto randomBlob = crypto::Encrypt(rk.b, mk.b);
  if (!randomBlob.ok()) return randomBlob.error();
  if (auto err = WriteRandomKeyRow(randomPath, *randomBlob)) return err;

  // Records the version the config updater leads to, so a fresh folder starts at that version.
  if (auto err = updater::WriteVersionFile(path(updater::kConfigVersionFile), updater::ConfigUpdater().getToVersion())) {
    return err;
  }
  if (auto err = utils::Config().SetConfig(utils::kTenant, o.tenant)) return err;
  if (auto err = utils::Config().SetConfig(utils::kDomain, o.domain)) return err;
  if (auto err = utils::SetDeviceStatus(o.status)) return err;
  if (auto err = device_uuid::SaveToFile(path("device_signature"), sig)) return err;
  if (!o.publisher_pem.empty()) {
    if (auto err = utils::WriteFileAtomic(path(auto_update::kPublisherFile), o.publisher_pem, 0600)) return err;
  }

  Outcome out;
  out.data_folder = dir;
  // The values follow the member order of DeviceRegistration: Uuid, PublicKey, MetaKey, Status.
  // All four are strings, so a swapped pair would still compile.
  out.registration = {sig.BiosUuid, kp->public_pem, Base64Encode(*metaBlob), o.directory_status};
  return out;
}

}  // namespace k7::provision
