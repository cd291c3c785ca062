#include "objectstore/gcs/gcs.h"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/percent.h"
#include "objectstore/cloud/parts.h"

namespace objectstore {

namespace {

using cloud::EmptyReader;

using cloud::Request;
using cloud::Response;

}  // namespace

base::Error GCSError(const Response& resp) {
  std::string reason, message;
  auto j = nlohmann::json::parse(resp.body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_object()) {
    const auto& e = j["error"];
    if (e.contains("message") && e["message"].is_string()) message = e["message"];
    if (e.contains("errors") && e["errors"].is_array() && !e["errors"].empty() &&
        e["errors"][0].contains("reason") && e["errors"][0]["reason"].is_string()) {
      reason = e["errors"][0]["reason"];
    }
  }
  // The first error's reason ("notFound") is the store's code for it.
  return cloud::StoreError("gcs", resp, reason, message);
}

base::Result<std::shared_ptr<ObjectStore>> NewGCS(const Configuration& cfg) {
  std::shared_ptr<GCS> g(new GCS());
  g->bucket_ = cfg.Bucket;
  std::string emulator = base::Env("STORAGE_EMULATOR_HOST");
  if (!emulator.empty()) {
    g->base_ = emulator.find("://") == std::string::npos ? "http://" + emulator : emulator;
    while (!g->base_.empty() && g->base_.back() == '/') g->base_.pop_back();
    if (base::Env("GOOGLE_APPLICATION_CREDENTIALS").empty()) return std::shared_ptr<ObjectStore>(g);
  } else {
    g->base_ = "https://storage.googleapis.com";
  }
  auto ts = cloud::FindDefaultTokenSource(cloud::kStorageScope);
  if (!ts.ok()) return base::Wrapf(ts.error(), "unable to initialize GCS: {}", ts.error());
  g->tokens_ = std::move(*ts);
  return std::shared_ptr<ObjectStore>(g);
}

void RegisterGCS() { Register("gcs", [](const Configuration& cfg) { return NewGCS(cfg); }); }

std::string GCS::String() const { return fmt::format("gcs://{}/", bucket_); }

base::Status GCS::Authorize(const base::Context& ctx, Request& req) const {
  if (!tokens_) return base::Ok();
  auto t = tokens_->Token(ctx);
  if (!t.ok()) return t.error();
  req.headers.emplace_back("Authorization", "Bearer " + *t);
  return base::Ok();
}

base::Status GCS::UploadReader(const base::Context& ctx, base::Reader& stream,
                               const std::string& key) const {
  Request start;
  start.method = "POST";
  start.url = base_ + "/upload/storage/v1/b/" + base::PercentEncode(bucket_, false) +
              "/o?uploadType=resumable&name=" + base::PercentEncode(key, false);
  std::string meta = nlohmann::json{{"name", key}}.dump();
  start.headers = {{"Content-Type", "application/json; charset=UTF-8"}};
  start.body = base::AsBytes(meta);
  BASE_RETURN_IF_ERROR(Authorize(ctx, start));
  auto r = cloud::Do(ctx, start);
  if (!r.ok()) return base::Wrap(r.error(), "write");
  if (!r->Success()) return base::Wrap(GCSError(*r), "write");
  std::string session = r->Get("location");
  if (session.empty()) return base::Error("write: the service gave no upload session");
  auto abandon = [&] {
    Request del;
    del.method = "DELETE";
    del.url = session;
    (void)Authorize(ctx, del);
    auto [c, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    (void)cloud::Do(c, del);
    cancel();
  };
  int64_t sent = 0;
  for (;;) {
    bool end = false;
    auto chunk = cloud::ReadPart(stream, kChunkSize, &end);
    if (!chunk.ok()) {
      abandon();
      return base::Wrap(chunk.error(), "write");
    }
    Request put;
    put.method = "PUT";
    put.url = session;
    int64_t n = static_cast<int64_t>(chunk->size());
    std::string total = end ? std::to_string(sent + n) : "*";
    put.headers = {{"Content-Range", n == 0 ? "bytes */" + total
                                             : fmt::format("bytes {}-{}/{}", sent, sent + n - 1, total)}};
    put.body = base::AsBytes(*chunk);
    BASE_RETURN_IF_ERROR(Authorize(ctx, put));
    auto pr = cloud::Do(ctx, put);
    std::string where = end ? "close" : "write";
    if (!pr.ok()) {
      abandon();
      return base::Wrap(pr.error(), where);
    }
    if (end) {
      if (!pr->Success()) return base::Wrap(GCSError(*pr), "close");
      return base::Ok();
    }
    if (pr->status != 308) {
      abandon();
      return base::Wrap(pr->Success() ? base::Error("the upload ended early") : GCSError(*pr), "write");
    }
    sent += n;
  }
}

base::Result<std::vector<std::string>> GCS::ReadDir(const base::Context& ctx,
                                                    const std::string& prefix) const {
  std::vector<std::string> names;
  std::string token;
  for (;;) {
    Request req;
    req.url = base_ + "/storage/v1/b/" + base::PercentEncode(bucket_, false) + "/o?prefix=" +
              base::PercentEncode(prefix, false) + "&fields=" + base::PercentEncode("items(name),nextPageToken", false);
    if (!token.empty()) req.url += "&pageToken=" + base::PercentEncode(token, false);
    BASE_RETURN_IF_ERROR(Authorize(ctx, req));
    auto r = cloud::Do(ctx, req);
    if (!r.ok()) return r.error();
    if (!r->Success()) return GCSError(*r);
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (!j.is_object()) return base::Error("gcs: the listing is not JSON");
    if (j.contains("items") && j["items"].is_array()) {
      for (const auto& it : j["items"]) {
        if (it.contains("name") && it["name"].is_string()) names.push_back(it["name"]);
      }
    }
    token = j.contains("nextPageToken") && j["nextPageToken"].is_string() ? j["nextPageToken"].get<std::string>() : "";
    if (token.empty()) return names;
  }
}

base::Result<std::unique_ptr<base::ReadCloser>> GCS::Get(const base::Context& ctx, const std::string& key,
                                                         int64_t offset, int64_t length) const {
  Request req;
  req.url = base_ + "/storage/v1/b/" + base::PercentEncode(bucket_, false) + "/o/" +
            base::PercentEncode(key, false) + "?alt=media";
  if (length > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-{}", offset, offset + length - 1));
  BASE_RETURN_IF_ERROR(Authorize(ctx, req));
  auto s = cloud::Open(ctx, req);
  if (!s.ok()) return s.error();
  if (!s->body) return GCSError(s->response);
  return std::move(s->body);
}

base::Result<std::unique_ptr<base::ReadCloser>> GCS::Read(const base::Context& ctx,
                                                          const std::string& key) const {
  return Get(ctx, key, 0, 0);
}

base::Result<std::unique_ptr<base::ReadCloser>> GCS::ReadRange(const base::Context& ctx,
                                                               const std::string& key, int64_t offset,
                                                               int64_t length) const {
  if (length <= 0) return std::unique_ptr<base::ReadCloser>(std::make_unique<EmptyReader>());
  return Get(ctx, key, offset, length);
}

base::IOResult GCS::ReadRangeInto(const base::Context& ctx, const std::string& key, int64_t offset,
                                  int64_t length, WriterAt& dst) const {
  auto* seq = dynamic_cast<base::Writer*>(&dst);
  if (!seq) return {0, base::Error("ReadRangeInto called with a WriterAt that is not also a Writer")};
  auto r = ReadRange(ctx, key, offset, length);
  if (!r.ok()) return {0, r.error()};
  base::IOResult res = base::Copy(*seq, **r);
  (void)(*r)->Close();
  return res;
}

}  // namespace objectstore
