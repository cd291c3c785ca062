// The AWS credential chain with temporary credential files and a fake
// metadata service on loopback.
#include "objectstore/cloud/awscreds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "testserver.h"

namespace cloud {
namespace {

// Cleared before each test of the fixture, so that settings of the developer's machine or of an
// earlier test cannot decide the outcome. A variable the chain newly reads belongs in this list
// too.
const char* kVars[] = {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY",
                       "AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE",
                       "AWS_CONFIG_FILE", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN",
                       "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                       "AWS_CONTAINER_AUTHORIZATION_TOKEN", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
                       "AWS_EC2_METADATA_SERVICE_ENDPOINT", "AWS_EC2_METADATA_DISABLED"};

// Gives each test a cleared environment and a temporary home directory. The variables are
// process-wide and are not restored afterwards, so tests of this fixture must not run in parallel
// within one process.
class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
    setenv("HOME", dir_.path().c_str(), 1);
    // Nothing may fall through to the real metadata address.
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  }
  // Replaces the file if it exists, but does not create directories, so a name with a subdirectory
  // needs that directory first.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.path() + "/" + name) << text;
  }
  // Loads the chain afresh on each call, so a test can change variables or files and call again.
  // Errors of loading and of fetching come back the same way.
  base::Result<AwsCredentials> Get() {
    auto c = AwsCredentialChain::Load("us-east-1");
    if (!c.ok()) return c.error();
    return (*c)->Get(base::Context::Background());
  }
  cloudtest::TempDir dir_;
};

TEST_F(Chain, EnvironmentComesFirst) {
  setenv("AWS_ACCESS_KEY_ID", "AKIDENV", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "env-secret", 1);
  setenv("AWS_SESSION_TOKEN", "env-token", 1);
  // The file holds a complete key pair of its own, so the test shows that the environment wins and
  // not merely that it is read.
  Write("credentials", "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\n");
  setenv("AWS_SHARED_CREDENTIALS_FILE", (dir_.path() + "/credentials").c_str(), 1);
  auto c = Get();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->AccessKeyID, "AKIDENV");
  EXPECT_EQ(c->SessionToken, "env-token");
}

TEST_F(Chain, SharedFilesByProfile) {
  // The spacing varies on purpose: blanks around "=", on one side, or at the ends of the line must
  // not reach the values.
  Write("credentials",
        "# comment\n[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = d-secret\n"
        "[work]\n aws_access_key_id=AKIDWORK \naws_secret_access_key= w-secret\naws_session_token = w-token\n");
  // In this file the section is named "profile cfgonly", while AWS_PROFILE holds just "cfgonly".
  Write("config", "[profile cfgonly]\naws_access_key_id = AKIDCONFIG\naws_secret_access_key = c-secret\n");
  setenv("AWS_SHARED_CREDENTIALS_FILE", (dir_.path() + "/credentials").c_str(), 1);
  setenv("AWS_CONFIG_FILE", (dir_.path() + "/config").c_str(), 1);
  struct Case {
    const char* profile;
    const char* id;
    const char* token;
  } cases[] = {{nullptr, "AKIDDEFAULT", ""}, {"work", "AKIDWORK", "w-token"}, {"cfgonly", "AKIDCONFIG", ""}};
  for (const Case& k : cases) {
    // A null profile stands for the variable being unset, which must select "default".
    if (k.profile) setenv("AWS_PROFILE", k.profile, 1); else unsetenv("AWS_PROFILE");
    auto c = Get();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(c->AccessKeyID, k.id);
    EXPECT_EQ(c->SessionToken, k.token);
  }
  setenv("AWS_PROFILE", "absent", 1);
  // Load is called directly because an unknown profile must already fail there, before credentials
  // are requested.
  auto missing = AwsCredentialChain::Load("us-east-1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "failed to get shared config profile, absent");
}

TEST_F(Chain, DefaultFilesUnderHome) {
  // Nothing but HOME leads to this file, since SetUp has unset the variables that name the
  // credential files.
  ASSERT_EQ(system(("mkdir -p " + dir_.path() + "/.aws").c_str()), 0);
  Write(".aws/credentials", "[default]\naws_access_key_id = AKIDHOME\naws_secret_access_key = h\n");
  auto c = Get();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->AccessKeyID, "AKIDHOME");
}

