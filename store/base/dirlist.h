// Directory listings in the order the store walks them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// The entry names of `dir` ("." and ".." left out) in name order. A failure
// part-way through the listing is an error rather than a short list.
Result<std::vector<std::string>> ListDirSorted(const std::string& dir);

}  // namespace base
