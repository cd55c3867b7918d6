#include "lib/handler/answer_stream.h"

#include <map>
#include <optional>

#include "lib/utils/system_lock.h"

namespace k7::handler {
namespace {

using json::Json;

// How many records a read takes between looks at whether the service is stopping.
constexpr size_t kStopCheckEvery = 500;

enum class Field { kOther, kNotFound, kForbidden, kUsers, kIDType };

// The field a key names, as the record decoder matches it: exactly, else without
// regard to letter case.
Field FieldOf(const std::string& key) {
  static const std::pair<const char*, Field> kFields[] = {{"notFound", Field::kNotFound},
                                                          {"forbidden", Field::kForbidden},
                                                          {"users", Field::kUsers},
                                                          {"idType", Field::kIDType}};
  for (const auto& [name, f] : kFields) {
    if (key == name) return f;
  }
  for (const auto& [name, f] : kFields) {
    if (json::EqualFold(key, name)) return f;
  }
  return Field::kOther;
}

const char* KindOf(const Json& j) { return j.type_name(); }

// One occurrence of a known key at the top of the answer.
struct Occurrence {
  Field field = Field::kOther;
  std::string key;  // as written
  bool null = false;
  std::optional<std::string> text;  // idType
  std::vector<std::string> strings;  // notFound, forbidden
  size_t users = 0;
};

// Events of the engine's reader; nothing is kept but what the answer's lists hold, and
// each record only while it is decoded.
class AnswerSax final : public Json::json_sax_t {
 public:
  using OnUser = std::function<void(int, size_t, protocol::UserInfo&&)>;
  // `only`: the one "users" occurrence whose records are wanted (-1: every one, and
  // everything else checked and collected).
  AnswerSax(int only, OnUser on_user) : only_(only), on_user_(std::move(on_user)) {}

  const Error& error() const { return err_; }
  std::vector<Occurrence>& occurrences() { return occ_; }
  // Ends the reading after the record being handed on; `why` becomes the error.
  void Stop(Error why) {
    if (!err_) err_ = std::move(why);
    stopped_ = true;
  }

  bool null() override { return Scalar(Json(nullptr)); }
  bool boolean(bool v) override { return Scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return Scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Scalar(Json(v)); }
  bool string(string_t& v) override {
    if (in_elem_ || skip_ > 0) return Forward([&](auto& d) { return d.string(v); });
    if (depth_ == 1 && cur_.field == Field::kIDType) {
      cur_.text = v;
      EndValue();
      return true;
    }
    if (depth_ == 2 && (cur_.field == Field::kNotFound || cur_.field == Field::kForbidden)) {
      if (Collecting()) cur_.strings.push_back(std::move(v));
      return true;
    }
    return Scalar(Json(v));
  }
  bool binary(binary_t&) override { return Fail("binary data in an answer"); }

  bool start_object(std::size_t n) override {
    if (in_elem_ || skip_ > 0) return Open([&](auto& d) { return d.start_object(n); });
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) return OpenValue(false);
    return OpenElement(true, n);
  }
  bool end_object() override {
    if (in_elem_ || skip_ > 0) return Close([&](auto& d) { return d.end_object(); });
    if (depth_ == 1) {
      depth_ = 0;
      done_ = true;
    }
    return true;
  }
  bool start_array(std::size_t n) override {
    if (in_elem_ || skip_ > 0) return Open([&](auto& d) { return d.start_array(n); });
    if (depth_ == 0) return Fail("cannot unmarshal array into the answer, an object");
    if (depth_ == 1) return OpenValue(true);
    return OpenElement(false, n);
  }
  bool end_array() override {
    if (in_elem_ || skip_ > 0) return Close([&](auto& d) { return d.end_array(); });
    // The end of a list at the top.
    depth_ = 1;
    EndValue();
    return true;
  }
  bool key(string_t& k) override {
    if (in_elem_ || skip_ > 0) return Forward([&](auto& d) { return d.key(k); });
    cur_ = Occurrence{FieldOf(k), k};
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string what = e.what();
    return Fail(what);
  }

 private:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

  bool Fail(std::string text) {
    if (!err_) err_ = Error::New("json: " + std::move(text));
    return false;
  }

  // Whether this occurrence's values are wanted (collected, or handed on).
  bool Collecting() const { return only_ < 0; }
  bool WantUsers() const { return only_ < 0 || only_ == static_cast<int>(users_index_); }

