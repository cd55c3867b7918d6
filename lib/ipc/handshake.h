// The sign-in handshake ("auth"): the user is looked up (from the directory through
// the login manager, or from the local stores when the directory does not answer in
// time), then SRP-6a runs in the server role over the connection, and the 32-byte
// session key is returned for the encrypted channel. Every step answers the client
// itself, success or failure.
#pragma once

#include <string>

#include "lib/ipc/channel.h"
#include "lib/ipc/messages.h"
#include "lib/user/context/user_ctx.h"
#include "lib/utils/encoding.h"
#include "lib/utils/error.h"
#include "lib/utils/json.h"

namespace k7::ipc {

// The sign-in code of an error: 5 for "user forbidden", 6 for "login request
// timeout", 1 for any other error, 0 for none.
int ErrorCodeOf(const Error& err);

// Marks a handshake response as failed.
template <class R>
void SetErrorCode(R& response, int code, std::string reason) {
  response.Success = false;
  response.Error = handleError{code, std::move(reason)};
}
template <class R>
void SetError(R& response, const Error& err, std::string reason) {
  SetErrorCode(response, ErrorCodeOf(err), std::move(reason));
}

// Runs the exchange on `channel` with the "data" of the "auth" request. Returns the
// session key; on failure the client has been answered already.
Result<Bytes> srpHandshake(const json::RawJson& data, IChannel& channel);

// The user's record from the local stores (random store by name, then verifier store
// by id), under the database critical section.
Result<user::UserCtx> getUserInfo(const std::string& username);

}  // namespace k7::ipc
