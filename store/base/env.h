// The process environment as the store reads it.
#pragma once

#include <cstdlib>
#include <string>

namespace base {

// The value of the environment variable `name`; "" when it is not set.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace base
