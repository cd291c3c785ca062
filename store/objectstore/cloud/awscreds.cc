/*
 * Finds AWS credentials by trying a fixed series of sources, and keeps the answer until it nears
 * its expiry. Load reads the shared files once and merges the chosen profile into profile_keys_;
 * Get then returns cached_ or calls Resolve, both under mu_. Resolve hands over to the first
 * source that is configured, and that source's result ends the search even when it is an error.
 * The container and metadata sources share FromJson, while web identity parses XML from STS. Each
 * source sets Expires or leaves it empty, and Get decides from that alone whether to fetch again.
 */
#include "objectstore/cloud/awscreds.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>

#include "base/ascii.h"
#include "base/env.h"
#include "base/percent.h"

namespace cloud {

namespace {

using Clock = std::chrono::system_clock;
// Get treats credentials as stale this long before they expire, so a cached set it hands out has
// more than five minutes left.
constexpr auto kRefreshEarly = std::chrono::minutes(5);

// Reads a whole file; nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // ENOTDIR means that a parent in the path is a plain file, so the file can't exist either.
    // Other failures, such as a lack of permission, are errors: treating them as absence would
    // silently move the search on to another source.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return base::SysError("open " + path, errno);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return std::optional<std::string>(ss.str());
}

// An empty variable counts as unset and gives the default path under HOME.
std::string HomeFile(const char* env_name, const char* rel) {
  std::string v = base::Env(env_name);
  if (!v.empty()) {
    // Only a leading "~/" is expanded. Dropping the tilde but keeping the slash turns "~/x/creds"
    // with HOME "/home/u" into "/home/u/x/creds".
    if (v.rfind("~/", 0) == 0) return base::Env("HOME") + v.substr(1);
    return v;
  }
  return base::Env("HOME") + "/" + rel;
}

// Credentials as the container and instance-metadata services return them.
base::Result<AwsCredentials> FromJson(const std::string& body, const std::string& source) {
  // The last argument turns exceptions off, so malformed text gives a discarded value that the
  // next check catches. The errors name the source but don't quote the body, which may hold
  // secrets.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Errorf("{}: the credentials answer is not a JSON object", source);
  }
  // A missing Code is accepted, so answers without that field pass too. A Code other than
  // "Success" is reported before the keys are looked at, which gives a clearer error than missing
  // keys would.
  if (j.contains("Code") && j["Code"].is_string() && j["Code"] != "Success") {
    return base::Errorf("{}: the service answered code {}", source, j["Code"].get<std::string>());
  }
  // Absent fields and fields of another type both become empty strings, so a null value can't make
  // get throw.
  auto str = [&](const char* k) {
    return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
  };
  AwsCredentials c;
  c.AccessKeyID = str("AccessKeyId");
  c.SecretAccessKey = str("SecretAccessKey");
  c.SessionToken = str("Token");
  c.Source = source;
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return base::Errorf("{}: the credentials answer lacks AccessKeyId or SecretAccessKey", source);
  }
  std::string exp = str("Expiration");
  // No Expiration leaves Expires empty, which Get takes as valid for good. One that is present but
  // unreadable must therefore fail here, or temporary keys would never be refreshed.
  if (!exp.empty()) {
    c.Expires = ParseTimestamp(exp);
    if (!c.Expires) return base::Errorf("{}: unreadable Expiration", source);
  }
  return c;
}

// Decides which hosts may be asked for credentials over plain http. Names other than "localhost"
// are refused without being resolved, since what a name points to can change.
bool LoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  std::string h = host;
  // Takes the brackets off an IPv6 literal, "[::1]" to "::1", because inet_pton doesn't accept
  // them.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    uint32_t v = ntohl(a4.s_addr);
    return (v >> 24) == 127 || h == "169.254.170.2" || h == "169.254.170.23";
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    // The comparison is on text, so only these short spellings match; the same address written out
    // in full is refused.
    return h == "::1" || h == "fd00:ec2::23";
  }
  return false;
}

