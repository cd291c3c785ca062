// libFuzzer target: a terminal's structured-field list (the data of a record
// behind AID 0x88) through the framing and the payload dispatch. The only
// way out of a parse is its result or one of the runtime's exceptions;
// anything else, a crash, a leak or a hang is a finding.
#include <cstddef>
#include <cstdint>

#include "telnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Telnet::Bytes input(reinterpret_cast<const char*>(data), size);
    try {
        (void)Telnet::parseTN3270StructuredFieldList(input, true);
    } catch ( const hilti::rt::Exception& ) {
    }
    return 0;
}
