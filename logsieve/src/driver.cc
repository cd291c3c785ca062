#include "driver.h"

#include <stdexcept>

#include "parser.hh"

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
  if (!message.empty()) throw std::runtime_error(std::string("Error parsing '") + text + "' [" + message + "]");
}

}  // namespace BroLogFilter
