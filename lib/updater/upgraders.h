// The two upgraders run at service start: the configuration upgrader (key files, the
// file-protection setting, the device signature) and the verifier store's.
#pragma once

#include <string>

#include "lib/crypto/key2.h"
#include "lib/updater/updater.h"

namespace k7::updater {

inline constexpr const char* kConfigVersionFile = "config_version";
inline constexpr const char* kVerifierdbVersionFile = "verifierdb_version";

class ConfigUpdater : public FileUpdater {
 public:
  // `key2` rewrites the private key in step 2→3; the process-wide manager by default.
  explicit ConfigUpdater(crypto::Key2Manager* key2 = nullptr);
  std::string Name() const override { return "ConfigUpdater"; }
  // Fails when "config_version" is missing or unreadable.
  Result<int> getFromVersion() override;
  int getToVersion() override { return 6; }

  Error Updater_1_2();
  Error Updater_2_3();
  Error Updater_3_4();
  Error Updater_4_5();
  Error Updater_5_6();

 private:
  crypto::Key2Manager* key2_;
};

class VerifierdbUpdater : public FileUpdater {
 public:
  VerifierdbUpdater();
  std::string Name() const override { return "VerifierdbUpdater"; }
  // A missing "verifierdb_version" counts as the target version.
  Result<int> getFromVersion() override;
  int getToVersion() override { return 2; }

  Error Updater_1_2();
};

}  // namespace k7::updater
