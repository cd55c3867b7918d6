// The private folder of the data folder and the installers: made private from the start,
// an existing one open to others repaired or refused, a link or a file in its place an
// error. Linux: mode bits. Windows: the access list, read back where the system keeps
// it (Wine does not keep a list set on a folder: it reads back one made from the Unix
// mode bits, which a list given at creation does set).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <cstring>
#include <vector>

#include "lib/utils/files.h"
#include "platform/fs.h"
#include "platform/private_folder.h"
#ifdef _WIN32
#include "platform/windows/win.h"
#endif
#include "tests/support/support.h"
#ifdef _WIN32
#include "tests/support/wide.h"
#endif

namespace k7::platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// The folder's list in SDDL, and whether it is protected from inheritance.
struct Acl {
  std::string sddl;
  bool protectedList = false;
};
// The text and the flag come from one security descriptor. A path whose list cannot be read gives
// an empty text and false, which OpenToEveryone takes for a closed folder, so a test that relies
// on a closed result has to know that the list was readable.
Acl ReadAcl(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  Acl out;
  // dacl points into the descriptor returned in sd and is no allocation of its own, so freeing sd
  // alone is enough.
  if (::GetNamedSecurityInfoW(k7test::W(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return out;
  }
  LPWSTR text = nullptr;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    out.sddl = k7test::U(text);
    ::LocalFree(text);
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  // The flag is set when the list takes no inherited entries from the folder above.
  out.protectedList = (control & SE_DACL_PROTECTED) != 0;
  ::LocalFree(sd);
  return out;
}
// A folder whose list lets everyone do everything, as a careless tool would make it.
void MakeOpenFolder(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // A allows, OICI hands the entry down to files and folders made inside, FA is full access and WD
  // is everyone. The hand-down matters: a file written into this folder later starts out open too.
  // A failed assertion leaves only this helper, so the tests check the outcome again themselves.
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd,
                                                                     nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  ASSERT_TRUE(::CreateDirectoryW(k7test::W(path).c_str(), &sa)) << ::GetLastError();
  ::LocalFree(sd);
}
// Counts an entry for everyone whatever rights it names, even reading alone. An unreadable list
// gives false.
bool OpenToEveryone(const std::string& path) { return ReadAcl(path).sddl.find(";;;WD)") != std::string::npos; }
// A junction at `link` to the folder `target`, as any user may make in a folder they
// can write to. False where the file system takes none (Wine).
bool MakeLink(const std::string& target, const std::string& link) {
  const std::wstring wlink = k7test::W(link);
  if (!::CreateDirectoryW(wlink.c_str(), nullptr)) return false;
  // Opening a folder takes the backup flag, and the reparse flag makes the handle stand for the
  // folder itself rather than for what it may lead to.
  HANDLE h = ::CreateFileW(wlink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring print = k7test::W(target), substitute = L"\\??\\" + print;
  std::vector<WCHAR> names(substitute.begin(), substitute.end());
  names.push_back(0);
  names.insert(names.end(), print.begin(), print.end());
  names.push_back(0);
  // Lengths are in bytes, two to a character, without the closing zeros. For the target C:\out the
  // substitute has 10 characters and the print name 6, so subBytes is 20, the print name starts at
  // 22, just past the zero, and printBytes is 12.
  const WORD subBytes = static_cast<WORD>(substitute.size() * 2), printBytes = static_cast<WORD>(print.size() * 2);
  std::vector<BYTE> buf(16 + names.size() * 2);
  const WORD header[] = {0, subBytes, static_cast<WORD>(subBytes + 2), printBytes};  // offsets and lengths
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  // Counts what follows the first 8 bytes: the four header words and the names. With C:\out names
  // holds 18 characters, so dataLength is 8 + 36 = 44 and the whole buffer is 16 + 36 = 52 bytes.
  const WORD dataLength = static_cast<WORD>(8 + names.size() * 2), reserved = 0;
  memcpy(buf.data(), &tag, 4);
  memcpy(buf.data() + 4, &dataLength, 2);
  memcpy(buf.data() + 6, &reserved, 2);
  memcpy(buf.data() + 8, header, 8);
  memcpy(buf.data() + 16, names.data(), names.size() * 2);
  DWORD got = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                                    &got, nullptr);
  ::CloseHandle(h);
  // Without the reparse data this is still an ordinary empty folder, so it is taken away and
  // nothing stays at link. The handle was opened without sharing, so it has to be closed first.
  if (!ok) ::RemoveDirectoryW(wlink.c_str());
  return ok;
}
// Whether everyone may add files to the folder (the list grants write data).
bool EveryoneMayWrite(const std::string& path) {
  const std::string sddl = ReadAcl(path).sddl;
  // A list can hold several entries for everyone, so the search goes on behind each match.
  for (size_t at = sddl.find(";;;WD)"); at != std::string::npos; at = sddl.find(";;;WD)", at + 1)) {
    const size_t open = sddl.rfind('(', at);
    const std::string ace = sddl.substr(open, at - open);
    const size_t rights = ace.find(';', ace.find(';', 3) + 1) + 1;  // (A;flags;rights
    const std::string mask = ace.substr(rights);
    if (mask.starts_with("FA") || mask.find("FW") != std::string::npos) return true;
    if (mask.starts_with("0x") && (std::stoul(mask.substr(2), nullptr, 16) & FILE_ADD_FILE)) return true;
  }
  return false;
}
#else
// Keeps the set-id and sticky bits beside the permissions, so a comparison with 0700 fails on an
// extra bit of either kind. A path that cannot be read gives 0, which looks like a folder closed
// to all. stat follows links, so a link shows the mode of its target.
unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
void MakeOpenFolder(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // The umask cuts the mode given to mkdir, 0777 becoming 0755 under 022, so the open mode is set
  // by a separate chmod.
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
}
// A right of the group or of others counts, reading included: 0750 & 077 is 050, so that folder is
// open.
bool OpenToEveryone(const std::string& path) { return (Mode(path) & 077) != 0; }
// Looks only at the write bit of others: 0777 gives true, while 0755 and even 0775 give false.
bool EveryoneMayWrite(const std::string& path) { return (Mode(path) & 002) != 0; }
bool MakeLink(const std::string& target, const std::string& link) { return ::symlink(target.c_str(), link.c_str()) == 0; }
#endif

TEST(PrivateFolder, AMissingFolderIsMadePrivateFromTheStart) {
  k7test::TempDir dir;
  const std::string path = dir.Path("K7IdentityAgent");
  // An Error is true when it carries a failure, so ASSERT_FALSE asks for success here and in the
  // tests below.
  ASSERT_FALSE(MakePrivateFolder(path, SharedFolder::kRepair));
  ASSERT_TRUE(fs::is_directory(utils::PathOf(path)));
  EXPECT_FALSE(OpenToEveryone(path));
#ifdef _WIN32
  const Acl acl = ReadAcl(path);
  ASSERT_FALSE(acl.sddl.empty()) << "the folder's list could not be read";
  // SY is the system account, which must have full access, handed down to what is made inside. BU,
  // the ordinary users, must have no entry.
  EXPECT_NE(acl.sddl.find("(A;OICI;FA;;;SY)"), std::string::npos) << acl.sddl;
  EXPECT_EQ(acl.sddl.find(";;;BU)"), std::string::npos) << acl.sddl;
  if (!k7test::UnderWine()) {
    EXPECT_TRUE(acl.protectedList) << acl.sddl;
    EXPECT_NE(acl.sddl.find("(A;OICI;FA;;;BA)"), std::string::npos) << acl.sddl;
  }
#else
  EXPECT_EQ(Mode(path), 0700u);
#endif
  // Made once, it is taken as it is, also where a shared one would be refused.
  EXPECT_FALSE(MakePrivateFolder(path, SharedFolder::kRepair));
  EXPECT_FALSE(MakePrivateFolder(path, SharedFolder::kRefuse));
}

TEST(PrivateFolder, AFolderOthersMayWriteToIsRefused) {
  k7test::TempDir dir;
  const std::string path = dir.Path("installers");
  MakeOpenFolder(path);
#ifdef _WIN32
  if (k7test::UnderWine() && !EveryoneMayWrite(path)) {
    GTEST_SKIP() << "Wine makes a folder with the Unix umask, so none is writable by everyone here ("
                 << ReadAcl(path).sddl << "): check the refusal on Windows";
  }
#endif
  ASSERT_TRUE(EveryoneMayWrite(path)) << "the test could not make a folder everyone may write to";
  Error err = MakePrivateFolder(path, SharedFolder::kRefuse);
  ASSERT_TRUE(err);
  // The word tells a refusal over access rights from other failures, such as "not a folder".
  EXPECT_NE(err.message().find("refused"), std::string::npos) << err;
  EXPECT_TRUE(EveryoneMayWrite(path)) << "a refused folder is left as it is";
}

TEST(PrivateFolder, AFolderOpenToOthersIsRepaired) {
  k7test::TempDir dir;
  const std::string path = dir.Path("K7IdentityAgent");
  MakeOpenFolder(path);
  ASSERT_TRUE(OpenToEveryone(path));
  // Written while the folder is still open, so on Windows the file inherits the entry for
  // everyone. The last check needs that to show that the repair reaches content already there.
  std::ofstream(utils::PathOf(path) / "k2") << "inside";
  ASSERT_FALSE(MakePrivateFolder(path, SharedFolder::kRepair));
#ifdef _WIN32
  // The repair has to succeed under Wine too; only the reading back of its result is skipped.
  if (k7test::UnderWine()) {
    GTEST_SKIP() << "Wine keeps no access list set on a folder (it reads back one made from the Unix mode bits): "
                    "check the repair on Windows";
  }
  const Acl acl = ReadAcl(path);
  EXPECT_TRUE(acl.protectedList) << acl.sddl;
  EXPECT_FALSE(OpenToEveryone(path)) << acl.sddl;
  // What is inside loses the entries it had inherited from the open folder.
  EXPECT_FALSE(OpenToEveryone(path + "\\k2")) << ReadAcl(path + "\\k2").sddl;
#else
  EXPECT_EQ(Mode(path), 0700u);
#endif
}

TEST(PrivateFolder, AFileOrALinkInItsPlaceIsAnError) {
  k7test::TempDir dir;
  const std::string file = dir.Path("a-file");
  std::ofstream(utils::PathOf(file)) << "x";
  // Neither choice may accept a file: repair covers access rights, not the kind of thing found at
  // the path.
  for (SharedFolder shared : {SharedFolder::kRepair, SharedFolder::kRefuse}) {
    Error err = MakePrivateFolder(file, shared);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("not a folder"), std::string::npos) << err;
  }
#ifndef _WIN32
  // A link to a private folder elsewhere is refused as well: it could lead anywhere.
  const std::string target = dir.Path("target");
  // The target is made private first, so the link itself is the one thing left to object to.
  ASSERT_FALSE(MakePrivateFolder(target, SharedFolder::kRepair));
  const std::string link = dir.Path("link");
  fs::create_directory_symlink(target, link);
  Error err = MakePrivateFolder(link, SharedFolder::kRefuse);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("not a folder"), std::string::npos) << err;
#endif
  // A missing parent is an error, not a folder made somewhere else.
  EXPECT_TRUE(MakePrivateFolder(dir.Path("no-such/folder"), SharedFolder::kRepair));
}

