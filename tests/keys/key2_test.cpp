// AES-GCM blobs, the hardware-bound key, the private key file and the master key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/key2.h"
#include "lib/crypto/locked_memory.h"
#include "lib/utils/files.h"
#include "tests/support/mode.h"
#include "tests/support/support.h"

namespace k7::crypto {
namespace {

using k7::logger::Level;

class FakeSystem : public system::ISystemUuid {
 public:
  Result<std::string> GetSystemVolumeUuid() override {
    ++volumeCalls;
    if (volumeErr) return volumeErr;
    return volume;
  }
  Result<system::HardwareIdInfo> HwIdInfo() override {
    if (hwErr) return hwErr;
    return system::HardwareIdInfo{"SN1", "UUID1"};
  }
  std::string volume = "3f0e1c2a-7b4d-4e5f-9a8b-1c2d3e4f5a6b";
  Error volumeErr;
  Error hwErr;
  int volumeCalls = 0;
};

Bytes digestOf(const EVP_MD* md, const std::string& s) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &n, md, nullptr);
  return out;
}

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool modeIs(const std::string& p, unsigned mode) {
  return k7test::ModeOf(p) == k7test::ModeShown(static_cast<std::filesystem::perms>(mode));
}

// ---- blobs ----

TEST(AesGcm, RoundTripWithFreshNonceAndExactLayout) {
  for (size_t keyLen : {16u, 32u}) {
    Bytes key(keyLen, 0x42);
    auto a = Encrypt("device private key", key);
    auto b = Encrypt("device private key", key);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), kGcmNonceSize + 18 + kGcmTagSize);
    EXPECT_NE(*a, *b);
    EXPECT_NE(Bytes(a->begin(), a->begin() + 12), Bytes(b->begin(), b->begin() + 12));
    EXPECT_EQ(ToString(*Decrypt(*a, key)), "device private key");
    EXPECT_EQ(ToString(*Decrypt(*b, key)), "device private key");
  }
  auto empty = Encrypt("", Bytes(32, 1));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), kGcmNonceSize + kGcmTagSize);
  EXPECT_TRUE(Decrypt(*empty, Bytes(32, 1))->empty());
}

TEST(AesGcm, DecryptsAKnownAnswerBlob) {
  // AES-256-GCM, zero key and nonce, 16 zero bytes (McGrew & Viega, test case 14),
  // laid out as nonce | ciphertext | tag.
  auto blob = HexDecode("000000000000000000000000"
                        "cea7403d4d606b6e074ec5d3baf39d18"
                        "d0d1c8a799996bf0265b98b5d48ab919");
  ASSERT_TRUE(blob.ok());
  auto plain = Decrypt(*blob, Bytes(32, 0));
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(*plain, Bytes(16, 0));
}

TEST(AesGcm, BadInputFailsWithTheFixedTexts) {
  Bytes key(32, 7);
  auto good = Encrypt("secret", key);
  ASSERT_TRUE(good.ok());
  Bytes flipped = *good;
  flipped[14] ^= 0x01;
  Bytes flippedTag = *good;
  flippedTag.back() ^= 0x80;
  struct Case {
    const char* name;
    Bytes blob;
    Bytes key;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"11 bytes", Bytes(11, 0), key, "failed to decrypt ("},
      {"nonce only", Bytes(12, 0), key, "failed to decrypt ("},
      {"shorter than a tag", Bytes(27, 0), key, "failed to decrypt ("},
      {"flipped ciphertext", flipped, key, "failed to decrypt ("},
      {"flipped tag", flippedTag, key, "failed to decrypt ("},
      {"wrong key", *good, Bytes(32, 8), "failed to decrypt ("},
      {"20-byte key", *good, Bytes(20, 7), "failed to new cipher ("},
      {"empty key", *good, Bytes{}, "failed to new cipher ("},
  };
  for (const auto& c : cases) {
    auto r = Decrypt(c.blob, c.key);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error();
  }
  auto enc = Encrypt("x", Bytes(20, 1));
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().message(), "failed to new cipher (crypto/aes: invalid key size 20)");
}

// ---- key2 ----

class Key2Test : public ::testing::Test {
 protected:
  k7test::TempDir dir;
  FakeSystem sys;
  std::string k2Path = dir.Path("k2");
  std::string pkPath = dir.Path("private.key");
  Key2Manager mgr{&sys, pkPath, k2Path};
  void writeK2(const std::string& text) { std::ofstream(k2Path, std::ios::binary) << text; }
};

