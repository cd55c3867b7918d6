/*
 * Serves registry-style lookups from a folder tree: a key is a directory below RegistryRoot and a
 * value is a file inside it. An opened key keeps only its backslash path, and each value read maps
 * that path to a folder again. The Cryptography key can be opened without a folder, because its
 * MachineGuid can be built from /etc/machine-id. Lookups that find nothing report
 * kErrorFileNotFound, while other failures keep their errno. Separately, %NAME% references in a
 * text are expanded from the environment.
 */
#include "platform/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fs.h"

namespace k7::platform {
namespace {

Error RegError(std::string_view what, long code) {
  // Same text shape as the Windows message for the two codes that matter.
  std::string text = code == kErrorFileNotFound ? "The system cannot find the file specified."
                                                : fmt::format("{}: {}", what, std::strerror(static_cast<int>(code)));
  return Error::Code(std::move(text), "registry", code, static_cast<int>(code));
}

// "SOFTWARE\Ostrinda\X" -> "<root>/SOFTWARE/Ostrinda/X"
std::string KeyFolder(std::string_view path) {
  std::string out = RegistryRoot();
  out += '/';
  // Letter case is kept, so on a case-sensitive file system a key is found only under the exact
  // spelling of its folder.
  for (char c : path) out += (c == '\\') ? '/' : c;
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// /etc/machine-id (32 hex digits) in the form of a Windows machine GUID.
Result<std::string> MachineIdAsGuid() {
  auto text = ReadFile("/etc/machine-id");
  if (!text.ok()) return RegError("machine-id", kErrorFileNotFound);
  std::string id;
  for (char c : *text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Any other digit count is reported as a missing value. For example,
  // 0123456789abcdef0123456789abcdef becomes 01234567-89ab-cdef-0123-456789abcdef.
  if (id.size() != 32) return RegError("machine-id", kErrorFileNotFound);
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
         id.substr(20);
}

}  // namespace

std::string RegistryRoot() {
  // A variable that is set but empty counts as unset.
  if (const char* v = std::getenv("K7_REGISTRY_ROOT"); v && *v) return v;
  return "/etc/ostrinda/registry";
}

Result<RegistryKey> RegistryKey::OpenLocalMachine(std::string_view path) {
  RegistryKey key;
  key.path_ = std::string(path);
  if (EqualsNoCase(path, "SOFTWARE\\Microsoft\\Cryptography")) return key;  // served from machine-id
  struct stat st {};
  std::string folder = KeyFolder(path);
  if (::stat(folder.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is a plain file, so the key is as absent as with
    // ENOENT.
    return RegError(folder, errno == ENOENT || errno == ENOTDIR ? kErrorFileNotFound : errno);
  }
  if (!S_ISDIR(st.st_mode)) return RegError(folder, kErrorFileNotFound);
  return key;
}

Result<std::string> RegistryKey::GetStringValue(std::string_view name) const {
  std::string file = KeyFolder(path_) + "/" + std::string(name);
  // The stored file is tried first, so a MachineGuid file in the tree takes precedence over the
  // machine id.
  auto text = ReadFile(file);
  if (text.ok()) return std::move(*text);
  long code = text.error().code();
  if (code == ENOENT || code == ENOTDIR) {
    if (EqualsNoCase(path_, "SOFTWARE\\Microsoft\\Cryptography") && EqualsNoCase(name, "MachineGuid")) {
      return MachineIdAsGuid();
    }
    return RegError(file, kErrorFileNotFound);
  }
  return RegError(file, code);
}

Result<std::string> ExpandEnvironmentStrings(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // With FOO undefined, "%FOO%COMPUTERNAME%" first copies "%FOO" and resumes at the second %,
    // which then opens COMPUTERNAME. A lone % ends the loop and is copied with the rest of the
    // text.
    size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string name(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    std::string fallback;
    if (!value && EqualsNoCase(name, "COMPUTERNAME")) {
      // Windows always defines the computer name; Linux has the host name.
      char host[256] = {};
      if (::gethostname(host, sizeof host - 1) == 0) {
        fallback = host;
        for (auto& c : fallback) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        value = fallback.c_str();
      }
    }
    if (value) {
      out += value;
      i = close + 1;
    } else {
      // An undefined reference stays; its closing % may open the next one.
      out.append(text.substr(open, close - open));
      i = close;
    }
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace k7::platform
