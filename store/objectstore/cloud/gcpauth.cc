/*
 * Finds Google credentials on the machine and turns them into OAuth access tokens.
 * FindDefaultTokenSource picks a source, and TokenSourceFromJson builds the one a credentials file
 * describes. Callers then use TokenSource::Token, which hands back the cached token or, under its
 * mutex, calls the virtual Fetch of the chosen class. The three Fetch versions send different
 * requests, but their answers all pass through ReadTokenAnswer, which yields a token and its
 * lifetime. A credentials file is read once, when the source is built, while a service account's
 * JWT is signed anew for each fetch.
 */
#include "objectstore/cloud/gcpauth.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/env.h"
#include "base/percent.h"
#include "objectstore/cloud/crypto.h"
#include "objectstore/cloud/http.h"

namespace cloud {

// The extern declaration in the header gives this const external linkage; without it the name
// would be local to this file.
const char kStorageScope[] = "https://www.googleapis.com/auth/devstorage.full_control";

namespace {

using Json = nlohmann::json;
constexpr char kDefaultTokenUri[] = "https://oauth2.googleapis.com/token";

// Gives nullopt only when the file cannot be opened. An empty file gives an empty string, which
// TokenSourceFromJson then refuses as not being a JSON object.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A missing key and a value of another type both read as empty, so callers test for empty alone.
// The contains() check must come first: operator[] on a const object requires the key to exist.
std::string Str(const Json& j, const char* k) {
  return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
}

// Reads a token endpoint's JSON answer; error texts carry the OAuth error
// code and description, never the request.
base::Result<std::pair<std::string, std::chrono::seconds>> ReadTokenAnswer(
    const std::string& what, const base::Result<Response>& resp) {
  if (!resp.ok()) return base::Wrap(resp.error(), what);
  // With exceptions turned off, text that is not JSON, such as a proxy's HTML page, parses to a
  // discarded value that fails is_object() below.
  Json j = Json::parse(resp->body, nullptr, false);
  if (!resp->Success()) {
    std::string code, desc;
    if (j.is_object()) {
      if (j.contains("error") && j["error"].is_string()) code = j["error"].get<std::string>();
      desc = Str(j, "error_description");
    }
    // Absent parts drop out along with their separators: status 400 with code invalid_grant and
    // description "Expired" gives "user token: status 400, invalid_grant: Expired".
    return base::Errorf("{}: status {}{}{}", what, resp->status, code.empty() ? "" : ", " + code,
                        desc.empty() ? "" : ": " + desc);
  }
  if (!j.is_object()) return base::Errorf("{}: the answer is not JSON", what);
  std::string token = Str(j, "access_token");
  if (token.empty()) return base::Errorf("{}: the answer holds no access_token", what);
  // A lifetime that is missing or not an integer counts as one hour.
  long long secs = j.contains("expires_in") && j["expires_in"].is_number_integer()
                       ? j["expires_in"].get<long long>()
                       : 3600;
  return std::make_pair(token, std::chrono::seconds(secs));
}

// The token a token endpoint answers to a form posted to it.
base::Result<std::pair<std::string, std::chrono::seconds>> PostTokenForm(
    const base::Context& ctx, const std::string& what, const std::string& token_uri,
    const std::string& form) {
  Request req;
  req.method = "POST";
  req.url = token_uri;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = base::AsBytes(form);
  // The limit holds for each attempt Do makes, not for their sum: three attempts of 30 s with
  // waits of 200 and 400 ms can take about 90.6 s.
  req.timeout = std::chrono::seconds(30);
  return ReadTokenAnswer(what, Do(ctx, req));
}

// Trades a self-signed JWT for an access token. token_uri_ is both the address posted to and the
// audience claimed in the JWT.
class ServiceAccount : public TokenSource {
 public:
  ServiceAccount(std::string email, std::string key_id, std::string key, std::string token_uri,
                 std::string scope)
      : email_(std::move(email)), key_id_(std::move(key_id)), key_(std::move(key)),
        token_uri_(std::move(token_uri)), scope_(std::move(scope)) {}

