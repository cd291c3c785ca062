// AWS Signature Version 4, written out step by step so each step can be
// checked against the published examples: canonical request, string to
// sign, signing key, signature, and the headers a signed request carries.
//
// Our own rather than libcurl's: that signer mis-encodes valueless query
// parameters such as "?uploads" and cannot sign a body it does not hold.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "objectstore/cloud/http.h"

namespace cloud {

struct AwsCredentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
  // When temporary credentials stop working; none for long-term keys.
  std::optional<std::chrono::system_clock::time_point> Expires;
  std::string Source;  // which link of the chain found them, for messages
};

// SHA-256 of the empty payload, as hex.
extern const char kEmptySha256[];

struct SigV4Input {
  std::string method;
  std::string canonical_uri;    // the path as sent, already percent-encoded
  std::vector<Header> query;    // decoded names and values
  std::vector<Header> headers;  // every header to sign, "host" included
  std::string payload_hash;     // hex SHA-256 of the body, or UNSIGNED-PAYLOAD
};

// The canonical request and the ";"-joined lower-case names of the signed
// headers.
std::string CanonicalRequest(const SigV4Input& in, std::string* signed_headers = nullptr);
// "20130524/us-east-1/s3/aws4_request"
std::string CredentialScope(std::string_view date, std::string_view region,
                            std::string_view service);
std::string StringToSign(std::string_view amz_date, std::string_view scope,
                         std::string_view canonical_request);
// Raw 32 bytes.
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);
// The Authorization header's value.
std::string AuthorizationHeader(const AwsCredentials& creds, std::string_view amz_date,
                                std::string_view region, std::string_view service,
                                const SigV4Input& in);

// "20130524T000000Z"
std::string AmzDate(std::chrono::system_clock::time_point t);

// Splits a URL into host (with a non-default port), encoded path and
// decoded query pairs.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path;
  std::vector<Header> query;
};
UrlParts ParseUrl(std::string_view url);

// Signs `req` in place: adds Host, X-Amz-Date, X-Amz-Content-Sha256 (when
// `content_sha256_header`), X-Amz-Security-Token (for temporary
// credentials) and Authorization. Every header already on the request is
// signed too.
void SignV4(Request& req, const AwsCredentials& creds, std::string_view region,
            std::string_view service, std::string_view payload_hash,
            std::chrono::system_clock::time_point now, bool content_sha256_header = true);

}  // namespace cloud