TEST(ParentFolder, MadeWhenMissingAndNoLinkOrFileInItsPlace) {
  k7test::TempDir dir;
  const std::string parent = dir.Path("Ostrinda");
  ASSERT_FALSE(ProtectParentFolder(parent, SharedFolder::kRepair));
  ASSERT_TRUE(fs::is_directory(utils::PathOf(parent)));
  // A parent is held to less than a private folder: others must not write to it, but the test does
  // not mind if they can read it. On Linux 0755 passes, as 0755 & 002 is 0.
  EXPECT_FALSE(EveryoneMayWrite(parent));
  EXPECT_FALSE(ProtectParentFolder(parent, SharedFolder::kRefuse)) << "made once, it is taken as it is";
  const std::string file = dir.Path("a-file");
  std::ofstream(utils::PathOf(file)) << "x";
  const std::string elsewhere = dir.Path("elsewhere"), link = dir.Path("link");
  ASSERT_TRUE(fs::create_directory(utils::PathOf(elsewhere)));
  // Kept as a value and not asserted, since a file system without junctions is no failure of the
  // function under test. The loop then runs over the file alone.
  const bool linked = MakeLink(elsewhere, link);
  for (const std::string& path : linked ? std::vector{file, link} : std::vector{file}) {
    // Even when asked to repair, the function must refuse: changing rights through a link would
    // change the folder it leads to.
    Error err = ProtectParentFolder(path, SharedFolder::kRepair);
    ASSERT_TRUE(err) << path;
    EXPECT_NE(err.message().find("not a folder"), std::string::npos) << err;
  }
  // The skip comes last, so the checks on the made folder and on the file have already counted.
  if (!linked) GTEST_SKIP() << "this file system takes no junction (Wine): check a junction in its place on Windows";
}