// Drops the port but keeps IPv6 brackets: "[::1]:8080" gives "[::1]" and "localhost:80" gives
// "localhost". The bracket case comes first because the address itself contains colons.
std::string HostOnly(const std::string& hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    size_t e = hostport.find(']');
    return hostport.substr(0, e == std::string::npos ? hostport.size() : e + 1);
  }
  size_t c = hostport.rfind(':');
  return c == std::string::npos ? hostport : hostport.substr(0, c);
}

// Finds the code at any depth, as the Error element may sit inside an outer response element. A
// body that isn't XML gives an empty string, and the caller then reports the status alone.
std::string XmlErrorCode(const std::string& body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return "";
  pugi::xml_node e = doc.select_node("//Error/Code").node();
  return e ? e.text().as_string() : "";
}

}  // namespace

IniFile ParseIni(std::string_view text) {
  IniFile out;
  std::string section;
  bool in_section = false;
  size_t i = 0;
  // The bound is inclusive so that i can stand at the end of the text. Setting i to nl + 1 ends
  // the loop, because nl equals the size for the last line whether or not a newline closes it.
  while (i <= text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line(base::TrimSpace(text.substr(i, nl - i)));
    i = nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string::npos) {
        // Keys after a header with no closing bracket are dropped until the next good header.
        // Otherwise they would be added to the section before it and could mix two profiles' keys.
        in_section = false;
        continue;
      }
      section = base::TrimSpace(std::string_view(line).substr(1, close - 1));
      in_section = true;
      // Creates the section even if no key follows, so that Load finds a profile that is named but
      // empty. A section that appears twice is merged, and the later value of a key wins.
      out[section];
      continue;
    }
    if (!in_section) continue;
    // Splits at the first '=' only, so a value that itself holds or ends in '=', as base64 text
    // may, stays whole.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = base::Lower(base::TrimSpace(std::string_view(line).substr(0, eq)));
    std::string value(base::TrimSpace(std::string_view(line).substr(eq + 1)));
    if (!key.empty()) out[section][key] = value;
  }
  return out;
}

std::optional<Clock::time_point> ParseTimestamp(std::string_view text) {
  std::tm tm{};
  int y, mo, d, h, mi, s;
  std::string t(text);
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) {
    return std::nullopt;
  }
  // A tm counts years from 1900 and months from 0, so 2024-01 becomes 124 and 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, whereas mktime would apply the host's time zone and shift
  // every expiry.
  std::time_t base = timegm(&tm);
  // A zone offset such as "+02:00" after the seconds (and any fraction).
  size_t pos = 19;
  while (pos < t.size() && (t[pos] == '.' || std::isdigit(static_cast<unsigned char>(t[pos])))) ++pos;
  if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(t.c_str() + pos + 1, "%2d:%2d", &oh, &om) >= 1) {
      long off = (oh * 60L + om) * 60L;
      // A zone ahead of UTC has the later clock time, so its offset is subtracted.
      // "03:04:05+02:00" loses 7200 seconds and becomes 01:04:05 UTC. With "Z" or nothing after
      // the seconds, the time stands as it is.
      base += t[pos] == '+' ? -off : off;
    }
  }
  return Clock::from_time_t(base);
}

// The id and the secret fall back to their older names separately, so a mix of old and new names
// works. Half a pair counts as nothing and lets the chain go on. These credentials carry no
// expiry.
std::optional<AwsCredentials> AwsFromEnvironment() {
  std::string id = base::Env("AWS_ACCESS_KEY_ID");
  if (id.empty()) id = base::Env("AWS_ACCESS_KEY");
  std::string secret = base::Env("AWS_SECRET_ACCESS_KEY");
  if (secret.empty()) secret = base::Env("AWS_SECRET_KEY");
  if (id.empty() || secret.empty()) return std::nullopt;
  return AwsCredentials{id, secret, base::Env("AWS_SESSION_TOKEN"), std::nullopt, "environment"};
}

