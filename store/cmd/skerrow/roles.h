// The roles a run has on its data: per mount point (the root, or with
// autoshard each mount point below it) one receiver, one janitor and one
// UID indexer (the process that drains the notification queue into the day
// UID databases) at a time. Each role is a lock file in the mount point
// that its process's end gives up, however it ends.
#pragma once

#include <memory>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "base/rolelock.h"

namespace skerrow {

enum class Role { Receiver, Janitor, Indexer };

// Takes `roles` on every mount point of `cfg`, or none of them; on failure
// `*failed` is the role that another process holds. A mount point that does
// not exist is made.
base::Result<std::unique_ptr<base::HeldRoles>> TakeRunRoles(const base::Configuration& cfg,
                                                            const std::vector<Role>& roles,
                                                            Role* failed = nullptr);

}  // namespace skerrow
