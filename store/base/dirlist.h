// Directory listings in the order the store walks them.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// The entry names of `dir` ("." and ".." left out) in name order. A failure
// part-way through the listing is an error rather than a short list.
Result<std::vector<std::string>> ListDirSorted(const std::string& dir);

// As ListDirSorted, keeping only the directories (and links to one). A data
// root holds more than day directories (the packet socket, an operator's
// notes), and a walk over its days passes such entries by.
Result<std::vector<std::string>> ListSubdirsSorted(const std::string& dir);

// One entry of a directory with what lstat says of it (a link is not
// followed).
struct DirEntry {
  std::string name;
  struct stat st;
};

// As ListDirSorted, each entry with its lstat; an entry that vanishes while
// it is looked at is left out.
Result<std::vector<DirEntry>> ListDirWithStats(const std::string& dir);

// A day directory's name as the object-store side lays days out: three runs
// of digits joined by "-" (2024-01-02).
bool IsDayName(std::string_view name);

}  // namespace base
