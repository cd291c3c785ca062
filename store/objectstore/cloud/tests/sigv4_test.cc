// The signer against the worked examples published with the S3 and the
// general Signature Version 4 documentation (their example keys, dates and
// requests, and the signatures printed there).
#include "objectstore/cloud/sigv4.h"

#include <gtest/gtest.h>

#include "objectstore/cloud/crypto.h"

namespace cloud {
namespace {

const AwsCredentials kS3Example{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                "", std::nullopt, "test"};

struct S3Vector {
  const char* name;
  SigV4Input in;
  const char* signed_headers;
  const char* signature;
};

class SigV4S3Examples : public ::testing::TestWithParam<S3Vector> {};

TEST_P(SigV4S3Examples, MatchesPublishedSignature) {
  const S3Vector& v = GetParam();
  std::string auth = AuthorizationHeader(kS3Example, "20130524T000000Z", "us-east-1", "s3", v.in);
  std::string want = std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/"
                                 "s3/aws4_request, SignedHeaders=") +
                     v.signed_headers + ", Signature=" + v.signature;
  EXPECT_EQ(auth, want);
}

INSTANTIATE_TEST_SUITE_P(
    Published, SigV4S3Examples,
    ::testing::Values(
        S3Vector{"GetObject",
                 {"GET",
                  "/test.txt",
                  {},
                  {{"Host", "examplebucket.s3.amazonaws.com"},
                   {"Range", "bytes=0-9"},
                   {"x-amz-content-sha256", kEmptySha256},
                   {"x-amz-date", "20130524T000000Z"}},
                  kEmptySha256},
                 "host;range;x-amz-content-sha256;x-amz-date",
                 "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        S3Vector{"PutObject",
                 {"PUT",
                  "/test%24file.text",
                  {},
                  {{"Host", "examplebucket.s3.amazonaws.com"},
                   {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                   {"x-amz-date", "20130524T000000Z"},
                   {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                   {"x-amz-content-sha256",
                    "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
                  "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
                 "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
                 "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        // A valueless parameter signs as "lifecycle=".
        S3Vector{"GetBucketLifecycle",
                 {"GET",
                  "/",
                  {{"lifecycle", ""}},
                  {{"Host", "examplebucket.s3.amazonaws.com"},
                   {"x-amz-date", "20130524T000000Z"},
                   {"x-amz-content-sha256", kEmptySha256}},
                  kEmptySha256},
                 "host;x-amz-content-sha256;x-amz-date",
                 "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        S3Vector{"ListObjects",
                 {"GET",
                  "/",
                  {{"max-keys", "2"}, {"prefix", "J"}},
                  {{"Host", "examplebucket.s3.amazonaws.com"},
                   {"x-amz-date", "20130524T000000Z"},
                   {"x-amz-content-sha256", kEmptySha256}},
                  kEmptySha256},
                 "host;x-amz-content-sha256;x-amz-date",
                 "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SigV4, PutObjectExampleBodyHash) {
  EXPECT_EQ(Sha256Hex("Welcome to Amazon S3."),
            "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(Sha256Hex(""), kEmptySha256);
}

TEST(SigV4, GetObjectExampleIntermediateSteps) {
  SigV4Input in{"GET",
                "/test.txt",
                {},
                {{"Host", "examplebucket.s3.amazonaws.com"},
                 {"Range", "bytes=0-9"},
                 {"x-amz-content-sha256", kEmptySha256},
                 {"x-amz-date", "20130524T000000Z"}},
                kEmptySha256};
  std::string canonical = CanonicalRequest(in);
  EXPECT_EQ(canonical,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(StringToSign("20130524T000000Z", CredentialScope("20130524", "us-east-1", "s3"), canonical),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
}

// The general documentation's IAM example: its derived signing key and the
// final signature.
TEST(SigV4, IamListUsersExample) {
  EXPECT_EQ(HexEncode(SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1",
                                 "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
  SigV4Input in{"GET",
                "/",
                {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
                {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                 {"Host", "iam.amazonaws.com"},
                 {"X-Amz-Date", "20150830T123600Z"}},
                kEmptySha256};
  std::string canonical = CanonicalRequest(in);
  EXPECT_EQ(Sha256Hex(canonical), "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  AwsCredentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", std::nullopt, ""};
  EXPECT_EQ(AuthorizationHeader(creds, "20150830T123600Z", "us-east-1", "iam", in),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(SigV4, SignV4SignsWhatTheUrlCarries) {
  Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:9000/bucket/a%20b?uploads";
  SignV4(req, kS3Example, "us-east-1", "s3", kEmptySha256,
         std::chrono::system_clock::from_time_t(1369353600));  // 2013-05-24
  UrlParts u = ParseUrl(req.url);
  EXPECT_EQ(u.host, "127.0.0.1:9000");
  EXPECT_EQ(u.path, "/bucket/a%20b");
  ASSERT_EQ(u.query.size(), 1u);
  EXPECT_EQ(u.query[0].first, "uploads");
  SigV4Input in{"POST", u.path, u.query,
                {req.headers.begin(), req.headers.end() - 1}, kEmptySha256};
  EXPECT_EQ(req.headers.back().second,
            AuthorizationHeader(kS3Example, "20130524T000000Z", "us-east-1", "s3", in));
  EXPECT_NE(CanonicalRequest(in).find("\nuploads=\n"), std::string::npos);
}

}  // namespace
}  // namespace cloud