TEST(ParentFolder, OneOthersMayChangeIsRepairedOrRefused) {
  k7test::TempDir dir;
  const std::string parent = dir.Path("Ostrinda");
  MakeOpenFolder(parent);
#ifdef _WIN32
  if (k7test::UnderWine()) {
    GTEST_SKIP() << "Wine keeps no access list set on a folder (it reads back one made from the Unix mode bits): "
                    "check the parent's repair and refusal on Windows";
  }
#endif
  ASSERT_TRUE(EveryoneMayWrite(parent)) << "the test could not make a folder everyone may write to";
  // The refusal is tried first, because the repair after it removes the very state that has to be
  // refused.
  Error err = ProtectParentFolder(parent, SharedFolder::kRefuse);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("refused"), std::string::npos) << err;
  ASSERT_FALSE(ProtectParentFolder(parent, SharedFolder::kRepair));
  EXPECT_FALSE(EveryoneMayWrite(parent));
#ifdef _WIN32
  // Without protection the list could take entries from the folder above again.
  EXPECT_TRUE(ReadAcl(parent).protectedList) << ReadAcl(parent).sddl;
#endif
}

TEST(RemoveTree, RemovesALinkInsideWithoutEnteringIt) {
  k7test::TempDir dir;
  const std::string outside = dir.Path("outside"), tree = dir.Path("installers");
  ASSERT_TRUE(fs::create_directory(utils::PathOf(outside)));
  // This file stands outside the tree and is gone afterwards if the remover goes through the link.
  std::ofstream(utils::PathOf(outside) / "keep") << "not the tree's";
  ASSERT_TRUE(fs::create_directories(utils::PathOf(tree) / "sub"));
  std::ofstream(utils::PathOf(tree) / "sub" / "installer.msi") << "old";
  // The file is left read-only for its owner, and RemoveTree still has to delete it.
  ASSERT_FALSE(platform::Chmod(utils::Utf8Of(utils::PathOf(tree) / "sub" / "installer.msi"), 0400));
  const std::string link = utils::Utf8Of(utils::PathOf(tree) / "link");
  const bool linked = MakeLink(outside, link);
  if (linked) {
    // The fallback is the wrong answer in both checks, false for the link and true for the plain
    // folder below, so an error from IsLink fails the test instead of passing for a result.
    EXPECT_EQ(IsLink(link).value_or(false), true);
  }
  EXPECT_EQ(IsLink(tree).value_or(true), false);
  EXPECT_TRUE(IsLink(dir.Path("missing")).error()) << "a missing path is an error, not a \"no\"";
  ASSERT_FALSE(RemoveTree(tree));
  EXPECT_FALSE(fs::exists(utils::PathOf(tree)));
  EXPECT_TRUE(fs::exists(utils::PathOf(outside) / "keep")) << "the remover followed the link";
  EXPECT_FALSE(RemoveTree(tree)) << "a missing tree is no error";
  if (!linked) GTEST_SKIP() << "this file system takes no junction (Wine): check the removal of one on Windows";
}

