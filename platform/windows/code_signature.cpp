// Authenticode through WinVerifyTrust, the system's own check of a signed program or
// installer package.
#include "platform/code_signature.h"

#include "platform/windows/win.h"

// After <windows.h>.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

namespace k7::platform {

bool ChecksEmbeddedSignatures() { return true; }

Result<EmbeddedSignature> CheckEmbeddedSignature(const std::string& path) {
  auto wpath = win::WidePath(path);
  if (!wpath.ok()) return wpath.error();
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = wpath->c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // A service fetches nothing over the network in the middle of the check: the signer
  // is pinned to the configured publisher instead.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG rc = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  EmbeddedSignature out;
  if (rc == ERROR_SUCCESS) {
    CRYPT_PROVIDER_DATA* prov = ::WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = prov ? ::WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0) : nullptr;
    if (signer && signer->csCertChain > 0 && signer->pasCertChain[0].pCert) {
      const CERT_CONTEXT* cert = signer->pasCertChain[0].pCert;
      out.verdict = EmbeddedSignature::Verdict::kValid;
      out.signer.assign(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    } else {
      out.verdict = EmbeddedSignature::Verdict::kInvalid;
      out.reason = "the signature names no signing certificate";
    }
  } else {
    const DWORD code = static_cast<DWORD>(rc);
    out.verdict = code == static_cast<DWORD>(TRUST_E_NOSIGNATURE) ||
                          code == static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN) ||
                          code == static_cast<DWORD>(TRUST_E_PROVIDER_UNKNOWN)
                      ? EmbeddedSignature::Verdict::kMissing
                      : EmbeddedSignature::Verdict::kInvalid;
    out.reason = fmt::format("{} (0x{:08x})", win::ErrorText(code), code);
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return out;
}

}  // namespace k7::platform
