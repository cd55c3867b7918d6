// Opening the verifier store once the master key is known, with its recovery, and the
// diagnostics logged after a failed opening.
#pragma once

#include "lib/utils/error.h"

namespace k7::service {

// Decrypts the random key with the master key and opens the verifier store with it.
// When upgrading, opening or recording the version fails, the store's file is deleted
// and the store opened again, empty (the next full sync fills it); the error is
// returned only when that recovery fails too.
Error initializeVerifierDb();

// Info lines about a failed opening: the engine's system error and, when the file's
// encryption key was not available, the keys of the file and of the current account.
void reportEFSInfo(const Error& err);

}  // namespace k7::service
