/*
 * Turns one received message into a handler call and a reply. An "auth" request runs the handshake
 * and, on success, puts encryption on the channel and sets the caller's authenticated flag; both
 * last beyond the call and govern later requests. Other actions go through the router, which says
 * whether they need that flag.
 */
#include "lib/ipc/handler/dispatcher.h"

#include <exception>

#include "lib/crypto/aes_gcm.h"
#include "lib/ipc/encrypted_channel.h"
#include "lib/ipc/handshake.h"
#include "lib/ipc/log.h"

namespace k7::ipc {

namespace {

// A view without a copy: the string must outlive it and stay unchanged meanwhile.
std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void authenticate(const json::RawJson& data, bool& authenticated, ChannelPipe& channel) {
  auto key = srpHandshake(data, channel);
  if (!key.ok()) {
    Log().Warn("SRP failed");
    return;
  }
  auto enc = NewEncryptedChannel(*key);
  // The new channel holds its own copy of the key, so this one is wiped at once, also when the
  // creation failed.
  crypto::WipeBytes(*key);
  if (!enc.ok()) {
    Log().Error("NewEncryptedChannel ({})", enc.error());
    return;
  }
  // Added only after the handshake, whose messages therefore pass without this transform. The flag
  // is set last, so an early return above leaves it as it was.
  channel.AddPipe(std::move(enc).value());
  authenticated = true;
}

}  // namespace

void responseError(IChannel& channel, int code, std::string reason) {
  std::string text;
  try {
    // If even the error cannot be encoded, it is only logged and the client gets no reply.
    text = json::Encode(ErrorResponse(code, std::move(reason)));
  } catch (const std::exception& e) {
    Log().Error("Encode response failed ({})", e.what());
    return;
  }
  if (Error err = channel.Write(bytesOf(text))) Log().Error("Send response failed ({})", err);
}

void handleRequest(const Router& router, const Bytes& message, bool& authenticated, ChannelPipe& channel) {
  Request req;
  if (Error err = json::Decode(ToString(message), req)) {
    Log().Error("Fail to parse request ({}, {})", err, ToString(message));
    responseError(channel, kCodeInvalidRequest, "invalid request");
    return;
  }
  if (req.Action == kActionAuth) {
    authenticate(req.Data, authenticated, channel);
    return;
  }
  auto route = router.routeMap.find(req.Action);
  if (route == router.routeMap.end()) {
    Log().Error("Request of unknown action ({})", req.Action);
    responseError(channel, kCodeInvalidRequest, "invalid request");
    return;
  }
  const Config& config = route->second;

  Response resp;
  bool handled = false;
  // A refused request never reaches Handle, so `handled` stays false and AfterHandle is not called
  // for it.
  if (config.NeedAuthenticated && !authenticated) {
    resp = ErrorResponse(kCodeActionRequires, "action requires");
  } else {
    handled = true;
    try {
      resp = config.Handler->Handle(req.Data);
    } catch (const std::exception& e) {
      // AfterHandle must still run: it releases what Handle took.
      Log().Error("Handle request failed ({})", e.what());
      resp = ErrorResponse(kCodeGeneral, "internal error");
    }
  }

  // A failure is noted here and reported at the very end, after AfterHandle and the wipes have
  // run.
  int failCode = kCodeNone;
  std::string failReason;
  std::string text;
  try {
    text = json::Encode(resp);
  } catch (const std::exception& e) {
    Log().Error("Encode response failed ({})", e.what());
    failCode = kCodeGeneral;
    failReason = "encode response failed";
  }
  if (failCode == kCodeNone) {
    if (Error err = channel.Write(bytesOf(text))) {
      Log().Error("Send response failed ({})", err);
      failCode = kCodeGeneral;
      failReason = "write response failed";
    }
  }
  // Runs after the attempt to send, whether or not it worked, and before the wipe below, so the
  // handler still sees the response data.
  if (handled) config.Handler->AfterHandle(resp);
  // A response may carry the random key.
  crypto::WipeBytes(text);
  crypto::WipeBytes(resp.Data.text);
  if (failCode != kCodeNone) responseError(channel, failCode, std::move(failReason));
}

RequestHandler NewRequestHandler(std::shared_ptr<const Router> router) {
  // The captured shared pointer keeps the router and its handlers alive as long as this function
  // object exists.
  return [router = std::move(router)](const Bytes& message, bool& authenticated, ChannelPipe& channel) {
    handleRequest(*router, message, authenticated, channel);
  };
}

}  // namespace k7::ipc
