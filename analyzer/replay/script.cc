/*
 * Turns script text into steps, one for each line that is neither blank nor a comment. A single
 * pass cuts off a line, trims it, reads its direction mark and collects its bytes from hex pairs
 * and quoted text. The first malformed line ends the parse with an error text, and the steps of
 * earlier lines are by then already in the caller's vector.
 */
#include "script.h"

#include <fmt/format.h>

#include "hilti/rt/bytes.h"

namespace replay {

std::string parseScript(std::string_view text, std::vector<ScriptStep>& steps) {
    size_t lineno = 0;
    while ( ! text.empty() ) {
        lineno++;
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // On a last line without a newline, nl + 1 would wrap to 0 and the loop would read that
        // line forever.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        while ( ! line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t') )
            line.remove_suffix(1);
        size_t i = 0;
        while ( i < line.size() && (line[i] == ' ' || line[i] == '\t') )
            i++;
        if ( i == line.size() || line[i] == '#' )
            continue;
        if ( line[i] != '>' && line[i] != '<' )
            return fmt::format("line {}: expected '>' or '<'", lineno);
        ScriptStep step;
        step.is_orig = line[i] == '>';
        std::string_view rest = line.substr(i + 1);
        while ( ! rest.empty() && (rest.front() == ' ' || rest.front() == '\t') )
            rest.remove_prefix(1);
        // The trimming on both sides makes this comparison exact. In quotes, "eod" is three bytes
        // of data instead.
        if ( rest == "eod" ) {
            step.eod = true;
            steps.push_back(std::move(step));
            continue;
        }
        for ( size_t k = 0; k < rest.size(); ) {
            char c = rest[k];
            if ( c == ' ' || c == '\t' ) {
                k++;
                continue;
            }
            if ( c == '"' ) {
                k++;
                while ( k < rest.size() && rest[k] != '"' ) {
                    char d = rest[k++];
                    if ( d != '\\' ) {
                        step.data += d;
                        continue;
                    }
                    if ( k >= rest.size() )
                        return fmt::format("line {}: truncated escape", lineno);
                    char e = rest[k++];
                    switch ( e ) {
                        case 'r': step.data += '\r'; break;
                        case 'n': step.data += '\n'; break;
                        case 't': step.data += '\t'; break;
                        // No octal is read: \012 gives a NUL byte, then the characters 1 and 2.
                        case '0': step.data += '\0'; break;
                        case 'x': {
                            int b = hilti::rt::hexByte(rest, k);
                            if ( b < 0 )
                                return fmt::format("line {}: bad \\x escape", lineno);
                            step.data += static_cast<char>(b);
                            // hexByte() does not move k. Just two digits are taken, so \x414 gives
                            // 0x41 and then the character 4.
                            k += 2;
                            break;
                        }
                        default: step.data += e; break;
                    }
                }
                if ( k >= rest.size() )
                    return fmt::format("line {}: unterminated string", lineno);
                k++;
                continue;
            }
            // Blanks may separate pairs but not split one: fffb gives two bytes, while f ffb fails
            // at its first digit.
            int b = hilti::rt::hexByte(rest, k);
            if ( b < 0 )
                return fmt::format("line {}: bad hex byte", lineno);
            step.data += static_cast<char>(b);
            k += 2;
        }
        steps.push_back(std::move(step));
    }
    return {};
}

} // namespace replay
