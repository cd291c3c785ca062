/*
 * Runs the parser over one text with its own scanner; a message recorded through Error is raised
 * only after the scan's resources are released.
 */
#include "driver.h"

#include <stdexcept>

#include "parser.hh"
#include "quoting_error.h"

namespace BroLogFilter {

void Driver::Parse(const char* text) {
  yy::parser parser(*this);
  parser.set_debug_level(trace);
  message.clear();
  {
    detail::Scan scan(text);
    scanner = scan.handle();
    try {
      parser.parse();
    } catch (...) {
      scanner = nullptr;
      throw;
    }
    scanner = nullptr;
  }
  if (!message.empty()) throw QuotingError("Error parsing '", text, "' [" + message + "]");
}

}  // namespace BroLogFilter
