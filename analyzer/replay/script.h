// Hex scripts: small fixtures without a capture.
//
//   # a comment
//   > ff fb 18          bytes from the originator (hex, blanks optional)
//   < "login: " 0d 0a   bytes from the responder; quoted text with C escapes
//   > eod               end of data of the originator's direction
//
// Both directions end when the script ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace replay {

struct ScriptStep {
    bool is_orig = true;
    bool eod = false;
    std::string data;
};

// Returns an error text naming the line, empty on success.
std::string parseScript(std::string_view text, std::vector<ScriptStep>& steps);

} // namespace replay
