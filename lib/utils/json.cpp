#include "lib/utils/json.h"

namespace k7::json {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error TypeError(const Json& j, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into value of type {}", j.type_name(), want);
}

std::string Dump(const Json& j) {
  // Invalid UTF-8 is replaced rather than refused, so a record with a stray byte
  // still encodes.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
}

}  // namespace k7::json
