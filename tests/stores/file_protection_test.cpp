/*
 * Checks the file protection calls against the real system: access lists are read back through
 * libacl, certificates come from files in a temporary store folder, and encryption state comes
 * from a loop-mounted volume. Tests that use the volume run their plain-file checks first and skip
 * the rest where it cannot be set up. The accounts daemon, nobody and root must exist on the
 * machine, while no-such-account-k7 must not. The certificate tests depend on an environment
 * variable that their fixture sets before each test and removes afterwards.
 */
#include "lib/crypto/file_protection/file_protection.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/acl.h>
#include <acl/libacl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/stores/fixtures.h"
#include "tests/support/support.h"

namespace k7::crypto {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so the file is complete on return.
// An existing file is cut down to this one byte.
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

// "user:NAME:rw-" style lines of the file's access list (owner, named users, mask...).
std::string AclText(const std::string& path) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (!acl) return "";
  // The abbreviated form writes u, g and o for the tags, which is why the checks look for text
  // such as "u:nobody:rw-". A failure gives an empty string.
  char* t = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE);
  std::string out = t ? t : "";
  // libacl allocates both the text and the list, and both are released with acl_free.
  acl_free(t);
  acl_free(acl);
  return out;
}

TEST(FileProtection, IsEncryptedReadsTheFileSystemFlag) {
  k7test::TempDir dir;
  auto plain = IsEncrypted(dir.path());
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_FALSE(*plain);
  // A path that cannot be examined is an error, not a "not encrypted" answer.
  EXPECT_FALSE(IsEncrypted(dir.Path("missing")).ok());

  k7test::FscryptVolume vol;
  if (!vol.ok()) GTEST_SKIP() << vol.reason();
  auto enc = IsEncrypted(vol.encrypted());
  ASSERT_TRUE(enc.ok()) << enc.error();
  EXPECT_TRUE(*enc);
  Touch(vol.encrypted() + "/f");
  EXPECT_TRUE(*IsEncrypted(vol.encrypted() + "/f"));
  // The policy belongs to the subfolder, so the root of the same volume still counts as plain.
  EXPECT_FALSE(*IsEncrypted(vol.mount()));
}

TEST(FileProtection, ApplyAclMergesAndKeepsEveryEntry) {
  k7test::TempDir dir;
  const std::string f = dir.Path("f");
  Touch(f);
  // Starts from 0600, so that any rights for the group or others found later would have come from
  // ApplyACL.
  fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(ApplyACL(f, false, true, {GrantName("daemon")}));
  // The second grant must not push out the first: both accounts are expected in the list below.
  ASSERT_FALSE(ApplyACL(f, false, true, {GrantName("nobody")}));
  const std::string text = AclText(f);
  EXPECT_NE(text.find("u::rw-"), std::string::npos) << text;
  EXPECT_NE(text.find("u:daemon:rw-"), std::string::npos) << text;
  EXPECT_NE(text.find("u:nobody:rw-"), std::string::npos) << text;
  // Named users bring a mask entry, which the mode bits show in place of the group's rights.
  // Reading the entries themselves proves that the owning group got nothing.
  EXPECT_NE(text.find("g::---"), std::string::npos) << text;
  EXPECT_NE(text.find("o::---"), std::string::npos) << text;

  // A grant adds to what the account has; replacing starts from the entries alone.
  ASSERT_FALSE(ApplyACL(f, false, true, {{platform::kGenericExecute, platform::AccessMode::kGrant, 0, "nobody"}}));
  // nobody had rw- and was granted only execute. The result is rwx, where a plain overwrite would
  // have left --x.
  EXPECT_NE(AclText(f).find("u:nobody:rwx"), std::string::npos) << AclText(f);
  ASSERT_FALSE(ApplyACL(f, true, false, {GrantName("daemon")}));
  // Replacing drops the entry for nobody, because only daemon was passed.
  EXPECT_EQ(AclText(f).find("nobody"), std::string::npos) << AclText(f);

  auto err = ApplyACL(f, false, true, {GrantName("no-such-account-k7")});
  ASSERT_TRUE(err);
  // An account that cannot be resolved is reported under the "win32" domain with the platform
  // layer's code, on Linux as well.
  EXPECT_EQ(err.Find("win32")->code(), platform::kErrorNoneMapped);
  EXPECT_TRUE(ApplyACL(dir.Path("missing"), false, true, {GrantName("daemon")}));
}

// On Linux a folder's default entries are copied to files created inside it. The grant must
// therefore appear on a file that was never passed to ApplyACL.
TEST(FileProtection, FolderPassesInheritableGrantToNewFiles) {
  k7test::TempDir dir;
  const std::string sub = dir.Path("sub");
  fs::create_directories(sub);
  ASSERT_FALSE(ApplyACL(sub, false, true, {GrantName("nobody")}));
  Touch(sub + "/new");
  EXPECT_NE(AclText(sub + "/new").find("u:nobody:rw-"), std::string::npos) << AclText(sub + "/new");
}

