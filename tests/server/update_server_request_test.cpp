// The request vocabulary end to end: the client against the reference update
// server on 127.0.0.1, checked by the request targets the server logged.
#include <cstdlib>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "server/HTTPRequest.h"
#include "server/UpdateServerRequest.h"
#include "server_content.h"

namespace qwtest {
namespace {

namespace USR = UpdateServerRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

using UpdateServerRequestTest = ServerSuite;

TEST(UpdateServerRequestURL, DefaultIsHttpOnTheConfiguredHost) {
  EXPECT_EQ(std::string(USR::default_url), std::string("http://") + QW_UPDATE_SERVER_HOST + "/cgi/u");
}

TEST_F(UpdateServerRequestTest, Ping) {
  EXPECT_TRUE(USR::ping(url().c_str()));
  EXPECT_EQ(lastTarget(), "/cgi/u?op=hi&rv=2&");
}

TEST_F(UpdateServerRequestTest, QueryBuild) {
  std::string build, fw;
  ASSERT_TRUE(USR::QueryBuild(0x12AB, build, fw, url().c_str()));
  EXPECT_EQ(lastTarget(), "/cgi/u?op=qu&sn=000012AB&");
  EXPECT_EQ(build, "1234");
  EXPECT_EQ(fw, "F");
  // Without settings the newest build and the default identifier.
  ASSERT_TRUE(USR::QueryBuild(0xDEADDEAD, build, fw, url().c_str()));
  EXPECT_EQ(build, "77");
  EXPECT_EQ(fw, "main");
}

TEST_F(UpdateServerRequestTest, GetBuildDeliversTheFileAsBase64) {
  std::string text;
  ASSERT_TRUE(USR::GetBuild(0x12AB, "F", "1234", text, url().c_str(), false));
  EXPECT_EQ(lastTarget(), "/cgi/u?bld=1234&fw=F&no_cal=false&op=bird&sn=000012AB&");
  size_t len = 0;
  std::unique_ptr<unsigned char, void (*)(void *)> bytes(base64_decode(text.data(), text.size(), &len), free);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes.get()), len), content().bird1234);

  ASSERT_TRUE(USR::GetBuild(0x12AB, "F", "1300", text, url().c_str(), true));
  EXPECT_EQ(lastTarget(), "/cgi/u?bld=1300&fw=F&no_cal=true&op=bird&sn=000012AB&");
}

TEST_F(UpdateServerRequestTest, GetBuildListWithVersionsFromTheFiles) {
  BuildList list = {{"stale", "entry"}};
  ASSERT_TRUE(USR::GetBuildList(0x12AB, list, url().c_str()));
  EXPECT_EQ(lastTarget(), "/cgi/u?op=builds&sn=000012AB&");
  EXPECT_THAT(list, ElementsAre(Pair("1234", "2.10.3"), Pair("1300", "2.9.0")));
  EXPECT_THAT(USR::SortBuildsByVersion(list), ElementsAre(Pair("1234", "2.10.3"), Pair("1300", "2.9.0")));
}

TEST_F(UpdateServerRequestTest, GetRecoveryInfoSendsTheFingerprintWithEncodedBlanks) {
  uint32_t serial = 0, build = 0;
  ASSERT_TRUE(USR::GetRecoveryInfo({1, 2, 3, 4}, serial, build, url().c_str()));
  EXPECT_EQ(lastTarget(), "/cgi/u?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&");
  EXPECT_EQ(serial, 0x12ABu);
  EXPECT_EQ(build, 1300u);
  // An entry without a build names the module's current one.
  ASSERT_TRUE(USR::GetRecoveryInfo({0xA, 0xB, 0xC, 0xD}, serial, build, url().c_str()));
  EXPECT_EQ(lastTarget(), "/cgi/u?brief=true&fp=0000000A%200000000B%200000000C%200000000D&op=fix&");
  EXPECT_EQ(serial, 0xDEADDEADu);
  EXPECT_EQ(build, 77u);
}

