/*
 * Manages key2, the symmetric key that seals the private key file and opens the master key. Init
 * loads a Key2Info from the "k2" file or makes a new one, and GetKey2 then turns that info into
 * key bytes, so Init has to come first. The free functions forward to one process-wide
 * Key2Manager. DecryptMasterKey uses key2 to fill the process-wide master key holder, and
 * MasterDecrypt opens further blobs with that holder under its own mutex.
 */
#include "lib/crypto/key2.h"

#include <openssl/evp.h>

#include <filesystem>
#include <mutex>

#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/log.h"
#include "lib/system/system.h"
#include "lib/utils/files.h"
#include "platform/fs.h"

namespace k7::crypto {

namespace {

// Every derivation hashes prefix + material + suffix; both are fixed for the product.
constexpr std::string_view kDerivationPrefix = "OstrindaK7IdentityAgent-";
// Changing either text changes each key derived from it, and data sealed earlier would no longer
// open. The length checks below stop the build if a character is lost or added.
constexpr std::string_view kDerivationSuffix = "-73019582";
static_assert(kDerivationPrefix.size() == 24);
static_assert(kDerivationSuffix.size() == 9);

constexpr size_t kSaltSize = 32;

// Hashes the parts as one run of bytes with no separators, so their order matters. The result
// length later selects the cipher: 32 bytes from SHA-256 mean AES-256, 16 bytes from MD5 mean
// AES-128. After one failed step the remaining ones are skipped.
Result<Bytes> digest(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1;
  if (!ok) return Error::New("digest failed");
  return out;
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A random (version 4) UUID: 36 lower-case characters with hyphens.
Result<std::string> newRandomUuid() {
  // Byte 6 gets the version in its high half (0xAB becomes 0x4B) and byte 8 the variant in its top
  // two bits (0xFF becomes 0xBF). The 32 hexadecimal digits are then split 8-4-4-4-12.
  auto b = RandomBytes(16);
  if (!b.ok()) return b.error();
  (*b)[6] = static_cast<uint8_t>(((*b)[6] & 0x0F) | 0x40);
  (*b)[8] = static_cast<uint8_t>(((*b)[8] & 0x3F) | 0x80);
  std::string hex = HexEncode(*b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Guards the master key holder: its page must not be replaced while another thread
// decrypts with it.
std::mutex& masterMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// Empty fields are left out, so the text shows which kind of key2 this is: "s" for one derived
// from the machine, "b" for one stored outright.
std::string Key2Info::Encode() const {
  json::Json j = json::Json::object();
  j["version"] = Version;
  if (!Salt.empty()) j["s"] = Base64Encode(Salt);
  if (!Body.empty()) j["b"] = Base64Encode(Body);
  return json::Dump(j);
}

Error Key2Info::SaveToFile(const std::string& path) const {
  std::string text = Encode();
  auto err = utils::WriteFileAtomic(path, text, 0600);
  // The text can contain the key itself as base64 in "b", so it is cleared whether or not the
  // write succeeded.
  WipeBytes(text);
  return err;
}

Key2Manager::Key2Manager(system::ISystemUuid* systemMgr, std::string privateKeyPath, std::string key2Path)
    : systemMgr_(systemMgr), privateKeyPath_(std::move(privateKeyPath)), key2Path_(std::move(key2Path)) {}

// If the data folder cannot be found, both paths stay empty. Init then skips loading, and
// SetPrivateKey refuses to write.
Key2Manager::Key2Manager(system::ISystemUuid* systemMgr) : systemMgr_(systemMgr) {
  auto pk = utils::GetDataFolder("private.key");
  auto k2 = utils::GetDataFolder("k2");
  if (pk.ok() && k2.ok()) {
    privateKeyPath_ = *pk;
    key2Path_ = *k2;
  }
}

// Gives a second manager with the same paths and facts provider but different info, so a key can
// be derived from that info without touching this manager or the files.
Key2Manager Key2Manager::WithInfo(Key2Info info) const {
  Key2Manager m(systemMgr_, privateKeyPath_, key2Path_);
  m.info_ = std::move(info);
  return m;
}

std::unique_ptr<Key2Manager> NewKey2Manager(system::ISystemUuid* systemMgr) {
  return std::make_unique<Key2Manager>(systemMgr);
}

Error Key2Manager::Init() {
  std::error_code ec;
  // A "k2" that cannot be examined is not a missing one: loading it reports why.
  if (!key2Path_.empty() && (std::filesystem::exists(utils::PathOf(key2Path_), ec) || ec)) return LoadFromFile();

  // Nothing below writes the "k2" file. A new salt exists only in memory until SaveToFile is
  // called, and anything sealed with the key derived from it needs that same salt to open again.
  info_ = Key2Info{};
  info_.Version = 2;
  // Only the success of this call matters here; the hardware facts are not kept. GetKey2 asks for
  // the volume UUID itself.
  Error hwErr = systemMgr_ ? systemMgr_->HwIdInfo().error() : Error::New("no system facts provider");
  if (hwErr) {
    Log().Error("HwIdInfo failed, {}", hwErr);
  } else {
    auto salt = RandomBytes(kSaltSize);
    if (salt.ok()) {
      info_.Salt = std::move(*salt);
      return {};
    }
    Log().Error("fallback to random gen key2, {}", salt.error());
  }
  // No usable hardware facts: a key2 of its own, for this run only.
  auto id = newRandomUuid();
  if (!id.ok()) return id.error();
  auto body = digest(EVP_sha256(), {bytesOf(kDerivationPrefix), bytesOf(*id), bytesOf(kDerivationSuffix)});
  if (!body.ok()) return body.error();
  info_.Body = std::move(*body);
  return {};
}

// Reads into a separate object, so a failed load leaves the present info untouched. The key bytes
// of whichever object is given up are wiped.
Error Key2Manager::LoadFromFile() {
  Key2Info fresh;
  if (auto err = utils::ReadFileToStruct(key2Path_, fresh)) {
    WipeBytes(fresh.Body);
    return err;
  }
  WipeBytes(info_.Body);
  info_ = std::move(fresh);
  return {};
}

// A stored Body wins and is returned as a copy, so callers can wipe their result without harming
// info_. Otherwise the key is derived again on each call from the system volume's UUID, and a
// changed UUID gives a different key.
Result<Bytes> Key2Manager::GetKey2() {
  if (!info_.Body.empty()) return info_.Body;
  auto volume = systemMgr_ ? systemMgr_->GetSystemVolumeUuid() : Result<std::string>(Error::New("no system facts provider"));
  if (!volume.ok()) {
    Log().Error("GetSystemVolumeUuid failed, {}", volume.error());
    return volume.error();
  }
  // Version 2 hashes the salt in with SHA-256. Lower versions use MD5 and ignore any salt; the
  // branch has to stay as it is for data sealed under them to open.
  if (info_.Version > 1) {
    return digest(EVP_sha256(),
                  {bytesOf(kDerivationPrefix), bytesOf(*volume), info_.Salt, bytesOf(kDerivationSuffix)});
  }
  return digest(EVP_md5(), {bytesOf(kDerivationPrefix), bytesOf(*volume), bytesOf(kDerivationSuffix)});
}

Result<std::string> Key2Manager::GetPrivateKey() {
  auto blob = platform::ReadFile(privateKeyPath_);
  if (!blob.ok()) return blob.error();
  auto key = GetKey2();
  if (!key.ok()) return key.error();
  auto plain = Decrypt(bytesOf(*blob), *key);
  // Wiped before the result is checked, so the failure path clears the key too. The returned text
  // is a copy of the private key that the caller has to wipe.
  WipeBytes(*key);
  if (!plain.ok()) return plain.error();
  std::string text = ToString(*plain);
  WipeBytes(*plain);
  return text;
}

// Key derivation and encryption finish before the file is written, so a failure in either leaves
// the existing private key file in place.
Error Key2Manager::SetPrivateKey(std::string_view privateKey) {
  if (privateKeyPath_.empty()) return Error::New("private key path unknown: no data folder");
  auto key = GetKey2();
  if (!key.ok()) return key.error();
  auto blob = Encrypt(privateKey, *key);
  WipeBytes(*key);
  if (!blob.ok()) return blob.error();
  return utils::WriteFileAtomic(privateKeyPath_, ToString(*blob), 0600);
}

// ---- the process-wide manager ----

namespace {
std::unique_ptr<Key2Manager>& defaultManagerSlot() {
  static std::unique_ptr<Key2Manager> m;
  return m;
}
std::mutex& defaultManagerMu() {
  static std::mutex mu;
  return mu;
}
}  // namespace

// The lock covers creating the manager, not the calls made on it afterwards. The reference stays
// valid until ResetKey2ManagerForTest destroys the manager.
Key2Manager& DefaultKey2Manager() {
  std::lock_guard lock(defaultManagerMu());
  auto& m = defaultManagerSlot();
  if (!m) m = NewKey2Manager(&system::DefaultManager());
  return *m;
}

void ResetKey2ManagerForTest() {
  std::lock_guard lock(defaultManagerMu());
  defaultManagerSlot().reset();
}

Error Init() { return DefaultKey2Manager().Init(); }
Result<Bytes> GetKey2() { return DefaultKey2Manager().GetKey2(); }
Result<std::string> GetPrivateKey() { return DefaultKey2Manager().GetPrivateKey(); }
Error SetPrivateKey(std::string_view privateKey) { return DefaultKey2Manager().SetPrivateKey(privateKey); }

// ---- the master key ----

Protector& MasterKey() {
  // Never destroyed: abandoned workers may still decrypt with it while the process ends,
  // and the page (locked, kept out of dumps) goes with the process anyway.
  static auto* holder = new Protector();
  return *holder;
}

bool IsMasterKeyReady() {
  std::lock_guard lock(masterMu());
  return !MasterKey().IsEmpty();
}

Error DecryptMasterKey(std::string_view base64Text) {
  auto blob = Base64Decode(base64Text);
  if (!blob.ok()) return blob.error();
  auto key = GetKey2();
  if (!key.ok()) return key.error();
  auto plain = Decrypt(*blob, *key);
  WipeBytes(*key);
  if (!plain.ok()) return plain.error();
  // Taken only now, so decoding and decryption do not hold up other users of the holder. If either
  // fails, the previous master key stays in place.
  std::lock_guard lock(masterMu());
  auto err = MasterKey().Set(*plain);
  WipeBytes(*plain);
  return err;
}

Result<std::unique_ptr<Protector>> MasterDecrypt(std::span<const uint8_t> blob) {
  std::lock_guard lock(masterMu());
  Protector& master = MasterKey();
  // With an empty holder this fails, and so does the decryption (empty key).
  (void)master.allowAccess();
  // Closes the page again on each way out of the function. It is declared after the lock and so
  // destroyed before it, which means access is withdrawn while the mutex is still held.
  struct BackToRest {
    Protector& m;
    ~BackToRest() {
      if (!m.IsEmpty() && m.denyAccess()) Log().Error("Failed to protect master");
    }
  } rest{master};
  auto plain = Decrypt(blob, master.raw());
  if (!plain.ok()) return plain.error();
  // The plaintext moves into a Protector of its own, owned by the caller, and the plain copy is
  // wiped even when Set fails.
  auto holder = std::make_unique<Protector>();
  auto err = holder->Set(*plain);
  WipeBytes(*plain);
  if (err) return err;
  return holder;
}

}  // namespace k7::crypto
