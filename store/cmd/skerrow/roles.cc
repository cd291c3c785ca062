/*
 * Expands each role into one lock file per mount point, takes the whole list in a single call, and
 * keeps a parallel list to map a failing position back to its role.
 */
#include "roles.h"

namespace skerrow {

namespace {

struct RoleName {
  const char* file;
  const char* role;
};

RoleName NameOf(Role r) {
  switch (r) {
    case Role::Receiver: return {"receiver.lock", "receiver"};
    case Role::Janitor: return {"janitor.lock", "janitor"};
    case Role::Indexer: return {"indexer.lock", "UID indexer"};
  }
  return {"", ""};
}

}  // namespace

base::Result<std::unique_ptr<base::HeldRoles>> TakeRunRoles(const base::Configuration& cfg,
                                                            const std::vector<Role>& roles, Role* failed) {
  std::vector<std::string> mountpoints = cfg.Mountpoints;
  if (mountpoints.empty()) mountpoints.push_back(cfg.Root);
  std::vector<base::RoleFile> files;
  std::vector<Role> of;
  for (Role r : roles) {
    RoleName n = NameOf(r);
    for (const auto& mp : mountpoints) {
      files.push_back({mp, n.file, n.role});
      of.push_back(r);
    }
  }
  size_t at = 0;
  auto held = base::TakeRoles(files, &at);
  // With two mount points, positions 0 and 1 belong to the first role, 2 and 3 to the second. A
  // position outside the list leaves *failed as the caller set it.
  if (!held.ok() && failed != nullptr && at < of.size()) *failed = of[at];
  return held;
}

}  // namespace skerrow
