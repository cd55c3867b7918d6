// The publisher's signature on a package: the detached signature on every system, and
// Authenticode through the system's own check where there is one (Windows, with
// packages the build signed by scripts/sign-installer.sh).
#include "lib/auto_update/signature.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/auto_update/auto_update.h"
#include "platform/code_signature.h"
#include "tests/auto_update/fixture.h"
#include "tests/auto_update/https_server.h"
#include "tests/auto_update/test_publisher.h"

namespace k7::auto_update {
namespace {

using k7test::TestPublisher;

// Made once per program, so every call signs and verifies with the same key; a fresh object would
// have a new one.
const TestPublisher& Ours() {
  static const TestPublisher p;
  return p;
}
const TestPublisher& Stranger() {
  static const TestPublisher p("Someone Else");
  return p;
}

// Empty text, text without PEM and a PEM frame round something that is no certificate are all
// refused as "no publisher". Two certificates in one text are accepted; the table below checks
// that the second one counts.
TEST(Publisher, IsTheCertificatesTheInstallationWrote) {
  for (const std::string bad : {"", "not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    auto p = Publisher::FromPem(bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(RefusalOf(p.error()), Refusal::kNoPublisher);
  }
  auto two = Publisher::FromPem(Ours().cert_pem() + Stranger().cert_pem());
  ASSERT_TRUE(two.ok()) << two.error();
}

// The package is written anew before each test with the same bytes that the tests sign, so file
// and signature agree until a test changes one of them.
class DetachedSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override { k7test::WriteBytes(package_, kContent); }
  // An empty Error means the signature holds. A publisher that cannot be read comes back as its
  // own error, so it cannot pass for a verified package.
  Error Verify(const std::string& publisher_pem, const std::string& signature) {
    auto p = Publisher::FromPem(publisher_pem);
    if (!p.ok()) return p.error();
    return p->VerifyDetached(package_, signature);
  }

  static constexpr const char* kContent = "an installer package";
  k7test::TempDir dir_;
  // Must stay below dir_: members are initialized in order of declaration, and this path is made
  // from that folder.
  std::string package_ = dir_.Path("installer-1b4e28ba.msi");
};

TEST_F(DetachedSignatureTest, OnlyThePublishersSignatureOverThePackageVerifies) {
  const std::string good = Ours().Sign(kContent);
  struct Case {
    std::string name, publisher, signature;
    // nullopt means that the signature must verify.
    std::optional<Refusal> refusal;
  };
  for (const Case& c : {
           // The accepted cases show that the signer is matched by key: the signature made before
           // the renewal carries the old certificate, while the publisher's text holds just the
           // new one. Without a certificate inside, the verifier has to take it from the
           // publisher's text. A stranger's signature counts as the wrong signer with or without
           // its certificate, whereas damage, extra bytes and other content make a bad signature.
           Case{"the publisher's", Ours().cert_pem(), good, std::nullopt},
           Case{"without its certificate inside", Ours().cert_pem(), Ours().Sign(kContent, false), std::nullopt},
           Case{"the second of two publisher certificates", Stranger().cert_pem() + Ours().cert_pem(), good,
                std::nullopt},
           Case{"a renewed certificate of the same key", Ours().Renewed("K7 Publisher 2").cert_pem(), good,
                std::nullopt},
           Case{"another signer's", Ours().cert_pem(), Stranger().Sign(kContent), Refusal::kWrongSigner},
           Case{"another signer's, without its certificate", Ours().cert_pem(), Stranger().Sign(kContent, false),
                Refusal::kWrongSigner},
           Case{"the publisher's over other bytes", Ours().cert_pem(), Ours().Sign("another package"),
                Refusal::kBadSignature},
           Case{"cut short", Ours().cert_pem(), good.substr(0, good.size() - 10), Refusal::kBadSignature},
           Case{"with bytes after it", Ours().cert_pem(), good + "x", Refusal::kBadSignature},
           Case{"empty", Ours().cert_pem(), "", Refusal::kBadSignature},
           Case{"text", Ours().cert_pem(), "signed, the publisher", Refusal::kBadSignature},
       }) {
    SCOPED_TRACE(c.name);
    Error err = Verify(c.publisher, c.signature);
    if (!c.refusal) {
      EXPECT_FALSE(err) << err;
    } else {
      // Compares optionals, so an error that carries no refusal fails here too.
      EXPECT_EQ(RefusalOf(err), c.refusal) << err;
    }
  }
}

TEST_F(DetachedSignatureTest, AnAlteredPackageFailsItsSignature) {
  const std::string sig = Ours().Sign(kContent);
  // Shows that the signature was good beforehand, so the refusal below can come only from the
  // added space.
  ASSERT_FALSE(Verify(Ours().cert_pem(), sig));
  k7test::WriteBytes(package_, std::string(kContent) + " ");
  EXPECT_EQ(RefusalOf(Verify(Ours().cert_pem(), sig)), Refusal::kBadSignature);
  std::filesystem::remove(package_);
  Error err = Verify(Ours().cert_pem(), sig);
  ASSERT_TRUE(err);
  EXPECT_FALSE(RefusalOf(err)) << "a missing file is a failure, not a refusal: " << err;
}

#ifdef _WIN32
// Authenticode through WinVerifyTrust on programs the build signed. Wine checks a
// program's signature and its digest but does not check an MSI package's digest (an
// altered signed MSI verifies there), which is why the detached signature is asked
// for on every system.
class AuthenticodeTest : public ::testing::Test {
 protected:
#ifdef K7_FIXTURES_MISSING
  // A fatal failure in SetUp keeps the test body from running, so each test reports the missing
  // packages instead of a confusing later error.
  void SetUp() override { FAIL() << "the build made no signed packages: " K7_FIXTURES_MISSING; }
#endif
  static std::string Fixture(const std::string& name) { return std::string(K7_FIXTURES) + "/" + name; }
  Result<Publisher> BuildPublisher() { return Publisher::FromPem(k7test::ReadBytes(Fixture("publisher.pem"))); }
  // A copy of `name` in the test's folder, altered at byte `flip` when given.
  std::string Copy(const std::string& name, std::optional<size_t> flip = {}) {
    std::string bytes = k7test::ReadBytes(Fixture(name));
    EXPECT_FALSE(bytes.empty()) << name;
    // Flips a single bit, so the size stays the same. An offset beyond the end leaves the copy
    // unaltered.
    if (flip && *flip < bytes.size()) bytes[*flip] ^= 0x20;
    // The counter gives each copy its own file: installer-0.msi, installer-1.msi and so on. The
    // name ends in .msi even when the fixture is a program.
    const std::string path = dir_.Path("installer-" + std::to_string(copies_++) + ".msi");
    k7test::WriteBytes(path, bytes);
    return path;
  }
  k7test::TempDir dir_;
  int copies_ = 0;
};

TEST_F(AuthenticodeTest, TheSystemsVerdictAndItsSigner) {
  ASSERT_TRUE(platform::ChecksEmbeddedSignatures());
  auto publisher = BuildPublisher();
  ASSERT_TRUE(publisher.ok()) << publisher.error();
  using Verdict = platform::EmbeddedSignature::Verdict;
  struct Case {
    std::string name, path;
    Verdict verdict;
    bool publishers;
  };
  // A stranger's signature is still kValid here: the system judges whether the signature holds,
  // and IsSigner decides separately whose it is. The changed byte at 1024 leaves the signature in
  // place but no longer matching, hence kInvalid and not kMissing.
  for (const Case& c : {Case{"signed by the publisher", Copy("signed.exe"), Verdict::kValid, true},
                        Case{"signed by someone else", Copy("stranger.exe"), Verdict::kValid, false},
                        Case{"not signed", Copy("unsigned.exe"), Verdict::kMissing, false},
                        Case{"altered after signing", Copy("signed.exe", 1024), Verdict::kInvalid, false}}) {
    SCOPED_TRACE(c.name);
    auto got = platform::CheckEmbeddedSignature(c.path);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->verdict, c.verdict) << got->reason;
    // A reason must be given exactly when the verdict is not kValid.
    EXPECT_EQ(got->verdict != Verdict::kValid, !got->reason.empty());
    if (c.verdict == Verdict::kValid) {
      EXPECT_EQ(publisher->IsSigner(got->signer), c.publishers);
    }
  }
}

// With a valid detached signature beside each, the embedded one alone decides.
TEST_F(AuthenticodeTest, AnyFlawOfTheEmbeddedSignatureRefusesThePackage) {
  auto publisher = BuildPublisher();
  ASSERT_TRUE(publisher.ok()) << publisher.error();
  // Uses the key pair the build signed the programs with, so detached and embedded signatures have
  // the same publisher.
  const TestPublisher build(k7test::ReadBytes(Fixture("publisher.pem")), k7test::ReadBytes(Fixture("publisher.key")));
  // Trust and proxy settings must be in place before the first download and outlive the loop.
  k7test::DownloadTrust trust(k7test::DownloadCa());
  k7test::NoProxy no_proxy;
  struct Case {
    std::string name, path;
    std::optional<Refusal> refusal;
  };
  for (const Case& c : {Case{"signed by the publisher", Copy("signed.exe"), std::nullopt},
                        Case{"signed by someone else", Copy("stranger.exe"), Refusal::kWrongSigner},
                        Case{"not signed", Copy("unsigned.exe"), Refusal::kNoSignature},
                        Case{"altered after signing", Copy("signed.exe", 1024), Refusal::kBadSignature}}) {
    SCOPED_TRACE(c.name);
    // Signs the bytes as they are in the copy, altered or not, so the detached signature is good
    // in every case. The check is given "/pkg" and fetches "/pkg.sig". A new server for each case
    // starts the request count at zero.
    k7test::HttpsServer server(k7test::DownloadCa(), {{"/pkg.sig", {200, build.Sign(k7test::ReadBytes(c.path))}}});
    Error err = CheckSignature(*publisher, c.path, server.Url("/pkg"), {});
    EXPECT_EQ(RefusalOf(err), c.refusal) << err;
    // The detached signature is fetched only for a package whose own signature holds.
    EXPECT_EQ(server.requests().size(), c.refusal ? 0u : 1u);
  }
}
#else
// Where the system has no such check, asking for one gives an error and not a verdict, so callers
// have to ask ChecksEmbeddedSignatures first. /bin/sh is a file that exists, so the error is not
// about a missing one.
TEST(EmbeddedSignature, LinuxHasNone) {
  EXPECT_FALSE(platform::ChecksEmbeddedSignatures());
  EXPECT_TRUE(platform::CheckEmbeddedSignature("/bin/sh").error());
}
#endif

}  // namespace
}  // namespace k7::auto_update
