/*
 * Signs requests to Azure Storage with an account key. The signer first adds the date and version
 * headers, then builds one text from the method, headers, path and query, and puts its HMAC into
 * the Authorization header. The service rebuilds the same text from what it receives, so a header
 * or URL changed after signing can invalidate the signature.
 */
#include "objectstore/cloud/sharedkey.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "base/ascii.h"
#include "objectstore/cloud/crypto.h"
#include "objectstore/cloud/sigv4.h"

namespace cloud {

const char kAzureVersion[] = "2021-08-06";

namespace {

}  // namespace

base::Result<SharedKeyCredential> NewSharedKeyCredential(std::string account,
                                                         std::string_view base64_key) {
  auto key = Base64Decode(base64_key);
  if (!key.ok()) {
    return base::Error("decode account key: the key is not valid base64",
                       base::ErrorKind::InvalidArgument);
  }
  return SharedKeyCredential{std::move(account), std::move(*key)};
}

std::string SharedKeyStringToSign(const Request& req, std::string_view account) {
  // Gives the first header whose lower-cased name matches, or an empty string. The name passed in
  // must already be lower case.
  auto get = [&](std::string_view name) {
    for (const auto& [k, v] : req.headers) {
      if (base::Lower(k) == name) return v;
    }
    return std::string();
  };
  std::string length = get("content-length");
  if (length.empty() && !req.body.empty()) length = std::to_string(req.body.size());
  // An empty body is signed as a blank length line, not as "0".
  if (length == "0") length.clear();
  std::string out = req.method + "\n";
  // The order is fixed and an absent header still takes its line, since the fields are told apart
  // by position alone.
  for (const char* h : {"content-encoding", "content-language"}) out += get(h) + "\n";
  out += length + "\n";
  for (const char* h : {"content-md5", "content-type", "date", "if-modified-since", "if-match",
                        "if-none-match", "if-unmodified-since", "range"}) {
    out += get(h) + "\n";
  }
  // The map sorts the names, as the signature requires; if a name repeats, the last value stays.
  std::map<std::string, std::string> ms;
  for (const auto& [k, v] : req.headers) {
    std::string name = base::Lower(k);
    if (name.rfind("x-ms-", 0) == 0) ms[name] = base::TrimBlanks(v);
  }
  for (const auto& [k, v] : ms) out += k + ":" + v + "\n";
  UrlParts u = ParseUrl(req.url);
  out += "/" + std::string(account) + u.path;
  // Names are lower-cased and grouped, and their values sorted: "?comp=list&Prefix=b&prefix=a"
  // gives the lines "comp:list" and "prefix:a,b".
  std::map<std::string, std::vector<std::string>> q;
  for (const auto& [k, v] : u.query) q[base::Lower(k)].push_back(v);
  for (auto& [k, vs] : q) {
    std::sort(vs.begin(), vs.end());
    out += "\n" + k + ":";
    for (size_t i = 0; i < vs.size(); ++i) {
      if (i) out += ',';
      out += vs[i];
    }
  }
  return out;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // Fixed English names, because strftime would follow the process locale.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

void SignSharedKey(Request& req, const SharedKeyCredential& cred,
                   std::chrono::system_clock::time_point now) {
  bool has_version = std::any_of(req.headers.begin(), req.headers.end(),
                                 [](const Header& h) { return base::Lower(h.first) == "x-ms-version"; });
  // Both x-ms- headers must be in place before the string is built, as they are part of it. Sign a
  // request once: a second call would append another date and Authorization.
  req.headers.emplace_back("x-ms-date", HttpDate(now));
  if (!has_version) req.headers.emplace_back("x-ms-version", kAzureVersion);
  std::string sig = Base64Encode(HmacSha256(cred.key, SharedKeyStringToSign(req, cred.account)));
  req.headers.emplace_back("Authorization", "SharedKey " + cred.account + ":" + sig);
}

}  // namespace cloud
