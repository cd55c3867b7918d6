// A sign-in pipe client of a process of its own, for the tests of how the server
// shares its connections out (Linux):
//   signin_pipe_client <path> <real uid or -> <count> call
//       opens <count> connections, sends one message on each and prints per
//       connection "served" (answered) or "refused" (ended without an answer)
//   signin_pipe_client <path> <real uid or -> <count> stall
//       opens <count> connections that send nothing, prints "ready", and holds them
//       until its standard input ends
//   signin_pipe_client <path> <real uid or -> <count> send <message>
//       sends <message> on each of <count> connections at once, then waits up to 60 s
//       for each answer and prints "served" or "refused" per connection
// With a real uid the process first takes that real user while staying root, as a
// set-user-id program (su) started by that user does.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/ipc/channel.h"
#include "platform/pipe.h"

int main(int argc, char** argv) {
  using namespace k7;
  if (argc != 5 && argc != 6) return 2;
  if (std::strcmp(argv[2], "-") != 0) {
    const uid_t real = static_cast<uid_t>(std::atoi(argv[2]));
    if (::setresuid(real, 0, 0) != 0) {
      std::perror("setresuid");
      return 3;
    }
  }
  const int count = std::atoi(argv[3]);
  const bool stall = std::strcmp(argv[4], "stall") == 0;
  std::vector<std::unique_ptr<platform::PipeConnection>> conns;
  for (int i = 0; i < count; ++i) {
    auto c = platform::DialPipe(argv[1]);
    if (!c.ok()) {
      std::printf("refused\n");
      continue;
    }
    conns.push_back(std::move(*c));
  }
  if (stall) {
    std::printf("ready\n");
    std::fflush(stdout);
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    return 0;
  }
  // "send" puts every message on its way before the first answer is read.
  const bool all_first = std::strcmp(argv[4], "send") == 0;
  const std::string m = argc == 6 ? argv[5] : "hello";
  std::vector<std::unique_ptr<ipc::StringIpc>> framings;
  std::vector<bool> sent;
  for (auto& c : conns) {
    (void)c->SetReadTimeout(std::chrono::seconds(all_first ? 60 : 5));
    framings.push_back(std::make_unique<ipc::StringIpc>(*c, ipc::kDelimiter));
    sent.push_back(!framings.back()->Write(std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size())));
    if (all_first) continue;
    auto answer = framings.back()->Read();
    std::printf("%s\n", sent.back() && answer.ok() && answer->has_value() ? "served" : "refused");
  }
  if (all_first) {
    for (size_t i = 0; i < framings.size(); ++i) {
      auto answer = framings[i]->Read();
      std::printf("%s\n", sent[i] && answer.ok() && answer->has_value() ? "served" : "refused");
    }
  }
  return 0;
}
