// The records of the sign-in pipe, declared once for the service and its clients:
// the request and response envelopes of the actions, the messages of the SRP
// handshake and the sign-in error codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "lib/utils/encoding.h"
#include "lib/utils/json.h"

namespace k7::ipc {

// Sign-in error codes.
enum ErrorCode : int {
  kCodeNone = 0,
  kCodeGeneral = 1,
  kCodeInvalidRequest = 2,     // unparsable request or unknown action
  kCodeChallengeFailed = 3,    // the client's proof was refused
  kCodeActionRequires = 4,     // the action needs an authenticated connection
  kCodeUserForbidden = 5,
  kCodeLoginTimeout = 6,       // the directory did not answer in time
  kCodeUnknownStatus = 7,
  kCodeUserDisabled = 8,
  kCodeUserStaged = 9,
  kCodePasswordPending = 10,
  kCodePasswordExpired = 11,
  // Too many refused proofs in a row: the user may not try again for a while.
  kCodeLockedOut = 12,
};

// Action envelope: {"action":..., "data":{...}}.
struct Request {
  std::string Action;
  json::RawJson Data;
  static constexpr auto Fields() { return std::tuple{json::F("action", &Request::Action), json::F("data", &Request::Data)}; }
};

struct ErrorResult {
  int Code = 0;
  std::string Reason;
  static constexpr auto Fields() {
    return std::tuple{json::F("code", &ErrorResult::Code), json::F("reason", &ErrorResult::Reason)};
  }
};

// {"success":..., "data":...}: the handler's result object or an ErrorResult.
struct Response {
  bool Success = false;
  json::RawJson Data;
  static constexpr auto Fields() {
    return std::tuple{json::F("success", &Response::Success), json::F("data", &Response::Data)};
  }
};

// ---- the handshake ----

struct handleError {
  int Code = 0;
  std::string Reason;
  static constexpr auto Fields() {
    return std::tuple{json::F("code", &handleError::Code), json::F("reason", &handleError::Reason)};
  }
};

struct authRequest {
  std::string Username;
  static constexpr auto Fields() { return std::tuple{json::F("username", &authRequest::Username)}; }
};

struct exchangePartialKeyRequest {
  Bytes A;
  static constexpr auto Fields() { return std::tuple{json::F("A_base64", &exchangePartialKeyRequest::A)}; }
};

struct challengeKeyRequest {
  Bytes M;
  static constexpr auto Fields() { return std::tuple{json::F("M_base64", &challengeKeyRequest::M)}; }
};

struct doubleCheckRequest {
  bool Check = false;
  static constexpr auto Fields() { return std::tuple{json::F("check", &doubleCheckRequest::Check)}; }
};

// Every handshake response starts with these two fields.
struct ResponseWithError {
  bool Success = false;
  handleError Error;
  static constexpr auto Fields() {
    return std::tuple{json::F("success", &ResponseWithError::Success), json::F("error", &ResponseWithError::Error)};
  }
};

struct authResponse {
  bool Success = false;
  handleError Error;
  std::optional<Bytes> Salt;  // set on success, even when empty
  std::string UserID;
  std::string HashType;
  std::string HashMeta;
  static constexpr auto Fields() {
    return std::tuple{json::F("success", &authResponse::Success), json::F("error", &authResponse::Error),
                      json::F("s_base64", &authResponse::Salt),   json::F("user_id", &authResponse::UserID),
                      json::F("hash_type", &authResponse::HashType), json::F("hash_meta", &authResponse::HashMeta)};
  }
};

struct exchangePartialKeyResponse {
  bool Success = false;
  handleError Error;
  std::optional<Bytes> B;  // set on success, even when empty
  static constexpr auto Fields() {
    return std::tuple{json::F("success", &exchangePartialKeyResponse::Success),
                      json::F("error", &exchangePartialKeyResponse::Error),
                      json::F("B_base64", &exchangePartialKeyResponse::B)};
  }
};

struct challengeKeyResponse {
  bool Success = false;
  handleError Error;
  Bytes ServerM;
  static constexpr auto Fields() {
    return std::tuple{json::F("success", &challengeKeyResponse::Success),
                      json::F("error", &challengeKeyResponse::Error),
                      json::F("server_M_base64", &challengeKeyResponse::ServerM)};
  }
};

using doubleCheckResponse = ResponseWithError;

}  // namespace k7::ipc
