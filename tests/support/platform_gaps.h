// Facilities of the agent that the Windows platform layer does not have yet (it answers
// "not supported on Windows yet"), probed so that a test needing one skips with that
// answer and runs by itself once the facility is there. On Linux every probe is "": a
// failure there is never excused. Header-only: a test that uses one links its module.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#ifdef _WIN32
#include "lib/crypto/file_protection/file_protection.h"
#include "platform/file_protection.h"
#include "platform/sysinfo.h"
#include "tests/support/support.h"
#endif

namespace k7test {

// A new verifier store is given the agent account's access.
inline std::string ProxyPermissionsMissing() {
#ifdef _WIN32
  TempDir dir;
  std::ofstream(dir.Path("probe.db")).close();
  if (auto err = k7::crypto::applyProxyPermissions(dir.Path("probe.db"))) {
    return "a new verifier store is given the agent account's access: " + err.message();
  }
#endif
  return "";
}

// Whether the data folder is encrypted is read.
inline std::string EncryptedAttributeMissing() {
#ifdef _WIN32
  TempDir dir;
  if (auto enc = k7::crypto::IsEncrypted(dir.path()); !enc.ok()) {
    return "the data folder's encryption is read: " + enc.error().message();
  }
#endif
  return "";
}

// The machine's certificate stores are opened.
inline std::string CertificateStoreMissing() {
#ifdef _WIN32
  if (auto store = k7::platform::CertStore::OpenSystem("TrustedPeople"); !store.ok()) {
    return "the machine's certificate store is opened: " + store.error().message();
  }
#endif
  return "";
}

// The volumes are listed (the device key is bound to the system volume).
inline std::string VolumesMissing() {
#ifdef _WIN32
  if (auto volumes = k7::platform::EnumVolumes(); !volumes.ok()) {
    return "the volumes are listed for the device key: " + volumes.error().message();
  }
#endif
  return "";
}

}  // namespace k7test

// Skips the test when `missing()` gives a reason.
#define K7_SKIP_WITHOUT(missing)                           \
  do {                                                     \
    if (const std::string why = (missing)(); !why.empty()) \
      GTEST_SKIP() << why;                                 \
  } while (0)
