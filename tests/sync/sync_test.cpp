// The full user sync on real stores and a running conversation, over the in-memory
// Windows computer and over Linux account files under a throw-away root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "lib/db/stores.h"
#include "lib/handler/sync.h"
#include "lib/handler/user.h"
#include "lib/login_manager/login_manager.h"
#include "lib/utils/system_lock.h"
#include "tests/sync/sync_fixture.h"

namespace k7test {
namespace {

using namespace k7;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Gives each user of a query as id@version, so one matcher checks both: a user with ID "id-alice"
// and Version 3 reads "id-alice@3". In a query by name the ID field carries the account name and
// the version is 0, which reads "alice@0".
std::vector<std::string> Ids(const protocol::GetUsers& q) {
  std::vector<std::string> out;
  for (const auto& u : q.Users) out.push_back(u.ID + "@" + std::to_string(u.Version));
  return out;
}

// ---- scenarios on both kinds of accounts ----

class SyncScenario : public ::testing::TestWithParam<Accounts> {
 protected:
  void SetUp() override {
    if (!w.unusable().empty()) GTEST_SKIP() << w.unusable();
  }

  SyncWorld w{GetParam()};
  handler::AgentSyncService sync;
  handler::User handler_;

  // The local names the directory is asked about by name: all but the reserved ones.
  std::vector<std::string> AskedByName(const std::vector<std::string>& storedNames) {
    // The result keeps the order of the account listing, and the tests compare it in order, so a
    // query has to name the accounts in listing order too. With accounts alice and bob and "alice"
    // stored, only "bob@0" is left.
    std::vector<std::string> out;
    for (const auto& n : w.Names()) {
      if (user::IsReservedName(n)) continue;
      bool held = false;
      // The comparison ignores letter case, so a record stored as "BOB" counts as holding the
      // account bob.
      for (const auto& s : storedNames) held = held || user::SameUsername(s, n);
      if (!held) out.push_back(n + "@0");
    }
    return out;
  }
};

TEST_P(SyncScenario, FirstLocalSyncAfterStartAsksTheDirectoryThenStaysLocal) {
  w.AddAccount("alice");
  // SyncUser returns an error that reads as true on failure, so ASSERT_FALSE means the pass went
  // through. The argument asks for a local sync, but alice has no stored record, and that turns
  // this pass into a remote one.
  ASSERT_FALSE(sync.SyncUser(true));
  EXPECT_TRUE(w.logs().Contains(logger::Level::kInfo, "Sync locally = true"));
  EXPECT_TRUE(w.logs().Contains(logger::Level::kInfo, "is a new user, sync remotely"));
  ASSERT_TRUE(w.WaitSent(1));
  auto q = w.directory().Queries();
  ASSERT_EQ(q.size(), 1u) << "an empty store sends no query by id";
  EXPECT_EQ(q[0].IDType, "Username");
  EXPECT_THAT(Ids(q[0]), ElementsAreArray(AskedByName({})));
  EXPECT_THAT(Ids(q[0]), Contains("alice@0"));
  EXPECT_THAT(handler::lastLocalUsernames(), Not(Contains("zarnk7iaaccount")));

  // The directory answers; the same accounts then sync locally: the stored record is
  // applied again without a query.
  w.Deliver(Answer({DirUser("alice")}));
  // The display name serves as a probe: only applying the stored record again can bring back
  // "alice (directory)", so the check below shows that the local pass did its work and was not
  // merely silent.
  ASSERT_FALSE(w.users().SetDisplayName("alice", "changed by hand"));
  ASSERT_FALSE(sync.SyncUser(true));
  // There is no event to wait for when nothing should be sent, so a wrongly sent query gets 100 ms
  // to show up before the messages are counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.directory().SentMessages().size(), 1u);
  EXPECT_EQ(*w.users().GetDisplayName("alice"), "alice (directory)");

  // A new account makes the local sync a remote one again.
  w.AddAccount("bob");
  ASSERT_FALSE(sync.SyncUser(true));
  EXPECT_TRUE(w.logs().Contains(logger::Level::kInfo, "user 'bob' is a new user, sync remotely"));
  // WaitSent counts from the start of the world: one query from the first pass, then one by id and
  // one by name from this pass, which makes three. The new queries are therefore q[1] and q[2].
  ASSERT_TRUE(w.WaitSent(3));
  q = w.directory().Queries();
  EXPECT_EQ(q[1].IDType, "ID");
  EXPECT_THAT(Ids(q[1]), ElementsAre("id-alice@1"));
  EXPECT_EQ(q[2].IDType, "Username");
  EXPECT_THAT(Ids(q[2]), ElementsAreArray(AskedByName({"alice"})));
}

TEST_P(SyncScenario, RemoteSyncPrunesGoneAccountsAndAsksByIdThenByName) {
  for (const char* n : {"alice", "bob", "carol"}) w.AddAccount(n);
  // DirUser makes the id from the name when none is passed, so "alice" gets "id-alice" and "BOB"
  // gets "id-BOB". The versions 3 and 5 are set apart from the default to show that the query
  // carries the stored version of each record.
  auto alice = DirUser("alice");
  alice.Version = 3;
  auto bob = DirUser("BOB");  // stored in another letter case
  bob.Version = 5;
  w.Store(alice);
  w.Store(bob);
  w.Store(DirUser("dave"));  // whose account is gone

  ASSERT_FALSE(sync.SyncUser(false));
  // Capital letters sort before small ones in a plain string sort, so "BOB" comes before "alice".
  // The record survives although the account is called bob, because pruning matches names without
  // regard to letter case.
  EXPECT_THAT(w.StoredNames(), ElementsAre("BOB", "alice"));
  EXPECT_FALSE(w.Row("id-dave")) << "the random store row goes with the record";
  ASSERT_TRUE(w.WaitSent(2));
  auto q = w.directory().Queries();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].IDType, "ID");
  // Both stored ids have to be in the one query, but the test does not depend on the order in
  // which the store returns them.
  EXPECT_THAT(Ids(q[0]), UnorderedElementsAre("id-alice@3", "id-BOB@5"));
  EXPECT_EQ(q[1].IDType, "Username");
  EXPECT_THAT(Ids(q[1]), ElementsAreArray(AskedByName({"alice", "bob"})));
  EXPECT_THAT(Ids(q[1]), Contains("carol@0"));
}

