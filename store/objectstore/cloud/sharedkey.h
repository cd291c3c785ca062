// Azure Storage Shared Key authorisation: the string to sign from the verb,
// the standard headers, the x-ms- headers and the canonical resource, signed
// with HMAC-SHA256 under the base64-decoded account key.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "objectstore/cloud/http.h"

namespace cloud {

// The storage service version every request names.
extern const char kAzureVersion[];

struct SharedKeyCredential {
  std::string account;
  std::string key;  // decoded key bytes
};

// The account key is base64; a key that does not decode is refused (the
// error never shows the key).
base::Result<SharedKeyCredential> NewSharedKeyCredential(std::string account,
                                                         std::string_view base64_key);

std::string SharedKeyStringToSign(const Request& req, std::string_view account);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(std::chrono::system_clock::time_point t);

// Adds x-ms-date, x-ms-version (when missing) and Authorization.
void SignSharedKey(Request& req, const SharedKeyCredential& cred,
                   std::chrono::system_clock::time_point now);

}  // namespace cloud
