// File protection against the real Windows calls (under Wine on the build machine):
// account names and identifiers both ways, access lists set on real files and read back
// with the system's own calls, the encrypted attribute, the machine's certificate stores
// and the EFS users of a file.
#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>
// After <wincrypt.h>, whose X509_NAME and similar macros OpenSSL takes back.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_protection.h"
#include "tests/support/platform_gaps.h"
#include "tests/support/support.h"
#include "tests/support/wide.h"

namespace k7::platform {
namespace {

using k7test::W;
using k7test::U;

using k7test::TempDir;

// The Windows code an error carries in the "win32" domain, or -1 without one.
long Win32Code(const Error& err) {
  // The tests use the result in two ways: compared with one expected code, or only with -1 where
  // it matters just that some Windows code came along.
  auto found = err.Find("win32");
  return found ? found->code() : -1;
}

// The process token's user, read here without the code under test.
std::vector<BYTE> TokenUserSid() {
  // The pseudo handle from GetCurrentProcess needs no closing, the token opened from it does.
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  // The first GetTokenInformation call passes no buffer, so it fails and only reports the size
  // needed; the second one fills a buffer of exactly that size.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buf.data(), size, &size));
  ::CloseHandle(token);
  // The identifier lies inside `buf`, which ends with this function, so its bytes are copied out
  // by their own length and not returned as a pointer.
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  const BYTE* p = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(p, p + ::GetLengthSid(sid));
}

std::string SidText(PSID sid) {
  // The system allocates the text and the caller releases it with LocalFree. On failure the
  // pointer stays null, which gives an empty result, and LocalFree accepts null.
  wchar_t* text = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidW(sid, &text));
  std::string out = text ? U(text) : "";
  ::LocalFree(text);
  return out;
}

// The expected identifier comes from the process token through system calls, so the lookups by
// name are measured against a source that does not depend on them.
TEST(WindowsAccounts, CurrentAccountRoundTripsThroughNameAndIdentifier) {
  auto full = CurrentAccountName();
  ASSERT_TRUE(full.ok()) << full.error();
  const auto slash = full->find('\\');
  ASSERT_NE(slash, std::string::npos) << *full;
  const std::string user = full->substr(slash + 1);
  ASSERT_FALSE(user.empty());

  auto token_sid = TokenUserSid();
  const std::string expected = SidText(token_sid.data());
  ASSERT_FALSE(expected.empty());

  // The full name and the bare name both find the process's own identifier.
  for (const auto& name : {*full, user}) {
    auto sid = LookupAccountName(name);
    ASSERT_TRUE(sid.ok()) << name << ": " << sid.error();
    EXPECT_EQ(sid->value, expected) << name;
  }
  // The way back gives the bare name only, so it is compared with `user` and not with the full
  // name.
  auto back = LookupAccountSid(AccountSid{expected});
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, user);
}

TEST(WindowsAccounts, WellKnownIdentifierHasItsName) {
  // "Everyone" is the same identifier on every Windows; its name is the system's to give.
  auto name = LookupAccountSid(AccountSid{"S-1-1-0"});
  ASSERT_TRUE(name.ok()) << name.error();
  ASSERT_FALSE(name->empty());
  // The name just received is looked up again instead of a fixed text, because the name of this
  // group differs with the language of Windows.
  auto sid = LookupAccountName(*name);
  ASSERT_TRUE(sid.ok()) << sid.error();
  EXPECT_EQ(sid->value, "S-1-1-0");
}

TEST(WindowsAccounts, UnknownAccountsAndIdentifiersAreNoneMapped) {
  auto sid = LookupAccountName("k7-no-such-account-7f3a");
  ASSERT_FALSE(sid.ok());
  EXPECT_EQ(Win32Code(sid.error()), kErrorNoneMapped) << sid.error();

  // A well-formed identifier of no account, and texts that are no identifier at all.
  for (const std::string id : {"S-1-5-21-1111111111-2222222222-3333333333-987654", "not-a-sid", "", "S-1-"}) {
    // All four texts are expected under the same code, so a caller that handles "no such account"
    // need not tell malformed identifiers apart.
    auto name = LookupAccountSid(AccountSid{id});
    ASSERT_FALSE(name.ok()) << id;
    EXPECT_EQ(Win32Code(name.error()), kErrorNoneMapped) << id << ": " << name.error();
  }
}

