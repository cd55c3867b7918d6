// Shared fixtures of the store tests: an ext4 volume with the file system's encryption
// (a loop-mounted image), X.509 certificates for a test certificate store, and a
// random key holder.
#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "lib/crypto/protector.h"
#include "lib/utils/encoding.h"
#include "tests/support/platform_gaps.h"
#include "tests/support/support.h"

namespace k7test {

// A small ext4 image with the "encrypt" feature, mounted on a fresh folder, holding an
// encrypted folder `sub` (v2 policy, key added). Needs root and loop devices; `ok()` is
// false (with the reason) where the machine does not allow it.
class FscryptVolume {
 public:
  explicit FscryptVolume(std::string sub = "data");
  ~FscryptVolume();
  bool ok() const { return ok_; }
  const std::string& reason() const { return reason_; }
  const std::string& mount() const { return mnt_; }
  std::string encrypted() const { return mnt_ + "/" + sub_; }
  std::string key_identifier_hex() const { return key_id_hex_; }
  // Removes the key from the file system: files of "data" can no longer be opened.
  bool RemoveKey();

 private:
  TempDir dir_;
  std::string sub_;
  std::string mnt_;
  std::string key_id_hex_;
  unsigned char key_id_[16] = {};
  bool mounted_ = false;
  bool ok_ = false;
  std::string reason_;
};

// A DER certificate with the given common name, with or without the Encrypting File
// System usage.
k7::Bytes MakeCert(const std::string& common_name, bool efs_usage);
std::string Sha1Hex(const k7::Bytes& der);

// A holder with a 32-byte key made of `fill`.
std::unique_ptr<k7::crypto::Protector> KeyHolder(uint8_t fill);


// The system's error number for a path whose folder does not exist, as the engine
// reports it: the C library's on Linux, the Windows API's on Windows.
#ifdef _WIN32
inline constexpr int kNoSuchFolderErrno = 3;  // ERROR_PATH_NOT_FOUND
#else
inline constexpr int kNoSuchFolderErrno = ENOENT;
#endif

}  // namespace k7test
