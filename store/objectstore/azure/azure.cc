/*
 * Stores blobs in one Azure container over HTTP, signing requests with the account's shared key.
 * An upload that fits in one block goes as a single PUT; a longer one is sent as separate blocks
 * that become the blob only when a final list names them. Reads either hand out an open response
 * as a stream or fetch parts of a range side by side into a WriterAt. Transport failures and
 * refusals by the service arrive separately, and both are turned into errors, to which the outer
 * methods add what was being attempted.
 */
#include "objectstore/azure/azure.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <pugixml.hpp>
#include <sstream>

#include "base/env.h"
#include "base/percent.h"
#include "objectstore/cloud/crypto.h"
#include "objectstore/cloud/parts.h"
#include "vfs/file.h"

namespace objectstore {

namespace {

using cloud::EmptyReader;
using cloud::RangeText;

using cloud::Request;
using cloud::Response;

}  // namespace

// The code comes from the header, and from the XML body only if the header is missing. With an
// empty or unparsable body the message stays empty and the error rests on the response and
// whatever code the header gave.
base::Error AzureError(const Response& resp) {
  std::string code = resp.Get("x-ms-error-code"), message;
  pugi::xml_document doc;
  if (!resp.body.empty() && doc.load_buffer(resp.body.data(), resp.body.size())) {
    pugi::xml_node e = doc.child("Error");
    if (code.empty()) code = e.child("Code").text().as_string();
    // Only the first line: the rest (and AuthenticationErrorDetail, which
    // is never read) can quote the signature sent.
    message = e.child("Message").text().as_string();
    // Without a line break find returns npos, and substr then keeps the whole text.
    message = message.substr(0, message.find('\n'));
  }
  return cloud::StoreError("azure", resp, code, message);
}

// Fails early when the account name or key is empty or the key cannot be made into a credential.
// It does not check that the container exists, so a wrong bucket name shows up only with a later
// request.
base::Result<std::shared_ptr<ObjectStore>> NewAzure(const Configuration& cfg) {
  auto fail = [](const base::Error& e) { return base::Wrap(e, "unable to initialize azure client"); };
  std::string name = base::Env("AZURE_ACCOUNT_NAME");
  std::string key = base::Env("AZURE_ACCOUNT_KEY");
  if (name.empty()) return fail(base::Error("Azure account name is empty"));
  if (key.empty()) return fail(base::Error("Azure account shared key is empty"));
  auto cred = cloud::NewSharedKeyCredential(name, key);
  if (!cred.ok()) return fail(base::Wrap(cred.error(), "Azure store, Cannot initialze azure creds"));
  // The constructor is private, so make_shared cannot call it; this function can, being a friend.
  std::shared_ptr<Azure> a(new Azure());
  a->cred_ = std::move(*cred);
  std::string svc = base::Env("AZURE_BLOB_SERVICE_URL");
  if (svc.empty()) svc = "https://" + base::PercentEncode(name, false) + ".blob.core.windows.net";
  while (!svc.empty() && svc.back() == '/') svc.pop_back();
  // Stored without trailing slashes because ContainerUrl adds its own; an address ending in two
  // slashes loses both.
  a->service_ = svc;
  a->container_ = cfg.Bucket;
  return std::shared_ptr<ObjectStore>(a);
}

void RegisterAzure() { Register("azure", [](const Configuration& cfg) { return NewAzure(cfg); }); }

std::string Azure::String() const { return fmt::format("azure://{}/", container_); }

std::string Azure::ContainerUrl() const { return service_ + "/" + base::PercentEncode(container_, false); }

std::string Azure::BlobUrl(const std::string& key) const {
  return ContainerUrl() + "/" + base::PercentEncode(key, true);
}

// Takes the request by value, so signing leaves the caller's copy alone. A refusal by the service
// still comes back as a response, so callers have to test ok() first and Success() after it.
base::Result<Response> Azure::Send(const base::Context& ctx, Request req) const {
  cloud::SignSharedKey(req, cred_, std::chrono::system_clock::now());
  return cloud::Do(ctx, req);
}

// Reads one block ahead to choose the way: if the stream ends there, a single PUT writes the blob.
// Otherwise the blocks are staged and then committed; until the commit succeeds, readers do not
// see them, and a blob already under this key keeps its old content.
base::Status Azure::Upload(const base::Context& ctx, base::Reader& stream, const std::string& key) const {
  bool end = false;
  auto first = cloud::ReadPart(stream, kBlockSize, &end);
  if (!first.ok()) return first.error();
  if (end) {
    Request put;
    put.method = "PUT";
    put.url = BlobUrl(key);
    // The service demands the blob type when a whole blob is put; the block requests below do not
    // need it.
    put.headers = {{"x-ms-blob-type", "BlockBlob"}};
    put.body = base::AsBytes(*first);
    auto r = Send(ctx, put);
    if (!r.ok()) return r.error();
    if (!r->Success()) return AzureError(*r);
    return base::Ok();
  }
  // Ids of one upload share a random stem, so two uploads of one blob
  // cannot commit each other's blocks; all ids must have one length.
  std::string stem = cloud::HexEncode(cloud::RandomBytes(8));
  // Eight random bytes give 16 hex digits; with the dash and eight padded digits that makes 25
  // characters, or 36 in Base64, for every index below kMaxBlocks. Index 7 ends in "-00000007"
  // before encoding.
  auto block_id = [&](int i) { return cloud::Base64Encode(fmt::format("{}-{:08d}", stem, i)); };
  std::mutex mu;
  int blocks = 0;
  BASE_RETURN_IF_ERROR(cloud::UploadParts(
      ctx, std::move(*first), stream, kBlockSize, kConcurrency, kMaxBlocks,
      [&](const base::Context& c, int index, std::string&& data) -> base::Status {
        Request put;
        put.method = "PUT";
        // Base64 can contain "+", "/" and "=", which would be misread in a query string, so the id
        // is percent-encoded.
        put.url = BlobUrl(key) + "?comp=block&blockid=" + base::PercentEncode(block_id(index), false);
        put.body = base::AsBytes(data);
        auto r = Send(c, put);
        if (!r.ok()) return r.error();
        if (!r->Success()) return AzureError(*r);
        std::lock_guard lock(mu);
        // Blocks may finish in any order and on several threads, so the count is the highest index
        // plus one: after 0, 2, 1 it is 3.
        blocks = std::max(blocks, index + 1);
        return base::Ok();
      }));
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  // The blob's content follows the order of this list, not the order in which blocks arrived. The
  // ids are made again from the index, so block_id must give the same text as during the upload.
  for (int i = 0; i < blocks; ++i) xml += "<Latest>" + block_id(i) + "</Latest>";
  xml += "</BlockList>";
  Request commit;
  commit.method = "PUT";
  commit.url = BlobUrl(key) + "?comp=blocklist";
  commit.headers = {{"Content-Type", "application/xml"}};
  commit.body = base::AsBytes(xml);
  auto r = Send(ctx, commit);
  if (!r.ok()) return r.error();
  if (!r->Success()) return AzureError(*r);
  return base::Ok();
}

base::Status Azure::UploadReader(const base::Context& ctx, base::Reader& stream,
                                 const std::string& key) const {
  base::Status st = Upload(ctx, stream, key);
  if (!st.ok()) return base::Wrapf(st.error(), "Failed to upload file {}, {}", key, st.error());
  return st;
}

base::Status Azure::UploadFile(const base::Context& ctx, const std::string& path,
                               const std::string& key) const {
  auto f = vfs::OpenReadOnly(path);
  if (!f.ok()) return base::Wrap(f.error(), "Azure store, Failed to open source");
  // The status is kept so that the file is closed on success and failure alike; the result of
  // Close is ignored because the file was only read.
  base::Status st = Upload(ctx, **f, key);
  (void)(*f)->Close();
  if (!st.ok()) {
    return base::Wrapf(st.error(), "Azure store, Failed to upload file {}, {}", path, st.error());
  }
  return st;
}

// Sends each page's NextMarker with the next request until it is empty. Names are appended without
// clearing `keys`, and the page number, counted from 1, only serves the error text. With a page
// size of 5, twelve names need at least three requests.
base::Status Azure::List(const base::Context& ctx, const std::string& prefix,
                         std::vector<std::string>* keys) const {
  std::string marker;
  for (int page = 1;; ++page) {
    Request req;
    req.url = ContainerUrl() + "?restype=container&comp=list&maxresults=" + std::to_string(page_size_) + "&prefix=" +
              base::PercentEncode(prefix, false);
    if (!marker.empty()) req.url += "&marker=" + base::PercentEncode(marker, false);
    auto fail = [&](const base::Error& e) { return base::Wrapf(e, "Failed to get page {}, {}", page, e); };
    auto r = Send(ctx, req);
    if (!r.ok()) return fail(r.error());
    if (!r->Success()) return fail(AzureError(*r));
    pugi::xml_document doc;
    if (!doc.load_buffer(r->body.data(), r->body.size())) {
      return fail(base::Error("azure: the listing is not XML"));
    }
    // pugixml returns empty nodes for missing elements, so a reply without blobs adds no names,
    // and one without a marker ends the loop.
    pugi::xml_node res = doc.child("EnumerationResults");
    for (pugi::xml_node b : res.child("Blobs").children("Blob")) keys->push_back(b.child("Name").text().as_string());
    marker = res.child("NextMarker").text().as_string();
    if (marker.empty()) return base::Ok();
  }
}

// Names gathered before a failing page are dropped here; a caller that wants them uses List.
base::Result<std::vector<std::string>> Azure::ReadDir(const base::Context& ctx,
                                                      const std::string& prefix) const {
  std::vector<std::string> keys;
  BASE_RETURN_IF_ERROR(List(ctx, prefix, &keys));
  return keys;
}

// Hands out the open response instead of buffering it, which is why it signs the request itself
// and does not go through Send. A `length` of 0 or less means the whole blob, and `offset` is then
// ignored.
base::Result<std::unique_ptr<base::ReadCloser>> Azure::Get(const base::Context& ctx,
                                                           const std::string& key, int64_t offset,
                                                           int64_t length) const {
  Request req;
  req.url = BlobUrl(key);
  if (length > 0) req.headers.emplace_back("x-ms-range", RangeText(offset, length));
  cloud::SignSharedKey(req, cred_, std::chrono::system_clock::now());
  auto s = cloud::Open(ctx, req);
  if (!s.ok()) return s.error();
  // No stream means the service refused; the response then holds what AzureError needs.
  if (!s->body) return AzureError(s->response);
  return std::move(s->body);
}

base::Result<std::unique_ptr<base::ReadCloser>> Azure::Read(const base::Context& ctx,
                                                            const std::string& key) const {
  auto r = Get(ctx, key, 0, 0);
  if (!r.ok()) return base::Wrapf(r.error(), "Failed to download {}, {}", key, r.error());
  return r;
}

base::Result<std::unique_ptr<base::ReadCloser>> Azure::ReadRange(const base::Context& ctx,
                                                                 const std::string& key,
                                                                 int64_t offset,
                                                                 int64_t length) const {
  // Has to be caught here, since Get would take a length of 0 as a request for the whole blob.
  if (length <= 0) return std::unique_ptr<base::ReadCloser>(std::make_unique<EmptyReader>());
  auto r = Get(ctx, key, offset, length);
  if (!r.ok()) return base::Wrapf(r.error(), "Failed to get download response, {}", r.error());
  return r;
}

// Fetches the range in parts, with `off` as the place in the blob and `at` as the place in `dst`.
// Data is written by position, so parts may finish in any order, and `dst` must accept WriteAt
// calls from several of them at once.
base::IOResult Azure::ReadRangeInto(const base::Context& ctx, const std::string& key, int64_t offset,
                                    int64_t length, WriterAt& dst) const {
  base::IOResult res = cloud::FetchParts(
      ctx, offset, length, kBlockSize, kConcurrency, 3,
      [&](const base::Context& c, int64_t off, int64_t len, int64_t at) -> base::Result<cloud::Fetched> {
        Request req;
        req.url = BlobUrl(key);
        req.headers.emplace_back("x-ms-range", RangeText(off, len));
        // Signed only after the range header is set, because the signature covers the x-ms-
        // headers; each part therefore needs its own.
        cloud::SignSharedKey(req, cred_, std::chrono::system_clock::now());
        return cloud::FetchPartInto(
            c, req, at, [&](base::Bytes data, int64_t pos) { return dst.WriteAt(data, pos); },
            AzureError);
      });
  // The count is what arrived, which is less than asked when the blob ends
  // inside the range.
  if (!res.ok()) {
    // Reports a count of 0 even though some parts may already have been written to `dst`, so its
    // content cannot be relied on after an error.
    return {0, base::Wrapf(*res.err, "Failed to download {}, {}", key, *res.err)};
  }
  return res;
}

}  // namespace objectstore