// The steps share one server and build on each other: metadata alone, then a container endpoint on
// top of it, then two container failures. The request log at the end covers them all, so adding or
// moving a step can change the count.
TEST_F(Chain, ContainerAndInstanceMetadata) {
  auto s = cloudtest::NodeServer::Start(std::string(SOURCE_DIR) + "/metadata_server.js", {});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  int port = (*s)->info()["port"].get<int>();
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  // Lifts the block from SetUp; the endpoint set next keeps the requests on loopback.
  unsetenv("AWS_EC2_METADATA_DISABLED");
  setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", base.c_str(), 1);
  auto imds = Get();
  ASSERT_TRUE(imds.ok()) << imds.error().Message();
  EXPECT_EQ(imds->AccessKeyID, "AKIDIMDS");
  EXPECT_EQ(imds->SessionToken, "fixture-imds-token");
  ASSERT_TRUE(imds->Expires.has_value());

  // Ends in a newline, as token files often do, though an HTTP header value cannot contain one.
  Write("auth", "fixture-container-auth\n");
  setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", (base + "/container/creds").c_str(), 1);
  setenv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", (dir_.path() + "/auth").c_str(), 1);
  // The metadata service is still enabled here, so getting the container's key shows that the
  // container endpoint is asked first.
  auto container = Get();
  ASSERT_TRUE(container.ok()) << container.error().Message();
  EXPECT_EQ(container->AccessKeyID, "AKIDCONTAINER");

  // Credentials are never fetched in the clear from a host that is not
  // this one's container agent.
  setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://203.0.113.9/creds", 1);
  auto refused = Get();
  // A refused endpoint must end the search. The metadata service could still answer, so falling
  // through to it would make this call succeed.
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("must be https"), std::string::npos);

  // A wrong container token is refused by the service; the error does not
  // show the token.
  setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", (base + "/container/creds").c_str(), 1);
  Write("auth", "wrong-auth-value");
  auto denied = Get();
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().Message().find("wrong-auth-value"), std::string::npos);

  auto log = nlohmann::json::parse(cloudtest::HttpGet(port, "/__log"));
  int with_token = 0;
  for (const auto& e : log) {
    if (std::string(e["url"]).rfind("/latest/meta-data/", 0) == 0 && e["token"] == "imds-session-token") ++with_token;
  }
  // Two metadata requests carried the session token, and they belong to the first Get. Had a later
  // step fallen back to the metadata service, the count would be higher.
  EXPECT_EQ(with_token, 2);
}

// Relies on SetUp alone: no variables, an empty home directory and metadata disabled leave the
// chain without a source.
TEST_F(Chain, NothingFoundNamesTheChain) {
  auto c = Get();
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Message().find("no AWS credentials found"), std::string::npos);
}

TEST(Ini, ParsesSectionsAndIgnoresNoise) {
  // "x" stands before any section and is dropped, "K" is found under "k", its value keeps the
  // second "=", the comment and the line without "=" are ignored, and "[ b ]" loses its blanks.
  IniFile ini = ParseIni("x = outside\n[a]\nK = v = w\n; c\nnoise\n[ b ]\nk=\n");
  EXPECT_EQ(ini["a"]["k"], "v = w");
  // Asked before the lookup below, because indexing a standard map would itself create the
  // section.
  EXPECT_TRUE(ini.count("b"));
  EXPECT_EQ(ini["b"]["k"], "");
  EXPECT_FALSE(ini.count(""));
}

TEST(Timestamp, ParsesZonesAndFractions) {
  auto a = ParseTimestamp("2024-01-02T03:04:05Z");
  // 05:04:05 at +02:00 is 03:04:05 UTC, the same moment as above. The values compare equal only if
  // the .123 fraction is discarded.
  auto b = ParseTimestamp("2024-01-02T05:04:05.123+02:00");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(ParseTimestamp("yesterday"));
}

}  // namespace
}  // namespace cloud
