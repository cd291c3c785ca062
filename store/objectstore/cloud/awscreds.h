// Where S3 requests get their credentials: the chain the AWS tools share.
//   1. AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (AWS_SESSION_TOKEN).
//   2. The profile (AWS_PROFILE, else "default") of the shared credentials
//      file (AWS_SHARED_CREDENTIALS_FILE, ~/.aws/credentials) and the
//      config file (AWS_CONFIG_FILE, ~/.aws/config): static keys, or a
//      web_identity_token_file with role_arn.
//   3. Web identity from AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN,
//      exchanged at STS (AWS_ENDPOINT_URL_STS or AWS_ENDPOINT_URL override
//      the regional endpoint).
//   4. Container credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or
//      AWS_CONTAINER_CREDENTIALS_FULL_URI, with the authorisation token of
//      AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or _TOKEN.
//   5. The instance metadata service (IMDSv2, falling back to v1), at
//      AWS_EC2_METADATA_SERVICE_ENDPOINT if set; AWS_EC2_METADATA_DISABLED=true
//      skips it.
// The first link that holds credentials answers; temporary credentials are
// cached and fetched again five minutes before they expire.
//
// Nothing here logs, and no error quotes a key, a token or a line of a
// credentials file.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "objectstore/cloud/sigv4.h"

namespace cloud {

// Sections of an INI file; a section's keys in lower case. Lines that are
// not "key = value" inside a section are ignored, as the AWS tools do.
using IniFile = std::map<std::string, std::map<std::string, std::string>>;
IniFile ParseIni(std::string_view text);

// "2024-01-02T03:04:05Z" (fractions and offsets accepted).
std::optional<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text);

class AwsCredentialChain {
 public:
  // Reads the shared files now. Fails only when AWS_PROFILE names a profile
  // that neither file holds. `region` is the STS region for web identity.
  static base::Result<std::shared_ptr<AwsCredentialChain>> Load(std::string region);

  // Current credentials, fetched or refreshed as needed.
  base::Result<AwsCredentials> Get(const base::Context& ctx);

 private:
  AwsCredentialChain() = default;
  base::Result<AwsCredentials> Resolve(const base::Context& ctx);

  std::string region_;
  std::string profile_;
  std::map<std::string, std::string> profile_keys_;  // credentials file over config file
  std::mutex mu_;
  std::optional<AwsCredentials> cached_;
};

// The individual links, for tests.
std::optional<AwsCredentials> AwsFromEnvironment();
base::Result<AwsCredentials> AwsFromWebIdentity(const base::Context& ctx,
                                                const std::string& token_file,
                                                const std::string& role_arn,
                                                const std::string& session_name,
                                                const std::string& region);
base::Result<AwsCredentials> AwsFromContainer(const base::Context& ctx);
base::Result<AwsCredentials> AwsFromInstanceMetadata(const base::Context& ctx);

}  // namespace cloud
