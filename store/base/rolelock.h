// Roles in a data directory that one process at a time may have (the
// receiver, the janitor, the UID indexer). A role is a record lock on a
// file in the directory; the system lets go of it when its process ends,
// killed or not, so the file a dead holder leaves behind holds nothing and
// the next start takes it. The file names the holder's pid for operators.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

struct RoleFile {
  std::string dir;   // the data directory
  std::string file;  // the lock file's name in it, such as "janitor.lock"
  std::string role;  // what the messages call the holder, such as "janitor"
};

// The roles one TakeRoles call took; given up when this is destroyed or
// the process ends.
class HeldRoles {
 public:
  HeldRoles() = default;
  ~HeldRoles();
  HeldRoles(const HeldRoles&) = delete;
  HeldRoles& operator=(const HeldRoles&) = delete;

  // The lock files held, in the order they were asked for.
  const std::vector<std::string>& Paths() const { return paths_; }

 private:
  friend class RoleTaker;
  struct Held {
    int fd;
    dev_t dev;
    ino_t ino;
  };
  std::vector<Held> held_;
  std::vector<std::string> paths_;
};

// Takes every role of `files`, or none. Every lock file is looked at before
// any is made or written, so a start that finds a role held changes
// nothing; it fails with "<dir> is in use by a running <role> (pid <pid>
// holds <file>); not starting another" and sets `*failed` to the index in
// `files` of the role found held. On a file system without record locks a role is taken
// unguarded, with a warning.
Result<std::unique_ptr<HeldRoles>> TakeRoles(const std::vector<RoleFile>& files,
                                             size_t* failed = nullptr);

// The pid of the process holding the lock file at `path`: 0 when none does
// (or the file is missing), -1 when it is held by a process whose pid the
// system does not show here.
pid_t RoleHolder(const std::string& path);

}  // namespace base