TEST_F(UpdateServerRequestTest, GetDeviceJWT) {
  std::string token;
  ASSERT_TRUE(USR::GetDeviceJWT(0x12AB, token, url().c_str()));
  EXPECT_EQ(lastTarget(), "/cgi/u?json=false&op=ent_jwt&sn=000012AB&");
  EXPECT_EQ(token, "eyJhbGciOiJIUzI1NiJ9.eyJmZWF0dXJlcyI6W119.c2lnbmF0dXJl");
}

TEST_F(UpdateServerRequestTest, RefusalsAreFalseAndLeaveOutputsAlone) {
  LogCapture log(DEBUG_ServerComm);
  const char *u = url().c_str();
  std::string build = "keep", fw = "keep", token = "keep", text = "old";
  uint32_t serial = 1, rbuild = 2;
  BuildList list = {{"stale", "entry"}};
  EXPECT_FALSE(USR::QueryBuild(0x99, build, fw, u));
  EXPECT_EQ(build, "keep");
  EXPECT_EQ(fw, "keep");
  EXPECT_THAT(log.text(), HasSubstr("ServerCommClass: QueryBuild failed [" + url() + "?op=qu&sn=00000099&]\n"));
  EXPECT_FALSE(USR::GetBuild(0x12AB, "wrong", "1234", text, u));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(USR::GetBuild(0x12AB, "F", "4321", text, u));
  EXPECT_FALSE(USR::GetBuildList(0x99, list, u));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(USR::GetRecoveryInfo({4, 3, 2, 1}, serial, rbuild, u));
  EXPECT_EQ(serial, 1u);
  EXPECT_EQ(rbuild, 2u);
  EXPECT_FALSE(USR::GetDeviceJWT(0xDEADDEAD, token, u)); // no token on file
  EXPECT_EQ(token, "keep");
  EXPECT_THAT(log.text(), HasSubstr("ServerCommClass: GetDeviceJWT failed ["));
}

TEST_F(UpdateServerRequestTest, HttpErrorStatusIsFalseWithStatusAndBodyLogged) {
  LogCapture log(DEBUG_ServerComm);
  std::string wrong = origin() + "/cgi/x";
  std::string build, fw, token, text;
  BuildList list;
  uint32_t serial = 0, rbuild = 0;
  EXPECT_FALSE(USR::ping(wrong.c_str()));
  EXPECT_FALSE(USR::QueryBuild(0x12AB, build, fw, wrong.c_str()));
  EXPECT_FALSE(USR::GetBuild(0x12AB, "F", "1234", text, wrong.c_str()));
  EXPECT_FALSE(USR::GetBuildList(0x12AB, list, wrong.c_str()));
  EXPECT_FALSE(USR::GetRecoveryInfo({1, 2, 3, 4}, serial, rbuild, wrong.c_str()));
  EXPECT_FALSE(USR::GetDeviceJWT(0x12AB, token, wrong.c_str()));
  std::string t = log.text();
  EXPECT_THAT(t, HasSubstr("PING ==> [404] [error: not found\n]\n"));
  for (const char *op : {"QueryBuild", "GetBuild", "GetBuildList", "GetRecoveryInfo", "GetDeviceJWT"})
    EXPECT_THAT(t, HasSubstr(std::string(op) + " ==> [404] [error: not found\n]\n"));
}

TEST_F(UpdateServerRequestTest, TransportFailureIsFalseWithTheErrorLogged) {
  LogCapture log(DEBUG_ServerComm);
  std::string closed = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/cgi/u";
  BuildList list = {{"stale", "entry"}};
  EXPECT_FALSE(USR::ping(closed.c_str()));
  EXPECT_FALSE(USR::GetBuildList(0x12AB, list, closed.c_str()));
  EXPECT_TRUE(list.empty());
  EXPECT_THAT(log.text(), HasSubstr("ping ==> [Couldn't connect to server]\n"));
  EXPECT_THAT(log.text(), HasSubstr("GetBuildList ==> [Couldn't connect to server]\n"));
}

} // namespace
} // namespace qwtest
