// The "azure" object store: block blobs in one container of an Azure
// Storage account, authorised with the account's shared key from
// AZURE_ACCOUNT_NAME and AZURE_ACCOUNT_KEY (read once, at construction).
//
// The blob service is https://<account>.blob.core.windows.net/. For tests
// only, AZURE_BLOB_SERVICE_URL replaces that address (an emulator's
// "http://127.0.0.1:10000/<account>"); nothing else changes with it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "objectstore/cloud/http.h"
#include "objectstore/cloud/sharedkey.h"
#include "objectstore/objectstore.h"

namespace objectstore {

class Azure : public ObjectStore {
 public:
  static constexpr size_t kBlockSize = 4 * 1024 * 1024;
  static constexpr int kConcurrency = 5;
  static constexpr int kMaxBlocks = 50000;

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
  base::Status UploadFile(const base::Context& ctx, const std::string& path,
                          const std::string& key) const override;
  base::Status UploadReader(const base::Context& ctx, base::Reader& stream,
                            const std::string& key) const override;
  std::string String() const override;

  // ReadDir keeping the names of the pages before a failing page in `keys`.
  base::Status List(const base::Context& ctx, const std::string& prefix,
                    std::vector<std::string>* keys) const;

  // Signs and sends a buffered request (container management in tests).
  base::Result<cloud::Response> Send(const base::Context& ctx, cloud::Request req) const;
  std::string ContainerUrl() const;
  // Names per listing page (the service's own cap by default); tests set
  // a small one right after construction to see several pages.
  void SetListPageSize(int n) { page_size_ = n; }

 private:
  friend base::Result<std::shared_ptr<ObjectStore>> NewAzure(const Configuration& cfg);
  Azure() = default;
  std::string BlobUrl(const std::string& key) const;
  base::Status Upload(const base::Context& ctx, base::Reader& stream, const std::string& key) const;
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context& ctx, const std::string& key,
                                                      int64_t offset, int64_t length) const;

  cloud::SharedKeyCredential cred_;
  std::string service_;  // without a trailing "/"
  std::string container_;
  int page_size_ = 5000;
};

base::Result<std::shared_ptr<ObjectStore>> NewAzure(const Configuration& cfg);
void RegisterAzure();

// The error an Azure answer stands for (cloud::StoreError): its status, the
// service's error code and the first line of its message.
base::Error AzureError(const cloud::Response& resp);

}  // namespace objectstore
