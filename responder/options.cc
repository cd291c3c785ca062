/*
 * Binds the fields of an Options record to a dashopt flag set, parses the arguments into them, and
 * turns a failed parse or an empty interface list into an exit status.
 */
#include "options.h"

#include <dashopt/dashopt.h>

namespace parrystep {

ParsedOptions parseOptions(const std::string& program, const std::vector<std::string>& args) {
  ParsedOptions r;
  Options& o = r.options;
  dashopt::FlagSet fs(program);
  fs.StringVar(&o.ifs, "ifs", "", "Interfaces on which to capture GENEVE packets.");
  fs.BoolVar(&o.debug, "debug", false, "Enable debug logging.");
  fs.Int64Var(&o.concurrency, "concurrency", 100,
              "Number of concurrent threads to launch for packet handling.");
  fs.BoolVar(&o.health, "health", false, "Enable the health check server.");
  fs.StringVar(&o.healthPort, "healthPort", "80", "Port to use for HTTP-based health checks.");
  if (auto err = fs.Parse(args)) {
    r.exitStatus = err->help ? 0 : 2;
    return r;
  }
  // Checked after the parse, so an omitted -ifs and an explicitly empty one end alike.
  if (o.ifs.empty()) {
    fs.PrintDefaults();
    r.exitStatus = 1;
  }
  return r;
}

}  // namespace parrystep
