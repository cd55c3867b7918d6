#include "lib/auto_update/download.h"

#include <cctype>
#include <filesystem>
#include <optional>

#include "lib/auto_update/auto_update.h"
#include "lib/utils/files.h"
#include "platform/download.h"
#include "platform/fs.h"

namespace k7::auto_update {
namespace {

// The parts of an address that resolution works on.
struct UrlParts {
  std::string scheme;  // without ":"
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;

  std::string Text() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (authority) out += "//" + *authority;
    out += path;
    if (query) out += "?" + *query;
    return out;
  }
};

UrlParts Parse(std::string_view url) {
  UrlParts p;
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  // A scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  if (auto colon = url.find(':'); colon != std::string_view::npos && colon > 0 &&
                                  std::isalpha(static_cast<unsigned char>(url[0]))) {
    bool scheme = true;
    for (char c : url.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') scheme = false;
    }
    if (scheme) {
      p.scheme = std::string(url.substr(0, colon));
      url.remove_prefix(colon + 1);
    }
  }
  if (url.starts_with("//")) {
    url.remove_prefix(2);
    const size_t end = url.find_first_of("/?");
    p.authority = std::string(url.substr(0, end));
    url = end == std::string_view::npos ? std::string_view() : url.substr(end);
  }
  const size_t q = url.find('?');
  p.path = std::string(url.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(url.substr(q + 1));
  return p;
}

// "." and ".." segments taken out, as a server would read them.
std::string RemoveDotSegments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      const size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      const size_t next = in.find('/', 1);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error TooLarge(const std::string& url, uint64_t limit, std::string_view what) {
  return Refused(Refusal::kTooLarge,
                 fmt::format("Get \"{}\": the answer is larger than the limit of {} bytes ({})", url, limit, what));
}

// One answer: the head decides between following a redirect and taking the body.
class Answer final : public platform::HttpsReceiver {
 public:
  Answer(const std::string& url, const DownloadOptions& options,
         const std::function<Error(std::span<const uint8_t>)>& body)
      : url_(url), options_(options), body_(body) {}

  Result<bool> Head(const platform::HttpsHead& head) override {
    status_ = head.status;
    if (IsRedirect(head.status) && !head.location.empty()) {
      location_ = head.location;
      return false;
    }
    if (options_.max_bytes > 0 && head.length && *head.length > options_.max_bytes) {
      return TooLarge(url_, options_.max_bytes, fmt::format("{} bytes declared", *head.length));
    }
    return true;
  }
  Error Body(std::span<const uint8_t> piece) override {
    received_ += piece.size();
    if (options_.max_bytes > 0 && received_ > options_.max_bytes) {
      return TooLarge(url_, options_.max_bytes, fmt::format("{} bytes received so far", received_));
    }
    return body_(piece);
  }
  const std::optional<std::string>& location() const { return location_; }
  int status() const { return status_; }

 private:
  const std::string& url_;
  const DownloadOptions& options_;
  const std::function<Error(std::span<const uint8_t>)>& body_;
  std::optional<std::string> location_;
  int status_ = 0;
  uint64_t received_ = 0;
};

}  // namespace

bool IsHttps(std::string_view url) {
  constexpr std::string_view prefix = "https://";
  if (url.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
  }
  return true;
}

std::string ResolveUrl(std::string_view base, std::string_view reference) {
  const UrlParts b = Parse(base);
  const UrlParts r = Parse(reference);
  UrlParts t;
  if (!r.scheme.empty()) {
    t = r;
    t.path = RemoveDotSegments(t.path);
    return t.Text();
  }
  t.scheme = b.scheme;
  if (r.authority) {
    t.authority = r.authority;
    t.path = RemoveDotSegments(r.path);
    t.query = r.query;
    return t.Text();
  }
  t.authority = b.authority;
  if (r.path.empty()) {
    t.path = b.path;
    t.query = r.query ? r.query : b.query;
  } else if (r.path.front() == '/') {
    t.path = RemoveDotSegments(r.path);
    t.query = r.query;
  } else {
    std::string merged;
    if (b.authority && b.path.empty()) {
      merged = "/" + r.path;
    } else {
      const size_t slash = b.path.rfind('/');
      merged = (slash == std::string::npos ? "" : b.path.substr(0, slash + 1)) + r.path;
    }
    t.path = RemoveDotSegments(merged);
    t.query = r.query;
  }
  return t.Text();
}

Result<int> Download(const std::string& url, const DownloadOptions& options,
                     const std::function<Error(std::span<const uint8_t>)>& body) {
  if (!IsHttps(url)) {
    return Refused(Refusal::kNotHttps, fmt::format("Get \"{}\": not an https address", url));
  }
  platform::HttpsGetOptions get;
  get.stop = options.stop;
  get.stall_limit = options.stall_limit;
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    Answer answer(current, options, body);
    if (Error err = platform::HttpsGet(current, get, answer)) return err;
    if (!answer.location()) return answer.status();
    if (redirects == kMaxRedirects) return Errorf("Get \"{}\": more than {} redirects", url, kMaxRedirects);
    std::string next = ResolveUrl(current, *answer.location());
    if (!IsHttps(next)) {
      return Refused(Refusal::kNotHttps,
                     fmt::format("Get \"{}\": redirected to \"{}\", which is not an https address", current, next));
    }
    current = std::move(next);
  }
}

Error DownloadToFile(const std::string& path, const std::string& url, const DownloadOptions& options) {
  std::optional<platform::File> file;
  auto ensure = [&]() -> Error {
    if (file) return {};
    auto f = platform::File::Open(path, platform::kReadWrite | platform::kCreate | platform::kTruncate, 0666);
    if (!f.ok()) return f.error();
    file.emplace(std::move(*f));
    return {};
  };
  Error err = Download(url, options, [&](std::span<const uint8_t> piece) -> Error {
                if (Error e = ensure()) return e;
                return file->Write(piece);
              }).error();
  if (!err) err = ensure();  // an answer without a body is an empty file
  if (file) {
    Error close_err = file->Close();
    if (!err) err = close_err;
  }
  // What arrived of a package over the limit is of no use and would take the space
  // the limit protects.
  if (file && RefusalOf(err) == Refusal::kTooLarge) {
    std::error_code ec;
    std::filesystem::remove(utils::PathOf(path), ec);
  }
  return err;
}

Result<Fetched> DownloadToMemory(const std::string& url, const DownloadOptions& options) {
  Fetched out;
  auto status = Download(url, options, [&](std::span<const uint8_t> piece) -> Error {
    out.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  });
  if (!status.ok()) return status.error();
  out.status = *status;
  return out;
}

}  // namespace k7::auto_update
