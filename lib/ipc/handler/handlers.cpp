/*
 * Answers requests of the sign-in pipe by decoding the argument into a typed request, acting on
 * state shared by the whole process (flags, master key, random store, activity cache) and encoding
 * the result as the response data. The two check handlers that only report a flag ignore their
 * argument. GetRandomKeyHandler alone changes members between requests: Handle raises a use count
 * and AfterHandle lowers it, so the two calls must stay paired, even for a request that failed.
 */
#include "lib/ipc/handler/handlers.h"

#include <limits>

#include "lib/activity/activity.h"
#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/key2.h"
#include "lib/db/stores.h"
#include "lib/ipc/log.h"
#include "lib/logger/report.h"
#include "lib/utils/device_status.h"
#include "lib/websocket/conversation.h"

namespace k7::ipc {

namespace {

template <class T>
Response resultResponse(bool success, const T& result) {
  return Response{success, json::RawJson{json::Encode(result)}};
}

// Decodes a handler's argument, logging a failure.
template <class T>
Error decodeArgument(const json::RawJson& data, T& out) {
  // The error converts to true when set, so callers return early on a true result and may use the
  // output only after a false one.
  Error err = json::Decode(data.text, out);
  if (err) Log().Error("Fail to parse request ({})", err);
  return err;
}

Response requestError() { return ErrorResponse(kCodeInvalidRequest, "request error"); }

}  // namespace

Response ErrorResponse(int code, std::string reason) {
  return resultResponse(false, ErrorResult{code, std::move(reason)});
}

// ---- set_connected ----

Response SetConnectedHandler::Handle(const json::RawJson& data) {
  SetConnectedRequest req;
  if (decodeArgument(data, req)) return requestError();
  Log().Info("===== setconnected!!!! {}", req.Connected);
  auto& flags = utils::Flags();
  if (req.Connected) {
    // The mock flag must be cleared before the wait: while it is set the connection thread does
    // not dial, and the wait could only run out.
    flags.set(false, {utils::DisconnectedMock});
    (void)flags.Wait(utils::WebsocketConnected, true, &stop_, wait_);
  } else {
    (void)flags.Wait(utils::WebsocketConnected, true, &stop_, wait_);
    // Set before the close, so the connection thread does not dial again.
    flags.set(true, {utils::DisconnectedMock});
    (void)websocket::GetConversation().CloseConnection();
    (void)flags.Wait(utils::WebsocketConnected, false, &stop_, wait_);
  }
  // The wait results are dropped, so this read decides the answer. If a connect was asked for and
  // the flag is still false after the wait, the response carries success false and the state
  // false.
  const bool reached = flags.Get(utils::WebsocketConnected);
  Log().Info("===== setconnected!!!! {} done", req.Connected);
  return resultResponse(reached == req.Connected, SetConnectedResponse{reached});
}

// ---- get_random_key ----

Response GetRandomKeyHandler::Handle(const json::RawJson& data) {
  // Held through the load and decryption, so two first requests cannot both fill the cache, and
  // AfterHandle cannot destroy the key while it is being encoded.
  std::lock_guard l(mux_);
  // Released by this request's AfterHandle, whatever the outcome.
  ++refCnt_;
  GetRandomKeyRequest req;
  if (decodeArgument(data, req)) return requestError();
  if (!randomKey_) {
    auto blob = db::RandomDb().RandomKeyByMaster();
    // A store error is carried into the holder, so one check below covers both a failed read and a
    // failed decryption.
    auto holder = blob.ok() ? crypto::MasterDecrypt(*blob) : Result<std::unique_ptr<crypto::Protector>>(blob.error());
    if (!holder.ok()) {
      Log().Error("getMasterEncryptedKey ({})", holder.error());
      return ErrorResponse(kCodeGeneral, "db access error");
    }
    randomKey_ = std::move(*holder);
  }
  auto text = randomKey_->NewBase64String();
  if (!text.ok()) {
    Log().Error("getMasterEncryptedKey ({})", text.error());
    return ErrorResponse(kCodeGeneral, "internal error");
  }
  // The text is copied into the result before the protector drops its own Base64 form; the copy is
  // wiped in turn once it has been encoded.
  GetRandomKeyResult result{std::string(*text)};
  (void)randomKey_->DestroyBase64String();
  Response resp = resultResponse(true, result);
  crypto::WipeBytes(result.Key);
  return resp;
}

// With two requests under way, the first call takes the count from 2 to 1 and keeps the key; the
// second reaches 0 and destroys it. The test for zero keeps the unsigned count from wrapping.
void GetRandomKeyHandler::AfterHandle(const Response&) {
  std::lock_guard l(mux_);
  if (refCnt_ > 0) --refCnt_;
  if (refCnt_ == 0 && randomKey_) {
    crypto::DestroyProtector(*randomKey_);
    randomKey_.reset();
  }
}

bool GetRandomKeyHandler::Cached() {
  std::lock_guard l(mux_);
  return randomKey_ != nullptr;
}

uint32_t GetRandomKeyHandler::RefCount() {
  std::lock_guard l(mux_);
  return refCnt_;
}

// ---- check_websocket_connected, check_master_key ----

Response CheckWebsocketConnectedHandler::Handle(const json::RawJson&) {
  return resultResponse(true, CheckWebsocketConnectedResult{utils::Flags().Get(utils::WebsocketConnected)});
}

Response CheckMasterKeyHandler::Handle(const json::RawJson&) {
  return resultResponse(true, CheckMasterKeyResult{crypto::IsMasterKeyReady()});
}

// ---- check_login ----

Response CheckLoginHandler::Handle(const json::RawJson& data) {
  CheckLoginRequest req;
  if (decodeArgument(data, req)) return requestError();
  Log().Info("ProcessId={}", req.ProcessID);
  // The sign-in component saw a failed sign-in: the next error report carries the logs.
  logger::NotifyErrorFired();
  return resultResponse(true, CheckLoginResponse{});
}

// ---- add_activity ----

Response AddActivityHandler::Handle(const json::RawJson& data) {
  AddActivityRequest req;
  Error err = decodeArgument(data, req);
  // Beyond about 292 years from 1970 the time has no nanosecond form.
  constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1000000;
  // The range check must come before the conversion to a time point. The limit works out at
  // 9223372036854 ms, and one more would overflow a signed 64-bit count of nanoseconds.
  if (!err && (req.LogTime > kMaxMillis || req.LogTime < -kMaxMillis)) {
    Log().Error("Fail to parse request ({})", Errorf("log_time {} out of range", req.LogTime));
    err = Error::New("log_time out of range");
  }
  // Failures of this action carry an empty object, not the code and reason that the other handlers
  // send.
  if (err) return Response{false, json::RawJson{"{}"}};
  const db::TimePoint when{std::chrono::milliseconds(req.LogTime)};
  // An activity that could not be stored is not recorded: the sign-in component must
  // not be told it was.
  if (activity::AddToCache(0, req.Level, when, std::move(req.Actor), std::move(req.Event),
                           std::move(req.DisplayArgs))) {
    return Response{false, json::RawJson{"{}"}};
  }
  return resultResponse(true, AddActivityResponse{});
}

}  // namespace k7::ipc