// Names with letters outside ASCII, characters Windows refuses in account names, a
// NUL, ill-formed UTF-8 and an overlong name: each gives a clear error.
TEST(WindowsAccounts, AwkwardNamesGiveClearErrors) {
  struct Case {
    std::string name;
    long code;
  };
  // The name with a NUL gives its length explicitly (3 + 1 + 6 = 10), since a plain literal would
  // end at the NUL. In the last case 0xC3 opens a two-byte sequence that 0x28 cannot continue, so
  // the conversion to UTF-16 fails and its code differs from the others.
  const Case cases[] = {
      {"J\xC3\xBCrgen-k7-absent", kErrorNoneMapped},
      {"\xE6\x9D\x8E\xE5\xB0\x8F\xE9\xBE\x8D-k7", kErrorNoneMapped},
      {"emoji \xF0\x9F\x94\x91", kErrorNoneMapped},
      {"a/b", kErrorNoneMapped},
      {"x:y;z", kErrorNoneMapped},
      {"who*?", kErrorNoneMapped},
      {"<pipe|>", kErrorNoneMapped},
      {"\"quoted\"", kErrorNoneMapped},
      {"[a]=b,c+d", kErrorNoneMapped},
      {std::string("nul\0inside", 10), kErrorNoneMapped},
      {"", kErrorNoneMapped},
      {std::string(300, 'k'), kErrorNoneMapped},
      {"bad \xC3\x28 utf8", ERROR_NO_UNICODE_TRANSLATION},
  };
  for (const auto& c : cases) {
    auto sid = LookupAccountName(c.name);
    ASSERT_FALSE(sid.ok()) << c.name;
    EXPECT_EQ(Win32Code(sid.error()), c.code) << c.name << ": " << sid.error();
    EXPECT_FALSE(sid.error().message().empty());
    // As the trustee of an access entry, the same name is refused before the list is built.
    auto list = SetEntriesInAccessList({{kGenericRead, AccessMode::kGrant, 0, c.name}}, nullptr);
    ASSERT_FALSE(list.ok()) << c.name;
    // Only the presence of a Windows code is required here, not which one, since building an
    // access list may refuse a name for another reason than a plain lookup does.
    EXPECT_NE(Win32Code(list.error()), -1) << c.name << ": " << list.error();
  }
}

// The allowed entries of a file's list, read with the system's own call.
struct ReadBack {
  // True when the list is cut off from its folder, so that no entries are inherited from above.
  bool protected_list = false;
  struct Ace {
    std::string sid;
    // The mask as stored in the entry; it may still hold generic rights, so it goes through
    // FileRights before any comparison.
    ACCESS_MASK mask;
    // Carries both the mark of an entry that came from the folder (INHERITED_ACE) and the marks
    // that pass an entry on to children.
    BYTE flags;
  };
  std::vector<Ace> allowed;
  std::vector<Ace> denied;
};

// Expects a path ready for the system's calls, so long paths go through SystemPath first. A file
// without a list and one with an empty list both come back with no entries.
ReadBack ReadList(const std::wstring& path) {
  ReadBack out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                     nullptr, &sd);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  // Without a descriptor there is nothing to read or free; the failure is already recorded by the
  // check above.
  if (rc != ERROR_SUCCESS) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  EXPECT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  out.protected_list = (control & SE_DACL_PROTECTED) != 0;
  // `dacl` points into `sd`, so the descriptor may be released only after the loop has copied out
  // every entry it needs. A null `dacl` skips the loop.
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      // The identifier is stored in place at the end of the entry, and SidStart is merely its
      // first four bytes; its address therefore serves as the identifier.
      out.allowed.push_back({SidText(&a->SidStart), a->Mask, header->AceFlags});
    } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* a = static_cast<ACCESS_DENIED_ACE*>(ace);
      out.denied.push_back({SidText(&a->SidStart), a->Mask, header->AceFlags});
    }
  }
  ::LocalFree(sd);
  return out;
}

