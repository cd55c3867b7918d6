// A file's mode as a test can compare it on either system.
#pragma once

#include <filesystem>
#include <string>

namespace k7test {

// The part of a mode the system keeps: all of it on Linux; on Windows only the owner's
// write bit stands for something (a file is read-only or not; access lies in its ACL).
inline std::filesystem::perms ModeShown(std::filesystem::perms p) {
#ifdef _WIN32
  return p & std::filesystem::perms::owner_write;
#else
  return p & std::filesystem::perms::all;
#endif
}

// The shown mode of the file or folder at `path`.
inline std::filesystem::perms ModeOf(const std::string& path) {
  return ModeShown(std::filesystem::status(path).permissions());
}

}  // namespace k7test