#ifdef _WIN32
TEST(PrivateFolder, AnAdministratorsOwnAccountGetsNoEntry) {
  auto sddl = win::PrivateListSddl();
  ASSERT_TRUE(sddl.ok()) << sddl.error();
  auto user = win::ProcessUserSid();
  ASSERT_TRUE(user.ok()) << user.error();
  LPWSTR text = nullptr;
  ASSERT_TRUE(::ConvertSidToStringSidW(user->data(), &text));
  // Copied, because the text from the system is freed right after.
  const std::wstring own = text;
  ::LocalFree(text);
  auto admins = win::WellKnownSid(WinBuiltinAdministratorsSid);
  ASSERT_TRUE(admins.ok());
  BOOL member = FALSE;
  // A null token stands for the caller's own, and a group counts only while enabled in it. An
  // administrator at a prompt that is not elevated is therefore no member here, and the list is
  // then expected to name the account.
  ASSERT_TRUE(::CheckTokenMembership(nullptr, admins->data(), &member));
  // Under Wine (and from an elevated prompt) the test runs as an administrator.
  EXPECT_EQ(sddl->find(own) != std::wstring::npos, !member) << k7test::U(sddl->c_str()) << " member " << member;
  // D:P marks the list as protected from inheritance. The system and the administrators come first
  // with full access, so an entry for the account can only follow them.
  EXPECT_TRUE(sddl->starts_with(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)")) << k7test::U(sddl->c_str());
}
#endif

}  // namespace
}  // namespace k7::platform
