/*
 * Exercises a simulated directory from both sides: as a device that dials in over TLS and
 * exchanges records, and as an operator who changes users and devices by direct calls, command
 * lines or a control socket. Tests on the plain fixture dial or run commands themselves, while
 * those on Conversing start with three users and a registered device already in conversation.
 * Records reach the device asynchronously, so a test waits for the n-th one on a channel before
 * comparing it. Table rows share one simulator and run in order, so later rows depend on names,
 * versions and counts left by earlier ones.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "lib/crypto/aes_gcm.h"
#include "lib/protocol/messages.h"
#include "lib/utils/encoding.h"
#include "platform/pipe.h"
#include "tests/directory_sim/sim_fixture.h"
#include "tools/directory_sim/control.h"
#include "tools/signin_client/password.h"

namespace k7test {
namespace {

using namespace std::chrono_literals;
using k7::dirsim::DirectorySim;
using k7::json::Json;

// Everything not set here keeps the seed's default, and the tests rely on that: alice, for
// example, is later expected with the id "id-alice" and the status "Active".
k7::dirsim::UserSeed Seed(const std::string& name, const std::string& password) {
  k7::dirsim::UserSeed s;
  s.Username = name;
  s.Password = password;
  s.Iterations = 2;  // the scheme's cost does not matter here
  return s;
}

// A registered device is always registered with the shared key; the rows vary the key it dials
// with, the registration or the tenant. Each refused row must be turned down for its own reason,
// not just fail.
TEST_F(SimTest, AdmitsOnlyDialsSignedWithTheRegisteredKey) {
  ASSERT_TRUE(sim_);
  struct Case {
    const char* name;
    bool registered;
    const std::string& dial_key;
    std::string tenant;
    const char* refusal;  // null: admitted
  } cases[] = {
      {"registered key", true, SharedRsaKey().pkcs1_base64, kSimTenant, nullptr},
      {"another key", true, OtherPkcs1Key(), kSimTenant, "bad signature"},
      {"unregistered device", false, SharedRsaKey().pkcs1_base64, kSimTenant, "unknown device"},
      {"another tenant", true, SharedRsaKey().pkcs1_base64, "tenant-other", "unknown tenant"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own device (dev-1, dev-2 and so on), so a registration or connection from
    // an earlier row cannot affect it.
    const std::string uuid = "dev-" + std::to_string(++n);
    if (c.registered) {
      // Calls that change the simulator return an error that tests true when something went wrong,
      // so ASSERT_FALSE means success here and below.
      ASSERT_FALSE(sim_->RegisterDevice(Device(uuid, SharedRsaKey().pkcs1_base64)));
    }
    // Refusals pile up over the rows, so each row compares with the count before its own dial:
    // unchanged when admitted, exactly one more when refused.
    const size_t refused_before = sim_->Refusals().size();
    auto conn = Dial(uuid, c.dial_key, c.tenant);
    if (!c.refusal) {
      ASSERT_TRUE(conn.ok()) << conn.error();
      // The dial may return before the simulator has noted the connection, hence the wait.
      EXPECT_TRUE(sim_->WaitConnected(uuid, 5s));
      EXPECT_EQ(sim_->Refusals().size(), refused_before);
      continue;
    }
    EXPECT_FALSE(conn.ok());
    auto refusals = sim_->Refusals();
    ASSERT_EQ(refusals.size(), refused_before + 1);
    EXPECT_NE(refusals.back().find(c.refusal), std::string::npos) << refusals.back();
    // Kept short because a wait that is expected to fail runs for its full length.
    EXPECT_FALSE(sim_->WaitConnected(uuid, 100ms));
  }
}

TEST_F(SimTest, AnAgentThatDoesNotTrustTheAuthorityFailsTheTlsHandshake) {
  ASSERT_TRUE(sim_);
  ASSERT_FALSE(sim_->RegisterDevice(Device("dev-1", SharedRsaKey().pkcs1_base64)));
  TestCa stranger;
  // Only the dialling side changes its trust; the simulator goes on presenting the certificate it
  // was started with.
  TrustedCa other(stranger);  // replaces the trust of the fixture while it lives
  auto conn = Dial("dev-1", SharedRsaKey().pkcs1_base64);
  ASSERT_FALSE(conn.ok());
  // The text is OpenSSL's own, so the dial must pass the TLS library's reason through. Checking it
  // rules out a failure for some other cause, such as a refused connection.
  EXPECT_NE(conn.error().message().find("certificate verify failed"), std::string::npos) << conn.error();
  EXPECT_TRUE(sim_->Refusals().empty()) << "no request may pass an unverified TLS session";
}

// Starts each test with a connected device and one user for each kind of answer: alice is
// ordinary, bob is forbidden, and carol is disabled and an administrator.
class Conversing : public SimTest {
 protected:
  void SetUp() override {
    // The base class's SetUp is not called from here, so `sim_` has to exist before this runs.
    ASSERT_TRUE(sim_);
    key2_ = *k7::crypto::RandomBytes(32);
    master_ = *k7::crypto::RandomBytes(32);
    // The master key is the plaintext and `key2_` the key. The simulator is given only the
    // encrypted result, so it can hand the master key on but is never passed the key that opens
    // it.
    auto meta = k7::crypto::Encrypt(master_, key2_);
    ASSERT_TRUE(meta.ok());
    ASSERT_FALSE(sim_->RegisterDevice(Device(kUuid, SharedRsaKey().pkcs1_base64, k7::Base64Encode(*meta))));
    ASSERT_FALSE(sim_->AddUser(Seed("alice", "correct horse")));
    auto bob = Seed("bob", "b");
    bob.Forbidden = true;
    ASSERT_FALSE(sim_->AddUser(bob));
    auto carol = Seed("carol", "c");
    carol.UserStatus = "Disabled";
    carol.Privilege = "administrator";
    ASSERT_FALSE(sim_->AddUser(carol));
    // Comes last: the dial is admitted only once the device is registered, and the users must be
    // there before a test queries them.
    Converse(kUuid, SharedRsaKey().pkcs1_base64);
  }
  static constexpr const char* kUuid = "4c4c4544-0042-3510-8052-b3c04f4a4e32";
  k7::Bytes key2_, master_;
};

TEST_F(Conversing, AnswersTheMasterKeyEncryptedForTheDeviceAndItsStatus) {
  ASSERT_FALSE(conv_.BufferResponse(k7::protocol::kChannelDeviceMetaKey, k7::protocol::GetDeviceMetaKey{}));
  k7::protocol::DeviceMetaKeyMessage meta;
  // Follows the key back along its path: the record's Key field is decoded from Base64, then
  // decrypted with `key2_`. AES-GCM authenticates its data, so a changed blob or a wrong key would
  // fail instead of giving other bytes.
  ASSERT_FALSE(k7::json::Decode(In("deviceMetaKey").Wait(1), meta));
  auto blob = k7::Base64Decode(meta.Key);
  ASSERT_TRUE(blob.ok());
  auto plain = k7::crypto::Decrypt(*blob, key2_);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(*plain, master_);

  ASSERT_FALSE(conv_.BufferResponse(k7::protocol::kChannelDeviceStatus, k7::protocol::GetDeviceStatus{}));
  EXPECT_EQ(In("deviceStatus").Wait(1), R"({"status":"updated"})");
  // The final false stores the status without telling the device. The channel therefore stays at
  // one record until the next query, whose answer, the second, shows the stored value.
  ASSERT_FALSE(sim_->SetDeviceStatus(kUuid, "staged", false));
  EXPECT_EQ(In("deviceStatus").Count(), 1u) << "a status change without push sends nothing";
  ASSERT_FALSE(conv_.BufferResponse(k7::protocol::kChannelDeviceStatus, k7::protocol::GetDeviceStatus{}));
  EXPECT_EQ(In("deviceStatus").Wait(2), R"({"status":"staged"})");
}

TEST_F(Conversing, AnswersUserQueriesWithVerifiersOfTheSignInScheme) {
  // One name for each list of the answer: "ALICE" finds alice despite the case, bob lands in
  // Forbidden and nobody in NotFound. Forbidden users must not appear among Users, which is why
  // one entry is expected there.
  k7::protocol::GetUsers byName{{{"ALICE", 0}, {"bob", 0}, {"nobody", 0}}, "Username"};
  ASSERT_FALSE(conv_.BufferResponse(k7::protocol::kChannelUser, byName));
  k7::protocol::UserInfos a;
  ASSERT_FALSE(k7::json::Decode(In("user").Wait(1), a));
  EXPECT_EQ(a.IDType, "Username");
  EXPECT_EQ(a.Forbidden, std::vector<std::string>{"bob"});
  EXPECT_EQ(a.NotFound, std::vector<std::string>{"nobody"});
  ASSERT_EQ(a.Users.size(), 1u);
  const auto& alice = a.Users[0];
  EXPECT_EQ(alice.Username, "alice");
  EXPECT_EQ(alice.UserID, "id-alice");
  EXPECT_EQ(alice.UserStatus, "Active");
  EXPECT_EQ(alice.HashType, k7::signin::kHashTypePbkdf2);
  // The client's scheme turns the right password, and only it, into the stored verifier.
  for (auto [password, matches] : {std::pair{"correct horse", true}, {"correct horse ", false}, {"", false}}) {
    // Recomputes the verifier from a password and the salt, hash type and parameters in the
    // answer, as a signing-in client would. The second password differs by one trailing space.
    auto rec = k7::signin::MakePasswordRecord(password, alice.SrpSalt, alice.HashType, alice.HashMeta);
    // A wrong password may be rejected outright, but the right one must give a record.
    ASSERT_TRUE(rec.ok() || !matches) << rec.error();
    EXPECT_EQ(rec.ok() && rec->VerifierHex == alice.SrpVerifier, matches) << "password '" << password << "'";
  }

  // The same channel again, so the answer is its second record. A disabled user such as carol is
  // still returned with her status, unlike a forbidden one, and her name does not count as an ID.
  k7::protocol::GetUsers byId{{{"id-carol", 1}, {"carol", 0}}, "ID"};
  ASSERT_FALSE(conv_.BufferResponse(k7::protocol::kChannelUser, byId));
  k7::protocol::UserInfos b;
  ASSERT_FALSE(k7::json::Decode(In("user").Wait(2), b));
  EXPECT_EQ(b.IDType, "ID");
  ASSERT_EQ(b.Users.size(), 1u);
  EXPECT_EQ(b.Users[0].UserStatus, "Disabled");
  EXPECT_EQ(b.Users[0].Privilege, "administrator");
  EXPECT_EQ(b.NotFound, std::vector<std::string>{"carol"}) << "an ID query does not match names";
}

TEST_F(Conversing, RecordsWhatTheAgentReports) {
  k7::protocol::SystemInfo info;
  info.Hostname = "pc1";
  k7::protocol::SystemStatus status;
  status.Uptime = 1700000000;
  std::vector<k7::protocol::ActivityMessage> log{{"info", 5, "system", "alice has signed in to pc1 successfully."}};
  k7::protocol::DeviceLogMessage tail{"service.log", {"line 1", "line 2"}};
  ASSERT_FALSE(conv_.BufferResponse(k7::protocol::kChannelSystemInfo, info));
  ASSERT_FALSE(conv_.BufferResponse(k7::protocol::kChannelSystemStatus, status));
  ASSERT_FALSE(conv_.BufferResponse(k7::protocol::kChannelLog, log));
  ASSERT_FALSE(conv_.BufferResponse(k7::protocol::kChannelDeviceLog, tail));
  // Waits for the last report only. The size and order checks below then show that the other three
  // arrived before it and that nothing else was recorded.
  ASSERT_TRUE(sim_->WaitReceived(k7::protocol::kChannelDeviceLog, 1, 10s));
  // Each record is compared with the text the encoder gives for the same struct, so the simulator
  // must keep what it receives unchanged.
  const std::pair<std::string_view, std::string> expected[] = {
      {k7::protocol::kChannelSystemInfo, k7::json::Encode(info)},
      {k7::protocol::kChannelSystemStatus, k7::json::Encode(status)},
      {k7::protocol::kChannelLog, k7::json::Encode(log)},
      {k7::protocol::kChannelDeviceLog, k7::json::Encode(tail)},
  };
  auto all = sim_->ReceivedMessages();
  ASSERT_EQ(all.size(), std::size(expected));
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].Device, kUuid);
    EXPECT_EQ(all[i].Channel, expected[i].first);
    EXPECT_EQ(all[i].Data, expected[i].second);
  }
  EXPECT_EQ(sim_->ReceivedMessages("log").size(), 1u);
}

// The rows run in order and share users. Renaming alice gives version 2, and disabling her, now
// found as "alicia", gives 3; carol has her own count and goes to 2. The id stays "id-alice"
// through the rename.
TEST_F(Conversing, OperatorChangesArePushedToTheDevice) {
  const k7::protocol::DeviceUpgrade order{"1", "0", "0", "00303", "https://example.test/a.msi", "0123abcd"};
  struct Case {
    const char* name;
    std::function<k7::Error(DirectorySim&)> act;
    const char* channel;
    std::string want;  // the record as the device must receive it
  } cases[] = {
      {"rename", [](DirectorySim& s) { return s.Rename("alice", "alicia"); }, "userChangedEvent",
       R"({"id":"id-alice","username":"alicia","event":"rename","meta":"","version":2})"},
      {"disable", [](DirectorySim& s) { return s.SetEnabled("alicia", false); }, "userChangedEvent",
       R"({"id":"id-alice","username":"alicia","event":"status","meta":"","version":3})"},
      {"privilege", [](DirectorySim& s) { return s.SetPrivilege("carol", "sudo"); }, "userChangedEvent",
       R"({"id":"id-carol","username":"carol","event":"privilege","meta":"","version":2})"},
      {"group", [](DirectorySim& s) { return s.GroupChanged("members"); }, "groupChangedEvent",
       R"({"event":"members","meta":"","version":0})"},
      {"notify", [](DirectorySim& s) { return s.Notify(kUuid, "fullsync"); }, "notifyDevice",
       R"({"action":"fullsync"})"},
      {"status", [](DirectorySim& s) { return s.SetDeviceStatus(kUuid, "console-removed", true); }, "deviceStatus",
       R"({"status":"console-removed"})"},
      {"upgrade", [&](DirectorySim& s) { return s.SendUpgrade("*", order); }, "deviceUpgrade",
       k7::json::Encode(order)},
  };
  // Records expected so far on each channel. The three user changes share one channel, so they
  // wait for its first, second and third record.
  std::map<std::string, size_t> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.act(*sim_));
    EXPECT_EQ(In(c.channel).Wait(++seen[c.channel]), c.want);
  }
  // The push alone is not enough: the simulator's own directory must hold the change too.
  EXPECT_EQ(sim_->User("alicia")->UserStatus, "Disabled");
  EXPECT_EQ(sim_->Devices().at(0).Status, "console-removed");

  // Errors carry the code and the time they were raised.
  ASSERT_FALSE(sim_->SendError(kUuid, 3, "device removed"));
  // Decoded instead of compared as text, because the time in it differs from run to run.
  k7::protocol::ErrorMessage err;
  ASSERT_FALSE(k7::json::Decode(In("error").Wait(1), err));
  EXPECT_EQ(err.Code, 3);
  EXPECT_EQ(err.Message, "device removed");
  // A lower bound is all that can be checked; it catches a time left at zero.
  EXPECT_GT(err.Timestamp, 1600000000);

  // Changes that are refused leave everything as it was.
  EXPECT_TRUE(sim_->Rename("carol", "ALICIA")) << "the new name is taken";
  // Here the returned error is what is wanted: "root" is not a known privilege.
  EXPECT_TRUE(sim_->SetPrivilege("carol", "root"));
  EXPECT_TRUE(sim_->Notify("not-connected", "approve"));
  // Still the three events of the table, so the refused rename and privilege change pushed
  // nothing.
  EXPECT_EQ(In("userChangedEvent").Count(), 3u);
}

TEST_F(Conversing, DisconnectEndsTheAgentsConversation) {
  ASSERT_FALSE(sim_->Disconnect(kUuid));
  EXPECT_TRUE(conv_.Done().WaitFor(10s));
  // The simulator may notice the end later than the agent does, so this polls. The device stays
  // registered and is listed as not connected.
  EXPECT_TRUE(Eventually([&] { return !sim_->Devices().at(0).Connected; }, 5000ms));
}

// ---- the operator's command language ----

TEST_F(SimTest, CommandsChangeTheDirectoryAndAnswerOneLine) {
  ASSERT_TRUE(sim_);
  ASSERT_FALSE(sim_->RegisterDevice(Device("dev-1", SharedRsaKey().pkcs1_base64)));
  TempDir dir;
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // command reads it.
  std::ofstream(dir.Path("reg.json")) << k7::json::Encode(Device("dev-2", SharedRsaKey().pkcs1_base64));
  // The rows build on each other. Adding dave gives version 1, then the privilege, rename, disable
  // and forbid commands raise it to the 5 that "users" shows; the rejected privilege "root" does
  // not count. The id and display name keep the old name. Notifying "*" succeeds with no device
  // connected, whereas naming an unconnected device is an error.
  struct Case {
    std::string line;
    std::string answer;  // the whole answer, or its beginning when it ends with "*"
  } cases[] = {
      {"add-user dave pw1 sudo", "ok"},
      {"add-user DAVE pw2", "error user DAVE or id id-DAVE exists already"},
      {"privilege dave administrator", "ok"},
      {"privilege dave root", "error unknown privilege root"},
      {"rename dave david", "ok"},
      {"disable david", "ok"},
      {"forbid david", "ok"},
      {"users", R"(ok [{"id":"id-dave","username":"david","displayName":"dave","userStatus":"Disabled","privilege":"administrator","version":5,"forbidden":true}])"},
      {"register " + dir.Path("reg.json"), "ok"},
      {"register " + dir.Path("missing.json"), "error *"},
      {"device-status dev-1 restricted", "ok"},
      {"device-status dev-1 restricted now", "error usage*"},
      {"devices", R"(ok [{"uuid":"dev-1","status":"restricted","connected":false},{"uuid":"dev-2","status":"updated","connected":false}])"},
      {"notify dev-1 approve", "error device dev-1 is not connected"},
      {"notify * approve", "ok"},
      {"error dev-1 x", "error the code must be a number"},
      {"received", "ok null"},
      {"wait log 1 0", "error timeout"},
      {"frobnicate", "error usage*"},
      {"", "error empty command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string got = k7::dirsim::Execute(*sim_, c.line);
    // The star is cut off and the rest must be a prefix: "error usage*" compares the first 11
    // characters. It serves where the exact wording does not matter here.
    if (c.answer.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.answer.substr(0, c.answer.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.answer);
    }
    // Must hold for errors as well, since a newline marks the end of an answer on the control
    // socket.
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
  bool quit = false;
  // Execute only reports the wish to quit through the flag; ending the program is left to the
  // caller.
  EXPECT_EQ(k7::dirsim::Execute(*sim_, "quit", &quit), "ok");
  EXPECT_TRUE(quit);
}

TEST_F(SimTest, ControlSocketServesCommandsLineByLine) {
  ASSERT_TRUE(sim_);
  TempDir dir;
  // Atomic because the callback may run on a different thread from the test. Declared before the
  // server, so it outlives the callback that refers to it.
  std::atomic<int> quits{0};
  auto server = k7::dirsim::ControlServer::Listen(*sim_, dir.Path("control"), [&] { ++quits; });
  ASSERT_TRUE(server.ok()) << server.error();
  auto conn = k7::platform::DialPipe(dir.Path("control"));
  ASSERT_TRUE(conn.ok()) << conn.error();
  // Two commands in one write, the second split across writes.
  for (std::string part : {"add-user erin pw\nus", "ers\nquit\n"}) {
    // The first write carries a whole command and "us", the second "ers" and "quit". The server
    // must therefore answer by line, not by write, and keep an unfinished line until the rest
    // comes.
    ASSERT_FALSE((*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size())));
  }
  // Makes a missing answer fail the test instead of hanging it.
  ASSERT_FALSE((*conn)->SetReadTimeout(10s));
  std::string got;
  uint8_t buf[4096];
  // Reads can split or join answers, so they are collected until three newlines have come, one for
  // each command.
  while (std::count(got.begin(), got.end(), '\n') < 3) {
    auto n = (*conn)->Read(buf);
    // Zero bytes means the other end has closed; without this check the loop would spin forever.
    ASSERT_TRUE(n.ok() && *n > 0) << "answers so far: " << got;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_EQ(got,
            "ok\n"
            R"(ok [{"id":"id-erin","username":"erin","displayName":"erin","userStatus":"Active","privilege":"general","version":1,"forbidden":false}])"
            "\nok\n");
  // "quit" is answered first, then carried out.
  EXPECT_TRUE(Eventually([&] { return quits == 1; }, 5s));
}

TEST_F(SimTest, ControlClientSendsOneCommandAndReadsItsWholeAnswer) {
  ASSERT_TRUE(sim_);
  TempDir dir;
  const std::string path = dir.Path("control");
  // No quit callback is given here; it is optional.
  auto server = k7::dirsim::ControlServer::Listen(*sim_, path);
  ASSERT_TRUE(server.ok()) << server.error();
  struct Case {
    std::string line;
    std::string answer;
  } cases[] = {
      {"add-user frank pw", "ok"},
      {"rename nobody x", "error no user nobody"},
      {"users", R"(ok [{"id":"id-frank","username":"frank","displayName":"frank","userStatus":"Active","privilege":"general","version":1,"forbidden":false}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each command is a separate call, yet the "users" row sees frank from the first: the state
    // lives in the simulator, not in the connection.
    auto got = k7::dirsim::SendCommand(path, c.line, 10s);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.answer);
  }
  // An answer longer than one read arrives whole.
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(sim_->AddUser(Seed("user-" + std::to_string(i), "pw")));
  auto users = k7::dirsim::SendCommand(path, "users", 10s);
  ASSERT_TRUE(users.ok()) << users.error();
  // Guards the test itself: with a shorter list, the check for answers spanning several reads
  // would prove nothing.
  ASSERT_GT(users->size(), 4096u);  // more than one read of the client
  // Skips the leading "ok " to reach the JSON. Its 61 entries are frank and the 60 users just
  // added.
  auto list = k7::json::Parse(users->substr(3));
  ASSERT_TRUE(list.ok()) << *users;
  EXPECT_EQ(list->size(), 61u);
  // Two commands in one would get two answers: refused before anything is sent.
  EXPECT_FALSE(k7::dirsim::SendCommand(path, "add-user gina pw\nusers", 10s).ok());
  // Still 61, so gina was not added and the first of the two joined commands did not run either.
  EXPECT_EQ(sim_->Users().size(), 61u);
  // With no server at that path the client must return an error.
  EXPECT_FALSE(k7::dirsim::SendCommand(dir.Path("absent"), "users", 10s).ok());
}

TEST(ControlClient, GivesUpOnASocketThatNeverAnswers) {
  TempDir dir;
  // Listening, but never accepting nor answering.
  auto mute = k7::platform::PipeListener::Listen(dir.Path("mute"));
  ASSERT_TRUE(mute.ok()) << mute.error();
  // Taken before the call, so connecting counts as well as waiting for the answer.
  const auto start = std::chrono::steady_clock::now();
  auto got = k7::dirsim::SendCommand(dir.Path("mute"), "users", 300ms);
  EXPECT_FALSE(got.ok());
  // Far above the 300 ms asked for, so a slow machine does not fail the test while an ignored
  // time-out still does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace k7test