// Trades the token in token_file for temporary keys at STS. The file is read on each call, so a
// refresh picks up a token that has been replaced since.
base::Result<AwsCredentials> AwsFromWebIdentity(const base::Context& ctx,
                                                const std::string& token_file,
                                                const std::string& role_arn,
                                                const std::string& session_name,
                                                const std::string& region) {
  const std::string src = "web identity";
  auto token = ReadFileIfExists(token_file);
  if (!token.ok()) return base::Wrap(token.error(), src + ": reading the token file");
  if (!token->has_value()) return base::Errorf("{}: no token file {}", src, token_file);
  if (role_arn.empty()) return base::Errorf("{}: no role ARN is set", src);
  std::string endpoint = base::Env("AWS_ENDPOINT_URL_STS");
  if (endpoint.empty()) endpoint = base::Env("AWS_ENDPOINT_URL");
  if (endpoint.empty()) {
    endpoint = region.empty() ? "https://sts.amazonaws.com" : "https://sts." + region + ".amazonaws.com";
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  // Without a configured name, the clock count makes one that differs from call to call.
  std::string session = session_name.empty()
                            ? "skerrow-" + std::to_string(Clock::now().time_since_epoch().count())
                            : session_name;
  std::string form = FormEncode({{"Action", "AssumeRoleWithWebIdentity"},
                                 {"Version", "2011-06-15"},
                                 {"RoleArn", role_arn},
                                 {"RoleSessionName", session},
                                 {"WebIdentityToken", std::string(base::TrimSpace(**token))}});
  Request req;
  req.method = "POST";
  req.url = endpoint + "/";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                 {"Accept", "application/xml"}};
  req.body = base::AsBytes(form);
  req.timeout = std::chrono::seconds(30);
  auto resp = Do(ctx, req);
  if (!resp.ok()) return base::Wrap(resp.error(), src);
  if (!resp->Success()) {
    // Only the status and the error code go into the message, not the body.
    std::string code = XmlErrorCode(resp->body);
    return base::Errorf("{}: STS answered status {}{}", src, resp->status,
                        code.empty() ? "" : ", code " + code);
  }
  pugi::xml_document doc;
  if (!doc.load_buffer(resp->body.data(), resp->body.size())) {
    return base::Errorf("{}: the STS answer is not XML", src);
  }
  // A step missing on this path gives a null node, whose text reads as empty, so an answer of
  // another shape ends in the check for empty keys below.
  pugi::xml_node c = doc.child("AssumeRoleWithWebIdentityResponse")
                         .child("AssumeRoleWithWebIdentityResult")
                         .child("Credentials");
  AwsCredentials out;
  out.AccessKeyID = c.child("AccessKeyId").text().as_string();
  out.SecretAccessKey = c.child("SecretAccessKey").text().as_string();
  out.SessionToken = c.child("SessionToken").text().as_string();
  out.Expires = ParseTimestamp(c.child("Expiration").text().as_string());
  out.Source = src;
  if (out.AccessKeyID.empty() || out.SecretAccessKey.empty()) {
    return base::Errorf("{}: the STS answer holds no credentials", src);
  }
  return out;
}

base::Result<AwsCredentials> AwsFromContainer(const base::Context& ctx) {
  const std::string src = "container credentials";
  std::string url;
  std::string rel = base::Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  std::string full = base::Env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  // The relative URI wins when both are set. Its host is fixed, so it needs no check like the one
  // made for the full URI.
  if (!rel.empty()) {
    url = "http://169.254.170.2" + rel;
  } else if (!full.empty()) {
    UrlParts u = ParseUrl(full);
    // Credentials may come in the clear only from the container agent on
    // this host; anything else must use TLS.
    if (u.scheme != "https" && !(u.scheme == "http" && LoopbackHost(HostOnly(u.host)))) {
      return base::Errorf("{}: the full URI must be https or name a loopback or container agent host",
                          src);
    }
    url = full;
  } else {
    return base::Errorf("{}: not configured", src);
  }
  Request req;
  req.url = url;
  req.timeout = std::chrono::seconds(5);
  req.headers.emplace_back("Accept", "application/json");
  std::string token_file = base::Env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  std::string token = base::Env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  // The file wins over the variable. If it is named but absent, that is an error, not a reason to
  // fall back to the variable. Being read on each fetch, it may be replaced while the program
  // runs.
  if (!token_file.empty()) {
    auto t = ReadFileIfExists(token_file);
    if (!t.ok()) return base::Wrap(t.error(), src + ": reading the authorization token file");
    if (!t->has_value()) return base::Errorf("{}: no authorization token file {}", src, token_file);
    token = base::TrimSpace(**t);
  }
  // A line break would end the Authorization header early and turn the rest of the token into
  // further header lines. The check follows the trim, so a newline at the end of the file does no
  // harm.
  if (token.find_first_of("\r\n") != std::string::npos) {
    return base::Errorf("{}: the authorization token holds a line break", src);
  }
  if (!token.empty()) req.headers.emplace_back("Authorization", token);
  auto resp = Do(ctx, req);
  if (!resp.ok()) return base::Wrap(resp.error(), src);
  if (!resp->Success()) return base::Errorf("{}: status {}", src, resp->status);
  return FromJson(resp->body, src);
}

