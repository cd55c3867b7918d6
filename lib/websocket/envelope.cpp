/*
 * Checks and takes apart the JSON text of incoming envelopes and assembles the text of outgoing
 * ones. ParseEnvelope drives a Scanner across the input: keys and a string channel are decoded,
 * while other values are only checked for syntax and passed over. The record is handed on as a
 * slice of the caller's text, so that text must outlive the view. Syntax errors stop the parse at
 * once, but a value of the wrong type is reported only after the whole text has proved valid.
 * EncodeEnvelope pastes an already encoded record in unchecked.
 */
#include "lib/websocket/envelope.h"

#include <vector>

#include "lib/utils/utf8.h"

namespace k7::websocket {
namespace {

// Nesting deeper than this is refused, so no later stage meets unbounded depth.
constexpr size_t kMaxDepth = 10000;

// A validating one-pass reader of JSON text. It builds nothing: it checks the syntax
// and decodes only the strings it is asked for.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t pos() const { return i_; }
  bool AtEnd() const { return i_ >= s_.size(); }
  // Gives '\0' at the end, so callers can compare without a bounds check. A real NUL byte in the
  // text looks the same here; Unexpected tells the two apart through AtEnd.
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }

  void SkipWs() {
    while (!AtEnd() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // Reports the byte at the current position, so callers must leave i_ on the offending byte.
  // Printable ASCII is shown as it is, anything else in hex: a line feed appears as '\x0a'.
  Error Unexpected(std::string_view context) const {
    if (AtEnd()) return Error::New("unexpected end of JSON input");
    char c = s_[i_];
    std::string shown = c >= 0x20 && c < 0x7f ? fmt::format("'{}'", c) : fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
    return Errorf("invalid character {} {}", shown, context);
  }

  // Skips white space first; on a mismatch the unexpected character is not consumed.
  Error Expect(char c, std::string_view context) {
    SkipWs();
    if (Peek() != c) return Unexpected(context);
    ++i_;
    return {};
  }

  // A string at the current position (after white space); decoded into `out` when given.
  Error String(std::string* out) {
    SkipWs();
    if (Peek() != '"') return Unexpected("looking for beginning of object key string");
    ++i_;
    for (;;) {
      if (AtEnd()) return Error::New("unexpected end of JSON input");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return Unexpected("in string literal");
      if (c >= 0x80) {
        char32_t cp;
        const size_t n = DecodeUtf8(s_, i_, &cp);
        if (n == 0) return invalidUnicode(fmt::format("ill-formed UTF-8 byte 0x{:02X}", c), i_);
        // The checked sequence is already UTF-8, so its bytes are copied unchanged.
        if (out) out->append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      if (c != '\\') {
        if (out) *out += static_cast<char>(c);
        ++i_;
        continue;
      }
      ++i_;
      if (AtEnd()) return Error::New("unexpected end of JSON input");
      char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/':
          if (out) *out += e;
          break;
        case 'b': if (out) *out += '\b'; break;
        case 'f': if (out) *out += '\f'; break;
        case 'n': if (out) *out += '\n'; break;
        case 'r': if (out) *out += '\r'; break;
        case 't': if (out) *out += '\t'; break;
        case 'u': {
          // A surrogate must be the high half of a pair whose low half follows at once;
          // anything else names no character and refuses the text, as the record
          // decoder refuses it.
          const size_t at = i_ - 2;
          char32_t cp;
          if (auto err = Hex4(cp)) return err;
          if (cp >= 0xDC00 && cp < 0xE000) return loneSurrogate(cp, at);
          if (cp >= 0xD800 && cp < 0xDC00) {
            // Hex4 leaves i_ no further than the end of the text, so substr cannot throw; a rest
            // shorter than two characters just compares unequal.
            if (s_.substr(i_, 2) != "\\u") return loneSurrogate(cp, at);
            i_ += 2;
            char32_t lo;
            if (auto err = Hex4(lo)) return err;
            if (lo < 0xDC00 || lo >= 0xE000) return loneSurrogate(cp, at);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out) AppendUtf8(*out, cp);
          break;
        }
        default:
          // Steps back onto the escape letter, which was already consumed, so that the error shows
          // it.
          --i_;
          return Unexpected("in string escape code");
      }
    }
  }

  // One complete value of any kind, without recursion.
  Error Value() {
    // The closing characters still awaited, innermost last; this takes the place of the call
    // stack. In [1,{"a":2}] the stack grows to ] } and is popped back to empty, which ends the
    // value.
    std::vector<char> closers;
    for (;;) {
      SkipWs();
      switch (Peek()) {
        case '{':
          ++i_;
          SkipWs();
          // An empty object is already a complete value: nothing is pushed, and the break leads to
          // the after-value loop. It therefore does not count towards the depth limit.
          if (Peek() == '}') {
            ++i_;
            break;
          }
          if (closers.size() >= kMaxDepth) return Error::New("exceeded max depth");
          closers.push_back('}');
          if (auto err = Key()) return err;
          continue;
        case '[':
          ++i_;
          SkipWs();
          if (Peek() == ']') {
            ++i_;
            break;
          }
          if (closers.size() >= kMaxDepth) return Error::New("exceeded max depth");
          closers.push_back(']');
          // Goes on to read the first element. After a comma the outer loop likewise demands a
          // value, so the ] in [1,] is refused by Scalar.
          continue;
        case '"':
          if (auto err = String(nullptr)) return err;
          break;
        default:
          if (auto err = Scalar()) return err;
          break;
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        // Returns before skipping white space, so pos() stands directly behind the value;
        // ParseEnvelope relies on this to cut out the record exactly.
        if (closers.empty()) return {};
        SkipWs();
        const char closer = closers.back();
        if (Peek() == closer) {
          ++i_;
          closers.pop_back();
          continue;
        }
        if (Peek() != ',') {
          return Unexpected(closer == '}' ? "after object key:value pair" : "after array element");
        }
        ++i_;
        if (closer == '}') {
          if (auto err = Key()) return err;
        }
        break;
      }
    }
  }

  // "key": (the key is not kept)
  Error Key() {
    if (auto err = String(nullptr)) return err;
    return Expect(':', "after object key");
  }

  // Compares only the word's own length and consumes nothing on a mismatch. In "nullx" the word
  // matches, and the x is refused by whatever the caller expects next.
  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

 private:
  // Checks the form of a number without converting it, so its size cannot overflow anything. A
  // leading zero ends the integer part: for 012 the scan stops after 0 and the caller refuses the
  // 1.
  Error Scalar() {
    if (Literal("true") || Literal("false") || Literal("null")) return {};
    auto digit = [&] { return !AtEnd() && s_[i_] >= '0' && s_[i_] <= '9'; };
    const size_t start = i_;
    if (Peek() == '-') ++i_;
    if (Peek() == '0') {
      ++i_;
    } else if (digit()) {
      while (digit()) ++i_;
    } else {
      if (i_ != start) return Unexpected("in numeric literal");
      return Unexpected("looking for beginning of value");
    }
    if (Peek() == '.') {
      ++i_;
      if (!digit()) return Unexpected("after decimal point in numeric literal");
      while (digit()) ++i_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++i_;
      if (Peek() == '+' || Peek() == '-') ++i_;
      if (!digit()) return Unexpected("in exponent of numeric literal");
      while (digit()) ++i_;
    }
    return {};
  }

  static Error invalidUnicode(std::string_view what, size_t at) {
    return Wrapf(json::ErrInvalidUnicode(), "{}: {} at offset {}", json::ErrInvalidUnicode(), what, at);
  }
  static Error loneSurrogate(char32_t cp, size_t at) {
    return invalidUnicode(fmt::format("lone surrogate \\u{:04X}", static_cast<uint32_t>(cp)), at);
  }

  // Reads exactly four hex digits, so the result is at most 0xFFFF: "00e9" gives 0xE9. On a bad
  // digit i_ stays on it for the error message.
  Error Hex4(char32_t& cp) {
    if (i_ + 4 > s_.size()) return Error::New("unexpected end of JSON input");
    cp = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      char c = s_[i_];
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) return Unexpected("in \\u hexadecimal character escape");
      cp = cp * 16 + static_cast<char32_t>(v);
    }
    return {};
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Names a value by its first character. Callers must have validated the value and dealt with
// objects and null themselves, since both would come out as "number".
std::string_view KindAt(char c) {
  switch (c) {
    case '[': return "array";
    case '"': return "string";
    case 't': case 'f': return "bool";
    default: return "number";
  }
}

}  // namespace

Result<EnvelopeView> ParseEnvelope(std::string_view text) {
  Scanner sc(text);
  EnvelopeView env;
  // Held back until the end, so that a syntax error later in the text takes precedence.
  Error type_error;
  sc.SkipWs();
  if (sc.Peek() != '{') {
    const char first = sc.Peek();
    // A bare null is accepted and yields an empty envelope without an error.
    const bool null = sc.Literal("null");
    if (!null) {
      if (auto err = sc.Value()) return err;
      type_error = Errorf("json: cannot unmarshal {} into value of type object", KindAt(first));
    }
  } else {
    (void)sc.Expect('{', "");
    sc.SkipWs();
    if (sc.Peek() == '}') {
      (void)sc.Expect('}', "");
    } else {
      for (;;) {
        std::string key;
        if (auto err = sc.String(&key)) return err;
        if (auto err = sc.Expect(':', "after object key")) return err;
        sc.SkipWs();
        const size_t start = sc.pos();
        if (json::EqualFold(key, "channel") && sc.Peek() == '"') {
          std::string channel;
          if (auto err = sc.String(&channel)) return err;
          // With repeated keys the last string wins; a later null channel leaves the earlier one
          // in place.
          env.channel = std::move(channel);
        } else {
          if (auto err = sc.Value()) return err;
          if (json::EqualFold(key, "data")) {
            env.data = text.substr(start, sc.pos() - start);
          } else if (json::EqualFold(key, "channel") && text.substr(start, sc.pos() - start) != "null" && !type_error) {
            // The first type error is kept, even if a valid channel string follows.
            type_error = Errorf("json: cannot unmarshal {} into value of type string (field \"channel\")",
                                text[start] == '{' ? std::string_view("object") : KindAt(text[start]));
          }
        }
        sc.SkipWs();
        if (sc.Peek() == ',') {
          (void)sc.Expect(',', "");
          // The next round demands a quoted key, so a comma before the closing brace is refused.
          continue;
        }
        if (auto err = sc.Expect('}', "after object key:value pair")) return err;
        break;
      }
    }
  }
  sc.SkipWs();
  if (!sc.AtEnd()) return sc.Unexpected("after top-level value");
  if (type_error) return type_error;
  return env;
}

// The channel is quoted and escaped by the JSON encoder, while the record goes in as given. For
// channel ab, `data_pos` is 23: 11 characters up to the first colon, 4 for "ab" with its quotes
// and 8 for the data key.
std::string EncodeEnvelope(std::string_view channel, std::string_view data_json, size_t* data_pos) {
  std::string out = "{\"channel\":";
  out += json::Dump(json::Json(std::string(channel)));
  out += ",\"data\":";
  if (data_pos) *data_pos = out.size();
  out += data_json;
  out += '}';
  return out;
}

}  // namespace k7::websocket
