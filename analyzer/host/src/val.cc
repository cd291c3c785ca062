#include "zeek/val.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "hilti/rt/bytes.h"

namespace zeek {


namespace {
// Made on first use, so that values made while the process starts find
// them.
[[gnu::always_inline]] inline const TypePtr* baseTypes() {
    static const TypePtr types[] = {
        make_intrusive<Type>(TYPE_BOOL, "bool"),     make_intrusive<Type>(TYPE_INT, "int"),
        make_intrusive<Type>(TYPE_COUNT, "count"),   make_intrusive<Type>(TYPE_STRING, "string"),
        make_intrusive<Type>(TYPE_ENUM, "enum"),     make_intrusive<Type>(TYPE_RECORD, "record"),
        make_intrusive<Type>(TYPE_VECTOR, "vector"), make_intrusive<Type>(TYPE_ANY, "any")};
    return types;
}
} // namespace

const TypePtr& base_type(TypeTag tag) { return baseTypes()[tag]; }

void EnumType::AddName(const std::string& label, int64_t value) {
    _names.emplace_back(label, value);
    _by_value.emplace(value, label);
}

const char* EnumType::Lookup(int64_t value) const {
    auto i = _by_value.find(value);
    return i == _by_value.end() ? nullptr : i->second.c_str();
}

namespace {
// Every shared enumeration value, kept to the end of the process. Each
// holds its type, so a type lives as long as values of it are shared.
std::vector<EnumValPtr>& sharedEnumVals() {
    static std::vector<EnumValPtr> vals;
    return vals;
}
} // namespace

EnumValPtr EnumType::MakeEnumVal(int64_t value) {
    bool small = value >= 0 && value < 256;
    if ( small && _small_vals.empty() )
        _small_vals.resize(256);
    EnumVal*& slot = small                                          ? _small_vals[static_cast<size_t>(value)]
                     : value == std::numeric_limits<int64_t>::max() ? _unset_val
                                                                     : _vals[value];
    if ( ! slot ) {
        auto v = make_intrusive<EnumVal>(TypePtr(NewRef{}, this), value);
        slot = v.get();
        sharedEnumVals().push_back(std::move(v));
    }
    return EnumValPtr(NewRef{}, slot);
}

ValPtr Val::MakeCount(uint64_t v) { return make_intrusive<CountVal>(v); }
ValPtr Val::MakeInt(int64_t v) { return make_intrusive<IntVal>(v); }

StringVal::StringVal(std::string_view s) : Val(&baseTypes()[TYPE_STRING]), _size(s.size()) {
    char* d = _short;
    if ( _size > short_size )
        d = static_cast<char*>(hilti::rt::detail::poolAllocate(_size));
    if ( _size )
        std::memcpy(d, s.data(), _size);
    _data = d;
}

StringVal::~StringVal() {
    if ( _size > short_size )
        hilti::rt::detail::poolRelease(const_cast<char*>(_data), _size);
}

void StringVal::Describe(std::string& out) const { hilti::rt::escapeBytes(Get(), out); }

void EnumVal::Describe(std::string& out) const {
    std::string_view n = GetType()->GetName();
    if ( auto i = n.rfind("::"); i != std::string_view::npos )
        n.remove_prefix(i + 2);
    out += n;
    out += "::";
    if ( const char* l = static_cast<EnumType*>(GetType().get())->Lookup(_v) )
        out += l;
    else
        out += fmt::format("<unknown-{}>", static_cast<uint64_t>(_v));
}

RecordVal::RecordVal(IntrusivePtr<RecordType> t) : Val(t) { _fields.resize(t->NumFields()); }

void RecordVal::Describe(std::string& out) const {
    auto* rt = static_cast<RecordType*>(GetType().get());
    out += '[';
    for ( int i = 0; i < rt->NumFields(); i++ ) {
        if ( i )
            out += ", ";
        out += rt->FieldName(i);
        out += '=';
        if ( _fields[i] )
            _fields[i]->Describe(out);
        else
            out += "<uninitialized>";
    }
    out += ']';
}

void VectorVal::Describe(std::string& out) const {
    out += '[';
    for ( size_t i = 0; i < _elems.size(); i++ ) {
        if ( i )
            out += ", ";
        if ( _elems[i] )
            _elems[i]->Describe(out);
    }
    out += ']';
}

ValManager::ValManager() : _true(make_intrusive<BoolVal>(true)), _false(make_intrusive<BoolVal>(false)) {
    _counts.reserve(4096);
    for ( uint64_t i = 0; i < 4096; i++ )
        _counts.push_back(make_intrusive<CountVal>(i));
}


ValPtr ValManager::LaterCount(uint64_t v) const {
    if ( _later_counts.empty() )
        _later_counts.resize(65536 - _counts.size());
    size_t at = v - _counts.size();
    if ( ! _later_counts[at] ) {
        // The counts around it are made with it, one block of them after
        // the other in memory: made one at a time, as they come, they would
        // lie among the memory of the connections that asked for them, and
        // keep it from going back to the system once those have ended.
        size_t first = at / later_block * later_block;
        for ( size_t i = first; i < std::min(first + later_block, _later_counts.size()); i++ )
            _later_counts[i] = Val::MakeCount(_counts.size() + i);
    }
    return _later_counts[at];
}

static ValManager the_val_mgr;
ValManager* val_mgr = &the_val_mgr;

} // namespace zeek
