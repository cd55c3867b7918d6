// The cloud envelope reader and every record of the cloud catalogue.
//
// Input: one websocket text message as the directory sends it.
//
// Checked: what the JSON engine reads as an object the envelope reader reads too (or
// refuses only for the type of "channel"); a read envelope written again reads back
// the same; the payload decodes into the channel's record (and is tried against every
// other record), and a decoded record, encoded and decoded again, encodes the same;
// the log text of a message hides the secrets of "user" records.
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/protocol/messages.h"
#include "lib/websocket/conversation.h"
#include "lib/websocket/envelope.h"

using k7fuzz::Check;
namespace json = k7::json;
namespace protocol = k7::protocol;
namespace websocket = k7::websocket;

namespace {

// Decodes `data` as R; when that works, the encoded form must be stable.
template <class R>
bool decodes(std::string_view data) {
  R first{};
  if (json::Decode(data, first)) return false;
  const std::string once = json::Encode(first);
  R second{};
  Check(!json::Decode(once, second), "an encoded record does not decode");
  Check(json::Encode(second) == once, "a record changed on its way through its JSON form");
  return true;
}

void decodeEvery(std::string_view data) {
  (void)decodes<protocol::GetDeviceMetaKey>(data);
  (void)decodes<protocol::GetDeviceStatus>(data);
  (void)decodes<protocol::GetSingleUser>(data);
  (void)decodes<protocol::GetUsers>(data);
  (void)decodes<protocol::SystemInfo>(data);
  (void)decodes<protocol::SystemStatus>(data);
  (void)decodes<protocol::ActivityMessage>(data);
  (void)decodes<std::vector<protocol::ActivityMessage>>(data);
  (void)decodes<protocol::DeviceLogMessage>(data);
  (void)decodes<protocol::DeviceMetaKeyMessage>(data);
  (void)decodes<protocol::DeviceStatusMessage>(data);
  (void)decodes<protocol::NotifyDeviceMessage>(data);
  (void)decodes<protocol::UserInfo>(data);
  (void)decodes<protocol::UserInfos>(data);
  (void)decodes<protocol::UserChangeMessage>(data);
  (void)decodes<protocol::GroupChangeMessage>(data);
  (void)decodes<protocol::CommandMessage>(data);
  (void)decodes<protocol::ErrorMessage>(data);
  (void)decodes<protocol::DeviceUpgrade>(data);
}

bool isDepthRefusal(const k7::Error& err) { return err.message().find("exceeded max depth") != std::string::npos; }
bool isTypeRefusal(const k7::Error& err) { return err.message().find("json: cannot unmarshal") == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  k7fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(k7fuzz::AsText(data, size));
  auto env = websocket::ParseEnvelope(text);

  // Where the JSON engine reads the text, the envelope reader must not refuse its syntax.
  // (The engine also skips a byte order mark, which the directory never sends.)
  if (json::Parse(text).ok() && !env.ok() && text.rfind("\xEF\xBB\xBF", 0) != 0) {
    Check(isTypeRefusal(env.error()) || isDepthRefusal(env.error()),
          "the envelope reader refused JSON text: " + env.error().message());
  }
  if (!env.ok()) return 0;

  // The record payload is valid JSON text of its own, or absent.
  if (!env->data.empty()) {
    const std::string again = websocket::EncodeEnvelope(env->channel, env->data);
    auto back = websocket::ParseEnvelope(again);
    Check(back.ok() && back->channel == env->channel && back->data == env->data, "an envelope did not read back");
  }

  const std::string shown = websocket::filterOutSensitive(env->channel, env->data);
  if (env->channel == protocol::kChannelDeviceMetaKey) {
    Check(shown == "[" + env->channel + "] ", "the master key message reached the log text");
  }
  if (env->channel == protocol::kChannelUser) {
    protocol::UserInfos infos;
    if (!json::Decode(env->data, infos)) {
      for (const auto& u : infos.Users) {
        for (const auto& [key, secret] : {std::pair{"srpVerifier", &u.SrpVerifier}, std::pair{"srpSalt", &u.SrpSalt},
                                          std::pair{"totpKey", &u.TOTPKey}, std::pair{"hashMeta", &u.HashMeta}}) {
          const std::string field = fmt::format("\"{}\":{}", key, json::Dump(json::Json(*secret)));
          if (*secret != "******") Check(shown.find(field) == std::string::npos, "a user secret in the log text");
        }
      }
    }
  }

  decodeEvery(env->data.empty() ? std::string_view("null") : env->data);
  return 0;
}