  // A value at the top (depth 1) that opens an array or an object.
  bool OpenValue(bool array) {
    switch (cur_.field) {
      case Field::kOther:
        skip_ = 1;
        return true;
      case Field::kIDType:
        return Fail(fmt::format("cannot unmarshal {} into field {} of type string", array ? "array" : "object",
                                cur_.key));
      default:
        if (!array) return Fail(fmt::format("cannot unmarshal object into field {} of type array", cur_.key));
        depth_ = 2;
        if (cur_.field == Field::kUsers) users_index_ = users_seen_++;
        return true;
    }
  }

  // The end of a value at the top: its occurrence is kept.
  void EndValue() {
    if (cur_.field != Field::kOther && Collecting()) occ_.push_back(std::move(cur_));
    cur_ = Occurrence{};
  }

  // An element of a list at the top that opens an array or an object.
  bool OpenElement(bool object, std::size_t n) {
    if (cur_.field != Field::kUsers) {
      return Fail(fmt::format("cannot unmarshal {} into an element of {}, a string", object ? "object" : "array",
                              cur_.key));
    }
    if (!WantUsers()) {
      skip_ = 1;
      return true;
    }
    elem_ = Json();
    dom_.emplace(elem_, false);
    in_elem_ = 1;
    return object ? dom_->start_object(n) : dom_->start_array(n);
  }

  bool Scalar(Json v) {
    if (in_elem_ || skip_ > 0) {
      return Forward([&](auto& d) {
        switch (v.type()) {
          case Json::value_t::null: return d.null();
          case Json::value_t::boolean: return d.boolean(v.get<bool>());
          case Json::value_t::number_integer: return d.number_integer(v.get<int64_t>());
          case Json::value_t::number_unsigned: return d.number_unsigned(v.get<uint64_t>());
          case Json::value_t::number_float: return d.number_float(v.get<double>(), "");
          default: {
            auto s = v.get<std::string>();
            return d.string(s);
          }
        }
      });
    }
    // A null answer is an empty one, as the decoder leaves a record as it is for null.
    if (depth_ == 0) return v.is_null() || Fail(fmt::format("cannot unmarshal {} into the answer, an object", KindOf(v)));
    if (depth_ == 1) {
      if (cur_.field == Field::kOther) {
        EndValue();
        return true;
      }
      if (!v.is_null()) {
        return Fail(fmt::format("cannot unmarshal {} into field {} of type {}", KindOf(v), cur_.key,
                                cur_.field == Field::kIDType ? "string" : "array"));
      }
      cur_.null = true;
      if (cur_.field == Field::kUsers) users_index_ = users_seen_++;
      EndValue();
      return true;
    }
    // An element of a list.
    if (cur_.field == Field::kUsers) {
      if (!WantUsers()) return true;
      return Record(std::move(v));
    }
    // A null element leaves the text empty, as the decoder does.
    if (!v.is_null()) {
      return Fail(fmt::format("cannot unmarshal {} into an element of {}, a string", KindOf(v), cur_.key));
    }
    if (Collecting()) cur_.strings.emplace_back();
    return true;
  }

  // One element of "users", decoded as the record decoder decodes it.
  bool Record(Json j) {
    protocol::UserInfo u;
    if (Error err = json::FromJson(j, u)) {
      return Fail(fmt::format("element {} of {}: {}", cur_.users, cur_.key, err.message()));
    }
    if (on_user_) on_user_(static_cast<int>(users_index_), cur_.users, std::move(u));
    ++cur_.users;
    return !stopped_;
  }

  template <class F>
  bool Forward(F&& f) {
    if (skip_ > 0) return true;  // nothing of a skipped value is kept
    if (!f(*dom_)) return Fail("unreadable record");
    if (in_elem_ == 0) return Finish();
    return true;
  }
  template <class F>
  bool Open(F&& f) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    ++in_elem_;
    return f(*dom_) || Fail("unreadable record");
  }
  template <class F>
  bool Close(F&& f) {
    if (skip_ > 0) {
      if (--skip_ == 0 && depth_ == 1) EndValue();
      return true;
    }
    if (!f(*dom_)) return Fail("unreadable record");
    if (--in_elem_ == 0) return Finish();
    return true;
  }
  bool Finish() {
    dom_.reset();
    in_elem_ = 0;
    Json j = std::move(elem_);
    elem_ = Json();
    return Record(std::move(j));
  }

