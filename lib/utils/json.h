// JSON records. A record is declared once, with its fields and JSON keys in order:
//
//   struct Foo {
//     std::string Name;
//     int64_t Size = 0;
//     static constexpr auto Fields() { return std::tuple{json::F("name", &Foo::Name),
//                                                         json::F("size", &Foo::Size)}; }
//   };
//
// and encoding and decoding follow from that declaration: fields in declaration order
// without white space, byte strings as padded standard base64, an empty byte string or
// list written as null; on reading, keys matched without regard to letter case, unknown
// keys ignored, missing keys and nulls leaving the field as it was.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "lib/utils/encoding.h"
#include "lib/utils/error.h"

namespace k7::json {

using Json = nlohmann::ordered_json;

template <class C, class M>
struct Field {
  const char* key;
  M C::*member;
};
template <class C, class M>
constexpr Field<C, M> F(const char* key, M C::*member) {
  return {key, member};
}

template <class T>
concept Record = requires { T::Fields(); };

// Raw JSON text carried unchanged (an envelope's payload, for example).
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

bool EqualFold(std::string_view a, std::string_view b);
Error TypeError(const Json& j, std::string_view want);
std::string Dump(const Json& j);
// Parses one JSON text; trailing content other than white space is an error.
Result<Json> Parse(std::string_view text);
// Strings of a JSON text must be well-formed Unicode: an ill-formed UTF-8 byte, or a \u
// escape of a UTF-16 surrogate that is not one half of a pair, names no character.
// Every reader of JSON text here (Parse, and the cloud envelope reader) refuses such a
// text with this error, wrapped with what was found where, so no reader lets through
// what another would refuse.
const Error& ErrInvalidUnicode();  // "invalid Unicode in string literal"

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---- encoding ----

template <class T>
Json ToJson(const T& v);

template <Record T>
Json RecordToJson(const T& rec) {
  Json j = Json::object();
  std::apply([&](const auto&... f) { ((j[f.key] = ToJson(rec.*(f.member))), ...); }, T::Fields());
  return j;
}

template <class T>
Json ToJson(const T& v) {
  if constexpr (Record<T>) {
    return RecordToJson(v);
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (v.text.empty()) return nullptr;
    auto parsed = Parse(v.text);
    return parsed.ok() ? std::move(*parsed) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return Json(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (v.empty()) return nullptr;
    return Base64Encode(v);
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) return nullptr;
    Json a = Json::array();
    for (const auto& e : v) a.push_back(ToJson(e));
    return a;
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) return nullptr;
    Json o = Json::object();
    for (const auto& [k, e] : v) o[k] = ToJson(e);
    return o;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return nullptr;
    // A byte string that is present is written as text, an empty one too ("").
    if constexpr (std::is_same_v<typename T::value_type, Bytes>) return Base64Encode(*v);
    return ToJson(*v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Compact text in declaration order.
template <class T>
std::string Encode(const T& v) {
  return Dump(ToJson(v));
}

// ---- decoding ----

template <class T>
Error FromJson(const Json& j, T& out);

template <Record T>
Error RecordFromJson(const Json& j, T& out) {
  if (!j.is_object()) return TypeError(j, "object");
  constexpr auto fields = T::Fields();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    Error err;
    bool matched = false;
    auto try_field = [&](const auto& f, bool exact) {
      if (matched) return;
      if (exact ? key != f.key : !EqualFold(key, f.key)) return;
      matched = true;
      err = FromJson(it.value(), out.*(f.member));
      if (err) err = Wrapf(err, "{} (field \"{}\")", err.message(), f.key);
    };
    std::apply([&](const auto&... f) { (try_field(f, true), ...); }, fields);
    std::apply([&](const auto&... f) { (try_field(f, false), ...); }, fields);
    if (err) return err;
  }
  return {};
}

template <class T>
Error FromJson(const Json& j, T& out) {
  if (j.is_null()) {
    // null leaves a value as it is, but clears lists, byte strings, maps and optionals.
    if constexpr (IsVector<T>::value || IsMap<T>::value || IsOptional<T>::value) out = T{};
    if constexpr (std::is_same_v<T, RawJson>) out.text = "null";
    if constexpr (std::is_same_v<T, Json>) out = nullptr;
    return {};
  }
  if constexpr (Record<T>) {
    return RecordFromJson(j, out);
  } else if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return {};
  } else if constexpr (std::is_same_v<T, RawJson>) {
    out.text = Dump(j);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return TypeError(j, "bool");
    out = j.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned()) {
      auto v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeError(j, "integer of this width");
      out = static_cast<T>(v);
      return {};
    }
    if (j.is_number_integer()) {
      auto v = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return TypeError(j, "unsigned integer");
        if (static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) return TypeError(j, "integer of this width");
      } else {
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
          return TypeError(j, "integer of this width");
      }
      out = static_cast<T>(v);
      return {};
    }
    return TypeError(j, "integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return TypeError(j, "number");
    out = j.get<T>();
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return TypeError(j, "string");
    out = j.get<std::string>();
    return {};
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!j.is_string()) return TypeError(j, "base64 string");
    auto b = Base64Decode(j.get_ref<const std::string&>());
    if (!b.ok()) return b.error();
    out = std::move(*b);
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return TypeError(j, "array");
    T v;
    v.reserve(j.size());
    for (const auto& e : j) {
      typename T::value_type item{};
      if (auto err = FromJson(e, item)) return err;
      v.push_back(std::move(item));
    }
    out = std::move(v);
    return {};
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) return TypeError(j, "object");
    T m;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type item{};
      if (auto err = FromJson(it.value(), item)) return err;
      m[it.key()] = std::move(item);
    }
    out = std::move(m);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type item{};
    if (auto err = FromJson(j, item)) return err;
    out = std::move(item);
    return {};
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class T>
Error Decode(std::string_view text, T& out) {
  auto j = Parse(text);
  if (!j.ok()) return j.error();
  return FromJson(*j, out);
}

}  // namespace k7::json
