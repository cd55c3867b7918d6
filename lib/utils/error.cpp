/*
 * Builds errors as shared, immutable nodes linked from wrapper to cause, and walks that chain to
 * compare, search or print them. An empty pointer means no error, and the accessors accept it.
 * Identity is the node's address, so copies of an error are equal while two errors with the same
 * text are not.
 */
#include "lib/utils/error.h"

namespace k7 {

Error Error::New(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error Error::Code(std::string text, std::string_view domain, long code, int sys_errno) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->domain = std::string(domain);
  rep->code = code;
  rep->sys_errno = sys_errno;
  return Error(std::move(rep));
}

Error Error::Wrapped(std::string text, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  // Shares the cause's node instead of copying it, which is what lets Is() recognise it by
  // address. Domain and code are not taken over: code() on a wrapper gives 0, and Find() reaches
  // the coded error beneath.
  rep->cause = cause.rep_;
  return Error(std::move(rep));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  return Wrapped(std::move(text), cause);
}

const std::string& Error::message() const {
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // No error matches only no error; it is not found at the end of a chain.
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

std::optional<Error> Error::Find(std::string_view domain) const {
  for (auto r = rep_; r; r = r->cause) {
    if (r->domain == domain) return Error(r);
  }
  return std::nullopt;
}

std::string_view Error::domain() const { return rep_ ? std::string_view(rep_->domain) : std::string_view(); }
long Error::code() const { return rep_ ? rep_->code : 0; }
int Error::sys_errno() const { return rep_ ? rep_->sys_errno : 0; }

std::string Error::Describe() const {
  if (!rep_) return "<nil>";
  std::string out;
  int depth = 0;
  for (const Rep* r = rep_.get(); r; r = r->cause.get(), ++depth) {
    if (depth) out += ", cause: ";
    out += "&Error{msg:\"" + r->text + "\"";
    if (!r->domain.empty()) {
      out += fmt::format(", domain:\"{}\", code:{}, sysErrno:{}", r->domain, r->code, r->sys_errno);
    }
  }
  // The nodes were left open to nest, so each is closed here: "b" wrapping "a" gives
  // &Error{msg:"b", cause: &Error{msg:"a"}}.
  for (int i = 0; i < depth; ++i) out += "}";
  return out;
}

}  // namespace k7