TEST_P(SyncScenario, ValidAnswerIsStoredAndAppliedWithItsActivities) {
  // The account starts out as the opposite of the record, a disabled administrator against an
  // active general user, so both the enabling and the lowering have to happen and each leaves its
  // activity.
  w.AddAccount("alice", /*admin=*/true, /*enabled=*/false);
  w.Deliver(Answer({DirUser("alice")}));

  auto stored = w.StoredRecord("id-alice");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, DirUser("alice"));
  auto row = w.Row("id-alice");
  ASSERT_TRUE(row);
  // With no earlier record to compare the password with, the new row gets its password mark set
  // (the true here).
  EXPECT_EQ(*row, (db::RandomDbUserCtx{"id-alice", "alice", "alice (directory)", true, "pbkdf2",
                                       "{\"iterations\":2}", 0}));
  EXPECT_TRUE(*w.users().GetEnabled("alice"));
  EXPECT_EQ(*w.users().GetPrivilege("alice"), "general");
  EXPECT_EQ(*w.users().GetDisplayName("alice"), "alice (directory)");
  EXPECT_THAT(w.TakeActivities(), UnorderedElementsAre("user_enabled alice",
                                                       "user_privilege_changed alice admin general user"));
  EXPECT_TRUE(w.logs().Contains(logger::Level::kInfo, "Insert 'alice' into db done"));
  EXPECT_TRUE(w.logs().Contains(logger::Level::kInfo, "alice privilege lower administrator => general"));

  // The same record again changes nothing visible; the password mark stays set.
  w.Deliver(Answer({DirUser("alice")}));
  // Activities record changes and not passes: the account already matches the record, so the
  // second delivery adds none.
  EXPECT_THAT(w.TakeActivities(), IsEmpty());
  EXPECT_TRUE(w.Row("id-alice")->PwDirty);

  // Disabled and renamed for display in the directory: the stores and the account
  // follow.
  auto disabled = DirUser("alice", "", "Disabled");
  disabled.DisplayName = "Alice Smith";
  disabled.Version = 2;
  w.Deliver(Answer({disabled}));
  EXPECT_FALSE(*w.users().GetEnabled("alice"));
  EXPECT_EQ(*w.users().GetDisplayName("alice"), "Alice Smith");
  EXPECT_THAT(w.TakeActivities(), ElementsAre("user_disabled alice"));
  EXPECT_TRUE(w.logs().Contains(logger::Level::kInfo, "alice status not active"));
  EXPECT_EQ(*w.StoredRecord("id-alice"), disabled);
  EXPECT_EQ(w.Row("id-alice")->FullName, "Alice Smith");
}

TEST_P(SyncScenario, InvalidUsersLeaveTheStoresAndTheirAccountsAreDisabled) {
  w.AddAccount("alice");
  w.AddAccount("bob", false, /*enabled=*/false);
  w.Store(DirUser("alice"));
  w.Store(DirUser("bob"));
  w.Store(DirUser("carol"));  // no account
  const std::string id_type_username = "Username";

  // "id-nobody" belongs to no stored user and is passed over without disturbing the others. Alice
  // comes as not found and bob as forbidden, and both lists lead to the same removal from the two
  // stores.
  w.Deliver(Answer({}, {"id-alice", "id-nobody"}, {"id-bob"}));
  EXPECT_THAT(w.StoredNames(), ElementsAre("carol"));
  EXPECT_FALSE(w.Row("id-alice"));
  EXPECT_FALSE(w.Row("id-bob"));
  EXPECT_FALSE(*w.users().GetEnabled("alice"));
  EXPECT_TRUE(*w.users().IsExists("alice")) << "the account is kept";
  EXPECT_THAT(w.TakeActivities(), ElementsAre("user_disabled alice")) << "bob was disabled already";
  EXPECT_TRUE(w.logs().Contains(logger::Level::kInfo, "Remove account alice from db"));

  // By name, in another letter case.
  w.Deliver(Answer({}, {}, {"CAROL"}, id_type_username));
  EXPECT_THAT(w.StoredNames(), IsEmpty());

  // Returned again later: stored anew and enabled again.
  w.Deliver(Answer({DirUser("alice")}));
  EXPECT_TRUE(*w.users().GetEnabled("alice"));
  EXPECT_THAT(w.TakeActivities(), ElementsAre("user_enabled alice"));
}

TEST_P(SyncScenario, RenamesMoveAConflictingAccountAsideAndIgnoreLetterCase) {
  for (const char* n : {"alice", "alicia", "bob"}) w.AddAccount(n);
  w.Store(DirUser("alice"));
  w.Store(DirUser("bob"));

  // Alice's id now comes with the name alicia, which another account bears. That account is moved
  // to "alicia-1" first, and then alice can become alicia. For bob the name differs in letter case
  // alone, so the store takes "BOB" while the account stays bob.
  w.Deliver(Answer({DirUser("alicia", "id-alice"), DirUser("BOB", "id-bob")}));
  EXPECT_THAT(w.Names(), Contains("alicia"));
  EXPECT_THAT(w.Names(), Contains("alicia-1"));
  EXPECT_THAT(w.Names(), Not(Contains("alice")));
  EXPECT_THAT(w.Names(), Contains("bob")) << "a change of letter case is no rename";
  EXPECT_THAT(w.Names(), Not(Contains("BOB")));
  EXPECT_EQ(*w.users().GetDisplayName("alicia"), "alicia (directory)");
  EXPECT_THAT(w.StoredNames(), ElementsAre("BOB", "alicia"));
  EXPECT_THAT(w.TakeActivities(), Contains("user_renamed alice alicia"));
  EXPECT_TRUE(w.logs().Contains(logger::Level::kInfo, "User rename from alice to alicia"));
  EXPECT_TRUE(w.logs().Contains(logger::Level::kInfo, "Conflict user 'alicia' is renamed to 'alicia-1'"));
}

TEST_P(SyncScenario, UserWithoutAccountIsStoredThenPruned) {
  w.AddAccount("alice");
  w.Deliver(Answer({DirUser("erin")}));
  EXPECT_TRUE(w.logs().Contains(logger::Level::kInfo, "'erin' not exist locally, no need to modify"));
  EXPECT_THAT(w.StoredNames(), ElementsAre("erin"));
  // Storing an answer does not check that the account exists; the next pass does, and it drops
  // erin from both stores because no local account bears her name.
  ASSERT_FALSE(sync.SyncUser(true));
  EXPECT_THAT(w.StoredNames(), IsEmpty());
  EXPECT_FALSE(w.Row("id-erin"));
}

