// The package server of the self-upgrade loop under Wine (tests/windows/installer_e2e.sh):
// serves the given files over HTTPS on loopback, each at "/<its name>", with a server
// certificate for "localhost" issued by the given authority (which the test machine
// trusts), until it is ended.
//   k7-e2e-files <authority.pem> <authority.key> <port file> <file>...
// Writes the port to the port file once it listens.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/auto_update/https_server.h"

namespace {
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: k7-e2e-files <authority.pem> <authority.key> <port file> <file>...\n";
    return 2;
  }
  auto ca = k7test::TestCa::FromPem({ReadAll(argv[1]), ReadAll(argv[2])});
  if (!ca) {
    std::cerr << "k7-e2e-files: no authority (certificate and key) in " << argv[1] << " and " << argv[2] << "\n";
    return 1;
  }
  std::map<std::string, k7test::Route> routes;
  for (int i = 4; i < argc; ++i) {
    const std::filesystem::path file(argv[i]);
    k7test::Route r;
    r.body = ReadAll(file);
    routes["/" + file.filename().string()] = std::move(r);
  }
  k7test::HttpsServer server(*ca, std::move(routes), {"localhost"});
  std::ofstream(argv[3]) << server.port() << "\n";
  ::Sleep(INFINITE);
  return 0;
}
