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
#else
#include <sys/stat.h>
#endif

#include "lib/utils/files.h"
#include "platform/private_folder.h"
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
Acl ReadAcl(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  Acl out;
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
  out.protectedList = (control & SE_DACL_PROTECTED) != 0;
  ::LocalFree(sd);
  return out;
}
// A folder whose list lets everyone do everything, as a careless tool would make it.
void MakeOpenFolder(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd,
                                                                     nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  ASSERT_TRUE(::CreateDirectoryW(k7test::W(path).c_str(), &sa)) << ::GetLastError();
  ::LocalFree(sd);
}
bool OpenToEveryone(const std::string& path) { return ReadAcl(path).sddl.find(";;;WD)") != std::string::npos; }
// Whether everyone may add files to the folder (the list grants write data).
bool EveryoneMayWrite(const std::string& path) {
  const std::string sddl = ReadAcl(path).sddl;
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
unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
void MakeOpenFolder(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
}
bool OpenToEveryone(const std::string& path) { return (Mode(path) & 077) != 0; }
bool EveryoneMayWrite(const std::string& path) { return (Mode(path) & 002) != 0; }
#endif

TEST(PrivateFolder, AMissingFolderIsMadePrivateFromTheStart) {
  k7test::TempDir dir;
  const std::string path = dir.Path("K7IdentityAgent");
  ASSERT_FALSE(MakePrivateFolder(path, SharedFolder::kRepair));
  ASSERT_TRUE(fs::is_directory(utils::PathOf(path)));
  EXPECT_FALSE(OpenToEveryone(path));
#ifdef _WIN32
  const Acl acl = ReadAcl(path);
  ASSERT_FALSE(acl.sddl.empty()) << "the folder's list could not be read";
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
  EXPECT_NE(err.message().find("refused"), std::string::npos) << err;
  EXPECT_TRUE(EveryoneMayWrite(path)) << "a refused folder is left as it is";
}

TEST(PrivateFolder, AFolderOpenToOthersIsRepaired) {
  k7test::TempDir dir;
  const std::string path = dir.Path("K7IdentityAgent");
  MakeOpenFolder(path);
  ASSERT_TRUE(OpenToEveryone(path));
  std::ofstream(utils::PathOf(path) / "k2") << "inside";
  ASSERT_FALSE(MakePrivateFolder(path, SharedFolder::kRepair));
#ifdef _WIN32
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
  for (SharedFolder shared : {SharedFolder::kRepair, SharedFolder::kRefuse}) {
    Error err = MakePrivateFolder(file, shared);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("not a folder"), std::string::npos) << err;
  }
#ifndef _WIN32
  // A link to a private folder elsewhere is refused as well: it could lead anywhere.
  const std::string target = dir.Path("target");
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

}  // namespace
}  // namespace k7::platform