TEST_F(Key2Test, SchemesFollowTheRecord) {
  const std::string prefix = "OstrindaK7IdentityAgent-";
  const std::string suffix = "-73019582";
  // Scheme 1: MD5 over prefix, volume identifier, suffix. These values must never
  // change: existing installations derive their keys from them.
  writeK2(R"({"version":1})");
  ASSERT_FALSE(mgr.LoadFromFile());
  auto k1 = mgr.GetKey2();
  ASSERT_TRUE(k1.ok());
  EXPECT_EQ(*k1, digestOf(EVP_md5(), prefix + sys.volume + suffix));
  EXPECT_EQ(*mgr.GetKey2(), *k1);

  // Scheme 2: SHA-256 over prefix, volume identifier, salt, suffix.
  Bytes salt(32);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i * 7);
  writeK2(R"({"version":2,"s":")" + Base64Encode(salt) + R"("})");
  ASSERT_FALSE(mgr.LoadFromFile());
  auto k2 = mgr.GetKey2();
  ASSERT_TRUE(k2.ok());
  EXPECT_EQ(*k2, digestOf(EVP_sha256(), prefix + sys.volume + ToString(salt) + suffix));

  // Another volume gives another key in both derived schemes...
  sys.volume = "00000000-1111-2222-3333-444444444444";
  EXPECT_NE(*mgr.GetKey2(), *k2);
  writeK2(R"({"version":1})");
  ASSERT_FALSE(mgr.LoadFromFile());
  EXPECT_NE(*mgr.GetKey2(), *k1);

  // ...but a stored body is key2 whatever the version and volume, and needs no volume.
  Bytes body(32, 0xAB);
  writeK2(R"({"version":1,"b":")" + Base64Encode(body) + R"("})");
  ASSERT_FALSE(mgr.LoadFromFile());
  sys.volumeErr = Error::New("no volume");
  const int calls = sys.volumeCalls;
  EXPECT_EQ(*mgr.GetKey2(), body);
  EXPECT_EQ(sys.volumeCalls, calls);
}

TEST_F(Key2Test, VolumeFailureFailsKey2AndIsLogged) {
  k7test::LogCapture logs;
  writeK2(R"({"version":2,"s":"AAAA"})");
  ASSERT_FALSE(mgr.LoadFromFile());
  sys.volumeErr = Error::New("volume walk failed");
  auto k = mgr.GetKey2();
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error(), sys.volumeErr);
  EXPECT_TRUE(logs.Contains(Level::kError, "GetSystemVolumeUuid failed, volume walk failed"));
  EXPECT_TRUE(mgr.SetPrivateKey("pk").Is(sys.volumeErr));
}

TEST_F(Key2Test, InitWithoutK2SetsUpInMemoryOnly) {
  ASSERT_FALSE(mgr.Init());
  EXPECT_EQ(mgr.info().Version, 2);
  EXPECT_EQ(mgr.info().Salt.size(), 32u);
  EXPECT_TRUE(mgr.info().Body.empty());
  EXPECT_FALSE(std::filesystem::exists(k2Path));
  auto k = mgr.GetKey2();
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->size(), 32u);

  // Without hardware facts key2 is a stored random value for this run.
  k7test::LogCapture logs;
  sys.hwErr = Error::New("no firmware");
  Key2Manager other(&sys, pkPath, k2Path);
  ASSERT_FALSE(other.Init());
  EXPECT_TRUE(logs.Contains(Level::kError, "HwIdInfo failed, no firmware"));
  EXPECT_EQ(other.info().Version, 2);
  EXPECT_EQ(other.info().Body.size(), 32u);
  EXPECT_TRUE(other.info().Salt.empty());
  Key2Manager third(&sys, pkPath, k2Path);
  ASSERT_FALSE(third.Init());
  EXPECT_NE(third.info().Body, other.info().Body);
  EXPECT_FALSE(std::filesystem::exists(k2Path));
}

TEST_F(Key2Test, InitLoadsAnExistingK2AndJunkKeepsTheRecord) {
  Bytes body(16, 0x11);
  writeK2(R"({"VERSION":1,"B":")" + Base64Encode(body) + R"(","extra":true})");
  ASSERT_FALSE(mgr.Init());
  EXPECT_EQ(mgr.info().Body, body);
  for (const char* junk : {"", "not json", R"({"version":"two"})", R"({"b":"***"})", R"([1,2])",
                           R"({"version":1,"s":12})"}) {
    writeK2(junk);
    EXPECT_TRUE(mgr.LoadFromFile()) << junk;
    EXPECT_TRUE(mgr.Init()) << junk;
    EXPECT_EQ(mgr.info().Body, body) << junk;
  }
  std::filesystem::remove(k2Path);
  EXPECT_TRUE(mgr.LoadFromFile());
#ifndef _WIN32
  // A "k2" that cannot be examined (a link to itself) is not taken for a missing one.
  // (Windows lets only privileged accounts make links.)
  std::filesystem::create_symlink("k2", k2Path);
  EXPECT_TRUE(mgr.Init());
  EXPECT_EQ(mgr.info().Body, body);
#endif
}

