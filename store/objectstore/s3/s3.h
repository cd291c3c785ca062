// The "s3" object store: one bucket of Amazon S3 or of an S3-compatible
// service (a custom endpoint, addressed path-style and signed for the
// configured region). Credentials come from the AWS default chain
// (objectstore/cloud/awscreds.h); AWS_KMS_KEY_ID, read at every upload, asks
// for server-side encryption under that KMS key.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "objectstore/cloud/awscreds.h"
#include "objectstore/objectstore.h"

namespace objectstore {

class S3 : public ObjectStore {
 public:
  // Multipart settings of the upload and download managers.
  static constexpr size_t kPartSize = 5 * 1024 * 1024;
  static constexpr int kConcurrency = 5;
  static constexpr int kMaxParts = 10000;
  static constexpr int kListPageSize = 500;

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

  // ReadDir with the keys of the pages before a failing page kept in `keys`.
  base::Status List(const base::Context& ctx, const std::string& prefix,
                    std::vector<std::string>* keys) const;

  // The URL of an object (an empty key: the bucket itself).
  std::string Url(const std::string& key) const;

 private:
  friend base::Result<std::shared_ptr<ObjectStore>> NewS3(const Configuration& cfg);
  S3() = default;

  // Signs and sends a buffered request.
  base::Result<cloud::Response> Send(const base::Context& ctx, cloud::Request req,
                                     std::string_view payload) const;
  base::Status Sign(const base::Context& ctx, cloud::Request& req, std::string_view payload_hash) const;
  base::Status PutObject(const base::Context& ctx, const std::string& key, const std::string& body,
                         const std::vector<cloud::Header>& sse) const;
  base::Status Multipart(const base::Context& ctx, const std::string& key, std::string first,
                         base::Reader& stream, const std::vector<cloud::Header>& sse) const;
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context& ctx,
                                                      const std::string& key,
                                                      const std::string& range) const;

  std::string bucket_;
  std::string region_;
  std::string endpoint_;  // custom endpoint without a trailing "/", or empty
  std::shared_ptr<cloud::AwsCredentialChain> creds_;
};

// "unable to initialize s3 client: %w" when the default configuration
// cannot be loaded.
base::Result<std::shared_ptr<ObjectStore>> NewS3(const Configuration& cfg);

// Binds "s3" in the store selection.
void RegisterS3();

// The error an S3 answer stands for (cloud::StoreError): its status, the
// service's error code and message (never the request's signature or
// credentials).
base::Error S3Error(const cloud::Response& resp);

}  // namespace objectstore