// Names the directory may send: the account layer refuses those no account may bear
// (logged, nothing changes); the others are plain names, handed on as data, never as
// text of a command.
TEST_P(SyncScenario, HostileNamesAreDataNeverCommands) {
  w.AddAccount("alice");
  struct Case {
    std::string name;
    bool refused;
    bool builtin = false;  // a name of the system's own: neither stored nor taken
  };
  std::vector<Case> cases = {
      {"../../etc/passwd", true}, {"a/b", true},         {"a\\b", true},
      {"x\"y", true},             {"a;rm -rf /", true},  {"a|b&c>d", true},
      {std::string("nul\0x", 5), true},                  {std::string(300, 'n'), true},
      {"$(touch${IFS}pwned)", false},                     {"it's&co", false},
  };
  if (GetParam() == Accounts::kLinux) {
    cases.push_back({"-rf", true});          // would read as an option
    cases.push_back({"root", true, true});   // a system account, out of reach
  }
  std::vector<user::UserCtx> newcomers;
  for (size_t i = 0; i < cases.size(); ++i) newcomers.push_back(DirUser(cases[i].name, "h" + std::to_string(i)));
  const std::string before = w.Snapshot();
  w.Deliver(Answer(newcomers));
  EXPECT_EQ(w.Snapshot(), before);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto stored = w.StoredRecord("h" + std::to_string(i));
    if (cases[i].builtin) {
      EXPECT_FALSE(stored) << i;
      continue;
    }
    ASSERT_TRUE(stored) << i;
    EXPECT_EQ(stored->Username, cases[i].name) << "stored byte for byte through bound parameters";
    ASSERT_FALSE(db::VerifierDb()->Delete({*stored}));
  }

  w.Store(DirUser("alice"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    auto failures = [&] {
      size_t n = 0;
      for (const auto& line : w.logs().Lines()) {
        n += line.find("ForceRename from alice to") != std::string::npos ||
             (c.builtin && line.find("'" + c.name + "' not applied to a local account") != std::string::npos);
      }
      return n;
    };
    const size_t failed = failures();
    const std::string accounts = w.Snapshot();
    w.Deliver(Answer({DirUser(c.name, "id-alice")}));
    if (c.refused) {
      EXPECT_EQ(w.Snapshot(), accounts);
      EXPECT_EQ(failures(), failed + 1);
      w.Store(DirUser("alice"));
      continue;
    }
    EXPECT_THAT(w.Names(), Contains(c.name));
    w.Deliver(Answer({DirUser("alice")}));  // and back
    EXPECT_THAT(w.Names(), Contains("alice"));
  }
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_P(SyncScenario, PasswordMarkStaysOnceSetAndTheLastLoginIsKept) {
  w.AddAccount("alice");
  // The mark starts cleared and the last login is a recognisable value, so a pass that wrongly set
  // the mark or overwrote the login time would show.
  w.Store(DirUser("alice"), /*pwDirty=*/false, /*lastLogin=*/1700000000);
  w.Deliver(Answer({DirUser("alice")}));
  EXPECT_FALSE(w.Row("id-alice")->PwDirty) << "an unchanged password keeps the stored mark";
  auto changed = DirUser("alice");
  // A new salt alone counts as a changed password, although the verifier is the same. From here on
  // the mark stays, even when the same record comes a second time.
  changed.SrpSalt = "salt-2";
  w.Deliver(Answer({changed}));
  EXPECT_TRUE(w.Row("id-alice")->PwDirty);
  EXPECT_TRUE(w.logs().Contains(logger::Level::kInfo, "alice password changed"));
  w.Deliver(Answer({changed}));
  EXPECT_TRUE(w.Row("id-alice")->PwDirty) << "the sync never clears the mark";
  EXPECT_EQ(w.Row("id-alice")->LastLogin, 1700000000);
}

TEST_P(SyncScenario, SudoIsUsersLocallySoEveryAnswerRecordsTheChange) {
  w.AddAccount("alice");
  // The second round shows that the first left nothing to settle it: the account still reads
  // "general" while the directory says "sudo", so the pass finds a difference and records the same
  // activity again.
  for (int i = 0; i < 2; ++i) {
    w.Deliver(Answer({DirUser("alice", "", "Active", "sudo")}));
    EXPECT_EQ(*w.users().GetPrivilege("alice"), "general");
    EXPECT_THAT(w.TakeActivities(),
                ElementsAre("user_privilege_changed alice general user admin (password required sudo)"));
  }
}

TEST_P(SyncScenario, ReservedAndBuiltInNames) {
  // A directory record for a reserved name changes nothing; renames onto one are
  // skipped; the built-in administrator is known by its identity, so a rename onto its
  // name is refused (and reported once) however the account is called.
  for (const char* n : {"alice", "bob"}) w.AddAccount(n);
  w.Store(DirUser("alice"));
  w.Store(DirUser("bob"));
  const std::string before = w.Snapshot();
  w.Deliver(Answer({DirUser("Guest"), DirUser("zarnk7iaaccount"), DirUser("guest", "id-alice"),
                    DirUser("ZARNK7IAACCOUNT", "id-bob")}));
  EXPECT_EQ(w.Snapshot(), before);
  EXPECT_THAT(w.StoredNames(), ElementsAre("alice", "bob"));

  w.Deliver(Answer({}, {"guest"}, {"zarnk7iaaccount"}, "Username"));
  EXPECT_EQ(w.Snapshot(), before);

  if (GetParam() == Accounts::kModel) {
    auto renameOnto = DirUser("Administrator", "id-alice");
    renameOnto.Version = 2;
    w.Deliver(Answer({renameOnto}));
    w.Deliver(Answer({renameOnto}));
    EXPECT_EQ(w.Snapshot(), before) << "neither alice nor the built-in account changed";
    EXPECT_THAT(w.StoredNames(), ElementsAre("alice", "bob"));
    EXPECT_THAT(w.TakeActivities(),
                ElementsAre("user_not_applied Administrator the new name Administrator belongs to the built-in "
                            "account Administrator"))
        << "reported once";
    // The built-in account under another name is still the built-in one.
    ASSERT_FALSE(w.users().Rename("Administrator", "Admin2"));
    renameOnto.Username = "Admin2";
    w.Deliver(Answer({renameOnto}));
    EXPECT_THAT(w.Names(), Contains("alice"));
    EXPECT_EQ(*w.users().GetPrivilege("Admin2"), "administrator");
  }
}

TEST_P(SyncScenario, LargeAnswersWithDuplicatesAndUnknownIdType) {
  w.AddAccount("alice");
  w.Store(DirUser("alice"));
  std::vector<user::UserCtx> users;
  // The remainder makes 2000 records out of 500 different users, each coming four times. With
  // alice that leaves 501 stored names.
  for (int i = 0; i < 2000; ++i) users.push_back(DirUser("user" + std::to_string(i % 500), "id" + std::to_string(i % 500)));
  auto last = DirUser("alice");
  last.DisplayName = "the last one wins";
  users.push_back(DirUser("alice"));
  // The position matters: this copy follows the plain one, and for records with the same id the
  // later one decides the display name.
  users.push_back(last);
  std::vector<std::string> notFound;
  for (int i = 0; i < 3000; ++i) notFound.push_back("gone-" + std::to_string(i));
  notFound.push_back("id-alice");
  notFound.push_back("id-alice");

  // An idType the agent does not know matches no stored user.
  w.Deliver(Answer({}, notFound, {}, "Nickname"));
  EXPECT_THAT(w.StoredNames(), ElementsAre("alice"));

  // Here the ids do match, so alice is in the removals, twice, as well as in the records. Removals
  // are worked off before records, so she is disabled first and ends up stored and enabled.
  w.Deliver(Answer(users, notFound));
  EXPECT_EQ(w.StoredNames().size(), 501u);
  EXPECT_EQ(*w.users().GetDisplayName("alice"), "the last one wins");
  EXPECT_TRUE(*w.users().GetEnabled("alice")) << "removed, then returned and enabled again";
}

// The renames of one answer apply as a whole: a swap and a three-way cycle give every
// account its new name, whichever order their records come in, and each account stays
// itself (its identity, its stored user, its last login) under the new name.
TEST_P(SyncScenario, SwapsAndCyclesOfRenamesInAnyOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> before;  // user i goes by before[i] ...
    std::vector<std::string> after;   // ... and then by after[i]
  };
  const Case cases[] = {
      {"swap", {"bob1", "alice1"}, {"robert1", "bob1"}},
      {"swap, other order", {"alice2", "bob2"}, {"bob2", "robert2"}},
      {"cycle", {"anna3", "berta3", "clara3"}, {"berta3", "clara3", "anna3"}},
      {"cycle, other order", {"clara4", "berta4", "anna4"}, {"anna4", "clara4", "berta4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> sids;
    std::vector<user::UserCtx> answer;
    for (size_t i = 0; i < c.before.size(); ++i) {
      w.AddAccount(c.before[i]);
      const std::string id = "id-" + c.before[i];
      w.Store(DirUser(c.before[i], id), false, 1000 + static_cast<int64_t>(i));
      sids.push_back(w.Sid(c.before[i]));
      ASSERT_FALSE(sids.back().empty());
      auto renamed = DirUser(c.after[i], id);
      renamed.Version = 2;
      answer.push_back(renamed);
    }
    (void)w.TakeActivities();
    w.Deliver(Answer(answer));
    for (size_t i = 0; i < c.before.size(); ++i) {
      const std::string id = "id-" + c.before[i];
      EXPECT_EQ(w.Sid(c.after[i]), sids[i]) << c.before[i] << " -> " << c.after[i];
      auto stored = w.StoredRecord(id);
      ASSERT_TRUE(stored) << id;
      EXPECT_EQ(stored->Username, c.after[i]);
      auto row = w.Row(id);
      ASSERT_TRUE(row) << id;
      EXPECT_EQ(row->Username, c.after[i]);
      EXPECT_EQ(row->LastLogin, 1000 + static_cast<int64_t>(i)) << "the row stays the user's";
      EXPECT_FALSE(row->PwDirty) << "no new password";
    }
    for (const auto& n : w.Names()) EXPECT_EQ(n.find("-1"), std::string::npos) << n << ": nobody was pushed aside";
    std::vector<std::string> renamed;
    for (size_t i = 0; i < c.before.size(); ++i) renamed.push_back("user_renamed " + c.before[i] + " " + c.after[i]);
    EXPECT_THAT(w.TakeActivities(), UnorderedElementsAreArray(renamed));
    // The next full sync asks by id for every one of them: none is lost.
    const size_t sent = w.directory().SentMessages().size();
    ASSERT_FALSE(sync.SyncUser(false));
    ASSERT_TRUE(w.WaitSent(sent + 1));
    const auto q = w.directory().Queries();
    auto byId = std::find_if(q.rbegin(), q.rend(), [](const auto& g) { return g.IDType == "ID"; });
    ASSERT_NE(byId, q.rend());
    for (size_t i = 0; i < c.before.size(); ++i) EXPECT_THAT(Ids(*byId), Contains("id-" + c.before[i] + "@2"));
  }
}

// A swap (bob -> robert, alice -> bob, through stand-in names) that a crash cut short at
// each step: the records already stored under the new names, the renames written down.
// The next pass finishes both phases, whatever its answer holds, also a full sync.
TEST_P(SyncScenario, ARenameACrashCutShortIsFinishedByTheNextPass) {
  struct Case {
    const char* step;
    const char *bobsAccount, *alicesAccount;  // their names at the crash
  };
  const Case cases[] = {
      {"written down, nothing moved", "bob", "alice"},
      {"one moved to its stand-in", "k7mva", "alice"},
      {"both at their stand-ins", "k7mva", "k7mvb"},
      {"one arrived", "robert", "k7mvb"},
      {"both arrived", "robert", "bob"},
  };
  int k = 0;
  for (const bool byFullSync : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + (byFullSync ? ", then a full sync" : ", then an answer"));
    const std::string n = std::to_string(k++);
    auto at = [&](std::string name) { return name + n; };
    w.AddAccount(at(c.bobsAccount));
    w.AddAccount(at(c.alicesAccount));
    const std::string bobSid = w.Sid(at(c.bobsAccount)), aliceSid = w.Sid(at(c.alicesAccount));
    w.Store(DirUser(at("robert"), at("id-bob")));
    w.Store(DirUser(at("bob"), at("id-alice")));
    w.folder().Write("rename_journal",
                     fmt::format(R"([{{"source":"{}","sid":"{}","stand_in":"{}","target":"{}"}},)"
                                 R"({{"source":"{}","sid":"{}","stand_in":"{}","target":"{}"}}])",
                                 at("bob"), bobSid, at("k7mva"), at("robert"), at("alice"), aliceSid, at("k7mvb"),
                                 at("bob")));
    if (byFullSync) {
      // The first pass of a restarted agent: the renames are finished before stored
      // names without an account are pruned.
      ASSERT_FALSE(sync.SyncUser(true));
      EXPECT_TRUE(w.StoredRecord(at("id-bob")) && w.StoredRecord(at("id-alice"))) << "pruned on their way";
    } else {
      w.Deliver(Answer({DirUser(at("robert"), at("id-bob"))}));
    }
    EXPECT_EQ(w.Sid(at("robert")), bobSid);
    EXPECT_EQ(w.Sid(at("bob")), aliceSid);
    for (const auto& name : w.Names()) EXPECT_EQ(name.rfind("k7mv", 0), std::string::npos) << name << " left under a stand-in";
    EXPECT_FALSE(w.folder().Exists("rename_journal")) << "done, and no longer written down";
  }
}

// A user the directory no longer serves keeps its stored record until its account is
// disabled on disk: while another program holds the account files' locks, neither the
// account nor the stores change (the name stays on the list the PAM module fails closed
// for), and the next answer does both.
TEST_P(SyncScenario, AUserNoLongerServedLeavesTheStoresOnlyOnceItsAccountIsWritten) {
  if (GetParam() != Accounts::kLinux) GTEST_SKIP() << "the sandbox computer's writes do not wait for locks";
  w.AddAccount("alice");
  w.Deliver(Answer({DirUser("alice")}));
  ASSERT_TRUE(w.StoredRecord("id-alice"));
  const std::string lock = w.linuxRoot() + "/etc/passwd.lock";
  std::ofstream(lock) << ::getpid() << "\n";
  w.Deliver(Answer({}, {"alice"}, {}, "Username"));
  std::filesystem::remove(lock);
  EXPECT_TRUE(*w.users().GetEnabled("alice")) << "not written, so not disabled";
  EXPECT_TRUE(w.StoredRecord("id-alice")) << "removed from the stores although its account stays enabled";
  EXPECT_TRUE(w.logs().Contains(logger::Level::kError, "were not written"));
  w.Deliver(Answer({}, {"alice"}, {}, "Username"));
  EXPECT_FALSE(*w.users().GetEnabled("alice"));
  EXPECT_FALSE(w.StoredRecord("id-alice"));
}

// Linux tells "alicia" and "ALICIA" apart: a directory user alicia matches both under
// the case rule, so the sync changes neither (whether the user was stored before the
// second account appeared or not), logs it each pass and reports it once.
TEST_P(SyncScenario, TwoLocalAccountsForOneDirectoryUserChangeNeither) {
  if (GetParam() != Accounts::kLinux) GTEST_SKIP() << "this computer keeps names unique without regard to case";
  w.AddAccount("alicia");
  w.Deliver(Answer({DirUser("alicia")}));
  ASSERT_EQ(*w.users().GetDisplayName("alicia"), "alicia (directory)");
  w.AddAccountWithTheSystemsTool("ALICIA");
  const std::string before = w.Snapshot();
  auto changed = DirUser("alicia", "id-alicia", "Disabled", "administrator");
  changed.Version = 2;
  for (int pass = 0; pass < 2; ++pass) {
    w.Deliver(Answer({changed}));
    ASSERT_FALSE(sync.SyncUser(true));
    EXPECT_EQ(w.Snapshot(), before);
  }
  EXPECT_TRUE(w.logs().Contains(logger::Level::kWarning,
                                "'alicia' not applied to a local account: 2 local accounts: alicia, ALICIA"));
  EXPECT_THAT(w.TakeActivities(), ElementsAre("user_not_applied alicia 2 local accounts: alicia, ALICIA"));
  EXPECT_EQ(w.StoredRecord("id-alicia")->Version, 1) << "the stored record stays as it was";
}

// An answer older than what is stored (a lower version) changes nothing; of one user
// named twice in one answer the higher version counts, whichever comes first.
TEST_P(SyncScenario, VersionsDecideBetweenRecordsOfOneUser) {
  w.AddAccount("alice");
  auto stored = DirUser("alice");
  stored.Version = 5;
  w.Store(stored);
  w.Deliver(Answer({stored}));
  const std::string before = w.Snapshot();
  auto older = DirUser("alicia", "id-alice");
  older.Version = 4;
  older.DisplayName = "from the past";
  w.Deliver(Answer({older}));
  EXPECT_EQ(w.Snapshot(), before);
  EXPECT_EQ(w.StoredRecord("id-alice")->Username, "alice");
  EXPECT_EQ(w.StoredRecord("id-alice")->Version, 5);
  EXPECT_TRUE(w.logs().Contains(logger::Level::kWarning, "older than the stored version 5: nothing changes"));

  for (bool newerFirst : {true, false}) {
    SCOPED_TRACE(newerFirst ? "newer first" : "older first");
    auto newer = DirUser("alice");
    newer.Version = 7 + (newerFirst ? 0 : 2);
    newer.DisplayName = "newer";
    auto old = DirUser("alice");
    old.Version = newer.Version - 1;
    old.DisplayName = "older";
    w.Deliver(newerFirst ? Answer({newer, old}) : Answer({old, newer}));
    EXPECT_EQ(*w.users().GetDisplayName("alice"), "newer");
    EXPECT_EQ(w.StoredRecord("id-alice")->Version, newer.Version);
  }
}

// A rename onto a name that a new user of the same answer takes as well: the stores hold
// a name once, so neither counts (else one user's password would open the other's
// account); the renamed user keeps its name and account until an answer settles it.
TEST_P(SyncScenario, TwoUsersOfOneAnswerForANameNoAccountBearsChangeNothing) {
  w.AddAccount("amy");
  w.Store(DirUser("amy", "id-A"));
  const std::string amySid = w.Sid("amy");
  (void)w.TakeActivities();
  auto renamed = DirUser("carol", "id-A");
  renamed.Version = 2;
  w.Deliver(Answer({renamed, DirUser("carol", "id-B")}));
  EXPECT_EQ(w.Sid("amy"), amySid);
  ASSERT_TRUE(w.StoredRecord("id-A"));
  EXPECT_EQ(w.StoredRecord("id-A")->Username, "amy");
  EXPECT_FALSE(w.StoredRecord("id-B"));
  EXPECT_THAT(w.TakeActivities(), ElementsAre("user_not_applied carol 2 directory users of one answer: id-A, id-B"));
}

INSTANTIATE_TEST_SUITE_P(Accounts, SyncScenario, ::testing::Values(Accounts::kModel, Accounts::kLinux),
                         [](const auto& info) { return AccountsName(info.param); });

// ---- the in-memory Windows computer: sessions, faults, sign-ins ----

class SyncModel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!w.unusable().empty()) GTEST_SKIP() << w.unusable();
  }

  SyncWorld w{Accounts::kModel};
  handler::AgentSyncService sync;
  handler::User handler_;

  // The counter is static, so session ids (s1, s2, ...) do not repeat across the tests of one run.
  void SignIn(const std::string& name) {
    static int n = 0;
    w.model()->AddSession({"s" + std::to_string(++n), "Console", name});
  }
  bool HasSession(const std::string& name) {
    for (const auto& s : w.model()->state().sessions) {
      if (s.user == name) return true;
    }
    return false;
  }
};

