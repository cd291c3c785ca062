// The service-account JWT grant, its signature checked by the openssl tool
// against a key made for the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "objectstore/cloud/crypto.h"
#include "objectstore/cloud/gcpauth.h"
#include "testserver.h"

namespace cloud {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string FromBase64Url(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  return Base64Decode(s).value_or("");
}

TEST(ServiceAccountJwt, SignatureVerifiesWithOpenssl) {
  cloudtest::TempDir dir;
  std::string key = dir.path() + "/key.pem", pub = dir.path() + "/pub.pem";
  ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key +
                         " 2>/dev/null && openssl pkey -in " + key + " -pubout -out " + pub)
                            .c_str()),
            0);
  auto jwt = ServiceAccountAssertion("svc@project.iam.gserviceaccount.com", "kid-1", Slurp(key),
                                     kStorageScope, "http://127.0.0.1:1/token",
                                     std::chrono::system_clock::from_time_t(1700000000));
  ASSERT_TRUE(jwt.ok()) << jwt.error().Message();
  size_t d1 = jwt->find('.'), d2 = jwt->rfind('.');
  ASSERT_NE(d1, d2);
  auto header = nlohmann::json::parse(FromBase64Url(jwt->substr(0, d1)));
  auto claims = nlohmann::json::parse(FromBase64Url(jwt->substr(d1 + 1, d2 - d1 - 1)));
  EXPECT_EQ(header["alg"], "RS256");
  EXPECT_EQ(header["kid"], "kid-1");
  EXPECT_EQ(claims["iss"], "svc@project.iam.gserviceaccount.com");
  EXPECT_EQ(claims["aud"], "http://127.0.0.1:1/token");
  EXPECT_EQ(claims["scope"], kStorageScope);
  EXPECT_EQ(claims["iat"], 1700000000);
  EXPECT_EQ(claims["exp"], 1700003600);

  std::ofstream(dir.path() + "/input", std::ios::binary) << jwt->substr(0, d2);
  std::ofstream(dir.path() + "/sig", std::ios::binary) << FromBase64Url(jwt->substr(d2 + 1));
  std::string verify = "openssl dgst -sha256 -verify " + pub + " -signature " + dir.path() + "/sig " +
                       dir.path() + "/input >/dev/null";
  EXPECT_EQ(std::system(verify.c_str()), 0);
  // A changed claim no longer verifies.
  std::ofstream(dir.path() + "/input", std::ios::binary) << jwt->substr(0, d2) << "x";
  EXPECT_NE(std::system(verify.c_str()), 0);
}

TEST(ServiceAccountJwt, BadKeyIsRefusedWithoutQuotingIt) {
  auto jwt = ServiceAccountAssertion("a@b", "", "-----BEGIN PRIVATE KEY-----\nsecretish\n", kStorageScope,
                                     "aud", std::chrono::system_clock::now());
  ASSERT_FALSE(jwt.ok());
  EXPECT_EQ(jwt.error().Message().find("secretish"), std::string::npos);
}

TEST(DefaultCredentials, KeyFileTypesAndAbsence) {
  cloudtest::TempDir dir;
  setenv("HOME", dir.path().c_str(), 1);
  unsetenv("CLOUDSDK_CONFIG");
  unsetenv("GCE_METADATA_HOST");
  unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  auto none = FindDefaultTokenSource(kStorageScope);
  // Only a Compute Engine machine falls through to the metadata server.
  if (!none.ok()) {
    EXPECT_EQ(none.error().Message(),
              "no credentials found: set GOOGLE_APPLICATION_CREDENTIALS to a key file, or put "
              "application_default_credentials.json in " + dir.path() + "/.config/gcloud, or run on a "
              "Compute Engine machine");
  }
  std::string path = dir.path() + "/creds.json";
  setenv("GOOGLE_APPLICATION_CREDENTIALS", path.c_str(), 1);
  std::ofstream(path) << R"({"type":"external_account"})";
  auto bad = FindDefaultTokenSource(kStorageScope);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("unknown credential type"), std::string::npos);
  std::ofstream(path) << R"({"type":"authorized_user","client_id":"i","client_secret":"s","refresh_token":"r"})";
  EXPECT_TRUE(FindDefaultTokenSource(kStorageScope).ok());
  unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
}

}  // namespace
}  // namespace cloud
