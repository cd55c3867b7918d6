// The hardware-bound key ("key2"), the device private key file and the master key.
//
// key2 is derived from the system volume's identifier (and a salt kept in "k2"), or
// stored in "k2" itself. It encrypts "private.key" and decrypts the master key the
// directory sends. The master key lives only in memory, in one process-wide Protector.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/crypto/protector.h"
#include "lib/system/system_uuid.h"
#include "lib/utils/encoding.h"
#include "lib/utils/error.h"
#include "lib/utils/json.h"

namespace k7::crypto {

// The content of "k2".
struct Key2Info {
  int64_t Version = 0;
  Bytes Salt;  // "s": random salt of scheme 2; left out when empty
  Bytes Body;  // "b": key2 itself when stored rather than derived; left out when empty

  static constexpr auto Fields() {
    return std::tuple{json::F("version", &Key2Info::Version), json::F("s", &Key2Info::Salt),
                      json::F("b", &Key2Info::Body)};
  }
  // Compact JSON; "s" and "b" left out when empty.
  std::string Encode() const;
  // Writes the JSON to `path` (mode 0600, flushed, replaced as a whole).
  Error SaveToFile(const std::string& path) const;
};

class Key2Manager {
 public:
  // Paths from the data folder; left empty when the data folder cannot be resolved.
  explicit Key2Manager(system::ISystemUuid* systemMgr);
  Key2Manager(system::ISystemUuid* systemMgr, std::string privateKeyPath, std::string key2Path);

  // Loads "k2", or sets key2 up in memory (nothing is written) when it does not exist.
  Error Init();
  // Reads "k2"; `info` is replaced only on success.
  Error LoadFromFile();
  // key2 by the derivation scheme; derived anew on every call. The caller wipes it.
  Result<Bytes> GetKey2();
  // Reads and decrypts "private.key".
  Result<std::string> GetPrivateKey();
  // Encrypts and writes "private.key" (0600).
  Error SetPrivateKey(std::string_view privateKey);

  // A manager over the same computer and files that derives key2 from `info` (the
  // configuration upgrade encrypts under the record "k2" will hold once it is done).
  Key2Manager WithInfo(Key2Info info) const;

  const Key2Info& info() const { return info_; }
  const std::string& privateKeyPath() const { return privateKeyPath_; }
  const std::string& key2Path() const { return key2Path_; }

 private:
  system::ISystemUuid* systemMgr_;
  std::string privateKeyPath_;
  std::string key2Path_;
  Key2Info info_;
};

std::unique_ptr<Key2Manager> NewKey2Manager(system::ISystemUuid* systemMgr);

// The process-wide manager (over the process-wide system facts provider).
Key2Manager& DefaultKey2Manager();
// Key2Manager::Init on the process-wide manager; run once at service start.
Error Init();
Result<Bytes> GetKey2();
Result<std::string> GetPrivateKey();
Error SetPrivateKey(std::string_view privateKey);
// Drops the process-wide manager; the next use makes a new one with the paths of the
// data folder at that moment and an empty record (tests switch data folders).
void ResetKey2ManagerForTest();

// The process-wide master key holder, for inspection only: fill and use it through
// DecryptMasterKey and MasterDecrypt, which keep its page from changing under a reader.
Protector& MasterKey();
// The master key is ready exactly when the holder is not empty.
bool IsMasterKeyReady();

// Decodes the directory's base64 text, decrypts it with key2 and puts the master key
// into the holder, replacing any held before. On failure the holder is untouched.
Error DecryptMasterKey(std::string_view base64Text);

// Decrypts a blob with the master key into a new holder that belongs to the caller
// (it is destroyed with the object, or earlier with DestroyProtector).
Result<std::unique_ptr<Protector>> MasterDecrypt(std::span<const uint8_t> blob);

}  // namespace k7::crypto