  int only_;
  OnUser on_user_;
  Error err_;
  int depth_ = 0;     // 0 outside, 1 in the answer, 2 in one of its lists
  int skip_ = 0;      // nesting of a value skipped whole
  int in_elem_ = 0;   // nesting of the record being built
  bool done_ = false;
  bool stopped_ = false;
  Occurrence cur_;
  size_t users_seen_ = 0, users_index_ = 0;  // "users" occurrences so far, and this one's number
  std::vector<Occurrence> occ_;
  Json elem_;
  std::optional<Dom> dom_;
};

Error Run(std::string_view data, AnswerSax& sax) {
  // The engine takes a NUL byte for the end of the input (see json::Parse).
  if (const size_t nul = data.find('\0'); nul != std::string_view::npos) {
    return Errorf("json: invalid character '\\x00' at offset {}", nul);
  }
  bool whole = false;
  try {
    whole = Json::sax_parse(data.begin(), data.end(), &sax);
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
  if (sax.error()) return sax.error();
  if (!whole) return Error::New("json: not a valid answer");
  return {};
}

// The occurrence of a field that counts, as the decoder sees a text with a key named
// more than once: equal keys keep the last value at the first's place, and of the keys
// that name the field the last place wins.
// `textOnly`: a key whose value is null does not count (the decoder leaves a text as it
// is for a null, where it empties a list).
const Occurrence* Winner(const std::vector<Occurrence>& occ, Field field, bool textOnly = false) {
  std::map<std::string, std::pair<size_t, const Occurrence*>> by_key;  // key -> (first place, last value)
  size_t place = 0;
  for (const auto& o : occ) {
    ++place;
    if (o.field != field) continue;
    auto [it, fresh] = by_key.try_emplace(o.key, place, &o);
    if (!fresh) it->second.second = &o;
  }
  const Occurrence* winner = nullptr;
  size_t best = 0;
  for (const auto& [key, v] : by_key) {
    if (textOnly && !v.second->text) continue;
    if (v.first >= best) {
      best = v.first;
      winner = v.second;
    }
  }
  return winner;
}

}  // namespace

Error ReadAnswer(std::string_view data, AnswerOutline& outline,
                 const std::function<void(size_t, protocol::UserInfo&&)>& onUser) {
  outline = {};
  // The records of the first "users" occurrence go straight through: a text names the
  // key once, nearly always.
  AnswerSax sax(-1, [&](int occurrence, size_t index, protocol::UserInfo&& u) {
    if (onUser && occurrence == 0) onUser(index, std::move(u));
    if (index % kStopCheckEvery == kStopCheckEvery - 1 && utils::IsServiceAborted()) {
      sax.Stop(utils::ErrServiceAborted());
    }
  });
  if (Error err = Run(data, sax)) return err;
  auto& occ = sax.occurrences();
  if (const auto* w = Winner(occ, Field::kIDType, true)) outline.idType = *w->text;
  if (const auto* w = Winner(occ, Field::kNotFound)) outline.notFound = w->strings;
  if (const auto* w = Winner(occ, Field::kForbidden)) outline.forbidden = w->strings;
  const Occurrence* users = Winner(occ, Field::kUsers);
  int number = 0;
  for (const auto& o : occ) {
    if (o.field != Field::kUsers) continue;
    if (&o == users) {
      outline.users = o.users;
      outline.usersOccurrence = number;
    }
    ++number;
  }
  // What went through was not the list that counts (or not all of it).
  outline.handedOnOther = onUser && number > 1;
  return {};
}

Error ReadAnswerUsers(std::string_view data, const AnswerOutline& outline, size_t piece,
                      const std::function<void(size_t, std::vector<protocol::UserInfo>&&)>& onPiece) {
  if (outline.usersOccurrence < 0 || outline.users == 0) return {};
  std::vector<protocol::UserInfo> batch;
  size_t first = 0;
  AnswerSax sax(outline.usersOccurrence, [&](int, size_t index, protocol::UserInfo&& u) {
    if (batch.empty()) first = index;
    batch.push_back(std::move(u));
    if (batch.size() >= piece) {
      onPiece(first, std::move(batch));
      batch.clear();
      // A stopping service leaves the rest of a large answer unread.
      if (utils::IsServiceAborted()) sax.Stop(utils::ErrServiceAborted());
    }
  });
  if (Error err = Run(data, sax)) return err;
  if (!batch.empty()) onPiece(first, std::move(batch));
  return {};
}

}  // namespace k7::handler
