// What the self-upgrade tests share, on Linux and Windows: the test authority the
// download servers are certified by and its trust, no proxy, the proxy when a test
// wants one, and a stand-in for the Windows installer that records how it was started.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/cloud/test_ca.h"
#include "tests/support/support.h"

namespace k7test {

// The authority of the download servers: one per test program on Linux; on Windows the
// one the build made (tests/auto_update/CMakeLists.txt).
const TestCa& DownloadCa();

// Downloads trust `ca`. Linux: SSL_CERT_FILE and SSL_CERT_DIR name it alone while this
// lives. Windows: it is in the machine's "ROOT" store (WinHTTP reads only the system's
// stores) from then on; the test prefix is thrown away with the build.
class DownloadTrust {
 public:
  explicit DownloadTrust(const TestCa& ca);
  ~DownloadTrust();
  DownloadTrust(const DownloadTrust&) = delete;
  DownloadTrust& operator=(const DownloadTrust&) = delete;

 private:
  std::optional<TrustedCa> env_;
};

// No proxy setting of the environment may divert the loopback downloads.
class NoProxy {
 public:
  NoProxy();

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// The system's proxy for downloads is `proxy` ("127.0.0.1:port") while this lives.
// Linux: HTTPS_PROXY. Windows: WinHTTP's own configuration (as "netsh winhttp set
// proxy" writes it), with names without a dot (such as "localhost", which the other
// download tests use) bypassing it; the earlier configuration comes back afterwards.
class SystemProxy {
 public:
  explicit SystemProxy(const std::string& proxy);
  ~SystemProxy();
  SystemProxy(const SystemProxy&) = delete;
  SystemProxy& operator=(const SystemProxy&) = delete;

 private:
  std::optional<ScopedEnv> env_;
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// A stand-in "msiexec" in a folder of its own. Each run records, in a file of its own
// beside it, its process id, its process group (Linux; "-" on Windows) and its
// arguments one per line. Linux: a script named "msiexec" first on PATH, found as the
// agent finds the installer there. Windows: a program whose full path `program()`
// names (the agent itself takes the system folder's msiexec).
class FakeMsiexec {
 public:
  struct Call {
    std::string pid, pgid;
    std::vector<std::string> args;
  };
  FakeMsiexec();

  // The installer to name in auto_update::Options (empty on Linux: found on PATH).
  std::string program() const;
  std::vector<Call> Calls() const;
  // The one run expected, once it has recorded itself.
  std::optional<Call> WaitCall() const;
  // No run shows up within a moment (the installer is started before Update returns).
  bool NeverCalled() const;
  std::string dir() const { return dir_.path(); }
  void Clear() const;

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_;
};

// A file's bytes, read whole (empty when it cannot be read).
std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);
// MD5 of `bytes` in lower-case hexadecimal.
std::string Md5Hex(const std::string& bytes);

}  // namespace k7test
