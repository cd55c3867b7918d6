// The data folder and the whole-file operations every module uses.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/utils/error.h"
#include "lib/utils/json.h"
#include "platform/fs.h"
#include "platform/private_folder.h"

namespace k7::utils {

// The data folder ("Ostrinda/K7IdentityAgent" under the machine-wide application
// data folder), or `sub` inside it. `sub` may use slashes or backslashes. Nothing is
// created or tested on disk.
Result<std::string> GetDataFolder(std::string_view sub = {});

// Makes the data folder `data` private and its parent ("Ostrinda") protected, creating
// them when missing (the parent's parent must exist), or checks them, repairing or
// refusing as `shared` says. The parent first: whoever may rename what it holds could
// swap the data folder for one of their own after its check.
Error ProtectDataFolder(const std::string& data, platform::SharedFolder shared);

// Paths are UTF-8 text everywhere in the agent. std::filesystem takes a narrow text
// in the system's code page on Windows, so paths cross into it and back only here.
std::filesystem::path PathOf(std::string_view utf8);
std::string Utf8Of(const std::filesystem::path& path);

// Opens with the flags (platform::OpenFlags) and permission, writes all bytes,
// flushes to disk, closes.
Error WriteFile(const std::string& path, std::string_view bytes, unsigned flags, unsigned perm);

// Replaces a small state file as a whole: writes a temporary file beside it, flushes
// it and renames it over `path`, so a crash or a failed write leaves either the old or
// the new content, never a truncated file. Same errors as WriteFile.
Error WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned perm);

// Reads a whole JSON file into a record.
template <class T>
Error ReadFileToStruct(const std::string& path, T& record) {
  auto content = platform::ReadFile(path);
  if (!content.ok()) return content.error();
  return json::Decode(*content, record);
}

}  // namespace k7::utils
