// A sign-in pipe client of a process of its own, for the tests of how the server
// shares its connections out (Linux):
//   signin_pipe_client <path> <real uid or -> <count> call
//       opens <count> connections, sends one message on each and prints per
//       connection "served" (answered) or "refused" (ended without an answer)
//   signin_pipe_client <path> <real uid or -> <count> stall
//       opens <count> connections that send nothing, prints "ready", and holds them
//       until its standard input ends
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
  if (argc != 5) return 2;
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
  for (auto& c : conns) {
    (void)c->SetReadTimeout(std::chrono::seconds(5));
    ipc::StringIpc framing(*c, ipc::kDelimiter);
    const std::string m = "hello";
    const bool sent = !framing.Write(std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
    auto answer = framing.Read();
    std::printf("%s\n", sent && answer.ok() && answer->has_value() ? "served" : "refused");
  }
  return 0;
}