// The file rights a mask stands for, generic rights mapped the way files map them.
ACCESS_MASK FileRights(ACCESS_MASK mask) {
  // The order is read, write, execute, all. GENERIC_READ | GENERIC_WRITE, for example, becomes
  // 0x120089 | 0x120116 = 0x12019F. Mapping both sides of a comparison makes a list stored with
  // generic rights equal to one stored with file rights.
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  ::MapGenericMask(&mask, &mapping);
  return mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// The rights the list allows `sid`, explicit entries only.
ACCESS_MASK ExplicitRights(const ReadBack& list, const std::string& sid, BYTE* flags = nullptr) {
  // Rights may be spread over several entries, so they are gathered with "or"; 0 means that the
  // account has no explicit entry granting anything. Denied entries are not subtracted.
  ACCESS_MASK rights = 0;
  for (const auto& a : list.allowed) {
    if (a.sid != sid || (a.flags & INHERITED_ACE)) continue;
    rights |= FileRights(a.mask);
    // Flags are added to what the caller passed in, so the variable must start at 0.
    if (flags) *flags |= a.flags;
  }
  return rights;
}

std::string CurrentSid() {
  auto sid = TokenUserSid();
  return SidText(sid.data());
}

// A path well past MAX_PATH, created with the wide calls.
std::string LongFolder(const TempDir& dir) {
  // Each of the six levels adds 51 characters, 306 in all, which passes MAX_PATH (260) whatever
  // the length of the temporary folder, while each single name stays within the limit for one
  // component.
  std::string folder = dir.path();
  for (int i = 0; i < 6; ++i) {
    folder += "\\" + std::string(50, static_cast<char>('a' + i));
    // The prefix lifts the length limit for this call only. The folder is returned without it, so
    // the code under test has to cope with the long path itself.
    std::wstring wide = L"\\\\?\\" + W(folder);
    // CreateDirectoryW makes just the last component, hence one call per level. An existing folder
    // is accepted, so the function can run twice on the same directory.
    EXPECT_TRUE(::CreateDirectoryW(wide.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) << folder;
  }
  EXPECT_GT(folder.size(), static_cast<size_t>(MAX_PATH));
  return folder;
}

// Returns nothing because ASSERT_NE needs a void function. A failure there leaves this helper but
// does not stop the calling test.
void MakeFile(const std::string& path) {
  std::wstring wide = W(path);
  // MAX_PATH counts the terminating zero, so 259 characters are the longest path that works
  // without the prefix, and 260 already needs it.
  if (wide.size() >= MAX_PATH) wide = L"\\\\?\\" + wide;
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  ::CloseHandle(h);
}

// The same length rule as in MakeFile, for the tests' own reads. The prefixed form is taken
// literally by Windows, so the path has to be absolute and written with backslashes.
std::wstring SystemPath(const std::string& path) {
  std::wstring wide = W(path);
  return wide.size() >= MAX_PATH ? L"\\\\?\\" + wide : wide;
}

// Whether the file system keeps a list set on a file: asked with the system's own calls
// (a protected list that lets everyone read, nothing else), not with the code under
// test. Wine answers success and keeps nothing: the list read back is the one made from
// the Unix mode bits.
std::string AccessListsNotKept() {
  // A text that comes back is the reason why the checks on stored lists cannot hold here. The
  // probe uses a file and folder of its own, so the files of the calling test stay untouched.
  TempDir dir;
  const std::string file = dir.Path("probe");
  std::wstring wide = W(file);
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "no probe file";
  ::CloseHandle(h);
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof(sid);
  if (!::CreateWellKnownSid(WinWorldSid, nullptr, sid, &sid_size)) return "no well-known identifier";
  // An access list must be aligned to a DWORD, which a plain byte array does not promise. The
  // single entry for Everyone needs far less than the 256 bytes.
  alignas(DWORD) BYTE buf[256];
  auto* acl = reinterpret_cast<PACL>(buf);
  if (!::InitializeAcl(acl, sizeof(buf), ACL_REVISION) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ, sid)) {
    return "no probe list";
  }
  // The list is set as protected so that nothing from the folder joins it; otherwise the check for
  // exactly one entry below could fail on a system that does keep lists.
  DWORD rc = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     acl, nullptr);
  if (rc != ERROR_SUCCESS) return "SetNamedSecurityInfoW failed on a probe file (" + std::to_string(rc) + ")";
  const ReadBack back = ReadList(wide);
  // All four conditions are needed: a list derived from mode bits could also contain an entry for
  // Everyone, but not as the sole entry of a protected list with just these rights.
  const bool kept = back.protected_list && back.allowed.size() == 1 && back.allowed[0].sid == "S-1-1-0" &&
                    FileRights(back.allowed[0].mask) == FILE_GENERIC_READ;
  return kept ? "" : "the file system here does not keep an access list set on a file (Wine answers success and "
                     "reads back a list made from the Unix mode bits)";
}

