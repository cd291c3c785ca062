/*
 * Builds the runtime descriptions of types. Fixed types get one static TypeInfo each, made on
 * first use, while other types live in a TypeTable: create registers an empty entry under its key,
 * and a fill method then completes it in place. Filling a struct or tuple asks each field
 * declaration for its type and passes the table along, so an entry can be looked up before it is
 * complete.
 */
#include "hilti/rt/type_info.h"

#include "hilti/rt/types.h"

namespace hilti::rt {

namespace type_info {

namespace {
TypeInfo make(const char* display, Tag tag) {
    TypeInfo ti;
    ti.display = display;
    ti.tag = tag;
    return ti;
}
} // namespace

#define HILTI_RT_BUILTIN(fn, display, tag)                                                                             \
    const TypeInfo* fn() {                                                                                             \
        static const TypeInfo ti = make(display, Tag::tag);                                                            \
        return &ti;                                                                                                    \
    }

HILTI_RT_BUILTIN(bool_, "bool", Bool)
HILTI_RT_BUILTIN(bytes, "bytes", Bytes)
HILTI_RT_BUILTIN(stream_iterator, "iterator<stream>", StreamIterator)
HILTI_RT_BUILTIN(uint8, "uint<8>", UInt8)
HILTI_RT_BUILTIN(uint16, "uint<16>", UInt16)
HILTI_RT_BUILTIN(uint32, "uint<32>", UInt32)
HILTI_RT_BUILTIN(uint64, "uint<64>", UInt64)
HILTI_RT_BUILTIN(int64, "int<64>", Int64)

const TypeInfo* input_bytes() {
    // Shares display name and tag with bytes, but its values are InputBytes objects, so bytes_view
    // turns one into a view.
    static const TypeInfo ti = [] {
        TypeInfo t = make("bytes", Tag::Bytes);
        t.bytes_view = [](const void* v) { return static_cast<const InputBytes*>(v)->view(); };
        return t;
    }();
    return &ti;
}

} // namespace type_info

const TypeInfo* TypeTable::lookup(std::type_index key) const {
    auto i = _map.find(key);
    return i == _map.end() ? nullptr : i->second;
}

// _map points into _all, so _all must keep its elements in place as it grows. A key that is
// already present keeps its first entry in _map, so look it up before creating it.
TypeInfo* TypeTable::create(std::type_index key) {
    auto& ti = _all.emplace_back();
    _map.emplace(key, &ti);
    return &ti;
}

void TypeTable::fillEnum(TypeInfo* ti, const char* name, const std::vector<type_info::Label>& labels) {
    ti->tag = type_info::Tag::Enum;
    ti->id = name;
    ti->display = *ti->id;
    ti->labels = labels;
    ti->labels.push_back({"Undef", -1});
}

void TypeTable::fillLink(TypeInfo* ti, type_info::Tag tag, const char* prefix, const TypeInfo* elem) {
    ti->tag = tag;
    ti->elem = elem;
    ti->display = prefix + elem->display + ">";
}

void TypeTable::fillException(TypeInfo* ti) {
    ti->tag = type_info::Tag::Exception;
    ti->id = "hilti::RecoverableFailure";
    ti->display = *ti->id;
}

void TypeTable::fillStruct(TypeInfo* ti, const char* name, const std::vector<FieldDecl>& fields) {
    ti->tag = type_info::Tag::Struct;
    ti->id = name;
    // Set before the fields are resolved: a field type that links back to this struct builds its
    // own name from this one.
    ti->display = *ti->id;
    for ( const auto& d : fields ) {
        type_info::Field field;
        field.name = d.name;
        field.internal = field.name.starts_with("__");
        field.optional = d.value_type != nullptr;
        // Internal bookkeeping fields link to their optional type itself,
        // user fields to the value type.
        field.type = field.optional && ! field.internal ? d.value_type(*this) : d.type(*this);
        field.get = d.get;
        ti->fields.push_back(std::move(field));
    }
}

void TypeTable::fillTuple(TypeInfo* ti, const std::vector<FieldDecl>& elements) {
    ti->tag = type_info::Tag::Tuple;
    for ( const auto& d : elements )
        ti->elements.push_back({d.name, d.type(*this), d.get});
    ti->display = "tuple<";
    // Elements a and b of types uint<8> and bytes give "tuple<a: uint<8>, b: bytes>"; no elements
    // give "tuple<>".
    for ( size_t i = 0; i < ti->elements.size(); i++ )
        ti->display += (i ? ", " : "") + ti->elements[i].name + ": " + ti->elements[i].type->display;
    ti->display += ">";
}

void appendField(std::vector<FieldDecl>& fields, const FieldDecl& field) { fields.push_back(field); }

// Linear search in creation order; the first of two equal names wins.
const TypeInfo* TypeTable::find(std::string_view display) const {
    for ( const auto& ti : _all )
        if ( ti.display == display )
            return &ti;
    return nullptr;
}

} // namespace hilti::rt
