// A small service for the service wrapper's tests: the wrapper drives it as it drives
// the agent. It appends what happens to a journal file:
//   arg <hex of each argument as received>, start, stop, result <ok | error text>
//   k7-svc-helper <service name> <journal> ok | fail-start | fail-stop
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "platform/service.h"

namespace {

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Utf8(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

class Journal {
 public:
  explicit Journal(const std::wstring& path) : path_(path) {}
  void Add(const std::string& line) const {
    FILE* f = _wfopen(path_.c_str(), L"ab");
    if (!f) return;
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }

 private:
  std::wstring path_;
};

class Program : public k7::platform::ServiceProgram {
 public:
  Program(const Journal& journal, std::string mode) : journal_(journal), mode_(std::move(mode)) {}
  k7::Error Start() override {
    if (mode_ == "fail-start") return k7::Error::New("start refused on purpose");
    journal_.Add("start");
    return {};
  }
  k7::Error Stop() override {
    journal_.Add("stop");
    if (mode_ == "fail-stop") return k7::Error::New("stop failed on purpose");
    return {};
  }

 private:
  const Journal& journal_;
  std::string mode_;
};

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv || argc != 4) return 2;
  Journal journal(argv[2]);
  for (int i = 1; i < argc; ++i) journal.Add("arg " + Hex(Utf8(argv[i])));
  Program program(journal, Utf8(argv[3]));
  auto svc = k7::platform::Service::New({Utf8(argv[1]), "k7 test service", "k7 test service"}, program);
  if (!svc.ok()) return 3;
  k7::Error err = (*svc)->Run();
  journal.Add(err ? "result " + err.message() : std::string("result ok"));
  return 0;
}
