#include "lib/updater/upgraders.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <span>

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

namespace {

// Whether a "k2" text is already the record step 5->6 writes (that step ran, and only
// the version was not recorded); wrapping it again would make the record text the key.
bool isKey2Record(std::string_view text, crypto::Key2Info* out = nullptr) {
  crypto::Key2Info existing;
  const bool record = !json::Decode(text, existing) && existing.Version != 0;
  if (record && out) {
    *out = std::move(existing);
  } else {
    crypto::WipeBytes(existing.Body);
  }
  return record;
}

// The record step 5->6 makes of the content of a raw key2 file.
crypto::Key2Info recordOfRawKey2(std::string_view raw) {
  crypto::Key2Info info;
  info.Version = 1;
  info.Body = ToBytes(raw);
  return info;
}

// The device private key is base64 text; an encrypted file is random bytes, which are
// practically never all printable.
bool isPlainText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r' || c == '\t';
  });
}

}  // namespace

Error ConfigUpdater::Updater_2_3() {
  Log().Info("Do Updater_2_3");
  auto old_key2 = utils::GetDataFolder("key2");
  if (!old_key2.ok()) return old_key2.error();
  auto k2 = utils::GetDataFolder("k2");
  if (!k2.ok()) return k2.error();
  auto private_key = utils::GetDataFolder("private.key");
  if (!private_key.ok()) return private_key.error();

  // The private key is encrypted under the key2 the agent will use once the upgrade is
  // done: the record step 5->6 makes of this key file, not the empty record of this
  // moment. The file is moved last, and only after the private key is safe, so a run
  // that stopped anywhere can simply run this step again: the key file is then found
  // where it stopped ("key2", or "k2" raw or already a record) and a private key that
  // is already encrypted is recognised.
  std::error_code ec;
  const bool moved = !std::filesystem::exists(utils::PathOf(*old_key2), ec) && !ec;
  auto raw = platform::ReadFile(moved ? *k2 : *old_key2);
  if (!raw.ok()) {
    if (moved) return Wrapf(raw.error(), "no key2 to move: {}", raw.error());
    return raw.error();
  }
  crypto::Key2Info target;
  if (!moved || !isKey2Record(*raw, &target)) target = recordOfRawKey2(*raw);
  crypto::WipeBytes(*raw);
  crypto::Key2Manager after = key2_->WithInfo(std::move(target));

  auto file = platform::ReadFile(*private_key);
  if (!file.ok()) return file.error();
  const std::span blob(reinterpret_cast<const uint8_t*>(file->data()), file->size());
  auto key = after.GetKey2();
  if (!key.ok()) {
    crypto::WipeBytes(*file);
    return key.error();
  }
  auto opened = crypto::Decrypt(blob, *key);
  crypto::WipeBytes(*key);
  if (opened.ok()) {
    crypto::WipeBytes(*opened);  // already encrypted as it should be
  } else {
    // Plain text as this version keeps it, or encrypted by an earlier build under the
    // key2 of the empty record.
    std::string plain;
    crypto::Key2Manager empty = key2_->WithInfo(crypto::Key2Info{});
    auto emptyKey = empty.GetKey2();
    Result<Bytes> earlier = emptyKey.error();
    if (emptyKey.ok()) {
      earlier = crypto::Decrypt(blob, *emptyKey);
      crypto::WipeBytes(*emptyKey);
    }
    if (earlier.ok()) {
      plain = ToString(*earlier);
      crypto::WipeBytes(*earlier);
    } else if (isPlainText(*file)) {
      plain = *file;
    } else {
      crypto::WipeBytes(*file);
      return Wrapf(opened.error(), "private.key is neither plain text nor encrypted under a known key2: {}",
                   opened.error());
    }
    // Replaced as a whole: the plain text does not stay behind in a file.
    Error err = after.SetPrivateKey(plain);
    crypto::WipeBytes(plain);
    if (err) {
      crypto::WipeBytes(*file);
      return err;
    }
  }
  crypto::WipeBytes(*file);
  if (!moved) {
    std::error_code ec;
    std::filesystem::rename(utils::PathOf(*old_key2), utils::PathOf(*k2), ec);
    if (ec) return platform::OsError("rename", *old_key2, ec.value());
  }
  return {};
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
  // Owner-only (0700 where 0755 was): the folder holds the device's keys, and on Linux
  // the other bits are real; on Windows only the owner's write bit counts, the same.
  if (auto err = platform::Chmod(*folder, 0700)) {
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
  if (std::filesystem::exists(utils::PathOf(*path), ec) || ec) {
    auto raw = platform::ReadFile(*path);
    if (!raw.ok()) {
      Log().Error("read {} failed ({})", *path, raw.error());
      return raw.error();
    }
    if (isKey2Record(*raw)) {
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
  if (!std::filesystem::exists(utils::PathOf(*path), ec) && !ec) return getToVersion();
  return ReadVersionFile(*path);
}

Error VerifierdbUpdater::Updater_1_2() {
  Log().Info("Do Updater_1_2");
  return {};
}

}  // namespace k7::updater