 protected:
  base::Result<Fetched> Fetch(const base::Context& ctx) override {
    // Uses the system clock because the server compares the JWT's times with real time; the cache
    // in Token measures only elapsed time and uses the steady clock.
    auto jwt = ServiceAccountAssertion(email_, key_id_, key_, scope_, token_uri_,
                                       std::chrono::system_clock::now());
    if (!jwt.ok()) return jwt.error();
    std::string form = FormEncode(
        {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", *jwt}});
    auto t = PostTokenForm(ctx, "service account token", token_uri_, form);
    if (!t.ok()) return t.error();
    return Fetched{t->first, t->second};
  }

 private:
  std::string email_, key_id_, key_, token_uri_, scope_;
};

// Trades a stored refresh token for an access token. It takes no scope, so the scope given to
// TokenSourceFromJson has no effect on this kind of credential.
class AuthorizedUser : public TokenSource {
 public:
  AuthorizedUser(std::string id, std::string secret, std::string refresh, std::string token_uri)
      : id_(std::move(id)), secret_(std::move(secret)), refresh_(std::move(refresh)),
        token_uri_(std::move(token_uri)) {}

 protected:
  base::Result<Fetched> Fetch(const base::Context& ctx) override {
    std::string form = FormEncode({{"grant_type", "refresh_token"},
                                   {"client_id", id_},
                                   {"client_secret", secret_},
                                   {"refresh_token", refresh_}});
    auto t = PostTokenForm(ctx, "user token", token_uri_, form);
    if (!t.ok()) return t.error();
    return Fetched{t->first, t->second};
  }

 private:
  std::string id_, secret_, refresh_, token_uri_;
};

class Metadata : public TokenSource {
 public:
  explicit Metadata(std::string scope) : scope_(std::move(scope)) {}

 protected:
  base::Result<Fetched> Fetch(const base::Context& ctx) override {
    std::string host = base::Env("GCE_METADATA_HOST");
    if (host.empty()) host = "metadata.google.internal";
    Request req;
    req.url = "http://" + host +
              "/computeMetadata/v1/instance/service-accounts/default/token?scopes=" +
              base::PercentEncode(scope_, false);
    // The metadata server refuses requests that lack this header.
    req.headers = {{"Metadata-Flavor", "Google"}};
    req.timeout = std::chrono::seconds(10);
    // Keeps the failure short where no metadata server answers: three attempts of 2 s plus the
    // waits come to about 6.6 s.
    req.connect_timeout = std::chrono::seconds(2);
    auto t = ReadTokenAnswer("metadata server token", Do(ctx, req));
    if (!t.ok()) return t.error();
    return Fetched{t->first, t->second};
  }

 private:
  std::string scope_;
};

// Decides from the environment and the firmware's product name alone, without any network traffic.
// An unreadable product name counts as not being on Compute Engine.
bool OnGoogleCompute() {
  if (!base::Env("GCE_METADATA_HOST").empty()) return true;
  auto name = ReadFile("/sys/class/dmi/id/product_name");
  return name && (name->find("Google") != std::string::npos);
}

}  // namespace

base::Result<std::string> TokenSource::Token(const base::Context& ctx) {
  // Held during Fetch as well, so concurrent callers wait for one refresh instead of each starting
  // their own. A Fetch override must not call Token on the same object, since the mutex is not
  // recursive.
  std::lock_guard lock(mu_);
  // Taken before the request, so the time the fetch itself needs shortens the cached lifetime
  // instead of overstating it.
  auto now = std::chrono::steady_clock::now();
  // A token good for 3600 s is reused for just under 3540 s after `now` was taken. One good for 60
  // s or less is fetched again on each call.
  if (!token_.empty() && now + std::chrono::minutes(1) < expiry_) return token_;
  auto f = Fetch(ctx);
  // A failed fetch leaves the cached token and expiry as they were, so the next call simply tries
  // again.
  if (!f.ok()) return f.error();
  token_ = f->token;
  expiry_ = now + f->expires_in;
  return token_;
}

base::Result<std::string> ServiceAccountAssertion(const std::string& client_email,
                                                  const std::string& key_id,
                                                  const std::string& pem_key,
                                                  const std::string& scope,
                                                  const std::string& audience,
                                                  std::chrono::system_clock::time_point now) {
  Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key_id.empty()) header["kid"] = key_id;
  long long iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The times are whole seconds since the Unix epoch, and the JWT lives one hour: iat 1000 gives
  // exp 4600.
  Json claims = {{"iss", client_email}, {"scope", scope}, {"aud", audience},
                 {"iat", iat},          {"exp", iat + 3600}};
  // The signature covers exactly these encoded bytes, so the same string is signed and sent;
  // serializing the JSON a second time could change it.
  std::string input = Base64UrlEncode(header.dump()) + "." + Base64UrlEncode(claims.dump());
  auto sig = SignRS256(pem_key, input);
  if (!sig.ok()) return base::Wrap(sig.error(), "service account key");
  return input + "." + Base64UrlEncode(*sig);
}

base::Result<std::unique_ptr<TokenSource>> TokenSourceFromJson(const std::string& json,
                                                               const std::string& scope) {
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Error("the credentials file is not a JSON object");
  }
  std::string type = Str(j, "type");
  std::string token_uri = Str(j, "token_uri");
  if (token_uri.empty()) token_uri = kDefaultTokenUri;
  if (type == "service_account") {
    // Checked here so that an incomplete file fails on loading. Whether the key is usable PEM
    // shows only when the first JWT is signed.
    if (Str(j, "client_email").empty() || Str(j, "private_key").empty()) {
      return base::Error("the service account file lacks client_email or private_key");
    }
    return std::unique_ptr<TokenSource>(std::make_unique<ServiceAccount>(
        Str(j, "client_email"), Str(j, "private_key_id"), Str(j, "private_key"), token_uri, scope));
  }
  if (type == "authorized_user") {
    if (Str(j, "refresh_token").empty()) return base::Error("the user credentials lack refresh_token");
    return std::unique_ptr<TokenSource>(std::make_unique<AuthorizedUser>(
        Str(j, "client_id"), Str(j, "client_secret"), Str(j, "refresh_token"), token_uri));
  }
  // A file without a "type" string ends here too, with empty quotes in the message.
  return base::Errorf("unknown credential type: \"{}\"", type);
}

std::unique_ptr<TokenSource> MetadataTokenSource(const std::string& scope) {
  return std::make_unique<Metadata>(scope);
}

base::Result<std::unique_ptr<TokenSource>> FindDefaultTokenSource(const std::string& scope) {
  std::string path = base::Env("GOOGLE_APPLICATION_CREDENTIALS");
  if (!path.empty()) {
    auto text = ReadFile(path);
    // A file named explicitly must work: if it is unreadable or malformed the search stops with an
    // error rather than falling through to other credentials.
    if (!text) {
      return base::Errorf("cannot read the credentials file {} (GOOGLE_APPLICATION_CREDENTIALS)", path);
    }
    auto ts = TokenSourceFromJson(*text, scope);
    if (!ts.ok()) return base::Wrapf(ts.error(), "credentials file {}: {}", path, ts.error());
    return ts;
  }
  std::string dir = base::Env("CLOUDSDK_CONFIG");
  if (dir.empty() && !base::Env("HOME").empty()) dir = base::Env("HOME") + "/.config/gcloud";
  if (!dir.empty()) {
    // Here a file that cannot be opened just moves the search on, but one that opens and is
    // malformed is an error.
    if (auto text = ReadFile(dir + "/application_default_credentials.json")) {
      auto ts = TokenSourceFromJson(*text, scope);
      if (!ts.ok()) {
        return base::Wrapf(ts.error(), "{}/application_default_credentials.json: {}", dir, ts.error());
      }
      return ts;
    }
  }
  // Tried last, and no token is requested yet, so a metadata server that does not answer shows up
  // only in the first Token call.
  if (OnGoogleCompute()) return MetadataTokenSource(scope);
  return base::Errorf(
      "no credentials found: set GOOGLE_APPLICATION_CREDENTIALS to a key file, or put "
      "application_default_credentials.json in {}, or run on a Compute Engine machine",
      dir.empty() ? std::string("$CLOUDSDK_CONFIG or ~/.config/gcloud") : dir);
}

}  // namespace cloud
