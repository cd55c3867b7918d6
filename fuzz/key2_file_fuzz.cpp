// The "k2" state file (the record behind the hardware-bound key), read the way the
// service reads it at start.
//
// Input: the file's content.
//
// Checked: a file that loads gives a key2 of the scheme's length (SHA-256 from version
// 2, MD5 before, or the stored key itself); the device private key written under it
// reads back; a file that does not load leaves the manager's record as it was.
#include "fuzz/fuzz_support.h"
#include "lib/crypto/key2.h"

using k7fuzz::Check;

namespace {

// A computer whose facts never change.
class FixedComputer final : public k7::system::ISystemUuid {
 public:
  k7::Result<std::string> GetSystemVolumeUuid() override { return std::string("4d1f9a0c-77e2-4b0e-9a51-3e0c2b7d6f18"); }
  k7::Result<k7::system::HardwareIdInfo> HwIdInfo() override {
    return k7::system::HardwareIdInfo{"SN-0042", "4C4C4544-0042-3510-8052-B4C04F4B4E32"};
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  k7fuzz::DataFolder();
  k7fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FixedComputer computer;
  const std::string k2 = k7fuzz::DataPath("k2");
  const std::string privateKey = k7fuzz::DataPath("private.key");
  k7fuzz::WriteFile(k2, k7fuzz::AsText(data, size));

  k7::crypto::Key2Manager m(&computer, privateKey, k2);
  if (m.Init()) {
    // A record that does not load is not taken.
    Check(m.info().Version == 0 && m.info().Salt.empty() && m.info().Body.empty(), "a refused k2 changed the record");
    return 0;
  }
  auto key = m.GetKey2();
  Check(key.ok(), "no key2 from a loaded k2");
  const size_t want = !m.info().Body.empty() ? m.info().Body.size() : m.info().Version > 1 ? 32 : 16;
  Check(key->size() == want, "key2 of the wrong length");

  // The private key file under this key2: AES takes 16, 24 or 32 bytes.
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n";
  if (k7::Error err = m.SetPrivateKey(pem)) {
    Check(want != 16 && want != 24 && want != 32, "a usable key2 could not encrypt");
    return 0;
  }
  auto back = m.GetPrivateKey();
  Check(back.ok() && *back == pem, "the private key did not read back");
  return 0;
}
