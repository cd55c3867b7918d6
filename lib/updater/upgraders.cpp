#include "lib/updater/upgraders.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/file_protection/file_protection.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/updater/log.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/utils/json.h"
#include "platform/fs.h"

namespace k7::updater {
ConfigUpdater::ConfigUpdater(crypto::Key2Manager* key2)
    : FileUpdater(kConfigVersionFile), key2_(key2 ? key2 : &crypto::DefaultKey2Manager()) {
  AddStep(1, 2, [this] { return Updater_1_2(); });
  AddStep(2, 3, [this] { return Updater_2_3(); });
  AddStep(3, 4, [this] { return Updater_3_4(); });
  AddStep(4, 5, [this] { return Updater_4_5(); });
  AddStep(5, 6, [this] { return Updater_5_6(); });
}

Result<int> ConfigUpdater::getFromVersion() {
  auto path = versionPath();
  if (!path.ok()) return path.error();
  return ReadVersionFile(*path);
}

Error ConfigUpdater::Updater_1_2() {
  Log().Info("Do Updater_1_2");
  return {};
}

Error ConfigUpdater::Updater_2_3() {
  Log().Info("Do Updater_2_3");
  auto old_key2 = utils::GetDataFolder("key2");
  if (!old_key2.ok()) return old_key2.error();
  auto k2 = utils::GetDataFolder("k2");
  if (!k2.ok()) return k2.error();
  if (std::rename(old_key2->c_str(), k2->c_str()) != 0) return platform::OsError("rename", *old_key2, errno);
  auto private_key = utils::GetDataFolder("private.key");
  if (!private_key.ok()) return private_key.error();
  // At this version the file holds the private key in the clear; it is replaced by
  // its form encrypted under key2.
  auto plain = platform::ReadFile(*private_key);
  if (!plain.ok()) return plain.error();
  Error err = key2_->SetPrivateKey(*plain);
  crypto::WipeBytes(*plain);
  return err;
}

Error ConfigUpdater::Updater_3_4() {
  Log().Info("Do Updater_3_4");
  auto data = utils::GetDataFolder("data");
  if (!data.ok()) return data.error();
  auto encrypted = crypto::IsEncrypted(*data);
  if (!encrypted.ok()) return encrypted.error();
  return utils::Config().SetConfig(utils::kFileProtection, *encrypted ? "system" : "agent");
}

Error ConfigUpdater::Updater_4_5() {
  Log().Info("Do Updater_4_5");
  auto path = utils::GetDataFolder("device_signature");
  if (!path.ok()) return path.error();
  auto sig = device_uuid::LoadFromFile(*path);
  if (!sig.ok()) return sig.error();
  // Signatures written before the format had a version carry version 0.
  if (sig->Version == 0) sig->Version = 1;
  return device_uuid::SaveToFile(*path, *sig);
}

Error ConfigUpdater::Updater_5_6() {
  Log().Info("Do Updater_5_6");
  auto folder = utils::GetDataFolder();
  if (!folder.ok()) {
    Log().Error("GetDataFolder failed ({})", folder.error());
    return folder.error();
  }
  if (auto err = platform::Chmod(*folder, 0755)) {
    Log().Error("Failed to change data folder to proper permission: {}", err);
    return err;
  }
  auto path = utils::GetDataFolder("k2");
  if (!path.ok()) {
    Log().Error("GetDataFolder failed ({})", path.error());
    return path.error();
  }
  crypto::Key2Info info;
  info.Version = 1;
  std::error_code ec;
  // A "k2" that cannot be examined is not a missing one: reading it reports why, where
  // writing a fresh record would lose the key2 that decrypts the master key.
  if (std::filesystem::exists(*path, ec) || ec) {
    auto raw = platform::ReadFile(*path);
    if (!raw.ok()) {
      Log().Error("read {} failed ({})", *path, raw.error());
      return raw.error();
    }
    // Already a record (this step ran before and only the version was not recorded):
    // wrapping it again would make the record text the key.
    crypto::Key2Info existing;
    const bool record = !json::Decode(*raw, existing) && existing.Version != 0;
    crypto::WipeBytes(existing.Body);
    if (record) {
      crypto::WipeBytes(*raw);
      return {};
    }
    info.Body = ToBytes(*raw);
    crypto::WipeBytes(*raw);
  }
  Error err = info.SaveToFile(*path);
  crypto::WipeBytes(info.Body);
  if (err) {
    Log().Error("key2 info SaveToFile ({})", err);
    return err;
  }
  return {};
}

VerifierdbUpdater::VerifierdbUpdater() : FileUpdater(kVerifierdbVersionFile) {
  AddStep(1, 2, [this] { return Updater_1_2(); });
}

Result<int> VerifierdbUpdater::getFromVersion() {
  auto path = versionPath();
  if (!path.ok()) return path.error();
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec) && !ec) return getToVersion();
  return ReadVersionFile(*path);
}

Error VerifierdbUpdater::Updater_1_2() {
  Log().Info("Do Updater_1_2");
  return {};
}

}  // namespace k7::updater
