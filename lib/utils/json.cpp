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

const Error& ErrInvalidUnicode() {
  static const Error e = Error::New("invalid Unicode in string literal");
  return e;
}

Result<Json> Parse(std::string_view text) {
  // The engine takes a NUL byte for the end of the input and ignores whatever follows
  // it. No JSON text holds one (it is neither white space nor allowed unescaped in a
  // string), so a NUL anywhere refuses the text, as the envelope reader refuses it.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Errorf("json: invalid character '\\x00' at offset {}", nul);
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    std::string message = std::string("json: ") + e.what();
    // The engine's texts for ill-formed UTF-8 and unpaired surrogate escapes.
    const std::string_view what = e.what();
    if (what.find("invalid string: surrogate U+") != std::string_view::npos ||
        what.find("invalid string: ill-formed UTF-8") != std::string_view::npos) {
      return Error::Wrapped(std::move(message), ErrInvalidUnicode());
    }
    return Error::New(std::move(message));
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
}

}  // namespace k7::json
