// Type descriptors: what the host and the runtime know about a type without
// knowing its C++ layout.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace hilti::rt {

struct TypeInfo;

namespace type_info {

enum class Tag {
    Bool,
    Bytes,
    StreamIterator,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Int64,
    Enum,
    Struct,
    Tuple,
    ValueReference,
    Vector,
    Optional,
    StrongReference,
    Exception,
};

// Given an instance, yields a pointer to the value, or nullptr when an
// optional value is unset.
using Accessor = const void* (*)(const void* instance);

struct Field {
    std::string name;
    const TypeInfo* type = nullptr;
    bool internal = false;
    bool optional = false;
    Accessor get = nullptr;
};

struct Label {
    std::string name;
    int64_t value;
};

struct Element {
    std::string name;
    const TypeInfo* type = nullptr;
    Accessor get = nullptr;
};

// The runtime's own descriptors.
const TypeInfo* bool_();
const TypeInfo* bytes();
// Bytes held as InputBytes: the same type, read through `bytes_view`.
const TypeInfo* input_bytes();
const TypeInfo* stream_iterator();
const TypeInfo* uint8();
const TypeInfo* uint16();
const TypeInfo* uint32();
const TypeInfo* uint64();
const TypeInfo* int64();

} // namespace type_info

struct TypeInfo {
    std::optional<std::string> id; // qualified name, where the type has one
    std::string display;
    type_info::Tag tag = type_info::Tag::Bool;

    std::vector<type_info::Field> fields;     // Struct
    // Struct: its instances write debug lines of their own as each
    // completes, so a debug line that holds a list of them shows the list
    // as "[...]" instead of repeating them (render.h).
    bool lines_apart = false;
    std::vector<type_info::Label> labels;     // Enum
    std::vector<type_info::Element> elements; // Tuple

    // ValueReference, Vector, Optional, StrongReference
    const TypeInfo* elem = nullptr;
    type_info::Accessor deref = nullptr;                          // element of a reference or optional
    size_t (*size)(const void*) = nullptr;                        // Vector
    std::string_view (*bytes_view)(const void*) = nullptr;        // Bytes not held as Bytes
    const void* (*at)(const void*, size_t) = nullptr;             // Vector
};

} // namespace hilti::rt
