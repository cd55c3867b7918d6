// UTF-8: decoding one sequence and encoding one code point.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace k7 {

// Decodes one UTF-8 sequence at `i`. Returns the length used, or 0 when the bytes
// there are not well-formed UTF-8 (overlong forms and surrogates included).
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* out);
// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace k7