TEST_F(Key2Test, PrivateKeyRoundTripsAndDamageIsDetected) {
  k7test::LogCapture logs;
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAK...\n-----END RSA PRIVATE KEY-----\n";
  writeK2(R"({"version":1})");
  ASSERT_FALSE(mgr.Init());
  ASSERT_FALSE(mgr.SetPrivateKey(pem));
  EXPECT_TRUE(modeIs(pkPath, 0600));
  const std::string blob = readFile(pkPath);
  EXPECT_EQ(blob.size(), 12 + pem.size() + 16);
  EXPECT_EQ(blob.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(*mgr.GetPrivateKey(), pem);

  for (size_t at : {size_t{0}, size_t{20}, blob.size() - 1}) {
    std::string bad = blob;
    bad[at] ^= 0x01;
    std::ofstream(pkPath, std::ios::binary | std::ios::trunc) << bad;
    auto r = mgr.GetPrivateKey();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("failed to decrypt (", 0), 0u);
  }
  std::ofstream(pkPath, std::ios::binary | std::ios::trunc) << "short";
  EXPECT_FALSE(mgr.GetPrivateKey().ok());
  std::filesystem::remove(pkPath);
  EXPECT_FALSE(mgr.GetPrivateKey().ok());

  // A stored key2 of a length AES refuses.
  writeK2(R"({"version":1,"b":")" + Base64Encode(Bytes(20, 3)) + R"("})");
  ASSERT_FALSE(mgr.LoadFromFile());
  auto err = mgr.SetPrivateKey(pem);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failed to new cipher (", 0), 0u);

  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
}

TEST_F(Key2Test, SaveToFileLeavesOutEmptyBytes) {
  struct Case {
    Key2Info info;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{1, {}, {}}, R"({"version":1})"},
      {{1, {}, {1, 2, 3}}, R"({"version":1,"b":"AQID"})"},
      {{2, {0xFF}, {}}, R"({"version":2,"s":"/w=="})"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.info.SaveToFile(k2Path));
    EXPECT_EQ(readFile(k2Path), c.json);
    EXPECT_TRUE(modeIs(k2Path, 0600));
    ASSERT_FALSE(mgr.LoadFromFile());
    EXPECT_EQ(mgr.info().Version, c.info.Version);
    EXPECT_EQ(mgr.info().Salt, c.info.Salt);
    EXPECT_EQ(mgr.info().Body, c.info.Body);
  }
}

// ---- the master key (process-wide) ----

class MasterKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetKey2ManagerForTest();
    folder.Write("k2", R"({"version":1,"b":")" + Base64Encode(key2) + R"("})");
    ASSERT_FALSE(Init());
  }
  void TearDown() override { ResetKey2ManagerForTest(); }
  std::string masterText(const Bytes& master) { return Base64Encode(*Encrypt(master, key2)); }

  k7test::TempDataFolder folder;
  Bytes key2 = Bytes(32, 0x5C);
};

