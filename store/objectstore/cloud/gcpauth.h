// OAuth access tokens for Google Cloud Storage, found by the application
// default credentials rules:
//   1. GOOGLE_APPLICATION_CREDENTIALS names a JSON key file;
//   2. else the gcloud file application_default_credentials.json (in
//      CLOUDSDK_CONFIG, else ~/.config/gcloud);
//   3. else the metadata server, when GCE_METADATA_HOST is set or the
//      machine reports itself as a Google Compute Engine instance.
// A key file of type "service_account" is exchanged for a token with a
// signed JWT grant (RS256) at its token_uri; "authorized_user" with its
// refresh token. Tokens are cached until a minute before they expire.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace cloud {

extern const char kStorageScope[];

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A valid access token.
  base::Result<std::string> Token(const base::Context& ctx);

 protected:
  struct Fetched {
    std::string token;
    std::chrono::seconds expires_in{0};
  };
  virtual base::Result<Fetched> Fetch(const base::Context& ctx) = 0;

 private:
  std::mutex mu_;
  std::string token_;
  std::chrono::steady_clock::time_point expiry_{};
};

// From the contents of a key file.
base::Result<std::unique_ptr<TokenSource>> TokenSourceFromJson(const std::string& json,
                                                               const std::string& scope);
// The metadata server's default service account.
std::unique_ptr<TokenSource> MetadataTokenSource(const std::string& scope);
// The rules above. When no rule applies the error says where credentials
// were looked for ("no credentials found: ...").
base::Result<std::unique_ptr<TokenSource>> FindDefaultTokenSource(const std::string& scope);

// The JWT a service account presents: header.claims.signature.
base::Result<std::string> ServiceAccountAssertion(const std::string& client_email,
                                                  const std::string& key_id,
                                                  const std::string& pem_key,
                                                  const std::string& scope,
                                                  const std::string& audience,
                                                  std::chrono::system_clock::time_point now);

}  // namespace cloud