struct AclCase {
  const char* what;
  // Puts the file under LongFolder, so the layer is called with a path beyond MAX_PATH.
  bool long_path;
  // How the new entry is passed on to children; 0 means not at all.
  uint32_t inheritance;
  // Whether the file goes on taking entries from its folder; false is expected to give a protected
  // list.
  bool inherit;
};

class WindowsAccessList : public testing::TestWithParam<AclCase> {};

TEST_P(WindowsAccessList, GrantToTheCurrentAccountReadsBack) {
  const AclCase& c = GetParam();
  TempDir dir;
  const std::string folder = c.long_path ? LongFolder(dir) : dir.path();
  // The name has a space and letters outside ASCII, so a wrong conversion of the path would reach
  // another file or none.
  const std::string file = folder + "\\protected \xC3\xA9t\xC3\xA9.db";
  MakeFile(file);
  auto account = CurrentAccountName();
  ASSERT_TRUE(account.ok()) << account.error();
  const std::string me = CurrentSid();

  // `before` is read with the system's call and later shows which entries had to survive; `old` is
  // the layer's own reading and the base of the merge.
  const ReadBack before = ReadList(SystemPath(file));
  auto old = GetFileAccessList(file);
  ASSERT_TRUE(old.ok()) << old.error();
  // Passing the old list makes this a merge. With a null pointer the new list would consist of the
  // given entries alone, and those of other accounts would be lost.
  auto merged = SetEntriesInAccessList({{kGenericRead | kGenericWrite, AccessMode::kSet, c.inheritance, *account}}, &*old);
  ASSERT_TRUE(merged.ok()) << merged.error();
  // SetFileAccessList returns an error value that is true on failure, so ASSERT_FALSE means
  // success.
  ASSERT_FALSE(SetFileAccessList(file, *merged, c.inherit));
  // The skip stands after the calls above on purpose of order: reading, merging and setting are
  // still exercised where lists are not kept, and only the checks on the stored result are left
  // out.
  K7_SKIP_WITHOUT(AccessListsNotKept);

  const ReadBack after = ReadList(SystemPath(file));
  BYTE flags = 0;
  const ACCESS_MASK rights = ExplicitRights(after, me, &flags);
  const ACCESS_MASK want = FileRights(GENERIC_READ | GENERIC_WRITE);
  EXPECT_EQ(rights & want, want) << std::hex << rights;
  // "Set" replaces the account's rights: nothing beyond read and write.
  EXPECT_EQ(rights & ~want, 0u) << std::hex << rights;
  if (c.inheritance) {
    EXPECT_EQ(flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  }
  EXPECT_EQ(after.protected_list, !c.inherit);
  // Every explicit entry of another account survives the merge.
  for (const auto& a : before.allowed) {
    // The account's own entries were replaced by the new one, and inherited entries belong to the
    // folder and may go when the list is protected, so neither has to survive.
    if (a.sid == me || (a.flags & INHERITED_ACE)) continue;
    EXPECT_EQ(ExplicitRights(after, a.sid) & FileRights(a.mask), FileRights(a.mask)) << a.sid;
  }

  // Read through the layer itself, the entry is there as well, and revoking it removes it.
  auto again = GetFileAccessList(file);
  ASSERT_TRUE(again.ok()) << again.error();
  // Revoking removes the account's entries whatever their rights, so the mask is 0.
  auto revoked = SetEntriesInAccessList({{0, AccessMode::kRevoke, 0, *account}}, &*again);
  ASSERT_TRUE(revoked.ok()) << revoked.error();
  ASSERT_FALSE(SetFileAccessList(file, *revoked, c.inherit));
  // Only explicit entries must be gone: with `inherit` true the account may still have rights
  // through the folder.
  EXPECT_EQ(ExplicitRights(ReadList(SystemPath(file)), me), 0u);
}

// The first field becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores. The cases combine short and long paths with protected and inheriting
// lists, and with entries that do or do not pass on.
INSTANTIATE_TEST_SUITE_P(Cases, WindowsAccessList,
                         testing::Values(AclCase{"Plain", false, 0, false},
                                         AclCase{"InheritingList", false, 0, true},
                                         AclCase{"InheritableEntry", false, kSubContainersAndObjectsInherit, true},
                                         AclCase{"LongPathProtected", true, kSubContainersAndObjectsInherit, false},
                                         AclCase{"LongPathInheriting", true, 0, true}),
                         [](const testing::TestParamInfo<AclCase>& info) { return std::string(info.param.what); });

TEST(WindowsAccessListMore, GrantAddsToWhatTheAccountHad) {
  TempDir dir;
  const std::string file = dir.Path("grant.db");
  MakeFile(file);
  auto account = CurrentAccountName();
  ASSERT_TRUE(account.ok()) << account.error();
  const std::string me = CurrentSid();
  // Built from nothing and set as protected, so the account starts with read access alone and
  // nothing from the folder blurs the result.
  auto base = SetEntriesInAccessList({{kGenericRead, AccessMode::kSet, 0, *account}}, nullptr);
  ASSERT_TRUE(base.ok()) << base.error();
  ASSERT_FALSE(SetFileAccessList(file, *base, false));
  K7_SKIP_WITHOUT(AccessListsNotKept);
  const ACCESS_MASK read = FileRights(GENERIC_READ), write = FileRights(GENERIC_WRITE);
  // This has to hold first: if write access were already there, the final check could not show
  // that the grant added it.
  ASSERT_EQ(ExplicitRights(ReadList(SystemPath(file)), me), read);

  auto old = GetFileAccessList(file);
  ASSERT_TRUE(old.ok()) << old.error();
  auto merged = SetEntriesInAccessList({{kGenericWrite, AccessMode::kGrant, 0, *account}}, &*old);
  ASSERT_TRUE(merged.ok()) << merged.error();
  ASSERT_FALSE(SetFileAccessList(file, *merged, false));
  // Had the second call replaced the entry as kSet does, only the write rights would be left;
  // equality with both shows that the read rights stayed and nothing else came in.
  EXPECT_EQ(ExplicitRights(ReadList(SystemPath(file)), me), read | write);
}

TEST(WindowsAccessListMore, FolderPassesInheritableGrantToNewFiles) {
  TempDir dir;
  const std::string folder = dir.Path("shared");
  // Placed at the start because everything this test checks depends on a stored list.
  K7_SKIP_WITHOUT(AccessListsNotKept);
  ASSERT_TRUE(::CreateDirectoryW(W(folder).c_str(), nullptr));
  auto account = CurrentAccountName();
  ASSERT_TRUE(account.ok()) << account.error();
  const std::string me = CurrentSid();
  auto list = SetEntriesInAccessList(
      {{kGenericRead | kGenericWrite | kGenericExecute, AccessMode::kSet, kSubContainersAndObjectsInherit, *account}},
      nullptr);
  ASSERT_TRUE(list.ok()) << list.error();
  // The folder is cut off from its parent, so an inherited entry found on the child can only come
  // from the one set here.
  ASSERT_FALSE(SetFileAccessList(folder, *list, false));

  const std::string file = folder + "\\child.db";
  // The file must be created after the list is set, since it receives its inherited entries at
  // creation.
  MakeFile(file);
  const ReadBack child = ReadList(SystemPath(file));
  ACCESS_MASK inherited = 0;
  for (const auto& a : child.allowed) {
    // The opposite choice to ExplicitRights: only entries marked as inherited count, which shows
    // that the folder passed them on.
    if (a.sid == me && (a.flags & INHERITED_ACE)) inherited |= FileRights(a.mask);
  }
  // The folder's entry also grants execute, but only read and write are required of the child.
  const ACCESS_MASK want = FileRights(GENERIC_READ | GENERIC_WRITE);
  EXPECT_EQ(inherited & want, want) << std::hex << inherited;
}

TEST(WindowsAccessListMore, MissingFileAndEmptyListAreErrors) {
  TempDir dir;
  auto missing = GetFileAccessList(dir.Path("absent.db"));
  ASSERT_FALSE(missing.ok());
  const long code = Win32Code(missing.error());
  EXPECT_TRUE(code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) << missing.error();

  // A list never read nor built is refused, never set as "no list" (full access).
  const std::string file = dir.Path("f.db");
  MakeFile(file);
  AccessList none;
  // Any Windows code will do; what matters is that the call fails and leaves the file's list
  // alone.
  EXPECT_NE(Win32Code(SetFileAccessList(file, none, true)), -1);

  // No entries at all make an empty list: nobody has access, not everybody.
  auto empty = SetEntriesInAccessList({}, nullptr);
  ASSERT_TRUE(empty.ok()) << empty.error();
  // Set as protected, because otherwise the folder's entries would join the list and it would no
  // longer be empty.
  ASSERT_FALSE(SetFileAccessList(file, *empty, false));
  K7_SKIP_WITHOUT(AccessListsNotKept);
  // Reading still works although the list admits nobody, since the owner of a file keeps the right
  // to read and change its list.
  const ReadBack back = ReadList(SystemPath(file));
  EXPECT_TRUE(back.protected_list);
  EXPECT_TRUE(back.allowed.empty());
  // Give it back to the owner so that the folder can be removed.
  auto account = CurrentAccountName();
  ASSERT_TRUE(account.ok());
  auto mine = SetEntriesInAccessList({{kGenericAll, AccessMode::kSet, 0, *account}}, nullptr);
  ASSERT_TRUE(mine.ok());
  // Inheritance is turned on again here, so the folder's entries return along with full access for
  // the account.
  EXPECT_FALSE(SetFileAccessList(file, *mine, true));
}

TEST(WindowsEncryption, AttributeOfPlainMissingAndLongPaths) {
  TempDir dir;
  // A folder is asked here, not a file; the attribute exists for both.
  auto plain = IsEncrypted(dir.path());
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_FALSE(*plain);

  const std::string folder = LongFolder(dir);
  MakeFile(folder + "\\long.db");
  // The path is passed without the prefix that MakeFile adds for itself, so IsEncrypted has to
  // handle the length.
  auto deep = IsEncrypted(folder + "\\long.db");
  ASSERT_TRUE(deep.ok()) << deep.error();
  EXPECT_FALSE(*deep);

  auto missing = IsEncrypted(dir.Path("absent\\file.db"));
  ASSERT_FALSE(missing.ok());
  const long code = Win32Code(missing.error());
  // Here the folder is missing as well as the file, so either code is a fair answer.
  EXPECT_TRUE(code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) << missing.error();
}

TEST(WindowsEncryption, PlainFileHasNoEncryptionUsers) {
  TempDir dir;
  const std::string file = dir.Path("plain.db");
  MakeFile(file);
  auto sid = AccountSid{CurrentSid()};
  const Bytes cert = {0x30, 0x03, 0x02, 0x01, 0x00};
  // The bytes in `cert` only have to be present: the expected refusal concerns the file, which is
  // not encrypted.
  EXPECT_EQ(Win32Code(AddUsersToEncryptedFile(file, sid, cert)), kErrorFileNotEncrypted);
  // Same file, but without a certificate: the bad argument is reported ahead of the state of the
  // file.
  EXPECT_EQ(Win32Code(AddUsersToEncryptedFile(file, sid, {})), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Win32Code(AddUsersToEncryptedFile(dir.Path("absent.db"), sid, cert)), ERROR_FILE_NOT_FOUND);

  auto users = QueryUsersOnEncryptedFile(file);
  ASSERT_FALSE(users.ok());
  EXPECT_EQ(Win32Code(users.error()), kErrorFileNotEncrypted) << users.error();
  auto absent = QueryUsersOnEncryptedFile(dir.Path("absent.db"));
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(Win32Code(absent.error()), ERROR_FILE_NOT_FOUND) << absent.error();
}

TEST(WindowsEncryption, EncryptedFileListsItsOwnerAsUser) {
  TempDir dir;
  const std::string file = dir.Path("secret.db");
  MakeFile(file);
  if (!::EncryptFileW(W(file).c_str())) {
    GTEST_SKIP() << "the file system does not encrypt files here (error " << ::GetLastError() << ")";
  }
  // Asked with the system's own call: Wine's EncryptFileW answers success and encrypts nothing.
  if (!(::GetFileAttributesW(W(file).c_str()) & FILE_ATTRIBUTE_ENCRYPTED)) {
    // Success of the call alone proves nothing, so the test goes on only when the file really
    // carries the attribute.
    GTEST_SKIP() << "EncryptFileW succeeds here but the file carries no encryption (Wine has no EFS)";
  }
  auto encrypted = IsEncrypted(file);
  ASSERT_TRUE(encrypted.ok()) << encrypted.error();
  EXPECT_TRUE(*encrypted);
  auto users = QueryUsersOnEncryptedFile(file);
  ASSERT_TRUE(users.ok()) << users.error();
  const std::string me = CurrentSid();
  bool found = false;
  for (const auto& u : *users) {
    EXPECT_FALSE(u.hash.empty());
    // A user may be listed without an identifier, so its presence is tested before its value is
    // read; the hash, in contrast, is required of each one.
    if (u.sid && u.sid->value == me) found = true;
  }
  EXPECT_TRUE(found) << "the encrypting account is a user of its file";
}

// A self-signed certificate made here, with an optional filler extension to make it large.
Bytes MakeCert(const std::string& cn, size_t filler = 0) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3, the one that allows
  // extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  // Both times are offsets in seconds from now: valid at once, for one hour.
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  // This name belongs to the certificate, so it is filled in place and not freed separately. Using
  // it as issuer too is what makes the certificate self-signed.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  // The encoded certificate is always larger than its filler, so a filler above a size limit is
  // enough to push the whole above it.
  if (filler) {
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    std::string bytes(filler, 'k');
    ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, data);
    // The certificate takes a copy of the extension, and the extension has copies of the
    // identifier and data, so all three are still owned here and freed below.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(data);
  }
  // Signing comes last because the signature covers every field set before it; a later change
  // would make it invalid.
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  // With a null `der` the library allocates the buffer and leaves it to the caller to free. A
  // negative length on failure is turned into an empty result, which the store test checks for.
  int n = i2d_X509(x, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

TEST(WindowsCertStore, EnumeratesTheMachineStoreAndSkipsOversizedCertificates) {
  // A store of the test's own, filled with the system's calls, then read through the layer.
  const std::string name = "K7Test" + std::to_string(::GetCurrentProcessId());
  // The process number in the name keeps simultaneous runs out of each other's store.
  const std::wstring wname = W(name);
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, wname.c_str());
  if (!store) GTEST_SKIP() << "a machine store cannot be created here (error " << ::GetLastError() << ")";
  const Bytes small = MakeCert("k7 small"), big = MakeCert("k7 big", CertStore::kMaxCertSize + 1024),
              other = MakeCert("k7 \xC3\xA9l\xC3\xA8ve");
  ASSERT_FALSE(small.empty());
  // Makes sure that the large certificate really exceeds the limit; otherwise its absence later
  // would prove nothing about skipping.
  ASSERT_GT(big.size(), CertStore::kMaxCertSize);
  for (const Bytes* c : {&small, &big, &other}) {
    EXPECT_TRUE(::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, c->data(), static_cast<DWORD>(c->size()),
                                                   CERT_STORE_ADD_ALWAYS, nullptr))
        << ::GetLastError();
  }
  ::CertCloseStore(store, 0);

  auto opened = CertStore::OpenSystem(name);
  // Kept outside the branch so that the comparison can wait until the store is removed. Up to that
  // point failures are only recorded, since an ASSERT would leave the test before the removal.
  std::vector<Bytes> certs;
  if (opened.ok()) {
    auto all = opened->Enumerate();
    EXPECT_TRUE(all.ok()) << all.error();
    if (all.ok()) certs = std::move(*all);
  } else {
    ADD_FAILURE() << opened.error();
  }
  // Remove the test's store whatever happened.
  HCERTSTORE gone = nullptr;
  ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_DELETE_FLAG,
                  wname.c_str());
  (void)gone;

  // Three certificates went in and the oversized one is left out without turning the enumeration
  // into an error.
  ASSERT_EQ(certs.size(), 2u);
  // The store promises no order, so both are accepted.
  EXPECT_TRUE((certs[0] == small && certs[1] == other) || (certs[0] == other && certs[1] == small));
}

TEST(WindowsCertStore, TrustedPeopleOpensAndEnumerates) {
  auto store = CertStore::OpenSystem("TrustedPeople");
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_EQ(store->location(), "TrustedPeople");
  auto certs = store->Enumerate();
  ASSERT_TRUE(certs.ok()) << certs.error();
  // The content depends on the machine, and an empty store passes too, so only properties that
  // hold for any certificate are checked. A size of exactly kMaxCertSize is allowed.
  for (const auto& c : *certs) {
    EXPECT_FALSE(c.empty());
    EXPECT_LE(c.size(), CertStore::kMaxCertSize);
  }
  auto bad = CertStore::OpenSystem("");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Win32Code(bad.error()), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace k7::platform