// Works in three steps: get a session token, ask for the role's name, then fetch that role's keys.
// Each step needs the one before it.
base::Result<AwsCredentials> AwsFromInstanceMetadata(const base::Context& ctx) {
  const std::string src = "instance metadata";
  if (base::Lower(base::Env("AWS_EC2_METADATA_DISABLED")) == "true") return base::Errorf("{}: disabled", src);
  std::string endpoint = base::Env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint.empty()) endpoint = "http://169.254.169.254";
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  auto make = [&](std::string method, std::string path) {
    Request r;
    r.method = std::move(method);
    r.url = endpoint + path;
    // The limits are short because outside EC2 nothing may answer at this address, and the caller
    // would otherwise hang on the last link of the chain.
    r.timeout = std::chrono::seconds(2);
    r.connect_timeout = std::chrono::seconds(1);
    return r;
  };
  std::string token;
  {
    Request r = make("PUT", "/latest/api/token");
    r.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", "21600");
    auto resp = Do(ctx, r);
    if (!resp.ok()) return base::Wrap(resp.error(), src);
    // With 404 or 405 the token stays empty, and that alone selects v1: get then leaves the token
    // header out.
    if (resp->Success()) {
      token = base::TrimSpace(resp->body);
    } else if (resp->status != 404 && resp->status != 405) {
      // 403 means the service is turned off for tokens; v1 would not help.
      return base::Errorf("{}: the token request answered status {}", src, resp->status);
    }
  }
  auto get = [&](const std::string& path) -> base::Result<std::string> {
    Request r = make("GET", path);
    if (!token.empty()) r.headers.emplace_back("X-aws-ec2-metadata-token", token);
    auto resp = Do(ctx, r);
    if (!resp.ok()) return base::Wrap(resp.error(), src);
    if (!resp->Success()) return base::Errorf("{}: {} answered status {}", src, path, resp->status);
    return resp->body;
  };
  const std::string base_path = "/latest/meta-data/iam/security-credentials/";
  auto roles = get(base_path);
  if (!roles.ok()) return roles.error();
  // The answer is a list with one role per line, and the first is used. Without a newline, find
  // returns npos and substr takes the whole text.
  std::string role(base::TrimSpace(roles->substr(0, roles->find('\n'))));
  if (role.empty()) return base::Errorf("{}: no instance role", src);
  auto creds = get(base_path + base::PercentEncode(role, false));
  if (!creds.ok()) return creds.error();
  return FromJson(*creds, src);
}

