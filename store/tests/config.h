// The store's settings as the program holds them before its command line is
// read: every option's default, declared through the program's own option
// table, for tests that make a component without a command line.
#pragma once

#include <string>

#include "base/config.h"
#include "dashopt/dashopt.h"

namespace storetest {

inline base::Configuration Defaults() {
  base::Configuration c;
  bool debug = false;
  std::string mode;
  dashopt::FlagSet fs("skerrow");
  base::DeclareOptions(fs, &c, &debug, &mode);
  c.PKTSocketMode = 0660;
  return c;
}

}  // namespace storetest
