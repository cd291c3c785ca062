// The enumerations of module Telnet. A field of an enumeration type holds the
// protocol number unchanged, named or not; Undef (-1) marks an always-present
// field that nothing has assigned yet.
#pragma once

#include <cstdint>
#include <vector>

#include "hilti/rt/types.h"

#include "enums.def"

namespace Telnet {

// Supplies its own comma, so that Undef can follow the last label.
#define TELNET_LABEL_DECL(l, v) l = v,
// TELNET_ENUM_ followed by the enumeration's name is its label list, which takes a macro to apply
// to each label. The signed 64-bit type leaves room for -1 beside the protocol numbers, and for
// numbers that have no label.
#define TELNET_ENUM_DECL(N) enum class N : int64_t { TELNET_ENUM_##N(TELNET_LABEL_DECL) Undef = -1 };
TELNET_ENUMS(TELNET_ENUM_DECL)
#undef TELNET_ENUM_DECL
#undef TELNET_LABEL_DECL

} // namespace Telnet

#define TELNET_LABEL_ENTRY(l, v) {#l, v},
// Stands outside namespace Telnet because it specialises a template of hilti::rt. The names come
// from the same label lists as the enumerators, so the two cannot drift apart; Undef is added only
// to the enumeration and is missing from labels().
#define TELNET_ENUM_TRAITS(N)                                                                                          \
    template<>                                                                                                         \
    struct hilti::rt::enum_traits<Telnet::N> {                                                                         \
        static constexpr const char* name = "Telnet::" #N;                                                             \
        static constexpr const char* bare_name = #N;                                                                   \
        static const std::vector<hilti::rt::type_info::Label>& labels() {                                              \
            static const std::vector<hilti::rt::type_info::Label> l = {TELNET_ENUM_##N(TELNET_LABEL_ENTRY)};           \
            return l;                                                                                                  \
        }                                                                                                              \
    };
TELNET_ENUMS(TELNET_ENUM_TRAITS)
#undef TELNET_ENUM_TRAITS
#undef TELNET_LABEL_ENTRY
