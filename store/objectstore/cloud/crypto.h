// Hashes, MACs, encodings and the RS256 signature that request signing needs,
// over OpenSSL. Inputs and outputs are byte strings held in std::string.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace cloud {

std::string Sha256(std::string_view data);     // 32 raw bytes
std::string Sha256Hex(std::string_view data);  // 64 lower-case hex digits
std::string HmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes

std::string HexEncode(std::string_view raw);
std::string Base64Encode(std::string_view raw);
// Standard alphabet with padding; anything else is refused.
base::Result<std::string> Base64Decode(std::string_view text);
// The URL-safe alphabet without padding (JSON Web Tokens).
std::string Base64UrlEncode(std::string_view raw);

// RSASSA-PKCS1-v1_5 over SHA-256 with a PEM private key (PKCS#8 or PKCS#1).
// Errors never quote the key.
base::Result<std::string> SignRS256(std::string_view pem_private_key, std::string_view data);

// `n` bytes from the system's random source.
std::string RandomBytes(size_t n);

}  // namespace cloud