base::Result<std::shared_ptr<AwsCredentialChain>> AwsCredentialChain::Load(std::string region) {
  // make_shared can't reach the private constructor, hence the plain new.
  std::shared_ptr<AwsCredentialChain> c(new AwsCredentialChain());
  c->region_ = std::move(region);
  std::string explicit_profile = base::Env("AWS_PROFILE");
  c->profile_ = explicit_profile.empty() ? "default" : explicit_profile;
  std::string cred_path = HomeFile("AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials");
  std::string conf_path = HomeFile("AWS_CONFIG_FILE", ".aws/config");
  bool found = false;
  auto conf = ReadFileIfExists(conf_path);
  if (!conf.ok()) return conf.error();
  if (conf->has_value()) {
    IniFile ini = ParseIni(**conf);
    // The config file names its sections "profile dev" where the credentials file has "dev". The
    // default profile is the exception: its bare name is tried first and "profile default" after
    // it.
    std::string name = c->profile_ == "default" ? "default" : "profile " + c->profile_;
    auto it = ini.find(name);
    if (it == ini.end() && c->profile_ == "default") it = ini.find("profile default");
    if (it != ini.end()) {
      found = true;
      c->profile_keys_ = it->second;
    }
  }
  auto cred = ReadFileIfExists(cred_path);
  if (!cred.ok()) return cred.error();
  if (cred->has_value()) {
    IniFile ini = ParseIni(**cred);
    auto it = ini.find(c->profile_);
    if (it != ini.end()) {
      found = true;
      // Overwrites key by key and doesn't replace the map, so settings found only in the config
      // file, such as role_arn, survive beside keys from the credentials file.
      for (const auto& [k, v] : it->second) c->profile_keys_[k] = v;
    }
  }
  // A missing default profile is no error, since the environment or a later source may still
  // supply the keys.
  if (!explicit_profile.empty() && !found) {
    return base::Errorf("failed to get shared config profile, {}", explicit_profile);
  }
  return c;
}

base::Result<AwsCredentials> AwsCredentialChain::Get(const base::Context& ctx) {
  // Held through the fetch as well, so threads that find stale credentials at the same moment wait
  // for one request and then share its result. It also means a slow source blocks every caller.
  std::lock_guard lock(mu_);
  // Credentials that expire at 12:00 are reused until 11:55 and fetched again from then on. Those
  // without an expiry are kept for the life of the chain, so later changes to the environment go
  // unseen.
  if (cached_ && (!cached_->Expires || Clock::now() + kRefreshEarly < *cached_->Expires)) {
    return *cached_;
  }
  auto c = Resolve(ctx);
  // cached_ is left as it was on failure, so the next call tries the sources again.
  if (!c.ok()) return c.error();
  cached_ = *c;
  return c;
}

base::Result<AwsCredentials> AwsCredentialChain::Resolve(const base::Context& ctx) {
  if (auto env = AwsFromEnvironment()) return *env;
  auto key = [&](const char* k) {
    auto it = profile_keys_.find(k);
    return it == profile_keys_.end() ? std::string() : it->second;
  };
  // Both keys are needed. Half a pair is passed over and the search goes on to web identity.
  if (!key("aws_access_key_id").empty() && !key("aws_secret_access_key").empty()) {
    return AwsCredentials{key("aws_access_key_id"), key("aws_secret_access_key"),
                          key("aws_session_token"), std::nullopt, "shared profile " + profile_};
  }
  // From here on, a source that is configured gives the final result. Falling through after a
  // failure could quietly run with another identity than the one that was set up.
  if (!key("web_identity_token_file").empty()) {
    return AwsFromWebIdentity(ctx, key("web_identity_token_file"), key("role_arn"),
                              key("role_session_name"), region_);
  }
  std::string token_file = base::Env("AWS_WEB_IDENTITY_TOKEN_FILE");
  if (!token_file.empty()) {
    return AwsFromWebIdentity(ctx, token_file, base::Env("AWS_ROLE_ARN"), base::Env("AWS_ROLE_SESSION_NAME"),
                              region_);
  }
  if (!base::Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty() ||
      !base::Env("AWS_CONTAINER_CREDENTIALS_FULL_URI").empty()) {
    return AwsFromContainer(ctx);
  }
  auto imds = AwsFromInstanceMetadata(ctx);
  if (imds.ok()) return imds;
  // This is the last source, so its error also has to tell the reader which others held nothing.
  return base::Wrap(imds.error(), "no AWS credentials found (environment, shared files, web identity, "
                                  "container, instance metadata)");
}

}  // namespace cloud
