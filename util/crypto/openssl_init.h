// OpenSSL's start for every program: on Windows without any configuration file.
// OpenSSL would otherwise read "openssl.cnf" from OPENSSL_CONF or from its built-in
// folder at the first use, and such a file can make it load a DLL into the process
// (an engine or a provider module). On Linux the system's configuration in /etc/ssl
// belongs to the administrator and is read as usual.
#pragma once

namespace k7::crypto {

// Call first in main. Later calls do nothing; a program that never calls it still
// starts OpenSSL without a configuration on Windows (the library is built so), this
// only makes the choice explicit and early.
void StartOpenSsl();

}  // namespace k7::crypto
