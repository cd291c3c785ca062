// Whole-file read-only mappings for files read in place (sorted indexes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace base {

// A read-only mapping of a whole file. `data` is null for an empty file;
// the caller releases it with munmap(data, size).
struct FileMapping {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Maps all of `path` read-only and shared. The descriptor is closed before
// returning: the mapping outlives it. Errors name the failing call and path.
Result<FileMapping> MapFileReadOnly(const std::string& path);

}  // namespace base
