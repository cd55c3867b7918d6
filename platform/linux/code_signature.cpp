#include "platform/code_signature.h"

namespace k7::platform {

bool ChecksEmbeddedSignatures() { return false; }

Result<EmbeddedSignature> CheckEmbeddedSignature(const std::string& path) {
  return Errorf("check the signature of {}: this system has no embedded code signatures", path);
}

}  // namespace k7::platform