// Declared first: the holder is empty until a master key has arrived in this process.
TEST_F(MasterKeyTest, MasterDecryptBeforeAnyMasterKeyFails) {
  ASSERT_FALSE(IsMasterKeyReady());
  auto r = MasterDecrypt(*Encrypt("random key", Bytes(32, 1)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("failed to new cipher (", 0), 0u);
  EXPECT_FALSE(IsMasterKeyReady());
}

TEST_F(MasterKeyTest, DecryptMasterKeyFillsTheHolderAndBadInputLeavesIt) {
  k7test::LogCapture logs;
  Bytes master(32);
  for (size_t i = 0; i < master.size(); ++i) master[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_FALSE(DecryptMasterKey(masterText(master)));
  ASSERT_TRUE(IsMasterKeyReady());
  EXPECT_EQ(Bytes(MasterKey().raw().begin(), MasterKey().raw().end()), master);
  const void* page = MasterKey().PageAddress();

  const Bytes otherMaster(32, 0x01);
  const std::vector<std::string> bad = {
      "not base64!",
      "AAAA=",                                          // bad padding
      Base64Encode(Bytes(11, 0)),                       // 11-byte blob
      Base64Encode(*Encrypt(otherMaster, Bytes(32, 9))),  // another key2
      "",
  };
  for (const auto& text : bad) {
    EXPECT_TRUE(DecryptMasterKey(text)) << text;
    EXPECT_EQ(Bytes(MasterKey().raw().begin(), MasterKey().raw().end()), master) << text;
    EXPECT_EQ(MasterKey().PageAddress(), page);
  }

  // Blobs under the master key decrypt into new holders; the master page rests again.
  const std::string randomKey = "0123456789abcdef0123456789abcdef";
  auto holder = MasterDecrypt(*Encrypt(randomKey, master));
  ASSERT_TRUE(holder.ok()) << holder.error();
  EXPECT_EQ(ToString((*holder)->raw()), randomKey);
  EXPECT_EQ(*(*holder)->NewHexString(), HexEncode(ToBytes(randomKey)));
  auto damaged = *Encrypt(randomKey, master);
  damaged[13] ^= 1;
  EXPECT_FALSE(MasterDecrypt(damaged).ok());
#ifdef _WIN32
  MEMORY_BASIC_INFORMATION mbi{};
  ::VirtualQuery(page, &mbi, sizeof mbi);
  const bool readOnly = mbi.Protect == PAGE_READONLY;
#else
  std::ifstream maps("/proc/self/maps");
  bool readOnly = false;
  for (std::string line; std::getline(maps, line);) {
    uintptr_t lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 &&
        reinterpret_cast<uintptr_t>(page) >= lo && reinterpret_cast<uintptr_t>(page) < hi) {
      readOnly = std::string(perms).rfind("r--", 0) == 0;
    }
  }
#endif
  EXPECT_TRUE(readOnly);

  // A later master key replaces the first.
  ASSERT_FALSE(DecryptMasterKey(masterText(otherMaster)));
  EXPECT_EQ(Bytes(MasterKey().raw().begin(), MasterKey().raw().end()), otherMaster);
  EXPECT_FALSE(MasterDecrypt(*Encrypt(randomKey, master)).ok());

  const std::string masterHex = HexEncode(master);
  const std::string key2B64 = Base64Encode(key2);
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find(masterHex), std::string::npos) << line;
    EXPECT_EQ(line.find(key2B64), std::string::npos) << line;
    EXPECT_EQ(line.find(randomKey), std::string::npos) << line;
  }
}

// A master key arriving while other threads decrypt with the current one: each
// decryption uses one whole master key, never a released or half-written page. The
// replacer counts up around every replacement (odd while one is under way), so a reader
// knows which master keys can have been in place during its call: when that is only the
// key of its blob, the call must succeed. The directory sending the same master key
// again makes every call such a one.
TEST_F(MasterKeyTest, ReplacingTheMasterKeyWhileOthersDecrypt) {
  const Bytes first(32, 0x11), second(32, 0x22);
  const std::string texts[] = {masterText(first), masterText(second)};
  const Bytes blobs[] = {*Encrypt("under the first", first), *Encrypt("under the second", second)};
  const std::string plains[] = {"under the first", "under the second"};
  const struct {
    std::string name;
    std::vector<int> sent;  // master keys sent, by index; sent[0] is in place at the start
  } cases[] = {
      {"same key again", std::vector<int>(1001, 0)},
      {"alternating keys", [] {
         std::vector<int> v(1001);
         for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>(i % 2);
         return v;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(DecryptMasterKey(texts[c.sent[0]]));
    std::atomic<bool> done{false};
    std::atomic<size_t> stage{0};  // 2*n: n replacements done; odd: one under way
    std::atomic<int> wrong{0}, failedButCertain{0}, certain{0}, passes{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
      readers.emplace_back([&] {
        while (!done) {
          for (int k : {0, 1}) {
            const size_t before = stage;
            auto h = MasterDecrypt(blobs[k]);
            const size_t after = stage;
            bool onlyThisKey = true;
            for (size_t i = before / 2; i <= (after + 1) / 2; ++i) onlyThisKey = onlyThisKey && c.sent[i] == k;
            if (onlyThisKey) ++certain;
            if (!h.ok()) {
              if (onlyThisKey) ++failedButCertain;
              continue;
            }
            if (ToString((*h)->raw()) != plains[k]) ++wrong;
          }
          ++passes;
        }
      });
    }
    // Every reader is at work before the first replacement.
    while (passes < 3) std::this_thread::yield();
    for (size_t i = 1; i < c.sent.size(); ++i) {
      ++stage;
      EXPECT_FALSE(DecryptMasterKey(texts[c.sent[i]]));
      ++stage;
    }
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(failedButCertain, 0) << "a decryption met no whole master key";
    EXPECT_GT(certain, 0);
  }
}

TEST_F(MasterKeyTest, PackageOperationsUseTheDataFolder) {
  ASSERT_FALSE(SetPrivateKey("pem text"));
  EXPECT_TRUE(folder.Exists("private.key"));
  EXPECT_EQ(*GetPrivateKey(), "pem text");
  EXPECT_EQ(*GetKey2(), key2);
  EXPECT_EQ(DefaultKey2Manager().key2Path(), folder.Path("k2"));
}

}  // namespace
}  // namespace k7::crypto
