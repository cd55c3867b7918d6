#include "lib/protocol/messages.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace k7::protocol {
namespace {

static_assert(std::is_same_v<UserInfo, user::UserCtx>, "the wire user record is the shared record");

UserInfo SampleUser() {
  return UserInfo{"u1", "alice", "Alice A", "argon2", "m=1", "VER", "SALT", "Active", 1001, 100, "TOTP", "administrator", 7};
}

TEST(Protocol, RecordsEncodeInDeclaredOrderWithoutWhiteSpace) {
  SystemInfo info{"Windows", "host1", "1.0.0-00302", "0.3.46", "CPU X", 4, 8, 17179869184, "UUID-1", "SN1",
                  "Linux", "6.1", "amd64"};
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"GetDeviceMetaKey", json::Encode(GetDeviceMetaKey{}), "{}"},
      {"GetDeviceStatus", json::Encode(GetDeviceStatus{}), "{}"},
      {"GetUsers", json::Encode(GetUsers{{{"A", 3}, {"B", 0}}, "ID"}),
       R"({"users":[{"id":"A","version":3},{"id":"B","version":0}],"idType":"ID"})"},
      {"GetUsers never filled", json::Encode(GetUsers{{}, "Username"}), R"({"users":null,"idType":"Username"})"},
      {"SystemStatus", json::Encode(SystemStatus{1700000000, 500, 200, true, "10.0.0.5"}),
       R"({"uptime":1700000000,"storageTotal":500,"storageUsage":200,"diskEncrypted":true,"primaryIp":"10.0.0.5"})"},
      {"SystemInfo", json::Encode(info),
       R"({"platform":"Windows","hostname":"host1","agentVersion":"1.0.0-00302","agentApiVersion":"0.3.46",)"
       R"("cpuBrand":"CPU X","cpuPhysicalCores":4,"cpuLogicalCores":8,"memory":17179869184,"uuid":"UUID-1",)"
       R"("serialNumber":"SN1","os":"Linux","osVersion":"6.1","arch":"amd64"})"},
      {"log list", json::Encode(std::vector<ActivityMessage>{{"info", 5, "alice", "signed in"}}),
       R"([{"level":"info","timestamp":5,"actor":"alice","event":"signed in"}])"},
      {"DeviceLogMessage with an empty file", json::Encode(DeviceLogMessage{"service.log", {""}}),
       R"({"file":"service.log","logs":[""]})"},
      {"UserInfo", json::Encode(SampleUser()),
       R"({"id":"u1","username":"alice","displayName":"Alice A","hashType":"argon2","hashMeta":"m=1",)"
       R"("srpVerifier":"VER","srpSalt":"SALT","userStatus":"Active","uid":1001,"gid":100,"totpKey":"TOTP",)"
       R"("privilege":"administrator","version":7})"},
      {"UserInfos", json::Encode(UserInfos{{"gone"}, {}, {}, "ID"}),
       R"({"notFound":["gone"],"forbidden":null,"users":null,"idType":"ID"})"},
      {"DeviceUpgrade", json::Encode(DeviceUpgrade{"1", "0", "2", "00303", "https://x/p.msi", "abc"}),
       R"({"major":"1","minor":"0","hotfix":"2","build_number":"00303","url":"https://x/p.msi","checksum":"abc"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Protocol, ReceivedRecordsDecodeIgnoringCaseAndUnknownKeys) {
  UserInfos infos;
  ASSERT_FALSE(json::Decode(
      R"({"users":[{"ID":"u1","UserName":"alice","displayName":"Alice A","hashType":"argon2","hashMeta":"m=1",)"
      R"("srpVerifier":"VER","srpSalt":"SALT","userStatus":"Active","uid":1001,"gid":100,"totpKey":"TOTP",)"
      R"("privilege":"administrator","version":7,"avatar":{"x":[1,2]}}],"notFound":["b"],"extra":1,"idType":"ID"})",
      infos));
  ASSERT_EQ(infos.Users.size(), 1u);
  EXPECT_EQ(infos.Users[0], SampleUser());
  EXPECT_TRUE(infos.Users[0].IsEnabled());
  EXPECT_EQ(infos.NotFound, std::vector<std::string>{"b"});
  EXPECT_TRUE(infos.Forbidden.empty());

  ErrorMessage err;
  ASSERT_FALSE(json::Decode(R"({"code":3,"message":"removed","timestamp":1700000000123})", err));
  EXPECT_EQ(err.Code, 3);
  EXPECT_EQ(err.Timestamp, 1700000000123);

  UserChangeMessage change;
  ASSERT_FALSE(json::Decode(R"({"id":"u1","username":"alice","event":"updated","meta":"m","version":9})", change));
  EXPECT_EQ(change.Version, 9);
  EXPECT_EQ(change.Event, "updated");

  DeviceUpgrade up;
  ASSERT_FALSE(json::Decode(R"({"Build_Number":"00303","checksum":"ab"})", up));
  EXPECT_EQ(up.BuildNumber, "00303");
}

TEST(Protocol, WrongTypesAndWidthsAreErrors) {
  SystemInfo info;
  EXPECT_TRUE(json::Decode(R"({"cpuPhysicalCores":2147483648})", info)) << "int32 field";
  EXPECT_FALSE(json::Decode(R"({"memory":2147483648})", info)) << "int64 field";
  UserInfos infos;
  EXPECT_TRUE(json::Decode(R"({"users":{"id":"x"}})", infos));
  DeviceStatusMessage status;
  EXPECT_TRUE(json::Decode(R"({"status":5})", status));
  NotifyDeviceMessage notify;
  EXPECT_TRUE(json::Decode(R"(["fullsync"])", notify));
}

}  // namespace
}  // namespace k7::protocol
