#include "lib/utils/files.h"

#include <filesystem>
#include <random>

#include "platform/paths.h"

namespace k7::utils {

std::filesystem::path PathOf(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Result<std::string> GetDataFolder(std::string_view sub) {
  auto base = platform::CommonAppDataFolder();
  if (!base.ok()) return Wrapf(base.error(), "unable to find program data path ({})", base.error());
  if (base->empty()) return Error::New("unable to find program data path");
  std::filesystem::path p = PathOf(*base);
  p /= "Ostrinda";
  p /= "K7IdentityAgent";
  if (!sub.empty()) {
    std::string s(sub);
    for (auto& c : s) {
      // Either separator becomes the platform's own, so that backslashes also divide folders where
      // they would otherwise be ordinary name characters.
      if (c == '\\' || c == '/') c = platform::kPathSeparator;
    }
    p /= PathOf(s);
  }
  std::string out = Utf8Of(p.lexically_normal());
  // Normalising keeps a trailing separator; it is dropped so that "x/" and "x" give the same text.
  // The size test spares a bare root.
  if (out.size() > 1 && out.back() == platform::kPathSeparator) out.pop_back();
  return out;
}

Error ProtectDataFolder(const std::string& data, platform::SharedFolder shared) {
  const std::string parent = Utf8Of(PathOf(data).parent_path());
  if (shared == platform::SharedFolder::kRepair) {
    // The machine's application-data folder itself is the system's; made only where a
    // test or a Linux deployment points it to a folder not there yet.
    std::error_code ec;
    std::filesystem::create_directories(PathOf(parent).parent_path(), ec);
    if (ec) return Errorf("cannot create {}: {}", Utf8Of(PathOf(parent).parent_path()), ec.message());
  }
  if (auto err = platform::ProtectParentFolder(parent, shared)) return err;
  return platform::MakePrivateFolder(data, shared);
}

Error WriteFile(const std::string& path, std::string_view bytes, unsigned flags, unsigned perm) {
  auto f = platform::File::Open(path, flags, perm);
  if (!f.ok()) return Wrapf(f.error(), "Failed to open file '{}' ({})", path, f.error());
  if (auto err = f->Write(bytes)) return Wrapf(err, "Failed to write file '{}' ({})", path, err);
  if (auto err = f->Sync()) return err;
  return f->Close();
}

Error WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned perm) {
  std::filesystem::path target = PathOf(path);
  std::filesystem::path dir = target.parent_path();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The temporary file sits in the target's own folder because a rename cannot replace a file
  // across file systems. If the random name is already taken, the exclusive open fails and the
  // call returns that error without another try.
  std::string tmp =
      Utf8Of(dir / PathOf("." + Utf8Of(target.filename()) + ".tmp" + std::to_string(rng() % 1000000000)));
  // The temporary file is new (exclusive), so the mode applies as given.
  auto f = platform::File::Open(tmp, platform::kWriteOnly | platform::kCreate | platform::kExclusive, perm);
  if (!f.ok()) return Wrapf(f.error(), "Failed to open file '{}' ({})", path, f.error());
  // Closes before removing, as Windows may refuse to delete an open file. The removal's own error
  // is dropped so the caller gets the first one.
  auto fail = [&](Error err) {
    (void)f->Close();
    std::error_code ec;
    std::filesystem::remove(PathOf(tmp), ec);
    return err;
  };
  if (auto err = f->Write(bytes)) return fail(Wrapf(err, "Failed to write file '{}' ({})", path, err));
  // Flushed before the rename; otherwise a crash could leave the new name pointing at incomplete
  // data.
  if (auto err = f->Sync()) return fail(err);
  if (auto err = f->Close()) return fail(err);
  std::error_code ec;
  std::filesystem::rename(PathOf(tmp), target, ec);
  if (ec) {
    // Must read `ec` before the removal below overwrites it.
    auto err = platform::OsError("rename", path, ec.value());
    std::filesystem::remove(PathOf(tmp), ec);
    return Wrapf(err, "Failed to write file '{}' ({})", path, err);
  }
  (void)platform::SyncDir(dir.empty() ? "." : dir.string());
  // The rename has already taken effect, so a failed directory flush does not fail the call.
  return {};
}

}  // namespace k7::utils
