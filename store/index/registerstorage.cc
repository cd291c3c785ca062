/*
 * Fills the storage backend and index kind registries in one guarded pass, so that repeated or
 * concurrent calls run the four registrations once.
 */
#include "index/registerstorage.h"

#include <mutex>

#include "index/index.h"
#include "index/multibinary.h"
#include "vfs/s2backend.h"
#include "vfs/vfs.h"

namespace indexer {

void RegisterStorage() {
  static std::once_flag once;
  std::call_once(once, [] {
    vfs::RegisterPcapBackends();
    vfs::RegisterS2Backends();
    RegisterIndexKinds();
    RegisterMultiIndexKind();
  });
}

}  // namespace indexer
