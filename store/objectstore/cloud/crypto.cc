/*
 * Wraps OpenSSL and a hand-written base64 codec in functions that take string views and return
 * strings. Hashes, MACs, signatures and random bytes come back as raw bytes that may contain
 * zeros, and callers pass them through HexEncode or one of the base64 encoders to get text. The
 * two encoders share B64 and differ in alphabet and padding. Failures that input can cause are
 * returned as base::Result, and no state is kept between calls.
 */
#include "objectstore/cloud/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace cloud {

namespace {

// EVP_MAX_MD_SIZE fits the output of any digest, and len receives the true size, 32 for SHA-256.
// The string is built with that length because the bytes may include zeros.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string B64(std::string_view raw, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
  out.reserve((raw.size() + 2) / 3 * 4);
  size_t i = 0;
  // Goes through unsigned char because a plain char may be signed, and a byte above 127 would then
  // set all the higher bits of v.
  auto b = [&](size_t k) { return static_cast<unsigned char>(raw[k]); };
  for (; i + 3 <= raw.size(); i += 3) {
    // Three bytes make 24 bits, which are cut into four indexes of 6 bits, highest first. "Man"
    // becomes 19, 22, 5, 46, which is "TWFu".
    unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = raw.size() - i;
  // One byte left over fills two characters, the second padded with zero bits: "M" gives "TQ==",
  // or "TQ" without padding. Two bytes fill three, so "Ma" gives "TWE=".
  if (rest == 1) {
    unsigned v = b(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = b(i) << 16 | b(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string HexEncode(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // The unsigned type keeps the shift from giving a negative index for bytes above 127.
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Base64Encode(std::string_view raw) { return B64(raw, kB64, true); }

std::string Base64UrlEncode(std::string_view raw) {
  return B64(raw, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

// Strict decoder for the padded standard alphabet: line breaks, spaces, the URL variant and
// missing padding are refused. Empty text decodes to an empty string.
base::Result<std::string> Base64Decode(std::string_view text) {
  auto bad = [] { return base::Error("illegal base64 data", base::ErrorKind::InvalidArgument); };
  if (text.size() % 4 != 0) return bad();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    unsigned v = 0;
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      int d;
      if (c == '=') {
        // Padding may stand only in the last group and only in its third or fourth place. Together
        // with the pads check below, this refuses "T===" and "TQ=A".
        if (i + 4 != text.size() || k < 2) return bad();
        ++pads;
        d = 0;
      } else {
        if (pads) return bad();
        const char* p = nullptr;
        for (const char* q = kB64; *q; ++q) {
          if (*q == c) {
            p = q;
            break;
          }
        }
        if (!p) return bad();
        d = static_cast<int>(p - kB64);
      }
      v = v << 6 | static_cast<unsigned>(d);
    }
    out += static_cast<char>(v >> 16 & 255);
    // Each '=' stands for one byte that isn't there. "TQ==" has two, so only the top byte of v,
    // "M", is kept.
    if (pads < 2) out += static_cast<char>(v >> 8 & 255);
    if (pads < 1) out += static_cast<char>(v & 255);
  }
  return out;
}

base::Result<std::string> SignRS256(std::string_view pem, std::string_view data) {
  // The BIO reads pem in place without copying it, so pem must stay alive until the key is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return base::Error("rs256: out of memory");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // A failed parse leaves entries in the thread's OpenSSL error queue, where a later and unrelated
  // call could mistake them for its own.
  ERR_clear_error();
  if (!key) return base::Error("rs256: the private key is not a PEM RSA key");
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return base::Error("rs256: the private key is not an RSA key");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return base::Error("rs256: signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return base::Error("rs256: signing failed");
  }
  sig.resize(len);
  return sig;
}

// Throws where the generator fails, because the plain string it returns has no room for an error
// and a buffer of zeros would pass for random data.
std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return out;
}

}  // namespace cloud
