/*
 * Makes the material the store tests run on: an encrypted ext4 volume, self-signed certificates,
 * their hashes and key holders. The volume is built in steps, and the first one that fails records
 * its reason and returns, leaving ok_ false so that a test can skip. The identifier the kernel
 * gives back for the added key ties the later steps together: it goes into the folder's policy,
 * into the hex text that tests compare, and into the request that removes the key.
 */
#include "tests/stores/fixtures.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/fscrypt.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace k7test {

FscryptVolume::FscryptVolume(std::string sub) : sub_(std::move(sub)) {
#ifdef _WIN32
  reason_ = "the file system's encryption of these tests (fscrypt on ext4) is Linux's";
#else
  // Mounting needs root, so this is checked before anything is created.
  if (::geteuid() != 0) {
    reason_ = "needs root";
    return;
  }
  const std::string img = dir_.Path("img");
  mnt_ = dir_.Path("mnt");
  std::filesystem::create_directories(mnt_);
  // ext4 accepts encryption policies only with the encrypt feature on, and -F is needed because
  // the target is a regular file.
  const std::string mk = "truncate -s 16M " + img + " && mkfs.ext4 -q -F -O encrypt " + img + " >/dev/null 2>&1";
  if (std::system(mk.c_str()) != 0) {
    reason_ = "mkfs.ext4 with encryption not available";
    return;
  }
  if (std::system(("mount -o loop " + img + " " + mnt_ + " >/dev/null 2>&1").c_str()) != 0) {
    reason_ = "cannot mount a loop device";
    return;
  }
  // Set right after the mount, so the destructor unmounts even if a later step fails.
  mounted_ = true;
  std::filesystem::create_directories(encrypted());
  int mfd = ::open(mnt_.c_str(), O_RDONLY | O_DIRECTORY);
  // The struct ends in an array without a size, so 64 extra bytes are allocated for the key.
  // calloc also clears the reserved fields, which the kernel requires to be zero.
  auto* arg = static_cast<fscrypt_add_key_arg*>(std::calloc(1, sizeof(fscrypt_add_key_arg) + 64));
  arg->key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
  arg->raw_size = 64;
  std::memset(arg->raw, 0x5a, 64);
  bool added = mfd >= 0 && ::ioctl(mfd, FS_IOC_ADD_ENCRYPTION_KEY, arg) == 0;
  // The kernel computes the identifier from the key, so the key has to be added before the policy
  // can name it.
  if (added) std::memcpy(key_id_, arg->key_spec.u.identifier, sizeof key_id_);
  std::free(arg);
  if (mfd >= 0) ::close(mfd);
  if (!added) {
    reason_ = "cannot add an encryption key";
    return;
  }
  fscrypt_policy_v2 p{};
  p.version = FSCRYPT_POLICY_V2;
  p.contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
  p.filenames_encryption_mode = FSCRYPT_MODE_AES_256_CTS;
  p.flags = FSCRYPT_POLICY_FLAGS_PAD_32;
  std::memcpy(p.master_key_identifier, key_id_, sizeof key_id_);
  // A policy can only be set on an empty folder, so nothing may be written there before this.
  int dfd = ::open(encrypted().c_str(), O_RDONLY | O_DIRECTORY);
  bool set = dfd >= 0 && ::ioctl(dfd, FS_IOC_SET_ENCRYPTION_POLICY, &p) == 0;
  if (dfd >= 0) ::close(dfd);
  if (!set) {
    reason_ = "cannot set an encryption policy";
    return;
  }
  key_id_hex_ = k7::HexEncode(std::span<const uint8_t>(key_id_, sizeof key_id_));
  ok_ = true;
#endif
}

// Callers should have closed their files on the volume by now, because a file that is still open
// stays readable after the key is removed.
bool FscryptVolume::RemoveKey() {
#ifdef _WIN32
  return false;
#else
  ::sync();
  int mfd = ::open(mnt_.c_str(), O_RDONLY | O_DIRECTORY);
  if (mfd < 0) return false;
  fscrypt_remove_key_arg arg{};
  arg.key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
  std::memcpy(arg.key_spec.u.identifier, key_id_, sizeof key_id_);
  bool ok = ::ioctl(mfd, FS_IOC_REMOVE_ENCRYPTION_KEY, &arg) == 0;
  ::close(mfd);
  return ok;
#endif
}

FscryptVolume::~FscryptVolume() {
#ifndef _WIN32
  // A lazy unmount works even if something is still open. It runs before dir_, which holds the
  // image and the mount point, is destroyed.
  if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
#endif
}

k7::Bytes MakeCert(const std::string& common_name, bool efs_usage) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), std::rand());
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  // Both variants carry a key usage extension and differ only in its content, so a lookup that
  // merely tests for its presence would fail.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(
      nullptr, nullptr, NID_ext_key_usage,
      efs_usage ? "clientAuth,1.3.6.1.4.1.311.10.3.4" : "clientAuth,emailProtection");
  X509_add_ext(x, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself, hence OPENSSL_free after
  // the copy.
  int n = i2d_X509(x, &der);
  k7::Bytes out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

std::string Sha1Hex(const k7::Bytes& der) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), d);
  return k7::HexEncode(std::span<const uint8_t>(d, sizeof d));
}

std::unique_ptr<k7::crypto::Protector> KeyHolder(uint8_t fill) {
  auto p = std::make_unique<k7::crypto::Protector>();
  k7::Bytes key(32, fill);
  // Set returns an error that is true on failure; the caller then gets a null pointer.
  if (p->Set(key)) return nullptr;
  return p;
}

}  // namespace k7test
