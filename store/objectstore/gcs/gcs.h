// The "gcs" object store: one Google Cloud Storage bucket through the JSON
// API, with application default credentials (objectstore/cloud/gcpauth.h).
//
// For tests only, STORAGE_EMULATOR_HOST ("127.0.0.1:4443" or a URL) points
// the client at an emulator; requests then carry a token only when
// GOOGLE_APPLICATION_CREDENTIALS is set. Nothing else changes with it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "objectstore/cloud/gcpauth.h"
#include "objectstore/cloud/http.h"
#include "objectstore/objectstore.h"

namespace objectstore {

class GCS : public ObjectStore {
 public:
  static constexpr size_t kChunkSize = 16 * 1024 * 1024;

  base::Result<std::unique_ptr<base::ReadCloser>> Read(const base::Context& ctx,
                                                       const std::string& key) const override;
  base::Result<std::vector<std::string>> ReadDir(const base::Context& ctx,
                                                 const std::string& prefix) const override;
  base::Result<std::unique_ptr<base::ReadCloser>> ReadRange(const base::Context& ctx,
                                                            const std::string& key,
                                                            int64_t offset,
                                                            int64_t length) const override;
  base::IOResult ReadRangeInto(const base::Context& ctx, const std::string& key, int64_t offset,
                               int64_t length, WriterAt& dst) const override;
  base::Status UploadReader(const base::Context& ctx, base::Reader& stream,
                            const std::string& key) const override;
  std::string String() const override;

 private:
  friend base::Result<std::shared_ptr<ObjectStore>> NewGCS(const Configuration& cfg);
  GCS() = default;
  base::Status Authorize(const base::Context& ctx, cloud::Request& req) const;
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context& ctx, const std::string& key,
                                                      int64_t offset, int64_t length) const;

  std::string base_;  // "https://storage.googleapis.com" or the emulator's
  std::string bucket_;
  std::shared_ptr<cloud::TokenSource> tokens_;  // null: unauthenticated (emulator)
};

base::Result<std::shared_ptr<ObjectStore>> NewGCS(const Configuration& cfg);
void RegisterGCS();

// The error a GCS answer stands for (cloud::StoreError): its status, the
// first error's reason as its code, and its message.
base::Error GCSError(const cloud::Response& resp);

}  // namespace objectstore
