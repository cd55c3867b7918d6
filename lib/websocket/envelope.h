// The cloud envelope {"channel": ..., "data": ...}: every cloud message in either
// direction is one, sent as one websocket text message.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "lib/utils/error.h"
#include "lib/utils/json.h"

namespace k7::websocket {

struct Message {
  std::string Channel;
  json::RawJson Data;  // the channel's record, embedded as JSON
  static constexpr auto Fields() { return std::tuple{json::F("channel", &Message::Channel), json::F("data", &Message::Data)}; }
};

// An incoming envelope, read in one pass over the text: `data` is the record's JSON
// text exactly as it stands in `text` (a view into it; "null" for a null record,
// empty when absent). Keys are matched without regard to case, unknown keys are
// ignored, and the whole text must be valid JSON.
struct EnvelopeView {
  std::string channel;
  std::string_view data;
};
Result<EnvelopeView> ParseEnvelope(std::string_view text);

// {"channel":<channel>,"data":<data_json>} without white space; `data_json` must be
// valid JSON text. `data_pos` receives the offset of the data within the result.
std::string EncodeEnvelope(std::string_view channel, std::string_view data_json, size_t* data_pos = nullptr);

}  // namespace k7::websocket