// A missing account counts as success with a warning, and the access list must be the same before
// and after. Where the account does exist this case cannot be produced, hence the skip.
TEST(FileProtection, ProxyPermissionsWithoutTheAccountLeaveTheFileAsItWas) {
  if (getpwnam(kProxyAccount)) GTEST_SKIP() << "the managed service account exists here";
  k7test::TempDir dir;
  k7test::LogCapture log;
  const std::string f = dir.Path("f");
  Touch(f);
  const std::string before = AclText(f);
  EXPECT_FALSE(applyProxyPermissions(f));
  EXPECT_EQ(AclText(f), before);
  EXPECT_TRUE(log.Contains(logger::Level::kWarning, "does not exist on this machine"));
}

// Points the certificate store at a private folder, where each certificate is one file in a
// subfolder named kCertStoreName. The variable belongs to the whole process, so TearDown has to
// remove it or later tests would look in a folder that is gone.
class CertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("K7_CERT_STORE_ROOT", root_.path().c_str(), 1);
    store_ = root_.Path(kCertStoreName);
    fs::create_directories(store_);
  }
  void TearDown() override { ::unsetenv("K7_CERT_STORE_ROOT"); }
  // Writes the bytes unchanged, so a test can also place content that is no certificate.
  void Put(const std::string& name, const Bytes& der) {
    std::ofstream(store_ + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                                              static_cast<std::streamsize>(der.size()));
  }
  k7test::TempDir root_;
  std::string store_;
};

// Of five files only the third and fifth qualify: the others differ in letter case, lack the usage
// or cannot be parsed. The junk file is passed over without failing the lookup, and the numbered
// names fix the order in which the hashes are expected.
TEST_F(CertStoreTest, LookupTakesOnlyExactNameWithEfsUsage) {
  const Bytes first = k7test::MakeCert("root", true);
  // Each call makes a new key, so two certificates for the same name still have different hashes.
  const Bytes second = k7test::MakeCert("root", true);
  Put("1-other-case.cer", k7test::MakeCert("Root", true));
  Put("2-no-usage.cer", k7test::MakeCert("root", false));
  Put("3-first.cer", first);
  Put("4-junk.cer", ToBytes("not a certificate"));
  Put("5-second.cer", second);
  auto hashes = LookupUserFileEncryptHash("root");
  ASSERT_TRUE(hashes.ok()) << hashes.error();
  EXPECT_EQ(*hashes, (std::vector<std::string>{k7test::Sha1Hex(first), k7test::Sha1Hex(second)}));

  // A known account without certificates gives an empty list, while an unknown account is an
  // error.
  auto none = LookupUserFileEncryptHash("daemon");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(LookupUserFileEncryptHash("no-such-account-k7").ok());
}

TEST_F(CertStoreTest, AddCertFailures) {
  k7test::TempDir dir;
  const std::string f = dir.Path("f");
  Touch(f);
  // The store exists but is empty at this point, so the lookup works and finds nothing.
  auto err = AddCert(f, "daemon");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrCertNotFound()));
  EXPECT_EQ(err.message(), "unable to find cert for 'daemon' (cert not found)");

  err = AddCert(f, "no-such-account-k7");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("unable to find cert for 'no-such-account-k7' (", 0), 0u) << err;

  // With a certificate in place the lookup succeeds, and the failure moves on to the step that
  // adds it to the file.
  Put("daemon.cer", k7test::MakeCert("daemon", true));
  err = AddCert(f, "daemon");  // a plain file has no encryption users
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("add cert failed(6007, ", 0), 0u) << err;

  // A file now has the store folder's name, so the path exists but cannot be opened as a store.
  fs::remove_all(store_);
  std::ofstream(store_) << "a file where the store should be";
  err = AddCert(f, "daemon");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("unable to open cert store (", 0), 0u) << err;
}

TEST_F(CertStoreTest, EncryptedFileUsersAndKeyState) {
  k7test::TempDir dir;
  Touch(dir.Path("plain"));
  auto plain = EnumCertInfo(dir.Path("plain"));
  ASSERT_FALSE(plain.ok());
  // A plain file is reported with its own error code, not as an empty list of users.
  EXPECT_EQ(plain.error().code(), platform::kErrorFileNotEncrypted);

  k7test::FscryptVolume vol;
  if (!vol.ok()) GTEST_SKIP() << vol.reason();
  const std::string f = vol.encrypted() + "/verifier.db";
  Touch(f);
  Put("daemon.cer", k7test::MakeCert("daemon", true));
  EXPECT_FALSE(AddCert(f, "daemon"));
  auto info = EnumCertInfo(f);
  ASSERT_TRUE(info.ok()) << info.error();
  ASSERT_EQ(info->size(), 1u);
  // The single entry names the volume's key by its identifier. The certificate added above does
  // not appear as a second one.
  EXPECT_EQ((*info)[0], vol.key_identifier_hex() + " [key present]");

  // Only the key goes and the policy stays, so the same identifier is still listed, now as absent.
  ASSERT_TRUE(vol.RemoveKey());
  info = EnumCertInfo(f);  // the file itself cannot be opened now; its folder tells
  ASSERT_TRUE(info.ok()) << info.error();
  ASSERT_EQ(info->size(), 1u);
  EXPECT_EQ((*info)[0], vol.key_identifier_hex() + " [key absent]");
}

}  // namespace
}  // namespace k7::crypto
