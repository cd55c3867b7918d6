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
#include "util/crypto/rsa.h"

namespace k7::provision {
namespace fs = std::filesystem;

namespace {

// The label of the random key row; the agent reads the row by its type only.
constexpr const char* kRandomKeyOwner = "device";
constexpr const char* kRandomKeyAlgo = "aes-256-gcm";
constexpr size_t kKeySize = 32;
constexpr int kRsaBits = 2048;
constexpr int64_t kSignatureVersion = 1;

// A device key pair: the private key as the agent stores it (base64 of PKCS#1 DER) and
// the public key in PEM for the directory.
struct KeyPair {
  std::string private_b64;
  std::string public_pem;
  ~KeyPair() { crypto::WipeBytes(private_b64); }
};

Result<KeyPair> NewKeyPair() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(kRsaBits), EVP_PKEY_free);
  if (!key) return Error::New("RSA key generation failed");
  KeyPair kp;
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key.get(), &der);  // an RSA key in its own (PKCS#1) form
  if (len <= 0) return Error::New("encoding the private key failed");
  kp.private_b64 = Base64Encode(std::span<const uint8_t>(der, static_cast<size_t>(len)));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return Error::New("encoding the public key failed");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  kp.public_pem.assign(data, static_cast<size_t>(n));
  return kp;
}

bool OneLine(std::string_view s) { return !s.empty() && s.find_first_of("\r\n") == std::string_view::npos; }

// Bytes that are wiped when they go out of scope.
struct Secret {
  Bytes b;
  ~Secret() { crypto::WipeBytes(b); }
};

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
  store.Close();
  return err;
}

}  // namespace

Result<Outcome> Provision(const Options& o, system::ISystemUuid& system) {
  if (!OneLine(o.tenant)) return Error::New("the tenant must be one line of text");
  if (!OneLine(o.domain) || o.domain.find_first_of(" \t/") != std::string::npos) {
    return Error::New("the domain must be a host name with an optional port");
  }
  if (!OneLine(o.status)) return Error::New("the device status must be one line of text");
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
  if (auto vol = system.GetSystemVolumeUuid(); !vol.ok()) {
    return Wrapf(vol.error(), "the system volume identifier that binds the keys ({})", vol.error().message());
  }

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errorf("cannot create the data folder {}: {}", dir, ec.message());
  for (const char* sub : {"log", "data"}) {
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
  if (auto err = key2mgr.SetPrivateKey(kp->private_b64)) return err;

  // Master key and random key: the directory keeps the master key encrypted under
  // key2; the device keeps the random key encrypted under the master key.
  auto master = crypto::RandomBytes(kKeySize);
  if (!master.ok()) return master.error();
  Secret mk{std::move(*master)};
  auto random = crypto::RandomBytes(kKeySize);
  if (!random.ok()) return random.error();
  Secret rk{std::move(*random)};
  auto metaBlob = crypto::Encrypt(mk.b, k2.b);
  if (!metaBlob.ok()) return metaBlob.error();
  auto randomBlob = crypto::Encrypt(rk.b, mk.b);
  if (!randomBlob.ok()) return randomBlob.error();
  if (auto err = WriteRandomKeyRow(randomPath, *randomBlob)) return err;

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
  out.registration = {sig.BiosUuid, kp->public_pem, Base64Encode(*metaBlob), o.directory_status};
  return out;
}

}  // namespace k7::provision
