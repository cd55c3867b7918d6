// The request router of the sign-in pipe and the handlers of its actions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/crypto/protector.h"
#include "lib/ipc/handler/actions.h"
#include "lib/ipc/messages.h"
#include "lib/utils/sync.h"

namespace k7::ipc {

class IHandler {
 public:
  virtual ~IHandler() = default;
  // Called once after the response of each Handle has been dealt with (written or not).
  virtual void AfterHandle(const Response& response) = 0;
  // Decodes the argument object, does the work, returns the response.
  virtual Response Handle(const json::RawJson& data) = 0;
};

struct Config {
  bool NeedAuthenticated = false;
  std::shared_ptr<IHandler> Handler;
};

// Action name -> handler. Immutable once built; shared by every connection.
struct Router {
  std::map<std::string, Config, std::less<>> routeMap;
};

// {"success": false, "data": {"code": ..., "reason": ...}}.
Response ErrorResponse(int code, std::string reason);

// How long "set_connected" waits for the cloud connection to reach the state asked.
inline constexpr Duration kSetConnectedWait = std::chrono::seconds(30);

// Switches the cloud connection off and on for the sign-in component. Each wait for
// the connection ends after `wait` (an agent that cannot reach the directory would
// otherwise hold the request, and its pipe connection, for good) or when `stop` is
// raised; the answer says which state the connection reached, and succeeds when that
// is the state asked for.
class SetConnectedHandler final : public IHandler {
 public:
  explicit SetConnectedHandler(StopSignal stop, Duration wait = kSetConnectedWait)
      : stop_(std::move(stop)), wait_(wait) {}
  void AfterHandle(const Response&) override {}
  Response Handle(const json::RawJson& data) override;

 private:
  StopSignal stop_;
  Duration wait_;
};

// Every caller gets the device's random key. The decrypted key is cached while at
// least one request uses it and destroyed after the last one's AfterHandle.
class GetRandomKeyHandler final : public IHandler {
 public:
  void AfterHandle(const Response& response) override;
  Response Handle(const json::RawJson& data) override;

  // Inspection (tests).
  bool Cached();
  uint32_t RefCount();

 private:
  std::unique_ptr<crypto::Protector> randomKey_;
  std::mutex mux_;
  uint32_t refCnt_ = 0;
};

class CheckWebsocketConnectedHandler final : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const json::RawJson& data) override;
};

class CheckMasterKeyHandler final : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const json::RawJson& data) override;
};

class CheckLoginHandler final : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const json::RawJson& data) override;
};

class AddActivityHandler final : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const json::RawJson& data) override;
};

// "status": the agent's state for administrators (status.cpp).
class StatusHandler final : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const json::RawJson& data) override;
};

}  // namespace k7::ipc
