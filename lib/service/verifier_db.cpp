/*
 * Turns the stored random key into a key protector, upgrades the verifier store, opens it and
 * records its version, in that order. A failure in one of the last three steps leads to a single
 * recovery attempt on a fresh file. Failed openings are also explained in the log, as far as the
 * system error and the encryption details can be found.
 */
#include "lib/service/verifier_db.h"

#include <system_error>

#include "lib/crypto/file_protection/file_protection.h"
#include "lib/crypto/key2.h"
#include "lib/db/engine.h"
#include "lib/db/stores.h"
#include "lib/service/log.h"
#include "lib/updater/upgraders.h"
#include "platform/file_protection.h"

namespace k7::service {
namespace {

std::string SystemMessage(int err) { return std::system_category().message(err); }

// After a failure of the upgrade, the opening or the version record (`first`).
Error recoverVerifierDb(crypto::Protector& key, updater::VerifierdbUpdater& upd, const Error& first) {
  Log().Error("initializeVerifierDb failed, remove db file directly and wait to rebuild");
  // From here on a failing step returns `first`, so the caller learns the original cause and not
  // the follow-up error.
  if (db::CleanUpVDB()) return first;
  if (auto err = db::VerifierDb()->Init(key)) {
    Log().Error("Unable to init verifier db ({})", err);
    reportEFSInfo(first);
    return first;
  }
  if (auto err = upd.SetVersion(upd.getToVersion())) {
    Log().Error("SetVersion for Verifierdb failed ({})", err);
    return first;
  }
  Log().Info("recover verifier db success");
  return {};
}

}  // namespace

Error initializeVerifierDb() {
  auto enc = db::RandomDb().RandomKeyByMaster();
  // Key failures return without recovery: deleting the store would gain nothing, since reopening
  // it needs this same key.
  if (!enc.ok()) {
    Log().Error("Unable to get encRKey ({})", enc.error());
    return enc.error();
  }
  auto key = crypto::MasterDecrypt(*enc);
  if (!key.ok()) {
    Log().Error("Unable to create r key protector ({})", key.error());
    return key.error();
  }
  updater::VerifierdbUpdater upd;
  if (auto err = updater::Update(upd)) {
    Log().Error("Update verifier db failed {}", err);
    return recoverVerifierDb(**key, upd, err);
  }
  if (auto err = db::VerifierDb()->Init(**key)) {
    Log().Error("Unable to init verifier db ({})", err);
    reportEFSInfo(err);
    return recoverVerifierDb(**key, upd, err);
  }
  // Recorded here only once the store has opened with the key; a failed opening has already gone
  // to recovery.
  if (auto err = upd.SetVersion(upd.getToVersion())) {
    Log().Error("SetVersion for Verifierdb failed ({})", err);
    return recoverVerifierDb(**key, upd, err);
  }
  return {};
}

// Each stage needs the result of the one before, so the report stops at the first piece it cannot
// get.
void reportEFSInfo(const Error& err) {
  auto engine = err.Find(db::kEngineDomain);
  if (!engine) {
    Log().Info("InitWithPath ({})", err.Describe());
    return;
  }
  auto path = db::GetVerifierDbPath();
  // A missing path is passed as an empty string here and logged as an error further down.
  if (!platform::EncryptionKeyUnavailable(engine->sys_errno(), path.ok() ? *path : std::string())) {
    Log().Info("InitWithPath ({}, SystemErrno={})", err, SystemMessage(engine->sys_errno()));
    return;
  }
  if (!path.ok()) {
    Log().Info("GetVerifierDbPath {}", path.error());
    return;
  }
  auto certs = crypto::EnumCertInfo(*path);
  if (!certs.ok()) {
    Log().Info("EnumCertInfo {} {}", certs.error(), SystemMessage(certs.error().sys_errno()));
    return;
  }
  for (const auto& text : *certs) Log().Info("EnumCertInfo {}", text);
  auto account = platform::CurrentAccountName();
  if (!account.ok()) {
    Log().Info("Current user unknown: {}", account.error());
    return;
  }
  std::string name = *account;
  if (auto pos = name.find('\\'); pos != std::string::npos) {
    auto rest = name.substr(pos + 1);
    name = rest.substr(0, rest.find('\\'));
  }
  auto hashes = crypto::LookupUserFileEncryptHash(name);
  if (!hashes.ok()) {
    Log().Info("Current user: {} ({})", *account, hashes.error());
  } else if (hashes->empty()) {
    Log().Info("Current user: {} (no hash found)", *account);
  } else {
    for (const auto& h : *hashes) Log().Info("Current user: {} ({})", *account, h);
  }
}

}  // namespace k7::service
