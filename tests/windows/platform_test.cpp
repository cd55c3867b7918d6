// The Windows bodies of the platform layer against the real Windows calls (under Wine
// on the build machine): texts in UTF-16 at every call, long and mixed-slash paths,
// registry values of the right and the wrong type, locks, locked pages, standard error.
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/crypto/protector.h"
#include "lib/utils/files.h"
#include "lib/utils/system_lock.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/stdio.h"
#include "tests/support/support.h"

namespace k7::platform {
namespace {

namespace fs = std::filesystem;
using k7test::ScopedEnv;
using k7test::TempDir;

// Converts UTF-8 to UTF-16. One wchar_t per input byte is always room enough: one to three bytes
// become one unit and four bytes become two. "Jürgen" is 7 bytes and ends as 6 units, so the
// resize cuts the spare one. Empty text gives n = 0 and an empty result. With flags 0, ill-formed
// bytes become U+FFFD instead of failing, so this helper suits well-formed names only.
std::wstring W(const std::string& s) {
  std::wstring out(s.size(), L'\0');
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Names with letters outside ASCII and outside the Basic Multilingual Plane.
const std::string kNames[] = {"plain", "Jürgen Ørsted", "Ελένη", "李小龍", "emoji \xF0\x9F\x94\x91"};

TEST(WindowsFiles, NonAsciiNamesRoundTripThroughTheWideCalls) {
  TempDir dir;
  for (const auto& name : kNames) {
    const std::string path = dir.path() + "\\" + name + ".txt";
    // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the write
    // succeeded.
    ASSERT_FALSE(utils::WriteFileAtomic(path, "content of " + name, 0600)) << name;
    auto back = ReadFile(path);
    ASSERT_TRUE(back.ok()) << name << ": " << back.error();
    EXPECT_EQ(*back, "content of " + name);
    // Replaced as a whole over the existing file.
    ASSERT_FALSE(utils::WriteFileAtomic(path, "new content", 0600)) << name;
    EXPECT_EQ(*ReadFile(path), "new content");
    // The file the system sees has exactly that name, in UTF-16.
    EXPECT_NE(::GetFileAttributesW(W(path).c_str()), INVALID_FILE_ATTRIBUTES) << name;
  }
}

TEST(WindowsFiles, LongPathsAndMixedSlashes) {
  TempDir dir;
  // Well past MAX_PATH (260), with forward and back slashes mixed.
  std::string folder = dir.path();
  // Each round adds a separator and 40 equal letters, 'a' to 'h', with a backslash on even rounds
  // and a slash on odd ones. That is 8 * 41 = 328 characters, past 300 however short the temporary
  // folder is, while each single name stays well under the 255 a file system allows.
  for (int i = 0; i < 8; ++i) folder += (i % 2 ? "/" : "\\") + std::string(40, static_cast<char>('a' + i));
  ASSERT_GT(folder.size(), 300u);
  std::error_code ec;
  fs::create_directories(fs::path(W(folder)), ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string path = folder + "/file-Ünïcode.bin";
  {
    // The inner block ends the life of f before the file is read back by name.
    auto f = File::Open(path, kWriteOnly | kCreate | kTruncate, 0600);
    ASSERT_TRUE(f.ok()) << f.error();
    ASSERT_FALSE(f->Write(std::string_view("0123456789")));
    ASSERT_FALSE(f->Sync());
    auto size = f->Size();
    ASSERT_TRUE(size.ok()) << size.error();
    EXPECT_EQ(*size, 10);
  }
  auto back = ReadFile(path);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, "0123456789");
}

TEST(WindowsFiles, OwnerWriteBitIsTheReadOnlyAttribute) {
  TempDir dir;
  const std::string path = dir.Path("ro.txt");
  {
    // Mode 0400 lacks the owner write bit (0200), which is what sets the attribute. The mode
    // counts only for a file being created, and kExclusive makes sure that this call creates it.
    // The creating handle itself may still be open for writing.
    auto f = File::Open(path, kWriteOnly | kCreate | kExclusive, 0400);
    ASSERT_TRUE(f.ok()) << f.error();
  }
  // (That Windows then refuses writing cannot be seen here: Wine maps the attribute to
  // the Linux mode, which does not stop root.)
  EXPECT_TRUE(::GetFileAttributesW(W(path).c_str()) & FILE_ATTRIBUTE_READONLY);
  ASSERT_FALSE(Chmod(path, 0600));
  EXPECT_FALSE(::GetFileAttributesW(W(path).c_str()) & FILE_ATTRIBUTE_READONLY);
  // Without kCreate no file is made, so the mode is just 0.
  EXPECT_TRUE(File::Open(path, kWriteOnly, 0).ok());
  EXPECT_TRUE(Chmod(dir.Path("missing"), 0600));
}

TEST(WindowsFiles, MissingFilesAndIllFormedNamesAreErrors) {
  TempDir dir;
  auto missing = ReadFile(dir.Path("nothing-here"));
  ASSERT_FALSE(missing.ok());
  // ENOENT and ERROR_FILE_NOT_FOUND are both 2, so this value is the same in either numbering.
  EXPECT_EQ(missing.error().code(), ENOENT);
  // Not UTF-8: refused before it reaches the system, never turned into another name.
  auto bad = File::Open(dir.path() + "\\bad\xFF\xFEname", kWriteOnly | kCreate, 0600);
  EXPECT_FALSE(bad.ok());
  // A lenient conversion would have left a file with U+FFFD in its name; the empty folder shows
  // that none was made.
  EXPECT_TRUE(fs::is_empty(fs::path(W(dir.path()))));
}

TEST(WindowsFolders, CommonApplicationDataIsTheKnownFolder) {
  {
    // With the variable removed for this block, the folder has to come from the system instead of
    // the environment.
    ScopedEnv unset("PROGRAMDATA", std::nullopt);
    auto folder = CommonAppDataFolder();
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_FALSE(folder->empty());
    EXPECT_TRUE(fs::is_directory(fs::path(W(*folder)))) << *folder;
  }
  ScopedEnv set("PROGRAMDATA", "C:\\Dätä");
  auto folder = CommonAppDataFolder();
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(*folder, "C:\\Dätä");
  auto data = utils::GetDataFolder("log/sub");
  ASSERT_TRUE(data.ok()) << data.error();
  // The slash in "log/sub" comes back as a backslash, below the two fixed folders that
  // GetDataFolder puts after the common one.
  EXPECT_EQ(*data, "C:\\Dätä\\Ostrinda\\K7IdentityAgent\\log\\sub");
}

// A key under HKEY_LOCAL_MACHINE\SOFTWARE of a registry private to the test.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LONG rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                                &key_, nullptr);
    ASSERT_EQ(rc, ERROR_SUCCESS);
  }
  void TearDown() override {
    if (key_) ::RegCloseKey(key_);
  }
  void SetString(const std::wstring& name, const std::wstring& value, DWORD type = REG_SZ) {
    ASSERT_EQ(::RegSetValueExW(key_, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  static constexpr const wchar_t* kKey = L"SOFTWARE\\K7PlatformTest";
  k7test::PrivateRegistry registry_;
  HKEY key_ = nullptr;
};

TEST_F(RegistryTest, StringValuesRoundTripInUtf16) {
  // The text goes into the value's name as well as its data, so both conversions are tested.
  for (const auto& text : kNames) SetString(W("v " + text), W(text));
  SetString(L"expand", L"%SystemRoot%\\x", REG_EXPAND_SZ);
  auto key = RegistryKey::OpenLocalMachine("SOFTWARE\\K7PlatformTest");
  ASSERT_TRUE(key.ok()) << key.error();
  for (const auto& text : kNames) {
    auto v = key->GetStringValue("v " + text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error();
    EXPECT_EQ(*v, text);
  }
  // Read as stored: expanding is the caller's choice.
  auto v = key->GetStringValue("expand");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v, "%SystemRoot%\\x");
}

TEST_F(RegistryTest, MissingKeysValuesAndWrongTypesAreClearErrors) {
  DWORD number = 7;
  ASSERT_EQ(::RegSetValueExW(key_, L"number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number),
            ERROR_SUCCESS);
  auto missingKey = RegistryKey::OpenLocalMachine("SOFTWARE\\K7PlatformTest\\NoSuchKey");
  ASSERT_FALSE(missingKey.ok());
  EXPECT_EQ(missingKey.error().code(), kErrorFileNotFound);
  EXPECT_EQ(missingKey.error().domain(), "registry");

  auto key = RegistryKey::OpenLocalMachine("SOFTWARE\\K7PlatformTest");
  ASSERT_TRUE(key.ok()) << key.error();
  auto missingValue = key->GetStringValue("nothing");
  ASSERT_FALSE(missingValue.ok());
  EXPECT_EQ(missingValue.error().code(), kErrorFileNotFound);

  auto wrongType = key->GetStringValue("number");
  ASSERT_FALSE(wrongType.ok());
  EXPECT_EQ(wrongType.error().code(), ERROR_UNSUPPORTED_TYPE);
  // The message has to name the value, so that a log shows which setting has the wrong type.
  EXPECT_NE(wrongType.error().message().find("number"), std::string::npos) << wrongType.error();
}

TEST(WindowsRegistry, MachineGuidAndEnvironmentExpansion) {
  auto key = RegistryKey::OpenLocalMachine("SOFTWARE\\Microsoft\\Cryptography");
  ASSERT_TRUE(key.ok()) << key.error();
  auto guid = key->GetStringValue("MachineGuid");
  ASSERT_TRUE(guid.ok()) << guid.error();
  // 32 hex digits and 4 hyphens make 36; a terminating null left in the string would make it 37.
  EXPECT_EQ(guid->size(), 36u) << *guid;

  ScopedEnv name("K7_TEST_NAME", "Ærø");
  auto expanded = ExpandEnvironmentStrings("<%K7_TEST_NAME%> %K7_UNDEFINED_NAME%");
  ASSERT_TRUE(expanded.ok()) << expanded.error();
  // An undefined name stays as written, percent signs included, and is not an error.
  EXPECT_EQ(*expanded, "<Ærø> %K7_UNDEFINED_NAME%");
}

TEST(WindowsLocks, ByteZeroExcludesOtherOpenersUntilReleased) {
  TempDir dir;
  const std::string path = dir.Path("läsfil.lock");
  auto a = LockFile::Open(path);
  // Windows byte-range locks belong to the handle, so two openers in one process exclude each
  // other as two processes would.
  auto b = LockFile::Open(path);
  ASSERT_TRUE(a.ok() && b.ok());
  auto held = a->LockByte0(std::chrono::milliseconds(50));
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_TRUE(*held);
  auto other = b->LockByte0(std::chrono::milliseconds(50));
  ASSERT_TRUE(other.ok()) << other.error();
  // Running out of time is no error: the result is ok and holds false. Errors are kept for calls
  // that fail.
  EXPECT_FALSE(*other);
  // The holder removes the file as it lets go; the waiter's lock is on a deleted file,
  // does not count, and lands on a fresh file.
  auto released = a->Release(true);
  EXPECT_FALSE(released.close_error);
  EXPECT_FALSE(released.remove_error);
  auto after = b->LockByte0(std::chrono::milliseconds(500));
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_TRUE(*after);
  // The release removed the file, so its presence shows that b made a new one and did not keep a
  // lock on the deleted one.
  EXPECT_TRUE(fs::exists(fs::path(W(path))));
}

TEST(WindowsLocks, ALockFileWhereNoneCanBeMadeIsAClearError) {
  TempDir dir;
  for (const std::string& path : {dir.Path("no-such-folder") + "\\x.lock", dir.path() + "\\bad\xFF.lock"}) {
    auto f = LockFile::Open(path);
    ASSERT_FALSE(f.ok()) << path;
    EXPECT_FALSE(f.error().message().empty());
  }
  // Through the system lock of the agent: an error, never a crash or a lock held.
  utils::SystemLock lock(dir.Path("no-such-folder") + "\\y.lock");
  // The constructor reports nothing; the failure to open comes out of TryLock as an Error, which
  // tests true.
  EXPECT_TRUE(lock.TryLock(std::chrono::milliseconds(20)));
}

TEST(WindowsMemory, PagesAreLockedProtectedAndFreed) {
  const size_t size = PageSize();
  ASSERT_GE(size, 4096u);
  auto page = AllocatePages(size);
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_FALSE(LockPages(*page, size));
  MEMORY_BASIC_INFORMATION mbi{};
  ASSERT_NE(::VirtualQuery(*page, &mbi, sizeof mbi), 0u);
  EXPECT_EQ(mbi.Protect, static_cast<DWORD>(PAGE_READWRITE));
  // A nonzero byte, so that the zero read later can only come from SecureZero.
  static_cast<uint8_t*>(*page)[0] = 0x5A;
  ASSERT_FALSE(ProtectPages(*page, size, PageProtection::kReadOnly));
  ASSERT_NE(::VirtualQuery(*page, &mbi, sizeof mbi), 0u);
  EXPECT_EQ(mbi.Protect, static_cast<DWORD>(PAGE_READONLY));
  // The page must be writable again before SecureZero, as a write to a read-only page would end
  // the process with an access violation.
  ASSERT_FALSE(ProtectPages(*page, size, PageProtection::kReadWrite));
  SecureZero(*page, size);
  EXPECT_EQ(static_cast<uint8_t*>(*page)[0], 0);
  ASSERT_FALSE(UnlockPages(*page, size));
  ASSERT_FALSE(FreePages(*page, size));
  // VirtualQuery only looks up the address and does not touch the memory, so it may be asked about
  // a freed page.
  ASSERT_NE(::VirtualQuery(*page, &mbi, sizeof mbi), 0u);
  EXPECT_EQ(mbi.State, static_cast<DWORD>(MEM_FREE));
  // Errors carry the Windows code.
  auto err = ProtectPages(*page, size, PageProtection::kReadOnly);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.domain(), "memory");
  EXPECT_NE(err.code(), 0);
}

// More locked pages than a process's default minimum working set holds (some 200 KiB):
// the lock raises the minimum instead of failing, as many secret holders at once need.
TEST(WindowsMemory, LockedPagesDoNotRunOutAtTheDefaultWorkingSet) {
  const size_t size = PageSize();
  constexpr int kPages = 2000;  // 8 MiB of 4 KiB pages
  SIZE_T minBefore = 0, maxBefore = 0;
  DWORD flags = 0;
  ASSERT_TRUE(::GetProcessWorkingSetSizeEx(::GetCurrentProcess(), &minBefore, &maxBefore, &flags));
  std::vector<void*> pages;
  for (int i = 0; i < kPages; ++i) {
    auto page = AllocatePages(size);
    ASSERT_TRUE(page.ok()) << page.error();
    pages.push_back(*page);
    ASSERT_FALSE(LockPages(*page, size)) << "page " << i << " of " << kPages << " (minimum working set "
                                         << minBefore / 1024 << " KiB at the start)";
  }
  SIZE_T minAfter = 0, maxAfter = 0;
  ASSERT_TRUE(::GetProcessWorkingSetSizeEx(::GetCurrentProcess(), &minAfter, &maxAfter, &flags));
  // Wine keeps no working set: its locks never meet the limit, and nothing is raised.
  if (minBefore < kPages * size && !k7test::UnderWine()) {
    EXPECT_GE(minAfter, kPages * size) << "locked " << kPages << " pages with a minimum working set of "
                                       << minAfter / 1024 << " KiB";
  }
  for (void* p : pages) {
    EXPECT_FALSE(UnlockPages(p, size));
    EXPECT_FALSE(FreePages(p, size));
  }
}

TEST(WindowsStderr, RedirectionReachesTheFileThroughBothViews) {
  TempDir dir;
  const std::string path = dir.Path("stderr ÿ.log");
  // With kAppend each write lands at the end of the file, so the two writers below do not
  // overwrite each other.
  auto f = File::Open(path, kWriteOnly | kCreate | kAppend, 0600);
  ASSERT_TRUE(f.ok()) << f.error();
  // Keep the test's own standard error to put back.
  const int saved = ::_dup(2);
  // The C runtime's descriptor 2 and the process's standard error handle are separate records, so
  // each is saved and put back on its own.
  HANDLE savedHandle = ::GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_FALSE(RedirectStderr(*f));
  std::fputs("through the C runtime\n", stderr);
  // Pushes out buffered text while descriptor 2 still leads to the file.
  std::fflush(stderr);
  DWORD written = 0;
  // An array, not a pointer, so that sizeof gives its length: 20 with the null, 19 written.
  const char text[] = "through the handle\n";
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text, sizeof text - 1, &written, nullptr);
  ::_dup2(saved, 2);
  ::_close(saved);
  ::SetStdHandle(STD_ERROR_HANDLE, savedHandle);
  // The checks wait until standard error is back, because a failing ASSERT returns at once and
  // would skip the restore.
  auto back = ReadFile(path);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_NE(back->find("through the C runtime"), std::string::npos) << *back;
  EXPECT_NE(back->find("through the handle"), std::string::npos) << *back;
}

}  // namespace
}  // namespace k7::platform
