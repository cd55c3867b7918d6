// The activity template renderer: "[n]" in a display text stands for display argument
// n. The templates come from the catalogue, the arguments from the sign-in component
// and the directory.
//
// Input: parts separated by 0x1E. The first part is an event key (rendered through the
// catalogue, as the uploader does) when it starts with "@", else a template; the other
// parts are the arguments.
//
// Checked: the renderer agrees with a plain scan for "[digits]", in its result and in
// when it refuses (an index past the arguments, a number beyond 64 bits).
#include <climits>

#include "fuzz/fuzz_support.h"
#include "lib/activity/activity.h"

using k7fuzz::Check;
namespace activity = k7::activity;

namespace {

// The rule, written out: every "[" followed by one or more ASCII digits and "]".
k7::Result<std::string> reference(std::string_view t, const std::vector<std::string>& args) {
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] == '[') {
      size_t j = i + 1;
      while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
      if (j > i + 1 && j < t.size() && t[j] == ']') {
        const std::string_view digits = t.substr(i + 1, j - i - 1);
        // Leading zeros do not count towards the size of the number.
        const size_t first = std::min(digits.find_first_not_of('0'), digits.size());
        const std::string_view significant = digits.substr(first);
        if (significant.size() > 19 || (significant.size() == 19 && significant > "9223372036854775807")) {
          return k7::Error::New("out of range");
        }
        size_t n = 0;
        for (char c : significant) n = n * 10 + static_cast<size_t>(c - '0');
        if (n >= args.size()) return k7::Error::New("index out of range");
        out += args[n];
        i = j + 1;
        continue;
      }
    }
    out += t[i++];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  k7fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = k7fuzz::Split(k7fuzz::AsText(data, size), '\x1e');
  const std::vector<std::string> args(parts.begin() + 1, parts.end());
  std::string_view tmpl = parts.front();

  if (!tmpl.empty() && tmpl.front() == '@') {
    k7::db::ActivityCtx a;
    a.Event = std::string(tmpl.substr(1));
    a.Level = static_cast<int>(args.size()) - 1;
    a.Actor = "alice";
    a.DisplayArgs = args;
    auto m = activity::ToMessage(a);
    const auto& catalogue = activity::Catalogue();
    auto it = catalogue.find(a.Event);
    Check(m.ok() == (it != catalogue.end() && reference(it->second, args).ok()), "an activity message made or refused wrongly");
    if (m.ok()) {
      Check(m->Event == *reference(it->second, args), "an activity text rendered wrongly");
      Check(m->Level == activity::LevelName(a.Level), "the level name");
    }
    return 0;
  }

  auto got = activity::replaceWithArgs(tmpl, args);
  auto want = reference(tmpl, args);
  Check(got.ok() == want.ok(), "the renderer refused or accepted against the rule");
  if (got.ok()) Check(*got == *want, "the renderer's text differs from the rule");
  return 0;
}