TEST_F(SyncModel, ForcedSignOuts) {
  struct Case {
    const char* what;
    bool admin;
    user::UserCtx next;
    bool signedOut;
    std::vector<std::string> activities;
  };
  auto salted = DirUser("alice");
  salted.SrpSalt = "salt-2";
  auto verifier = DirUser("alice");
  verifier.SrpVerifier = "verifier-2";
  // A changed salt or verifier, a status other than Active and a lowered privilege each end the
  // session; an unchanged record or a raised privilege leaves it alone. PasswordExpired signs the
  // user out without disabling the account, so it has one activity where Disabled has two.
  const Case cases[] = {
      {"salt changed", false, salted, true, {"user_signed_out alice"}},
      {"verifier changed", false, verifier, true, {"user_signed_out alice"}},
      {"status Disabled", false, DirUser("alice", "", "Disabled"), true,
       {"user_signed_out alice", "user_disabled alice"}},
      {"status PasswordExpired", false, DirUser("alice", "", "PasswordExpired"), true, {"user_signed_out alice"}},
      {"administrator to general", true, DirUser("alice"), true,
       {"user_signed_out alice", "user_privilege_changed alice admin general user"}},
      {"administrator to sudo", true, DirUser("alice", "", "Active", "sudo"), true,
       {"user_signed_out alice", "user_privilege_changed alice admin admin (password required sudo)"}},
      {"unchanged", false, DirUser("alice"), false, {}},
      {"general to administrator", false, DirUser("alice", "", "Active", "administrator"), false,
       {"user_privilege_changed alice general user admin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = platform::accounts::AccountsModel::DefaultComputer();
    // Every case starts from a fresh computer, because the one before may have disabled the
    // account, changed its privilege or ended its session.
    w.model()->set_state(state);
    w.AddAccount("alice", c.admin);
    // The stored record is the baseline for the password comparison. Without it the user would
    // count as new, and the mark would be set even in the unchanged case.
    w.Store(DirUser("alice"));
    SignIn("alice");
    w.Deliver(Answer({c.next}));
    EXPECT_EQ(HasSession("alice"), !c.signedOut);
    EXPECT_THAT(w.TakeActivities(), UnorderedElementsAreArray(c.activities));
    // "salt-1" and "verifier-1" are the values DirUser gives, so the mark is expected exactly when
    // the case replaced one of them.
    EXPECT_TRUE(w.Row("id-alice")->PwDirty == (c.next.SrpSalt != "salt-1" || c.next.SrpVerifier != "verifier-1"));
    ASSERT_FALSE(db::VerifierDb()->Delete({DirUser("alice")}));
  }
}

TEST_F(SyncModel, InvalidUserWithASessionIsSignedOutFirst) {
  w.AddAccount("alice");
  w.Store(DirUser("alice"));
  SignIn("alice");
  w.Deliver(Answer({}, {}, {"alice"}, "Username"));
  EXPECT_FALSE(HasSession("alice"));
  // The order is checked here: the session ends before the account is disabled.
  EXPECT_THAT(w.TakeActivities(), ElementsAre("user_signed_out alice", "user_disabled alice"));
}

TEST_F(SyncModel, AccountFailuresEndTheWorkForThatUserOnly) {
  for (const char* n : {"alice", "bob"}) w.AddAccount(n, false, false);
  w.model()->SetFaultHook([](std::string_view op, const std::vector<std::string>& args)
                              -> std::optional<platform::accounts::AccountsModel::Fault> {
    // Only the change of alice's flags fails. Both accounts start disabled, so both need that
    // call, and bob, who comes after her in the answer, shows that the work goes on.
    if (op == "SetUserFlags" && args[0] == "alice") return platform::accounts::AccountsModel::Fault{2140, {}};
    return std::nullopt;
  });
  w.Deliver(Answer({DirUser("alice"), DirUser("bob")}));
  EXPECT_TRUE(w.logs().Contains(logger::Level::kError, "Update account (Modify) failed alice,"));
  EXPECT_FALSE(*w.users().GetEnabled("alice"));
  EXPECT_TRUE(*w.users().GetEnabled("bob"));
  EXPECT_THAT(w.StoredNames(), ElementsAre("alice", "bob")) << "store writes are not undone";
  EXPECT_THAT(w.TakeActivities(), ElementsAre("user_enabled bob"));

  // A failed listing of the accounts fails the sync with its error.
  w.model()->SetFaultHook([](std::string_view op, const std::vector<std::string>&)
                              -> std::optional<platform::accounts::AccountsModel::Fault> {
    if (op == "EnumUsers") return platform::accounts::AccountsModel::Fault{5, {}};
    return std::nullopt;
  });
  // The new hook replaces the first one. Without the list of accounts a pass could not tell which
  // records to prune, so it stops and returns the error.
  EXPECT_TRUE(sync.SyncUser(false));
  EXPECT_TRUE(w.logs().Contains(logger::Level::kError, "Failed to List local usernames, "));
}

TEST_F(SyncModel, BusyCriticalSectionsSkipThePass) {
  // Short enough to keep the test quick, but longer than the 200 ms sleep and the 100 ms attempt
  // below together, so the pass is still waiting for the first section when the other one is
  // probed.
  handler::SetCriticalTimeout(600ms);
  w.AddAccount("alice");
  struct Case {
    utils::SystemLock* lock;
    const char* log;
  };
  for (const Case& c : {Case{&utils::SyncCritical(), "lock user.SyncCritical, file lock is locked"},
                        Case{&utils::DBCritical(), "lock db.DBCritical, file lock is locked"}}) {
    // The section is entered and left by the same helper thread. One promise tells the test that
    // the section is taken, the other tells the helper when to leave it.
    std::promise<void> held, release;
    std::thread holder([&] {
      ASSERT_FALSE(c.lock->Lock());
      held.set_value();
      release.get_future().wait();
      ASSERT_FALSE(c.lock->Unlock());
    });
    held.get_future().wait();
    auto pass = std::async(std::launch::async, [&] { return sync.SyncUser(false); });
    if (c.lock == &utils::SyncCritical()) {
      // While the pass waits for SyncCritical it holds nothing: DBCritical comes second.
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(utils::DBCritical().TryLock(100ms)) << "DBCritical was entered before SyncCritical";
      (void)utils::DBCritical().Unlock();
    }
    // A busy section is no error to the caller: the pass logs it, does nothing and returns
    // success. The answer delivered next meets the same busy section and is dropped, so nothing is
    // stored.
    EXPECT_FALSE(pass.get());
    w.Deliver(Answer({DirUser("alice")}));
    release.set_value();
    holder.join();
    EXPECT_TRUE(w.logs().Contains(logger::Level::kError, c.log));
    EXPECT_THAT(w.StoredNames(), IsEmpty());
    EXPECT_TRUE(w.directory().SentMessages().empty());
  }
  // Both were left again: a pass now goes through.
  ASSERT_FALSE(sync.SyncUser(false));
  // The store is still empty, so the pass sends its query by name and none by id.
  EXPECT_TRUE(w.WaitSent(1));
}

// Sign-ins waiting in the real login manager are completed by the answers.
TEST_F(SyncModel, AnswersCompleteWaitingSignIns) {
  for (const char* n : {"alice", "bob", "carol"}) w.AddAccount(n);
  w.Store(DirUser("alice"));
  w.Store(DirUser("carol"));
  auto& manager = login_manager::GetLoginManager();
  auto pending = [&] { return dynamic_cast<login_manager::loginManager&>(manager).Pending(); };
  struct Case {
    const char* what;
    std::string signIn;
    std::string answer;
    bool completed;
    bool forbidden;
  };
  const Case cases[] = {
      {"valid record", "BOB", Answer({DirUser("bob")}), true, false},
      {"reserved name", "guest", Answer({DirUser("guest")}), true, false},
      {"forbidden by name, not stored", "mallory", Answer({}, {}, {"Mallory"}, "Username"), true, true},
      {"not found by id, stored", "alice", Answer({}, {"id-alice"}), true, true},
      {"not found by id, not stored", "ghost", Answer({}, {"id-ghost"}), false, false},
      {"forbidden by name, reserved", "zarnk7iaaccount", Answer({}, {}, {"zarnk7iaaccount"}, "Username"), true, true},
      {"forbidden by id, stored", "Bob", Answer({}, {}, {"id-bob"}), true, true},
      {"not found by name, stored", "carol", Answer({}, {"CAROL"}, {}, "Username"), true, true},
      {"not found by name, not stored", "dave", Answer({}, {"dave"}, {}, "Username"), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t sent = w.directory().SentMessages().size();
    auto result = std::async(std::launch::async, [&] { return manager.Request(c.signIn, 60s); });
    ASSERT_TRUE(w.WaitSent(sent + 1));
    w.Deliver(c.answer);
    if (!c.completed) {
      EXPECT_EQ(pending(), 1u);
      login_manager::GetLoginManager().Done(DirUser(c.signIn), true);  // let it go
      (void)result.get();
      continue;
    }
    // Handled answers complete at once; the wait's bound is for a loaded machine only.
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the answer did not complete the sign-in";
    auto r = result.get();
    if (c.forbidden) {
      EXPECT_TRUE(r.error().Is(login_manager::ErrUserForbidden()));
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(user::SameUsername(r->Username, c.signIn));
    }
  }
  EXPECT_THAT(w.StoredNames(), IsEmpty());
  EXPECT_FALSE(*w.users().GetEnabled("carol")) << "removed by name: the account is disabled";
}

// Records each completion, noting whether the handler held both critical sections when
// it came, and hands it on to the process's login manager.
class ObservedLoginManager final : public login_manager::ILoginManager {
 public:
  // The handler keeps a plain pointer to this object, so the destructor has to take it back before
  // the object goes.
  ObservedLoginManager() { handler::SetLoginManagerForTest(this); }
  ~ObservedLoginManager() override { handler::SetLoginManagerForTest(nullptr); }
  void Done(const user::UserCtx& u, bool forbidden) override {
    // Looked up on the calling thread before mu_ is taken, because the answer depends on which
    // thread asks. The entry gets " (not held)" when either section is free.
    const bool held = Held(utils::SyncCritical()) && Held(utils::DBCritical());
    {
      std::lock_guard l(mu_);
      seen_.push_back(u.Username + " " + (forbidden ? "forbidden" : u.DisplayName) + (held ? "" : " (not held)"));
    }
    login_manager::GetLoginManager().Done(u, forbidden);
  }
  Result<user::UserCtx> Request(const std::string& name, Duration timeout) override {
    return login_manager::GetLoginManager().Request(name, timeout);
  }
  std::vector<std::string> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  // Runs on the handler's thread: a section that thread holds cannot be entered again
  // (while a free one is entered at once).
  static bool Held(utils::SystemLock& lock) {
    // TryLock returns an error, which reads as true, when the section cannot be entered, and that
    // is the held case. If it succeeds, the section was free and has to be left again at once, or
    // the probe itself would keep it.
    if (lock.TryLock(50ms)) return true;
    (void)lock.Unlock();
    return false;
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// The completions of each half of a pass come at its end, the last noted first, while
// both critical sections are held; a sign-in is answered by the first for its name. Of
// a user named twice, the record that does not count hands on the one that does.
TEST_F(SyncModel, CompletionsComeLastNotedFirstWhileBothSectionsAreHeld) {
  for (const char* n : {"alice", "bob", "carol"}) w.AddAccount(n);
  w.Store(DirUser("alice"));
  w.Store(DirUser("bob"));
  ObservedLoginManager observer;
  auto& manager = login_manager::GetLoginManager();
  auto carol = std::async(std::launch::async, [&] { return manager.Request("carol", 5s); });
  auto alice = std::async(std::launch::async, [&] { return manager.Request("alice", 5s); });
  ASSERT_TRUE(w.WaitSent(2));

  auto first = DirUser("carol");
  first.DisplayName = "first";
  auto second = DirUser("CAROL", "id-carol");
  second.DisplayName = "second";
  auto back = DirUser("alice");
  back.DisplayName = "back";
  w.Deliver(Answer({first, DirUser("guest"), second, back}, {"id-alice"}, {"id-bob"}));
  EXPECT_THAT(observer.Seen(), ElementsAre("bob forbidden", "alice forbidden", "alice back", "CAROL second",
                                           "guest guest (directory)", "CAROL second"));
  auto c = carol.get();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->DisplayName, "second");
  EXPECT_TRUE(alice.get().error().Is(login_manager::ErrUserForbidden())) << "the removals' half is delivered first";
  EXPECT_THAT(w.StoredNames(), ElementsAre("CAROL", "alice"));
}

// Two directory users whose names match one local account under the case rule: neither
// changes it, neither record is stored over the other, and the conflict is logged each
// time and reported once. It ends when one of them is renamed.
TEST_F(SyncModel, TwoDirectoryUsersForOneAccountChangeNeither) {
  w.AddAccount("bob");
  w.Store(DirUser("bob", "id-bob"));
  const std::string before = w.Snapshot();
  auto other = DirUser("BOB", "id-other", "Disabled", "administrator");
  // In one answer, and the newcomer alone beside the stored user.
  for (const auto& answer : {Answer({DirUser("bob", "id-bob", "Active", "administrator"), other}), Answer({other}),
                             Answer({other}), Answer({DirUser("bob", "id-bob", "Disabled")})}) {
    w.Deliver(answer);
    EXPECT_EQ(w.Snapshot(), before);
    EXPECT_THAT(w.StoredNames(), ElementsAre("bob"));
    EXPECT_EQ(w.StoredRecord("id-bob")->UserStatus, "Active") << "the stored user is not overwritten either";
  }
  EXPECT_THAT(w.TakeActivities(), ElementsAre(::testing::StartsWith("user_not_applied bob local account bob claimed by "
                                                                    "2 directory users")))
      << "reported once";
  EXPECT_TRUE(w.logs().Contains(logger::Level::kWarning, "'BOB' not applied to a local account"));
  // The newcomer takes another name: bob is bob's again.
  w.Deliver(Answer({DirUser("carl", "id-other")}));
  w.Deliver(Answer({DirUser("bob", "id-bob", "Active", "administrator")}));
  EXPECT_EQ(*w.users().GetPrivilege("bob"), "administrator");
}

// Renames that cannot be made change no account and leave every record at its old name,
// so that no user is pushed aside or pruned for an account it never reached: a rename
// onto the built-in administrator's name refused (and the rename onto the name it keeps
// with it), an account that cannot move in a cycle, a single rename that fails.
TEST_F(SyncModel, RenamesThatCannotBeMadeLeaveEveryoneWhereTheyWere) {
  using Fault = platform::accounts::AccountsModel::Fault;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> renames;  // old name -> new name
    const char* stuck;                                         // an account whose rename fails
  };
  const Case cases[] = {
      {"a swap with one rename onto the built-in account", {{"bob", "Administrator"}, {"alice", "bob"}}, ""},
      {"a cycle with one account that cannot move", {{"ann", "ben"}, {"ben", "cat"}, {"cat", "ann"}}, "ben"},
      {"one rename that fails", {{"dan", "daniel"}}, "dan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sids;
    std::vector<user::UserCtx> answer;
    for (const auto& [from, to] : c.renames) {
      w.AddAccount(from);
      w.Store(DirUser(from));
      sids.push_back(w.Sid(from));
      auto u = DirUser(to, "id-" + from);
      u.Version = 2;
      answer.push_back(u);
    }
    const std::string stuck = c.stuck;
    w.model()->SetFaultHook([stuck](std::string_view op, const std::vector<std::string>& args) -> std::optional<Fault> {
      if (op == "SetUserName" && !args.empty() && args[0] == stuck) return Fault{2140, {}};
      return std::nullopt;
    });
    w.Deliver(Answer(answer));
    w.model()->SetFaultHook({});
    ASSERT_FALSE(sync.SyncUser(true));
    for (size_t i = 0; i < c.renames.size(); ++i) {
      const std::string& from = c.renames[i].first;
      EXPECT_EQ(w.Sid(from), sids[i]) << from << "'s account moved";
      auto stored = w.StoredRecord("id-" + from);
      ASSERT_TRUE(stored) << from << " pruned";
      EXPECT_EQ(stored->Username, from);
    }
  }
}

// A pruned user's claim on its name goes with it: a later directory user of that name,
// with a new account of that name, is stored and applied.
TEST_F(SyncModel, APrunedUsersClaimGoesWithIt) {
  w.AddAccount("bob");
  w.Deliver(Answer({DirUser("bob", "id-old")}));
  ASSERT_TRUE(w.StoredRecord("id-old"));
  user::UserCtx gone;
  gone.Username = "bob";
  ASSERT_FALSE(w.users().Remove(gone));
  ASSERT_FALSE(sync.SyncUser(true));
  ASSERT_FALSE(w.StoredRecord("id-old")) << "pruned";
  w.AddAccount("bob", false, false);
  w.Deliver(Answer({DirUser("bob", "id-new")}));
  EXPECT_TRUE(w.StoredRecord("id-new"));
  EXPECT_TRUE(*w.users().GetEnabled("bob")) << "the new bob is not applied";
}

// A sign-in waiting for a user named twice in one answer gets the record that counts, in
// a small answer and in one too large to keep its records.
TEST_F(SyncModel, AWaitingSignInGetsTheRecordThatCounts) {
  w.AddAccount("dana");
  auto& manager = login_manager::GetLoginManager();
  for (const size_t others : {size_t{0}, size_t{2100}}) {
    SCOPED_TRACE(others);
    auto dana = std::async(std::launch::async, [&] { return manager.Request("dana", 30s); });
    ASSERT_TRUE(k7test::Eventually([&] { return manager.Waiting("dana"); }, 10s));
    std::vector<user::UserCtx> users;
    for (size_t i = 0; i < others; ++i) users.push_back(DirUser("user" + std::to_string(i)));
    auto newer = DirUser("dana");
    newer.Version = 7 + static_cast<int64_t>(others);
    newer.DisplayName = "newer";
    newer.SrpVerifier = "abcd";
    auto older = newer;
    older.Version = newer.Version - 1;
    older.DisplayName = "older";
    older.SrpVerifier = "1234";
    users.push_back(newer);
    users.push_back(older);
    w.Deliver(Answer(users));
    auto r = dana.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(w.StoredRecord("id-dana")->DisplayName, "newer");
    EXPECT_EQ(r->DisplayName, "newer");
    EXPECT_EQ(r->SrpVerifier, "abcd");
    EXPECT_EQ(r->UserStatus, "Active");
  }
}

TEST(PrivilegeLowering, ExactlyTheFourPairs) {
  struct Case {
    const char* current;
    const char* next;
    bool lowered;
  };
  // The names are compared exactly: "Administrator" or "General" with a capital matches no pair,
  // and neither does an empty privilege. A step from administrator or sudo to local_admin does not
  // count as lowered.
  for (const Case& c : {
           Case{"administrator", "sudo", true},     Case{"administrator", "general", true},
           Case{"sudo", "general", true},           Case{"local_admin", "general", true},
           Case{"administrator", "local_admin", false}, Case{"administrator", "administrator", false},
           Case{"general", "administrator", false}, Case{"general", "sudo", false},
           Case{"sudo", "local_admin", false},      Case{"local_admin", "sudo", false},
           Case{"Administrator", "general", false}, Case{"administrator", "General", false},
           Case{"administrator", "", false},        Case{"", "general", false},
       }) {
    EXPECT_EQ(handler::isPrivilegeLowered(c.current, c.next), c.lowered) << c.current << " => " << c.next;
  }
}

// A sign-in with the directory up takes the time of one answer, not the login
// time-out: the answer that wakes it comes through the conversation.
TEST_F(SyncModel, SignInFinishesWithTheDirectorysAnswer) {
  w.AddAccount("alice");
  w.directory().SetAnswerer([](const protocol::GetUsers& q) -> std::optional<protocol::UserInfos> {
    protocol::UserInfos a;
    a.IDType = q.IDType;
    for (const auto& u : q.Users) {
      if (user::SameUsername(u.ID, "alice")) {
        a.Users.push_back(DirUser("alice"));
      } else {
        a.Forbidden.push_back(u.ID);
      }
    }
    return a;
  });
  auto& manager = login_manager::GetLoginManager();
  const auto start = Clock::now();
  // A time-out far longer than any answer: success is the answer's doing, and so is
  // returning well before the time-out.
  auto r = manager.Request("Alice", 60s);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->SrpVerifier, "verifier-1");
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(w.StoredRecord("id-alice")) << "stored before the sign-in was woken";

  const auto start2 = Clock::now();
  auto refused = manager.Request("mallory", 60s);
  EXPECT_TRUE(refused.error().Is(login_manager::ErrUserForbidden()));
  EXPECT_LT(Clock::now() - start2, 30s);
}

// Answers that cannot be used are logged and dropped; the conversation goes on.
TEST_F(SyncModel, BadAnswersAreDroppedAndTheConversationGoesOn) {
  w.AddAccount("alice");
  const std::string before = w.Snapshot();
  // Each text is valid JSON of the wrong shape, so it passes through the conversation and fails
  // only when the handler reads it as an answer.
  const char* bad[] = {
      R"("just a text")",
      R"([1,2,3])",
      R"({"users":"alice"})",
      R"({"notFound":5})",
      R"({"users":[{"id":7,"username":"alice"}]})",
      R"({"users":[{"id":"x","version":"high"}]})",
      R"({"idType":{"a":1}})",
  };
  auto failures = [&](const std::string& text) {
    size_t n = 0;
    for (const auto& line : w.logs().Lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  for (const char* data : bad) {
    SCOPED_TRACE(data);
    const size_t failed = failures("fail to parse user (");
    w.Deliver(data);
    EXPECT_EQ(failures("fail to parse user ("), failed + 1);
  }
  // This text is not JSON, so it goes straight to the handler instead of through the conversation.
  // It brings the failures to eight, seven from the list and this one.
  handler_.Handle("not json at all {");
  EXPECT_EQ(failures("fail to parse user ("), std::size(bad) + 1);
  EXPECT_EQ(w.Snapshot(), before);
  EXPECT_THAT(w.StoredNames(), IsEmpty());

  // A record without an id or a name names no user. An empty id must not be taken for
  // the one stored user (bob, whose account would be renamed).
  w.Store(DirUser("bob"));
  auto noId = DirUser("alice");
  noId.UserID.clear();
  auto noName = DirUser("carol");
  noName.Username.clear();
  w.Deliver(Answer({noId, noName}));
  EXPECT_EQ(failures("user record without id or name"), 2u);
  EXPECT_THAT(w.StoredNames(), ElementsAre("bob"));
  EXPECT_EQ(w.StoredRecord("id-bob")->DisplayName, "bob (directory)");
  EXPECT_EQ(w.Snapshot(), before);

  // A good answer after all the bad ones is still handled, and bob's record stays beside the new
  // one.
  w.Deliver(Answer({DirUser("alice")}));
  EXPECT_THAT(w.StoredNames(), ElementsAre("alice", "bob"));
}

}  // namespace
}  // namespace k7test
