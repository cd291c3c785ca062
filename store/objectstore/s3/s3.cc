/*
 * Implements the object store over S3's HTTP interface. Url() builds each address and Sign() signs
 * the finished request just before it goes out: calls whose answer is taken whole pass through
 * Send(), downloads through Get(), which hands back the body as a stream, and ReadRangeInto()
 * signs each of its part requests itself. UploadReader() reads one part ahead to choose between a
 * single PUT and a multipart upload. NewS3() sets the bucket, region and endpoint, and the methods
 * here only read them. RegisterS3() must run before New() can build this store by name.
 */
#include "objectstore/s3/s3.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <pugixml.hpp>
#include <sstream>

#include "base/percent.h"
#include "base/plainlog.h"
#include "objectstore/cloud/crypto.h"
#include "objectstore/cloud/parts.h"

namespace objectstore {

namespace {

using cloud::EmptyReader;
using cloud::RangeText;

using cloud::Header;
using cloud::Request;
using cloud::Response;

// Bucket names that can lead the host name under TLS (no dots, which the
// wildcard certificate would not cover).
bool VirtualHostable(const std::string& b) {
  // A name that fails here still works: Url() puts it in the path instead. "my-logs" passes, while
  // "my.logs" and "My-Logs" do not.
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return b.front() != '-' && b.back() != '-';
}

// Read from the environment at each upload; an unset or empty variable adds no headers. They go on
// the single PUT or on the request that opens a multipart upload, not on the part requests.
std::vector<Header> SseHeaders() {
  const char* kms = std::getenv("AWS_KMS_KEY_ID");
  if (!kms || !*kms) return {};
  return {{"x-amz-server-side-encryption", "aws:kms"},
          {"x-amz-server-side-encryption-aws-kms-key-id", kms}};
}

}  // namespace

base::Error S3Error(const Response& resp) {
  std::string code, message;
  pugi::xml_document doc;
  if (!resp.body.empty() && doc.load_buffer(resp.body.data(), resp.body.size())) {
    // Looking up a missing node gives an empty node and empty text, so a body without an Error
    // element simply leaves both strings empty. The code then comes from the response header.
    pugi::xml_node e = doc.child("Error");
    code = e.child("Code").text().as_string();
    message = e.child("Message").text().as_string();
  }
  if (code.empty()) code = resp.Get("x-amz-error-code");
  return cloud::StoreError("s3", resp, code, message);
}

base::Result<std::shared_ptr<ObjectStore>> NewS3(const Configuration& cfg) {
  auto creds = cloud::AwsCredentialChain::Load(cfg.Region);
  if (!creds.ok()) return base::Wrap(creds.error(), "unable to initialize s3 client");
  std::shared_ptr<S3> s(new S3());
  s->bucket_ = cfg.Bucket;
  s->region_ = cfg.Region;
  s->endpoint_ = cfg.Endpoint;
  if (!s->endpoint_.empty() && s->endpoint_.find("://") == std::string::npos) {
    s->endpoint_ = "https://" + s->endpoint_;
  }
  while (!s->endpoint_.empty() && s->endpoint_.back() == '/') s->endpoint_.pop_back();
  s->creds_ = *creds;
  return std::shared_ptr<ObjectStore>(s);
}

void RegisterS3() { Register("s3", [](const Configuration& cfg) { return NewS3(cfg); }); }

std::string S3::String() const { return fmt::format("s3://{}/", bucket_); }

// A configured endpoint wins and takes the bucket in the path; otherwise the bucket leads the host
// name if it can, or else goes in the path. An empty key gives the address of the bucket itself,
// which List() extends with its query.
std::string S3::Url(const std::string& key) const {
  std::string k = base::PercentEncode(key, true);
  if (!endpoint_.empty()) {
    return endpoint_ + "/" + base::PercentEncode(bucket_, false) + (key.empty() ? "" : "/" + k);
  }
  if (VirtualHostable(bucket_)) {
    return fmt::format("https://{}.s3.{}.amazonaws.com/{}", bucket_, region_, k);
  }
  return fmt::format("https://s3.{}.amazonaws.com/{}{}", region_, base::PercentEncode(bucket_, false),
                     key.empty() ? "" : "/" + k);
}

// Call this after the method, address and headers are set, because the signature covers the
// request as it stands. Credentials are asked for and the time taken at each call, so a signature
// belongs to one request. A missing region is reported here, not by NewS3(), and it is needed even
// with an endpoint of one's own.
base::Status S3::Sign(const base::Context& ctx, Request& req, std::string_view payload_hash) const {
  if (region_.empty()) return base::Error("s3: no region is configured");
  auto creds = creds_->Get(ctx);
  if (!creds.ok()) return creds.error();
  cloud::SignV4(req, *creds, region_, "s3", payload_hash, std::chrono::system_clock::now());
  return base::Ok();
}

base::Result<Response> S3::Send(const base::Context& ctx, Request req, std::string_view payload) const {
  req.body = base::AsBytes(payload);
  // The hash must be of the very bytes sent as the body; the service refuses a request whose
  // payload hash does not match.
  BASE_RETURN_IF_ERROR(Sign(ctx, req, cloud::Sha256Hex(payload)));
  return cloud::Do(ctx, req);
}

base::Status S3::PutObject(const base::Context& ctx, const std::string& key, const std::string& body,
                           const std::vector<Header>& sse) const {
  Request req;
  req.method = "PUT";
  req.url = Url(key);
  req.headers = sse;
  auto resp = Send(ctx, req, body);
  // Two layers of failure: resp.ok() only says that an answer arrived, and Success() whether the
  // service accepted the request. The other calls here make the same distinction.
  if (!resp.ok()) return resp.error();
  if (!resp->Success()) return S3Error(*resp);
  return base::Ok();
}

// Opens the upload, sends the parts, then completes it with the list of their ETags. Failures
// before an upload id is known return at once, as there is nothing to abort by; any later failure
// falls through to the abort at the end.
base::Status S3::Multipart(const base::Context& ctx, const std::string& key, std::string first,
                           base::Reader& stream, const std::vector<Header>& sse) const {
  Request create;
  create.method = "POST";
  create.url = Url(key) + "?uploads";
  create.headers = sse;
  auto resp = Send(ctx, create, "");
  if (!resp.ok()) return resp.error();
  if (!resp->Success()) return S3Error(*resp);
  pugi::xml_document doc;
  // The parse result is not needed: a body that is not the expected XML gives an empty id, which
  // the check below reports.
  doc.load_buffer(resp->body.data(), resp->body.size());
  std::string upload_id = doc.child("InitiateMultipartUploadResult").child("UploadId").text().as_string();
  if (upload_id.empty()) return base::Error("s3: the service returned no upload id");
  std::string upload_q = "uploadId=" + base::PercentEncode(upload_id, false);

  std::mutex mu;
  std::vector<std::string> etags;
  base::Status st = cloud::UploadParts(
      ctx, std::move(first), stream, kPartSize, kConcurrency, kMaxParts,
      [&](const base::Context& c, int index, std::string&& data) -> base::Status {
        Request part;
        part.method = "PUT";
        // Indexes count from 0 but S3 numbers parts from 1, so index 0 is sent as partNumber=1.
        part.url = fmt::format("{}?partNumber={}&{}", Url(key), index + 1, upload_q);
        auto r = Send(c, part, data);
        if (!r.ok()) return r.error();
        if (!r->Success()) return S3Error(*r);
        // Taken only after the request is done, so that the lock does not make concurrent parts
        // wait for each other's transfer.
        std::lock_guard lock(mu);
        // Parts may finish out of order. If index 2 is first, the list grows to 3 entries, and 0
        // and 1 stay empty until their own parts fill them.
        if (etags.size() <= static_cast<size_t>(index)) etags.resize(index + 1);
        etags[index] = r->Get("etag");
        return base::Ok();
      });
  if (st.ok()) {
    pugi::xml_document body;
    pugi::xml_node root = body.append_child("CompleteMultipartUpload");
    root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
    // S3 wants the parts in ascending order, which walking the list by index gives whatever order
    // they finished in.
    for (size_t i = 0; i < etags.size(); ++i) {
      pugi::xml_node p = root.append_child("Part");
      p.append_child("ETag").text() = etags[i].c_str();
      p.append_child("PartNumber").text() = static_cast<unsigned>(i + 1);
    }
    std::ostringstream xml;
    body.save(xml, "", pugi::format_raw);
    Request complete;
    complete.method = "POST";
    complete.url = Url(key) + "?" + upload_q;
    complete.headers = {{"Content-Type", "application/xml"}};
    auto r = Send(ctx, complete, xml.str());
    if (!r.ok()) {
      st = r.error();
    } else if (!r->Success()) {
      st = S3Error(*r);
    } else {
      // A completion can fail after the 200 status line has gone out.
      pugi::xml_document answer;
      if (answer.load_buffer(r->body.data(), r->body.size()) && answer.child("Error")) {
        Response as_error = *r;
        st = S3Error(as_error);
      }
    }
    // This is the only successful return; a refused completion goes on to the abort just as a
    // failed part does.
    if (st.ok()) return st;
  }
  // No parts are left behind: the service would keep (and bill) them.
  Request abort;
  abort.method = "DELETE";
  abort.url = Url(key) + "?" + upload_q;
  // The caller's context may have ended, which may be the very reason for the failure, and a
  // request under it would fail too. A fresh context with its own 30-second limit lets the abort
  // go out without holding the caller for long.
  base::Context bg = base::Context::Background();
  auto [actx, cancel] = base::WithTimeout(bg, std::chrono::seconds(30));
  auto ar = Send(actx, abort, "");
  cancel();
  // A 404 means the upload is already gone, which is what the abort wanted. If the abort gets no
  // answer at all, only the upload's own error is returned.
  if (ar.ok() && !ar->Success() && ar->status != 404) {
    return base::Wrapf(st.error(), "{} (and the abort failed: {})", st.error(), S3Error(*ar));
  }
  return st;
}

base::Status S3::UploadReader(const base::Context& ctx, base::Reader& stream,
                              const std::string& key) const {
  std::vector<Header> sse = SseHeaders();
  bool end = false;
  // Reading one part ahead tells whether the stream ends within it. If so, a single PUT stores it;
  // otherwise these bytes become the first part and Multipart() reads the rest from the stream.
  auto first = cloud::ReadPart(stream, kPartSize, &end);
  base::Status st;
  if (!first.ok()) {
    st = first.error();
  } else if (end) {
    st = PutObject(ctx, key, *first, sse);
  } else {
    st = Multipart(ctx, key, std::move(*first), stream, sse);
  }
  if (!st.ok()) return base::Wrap(st.error(), "Error uploading");
  return base::Ok();
}

// Appends the keys page by page, so keys may hold earlier pages when a later one fails; ReadDir()
// drops them then. No delimiter is sent, so keys of every depth come back. The prefix is matched
// as plain text: "a" also finds "ab/x".
base::Status S3::List(const base::Context& ctx, const std::string& prefix,
                      std::vector<std::string>* keys) const {
  std::string token;
  for (int page = 1;; ++page) {
    Request req;
    req.url = Url("") + "?list-type=2&max-keys=" + std::to_string(kListPageSize) +
              "&prefix=" + base::PercentEncode(prefix, false);
    if (!token.empty()) req.url += "&continuation-token=" + base::PercentEncode(token, false);
    auto fail = [&](const base::Error& e) { return base::Wrapf(e, "Failed to get page {}, {}", page, e); };
    auto resp = Send(ctx, req, "");
    if (!resp.ok()) return fail(resp.error());
    if (!resp->Success()) return fail(S3Error(*resp));
    pugi::xml_document doc;
    if (!doc.load_buffer(resp->body.data(), resp->body.size())) {
      return fail(base::Error("s3: the listing is not XML"));
    }
    pugi::xml_node result = doc.child("ListBucketResult");
    for (pugi::xml_node c : result.children("Contents")) keys->push_back(c.child("Key").text().as_string());
    bool truncated = std::string(result.child("IsTruncated").text().as_string()) == "true";
    token = result.child("NextContinuationToken").text().as_string();
    // An empty token ends the loop even if the page claims to be truncated: without a token the
    // next request would fetch the first page again, without end.
    if (!truncated || token.empty()) return base::Ok();
  }
}

base::Result<std::vector<std::string>> S3::ReadDir(const base::Context& ctx,
                                                   const std::string& prefix) const {
  std::vector<std::string> keys;
  BASE_RETURN_IF_ERROR(List(ctx, prefix, &keys));
  return keys;
}

base::Result<std::unique_ptr<base::ReadCloser>> S3::Get(const base::Context& ctx,
                                                        const std::string& key,
                                                        const std::string& range) const {
  Request req;
  req.url = Url(key);
  if (!range.empty()) req.headers.emplace_back("Range", range);
  // A download has no body, so the hash signed is that of empty input. The Range header is added
  // before this, so that signing sees the finished request.
  BASE_RETURN_IF_ERROR(Sign(ctx, req, cloud::kEmptySha256));
  auto s = cloud::Open(ctx, req);
  if (!s.ok()) return base::Wrap(s.error(), "GetObject");
  // An answer without a stream is the service's refusal, and its response carries the error text.
  // Otherwise the stream passes to the caller, who closes it.
  if (!s->body) return base::Wrap(S3Error(s->response), "GetObject");
  return std::move(s->body);
}

base::Result<std::unique_ptr<base::ReadCloser>> S3::Read(const base::Context& ctx,
                                                         const std::string& key) const {
  base::PlainPrintf("Reading {}", key);
  return Get(ctx, key, "");
}

base::Result<std::unique_ptr<base::ReadCloser>> S3::ReadRange(const base::Context& ctx,
                                                              const std::string& key,
                                                              int64_t offset,
                                                              int64_t length) const {
  std::string range = RangeText(offset, length);
  base::PlainPrintf("Reading {} range: {}. {} bytes", key, range, length);
  // An empty range has no valid range text; the service would send the
  // whole object instead.
  if (length <= 0) return std::unique_ptr<base::ReadCloser>(std::make_unique<EmptyReader>());
  return Get(ctx, key, range);
}

base::IOResult S3::ReadRangeInto(const base::Context& ctx, const std::string& key, int64_t offset,
                                 int64_t length, WriterAt& dst) const {
  std::string range = RangeText(offset, length);
  base::PlainPrintf("Reading {} range: {}. {} bytes", key, range, length);
  // Fetches the range in parts, each a signed request of its own. "off" is a part's place in the
  // object and "at" its place in dst, so parts can land in any order. Only WriteAt is used, so dst
  // need not be a base::Writer here, but it must allow calls from several parts at once.
  return cloud::FetchParts(
      ctx, offset, length, kPartSize, kConcurrency, 3,
      [&](const base::Context& c, int64_t off, int64_t len, int64_t at) -> base::Result<cloud::Fetched> {
        Request req;
        req.url = Url(key);
        req.headers.emplace_back("Range", RangeText(off, len));
        BASE_RETURN_IF_ERROR(Sign(c, req, cloud::kEmptySha256));
        return cloud::FetchPartInto(
            c, req, at, [&](base::Bytes data, int64_t pos) { return dst.WriteAt(data, pos); },
            S3Error);
      });
}

}  // namespace objectstore
