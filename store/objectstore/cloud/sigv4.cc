/*
 * Computes AWS Signature Version 4 for a request and attaches it as headers. The URL is split into
 * host, path and query, the request is written in one canonical form, and the hash of that form is
 * signed with a key derived from the secret, date, region and service. The timestamp is made once
 * and passed through every step, because the date header, the scope and the key must agree.
 * Headers have to be added before the canonical form is built, or they go unsigned.
 */
#include "objectstore/cloud/sigv4.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "base/ascii.h"
#include "base/percent.h"
#include "objectstore/cloud/crypto.h"

namespace cloud {

const char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

namespace {

// Header values are trimmed and inner runs of blanks become one blank.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    // A blank is written only when another character follows, which trims both ends and collapses
    // runs: "  a \t b " becomes "a b".
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string CanonicalRequest(const SigV4Input& in, std::string* signed_headers) {
  std::vector<std::pair<std::string, std::string>> q;
  q.reserve(in.query.size());
  // Encoded before sorting, since the order is that of the encoded text. A parameter without a
  // value still gets its "=", so "uploads" becomes "uploads=".
  for (const auto& [k, v] : in.query) q.emplace_back(base::PercentEncode(k, false), base::PercentEncode(v, false));
  std::sort(q.begin(), q.end());
  std::string query;
  for (const auto& [k, v] : q) {
    if (!query.empty()) query += '&';
    query += k;
    query += '=';
    query += v;
  }
  // Sorted by lower-case name. Headers that repeat under any casing are joined with commas in
  // request order, so values "a" and "b" become "a,b".
  std::map<std::string, std::string> hs;
  for (const auto& [k, v] : in.headers) {
    std::string name = base::Lower(k);
    std::string value = CanonicalValue(v);
    auto [it, fresh] = hs.emplace(name, value);
    if (!fresh) it->second += "," + value;
  }
  std::string canon_headers, names;
  for (const auto& [k, v] : hs) {
    canon_headers += k + ":" + v + "\n";
    if (!names.empty()) names += ';';
    names += k;
  }
  if (signed_headers) *signed_headers = names;
  // The path is used exactly as given; encoding it again here would turn "%20" into "%2520" and
  // break the signature.
  std::string uri = in.canonical_uri.empty() ? "/" : in.canonical_uri;
  // Each header line already ends in a newline, so the extra one leaves the blank line that
  // separates the headers from the list of their names.
  return in.method + "\n" + uri + "\n" + query + "\n" + canon_headers + "\n" + names + "\n" +
         in.payload_hash;
}

std::string CredentialScope(std::string_view date, std::string_view region,
                            std::string_view service) {
  return fmt::format("{}/{}/{}/aws4_request", date, region, service);
}

std::string StringToSign(std::string_view amz_date, std::string_view scope,
                         std::string_view canonical_request) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope,
                     Sha256Hex(canonical_request));
}

std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  // Each HMAC result is the raw-byte key of the next step; hex text in between would give a
  // different key. The result depends on the date but not on the time of day.
  std::string k = HmacSha256("AWS4" + std::string(secret), date);
  k = HmacSha256(k, region);
  k = HmacSha256(k, service);
  return HmacSha256(k, "aws4_request");
}

std::string AuthorizationHeader(const AwsCredentials& creds, std::string_view amz_date,
                                std::string_view region, std::string_view service,
                                const SigV4Input& in) {
  // The day is cut from the timestamp, "20130524T000000Z" giving "20130524", so that scope and key
  // cannot disagree with the signed date.
  std::string date(amz_date.substr(0, 8));
  std::string names;
  std::string canonical = CanonicalRequest(in, &names);
  std::string scope = CredentialScope(date, region, service);
  std::string sts = StringToSign(amz_date, scope, canonical);
  std::string sig = HexEncode(HmacSha256(SigningKey(creds.SecretAccessKey, date, region, service), sts));
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                     creds.AccessKeyID, scope, names, sig);
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // UTC, as the "Z" in the format states; local time would shift the signed moment.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

UrlParts ParseUrl(std::string_view url) {
  UrlParts p;
  size_t s = url.find("://");
  size_t rest = 0;
  if (s != std::string_view::npos) {
    p.scheme = base::Lower(url.substr(0, s));
    rest = s + 3;
  }
  size_t path_at = url.find_first_of("/?", rest);
  std::string_view host = url.substr(rest, path_at == std::string_view::npos ? url.npos : path_at - rest);
  size_t at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  p.host = base::Lower(host);
  if ((p.scheme == "http" && p.host.size() > 3 && p.host.ends_with(":80")) ||
      (p.scheme == "https" && p.host.size() > 4 && p.host.ends_with(":443"))) {
    p.host.resize(p.host.rfind(':'));
  }
  if (path_at == std::string_view::npos) {
    p.path = "/";
    return p;
  }
  size_t q = url.find('?', path_at);
  p.path = std::string(url.substr(path_at, q == std::string_view::npos ? url.npos : q - path_at));
  if (p.path.empty()) p.path = "/";
  if (q != std::string_view::npos) {
    std::string_view qs = url.substr(q + 1);
    size_t i = 0;
    // When no "&" is left, amp is the end of the string and i moves one past it, which ends the
    // loop. Empty items, as in "a&&b" or "a&", are skipped.
    while (i <= qs.size()) {
      size_t amp = qs.find('&', i);
      if (amp == std::string_view::npos) amp = qs.size();
      std::string_view item = qs.substr(i, amp - i);
      if (!item.empty()) {
        // Splits at the first "=", so "k=a=b" gives the value "a=b".
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
          p.query.emplace_back(base::PercentDecode(item), "");
        } else {
          p.query.emplace_back(base::PercentDecode(item.substr(0, eq)),
                               base::PercentDecode(item.substr(eq + 1)));
        }
      }
      i = amp + 1;
    }
  }
  return p;
}

void SignV4(Request& req, const AwsCredentials& creds, std::string_view region,
            std::string_view service, std::string_view payload_hash,
            std::chrono::system_clock::time_point now, bool content_sha256_header) {
  UrlParts u = ParseUrl(req.url);
  std::string amz_date = AmzDate(now);
  auto has = [&](std::string_view name) {
    return std::any_of(req.headers.begin(), req.headers.end(),
                       [&](const Header& h) { return base::Lower(h.first) == name; });
  };
  // A Host header set by the caller is kept and signed as it is. The other headers below are
  // appended without looking for earlier ones, so a request should be signed once, not signed
  // again in place.
  if (!has("host")) req.headers.emplace_back("Host", u.host);
  req.headers.emplace_back("X-Amz-Date", amz_date);
  if (content_sha256_header) req.headers.emplace_back("X-Amz-Content-Sha256", std::string(payload_hash));
  if (!creds.SessionToken.empty()) req.headers.emplace_back("X-Amz-Security-Token", creds.SessionToken);
  // Takes the headers as they stand now. Authorization comes after this, as it holds the signature
  // and cannot be part of what is signed.
  SigV4Input in{req.method, u.path, u.query, req.headers, std::string(payload_hash)};
  req.headers.emplace_back("Authorization", AuthorizationHeader(creds, amz_date, region, service, in));
}

}  // namespace cloud
