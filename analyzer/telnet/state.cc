/*
 * Folds Telnet option negotiation into the flags of one shared StateInfo. Each control code
 * updates the flags for its option and then recomputes tn3270 from three of them, while
 * terminal_type comes from a separate step.
 */
#include "telnet.h"

namespace Telnet {

spicy::rt::UnitContext createStateInfoContext() {
    return spicy::rt::UnitContext(std::make_shared<StateInfo>(), typeOf<StateInfo>());
}

void updateStateAfterControlCode(StateInfo& s, const TelnetControlCode& cc) {
    auto code = cc.code.value_or(TelnetCode::Undef);
    // Any TN3270E subnegotiation turns the mode on, whatever it contains.
    if ( code == TelnetCode::SB && cc.sb && (*cc.sb)->subcommand == TelnetOptionCode::TN3270E )
        s.tn3270e = true;
    if ( code == TelnetCode::WONT && cc.wont ) {
        if ( *cc.wont == TelnetOptionCode::BinaryTransmission )
            s.do_binary = false;
        if ( *cc.wont == TelnetOptionCode::EndOfRecord )
            s.do_eor = false;
    }
    // Refusing TN3270E falls back to plain TN3270 (RFC 2355): the records
    // that follow carry no TN3270E header.
    if ( (code == TelnetCode::WONT && cc.wont == TelnetOptionCode::TN3270E) ||
         (code == TelnetCode::DONT && cc.dont == TelnetOptionCode::TN3270E) )
        s.tn3270e = false;
    if ( code == TelnetCode::WILL && cc.will ) {
        if ( *cc.will == TelnetOptionCode::BinaryTransmission )
            s.do_binary = true;
        if ( *cc.will == TelnetOptionCode::TN3270E )
            s.tn3270e = true;
        if ( *cc.will == TelnetOptionCode::EndOfRecord )
            s.do_eor = true;
    }
    // Recomputed after every control code, so a later WONT BinaryTransmission or WONT EndOfRecord
    // clears it again; tn3270e plays no part.
    s.tn3270 = s.do_eor && s.do_binary && s.terminal_type;
}

// Leaves tn3270 unchanged; the next control code takes the flag into account.
void updateStateAfterTerminalType(StateInfo& s) { s.terminal_type = true; }

} // namespace Telnet
