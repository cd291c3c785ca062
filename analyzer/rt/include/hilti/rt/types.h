// Declaring types once: a struct lists its fields with HILTI_RT_STRUCT, an
// enumeration its labels with hilti::rt::enum_traits, and a TypeTable derives
// the type descriptors from those declarations. Rendering (render.h) walks
// the same descriptors, so a field list is written once and serves
// inspection, debug output and the host's view of a unit.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "hilti/rt/bytes.h"
#include "hilti/rt/exception.h"
#include "hilti/rt/input_bytes.h"
#include "hilti/rt/reference.h"
#include "hilti/rt/stream.h"
#include "hilti/rt/type_info.h"

namespace hilti::rt {

// Enumerations: specialise with `name` (qualified), `labels()` (declaration
// order, without Undef; Undef is -1 and always last in the descriptor).
template<typename E>
struct enum_traits;

template<typename E>
concept Enumeration = requires { enum_traits<E>::name; };

namespace detail {
template<typename T>
struct is_vector : std::false_type {};
template<typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template<typename T>
struct is_optional : std::false_type {};
template<typename T>
struct is_optional<std::optional<T>> : std::true_type {};
// A unit's error slot reads and is described like an optional failure.
template<>
struct is_optional<ErrorSlot> : std::true_type {};
template<typename T>
struct is_optional<OptionalRef<T>> : std::true_type {};
template<>
struct is_optional<OptionalInputBytes> : std::true_type {};
template<>
struct is_optional<stream::OptionalIterator> : std::true_type {};
// The value that an optional field holds when it is set.
template<typename T>
struct opt_value;
template<typename T>
struct opt_value<std::optional<T>> {
    using type = T;
};
template<typename T>
struct opt_value<OptionalRef<T>> {
    using type = ValueReference<T>;
};
template<typename T>
struct is_value_ref : std::false_type {};
template<typename T>
struct is_value_ref<ValueReference<T>> : std::true_type {};
template<typename T>
struct is_strong_ref : std::false_type {};
template<typename T>
struct is_strong_ref<StrongReference<T>> : std::true_type {};

template<typename T>
struct member_traits;
template<typename C, typename M>
struct member_traits<M C::*> {
    using klass = C;
    using type = M;
};
} // namespace detail

// A struct or unit: `__struct_name` (qualified name) and `__fields()` (from
// HILTI_RT_STRUCT); `static constexpr bool __lines_apart = true` where its
// instances write debug lines of their own (TypeInfo::lines_apart).
template<typename T>
concept Struct = requires { T::__struct_name; T::__fields(); };
// A bit tuple: `__fields()` and `__is_tuple`.
template<typename T>
concept Tuple = requires { T::__is_tuple; T::__fields(); };

template<auto M>
struct FieldRef {
    using klass = typename detail::member_traits<decltype(M)>::klass;
    using type = typename detail::member_traits<decltype(M)>::type;

    static const void* get(const void* instance) {
        const auto& m = static_cast<const klass*>(instance)->*M;
        if constexpr ( detail::is_optional<type>::value )
            return m ? &*m : nullptr;
        else
            return &m;
    }
};

class TypeTable;

// One entry of a field list: the member's name and, instead of its C++
// type, its accessor and links to its type's descriptor (for an optional
// member also to its value type's). A field list is then a plain list that
// one non-template loop turns into the descriptor; a member costs the
// compiler its accessor, and every member of a type shares that type's
// descriptor code.
struct FieldDecl {
    const char* name;
    type_info::Accessor get;
    const TypeInfo* (*type)(TypeTable&);       // read for internal and non-optional members
    const TypeInfo* (*value_type)(TypeTable&); // optional members only
};

template<auto M>
FieldDecl field(const char* name);

namespace detail {
// The descriptor of T in `table`, made on first use. Field lists link to
// this directly, so it is the one copy of the code per type.
template<typename T>
const TypeInfo* describe(TypeTable& table);
} // namespace detail

// Owns the descriptors of one module. Each C++ type gets one descriptor,
// created on first use; links may point at descriptors that are being built.
class TypeTable {
public:
    template<typename T>
    const TypeInfo* of() {
        return detail::describe<T>(*this);
    }

    // Every descriptor created by this table, in creation order.
    const std::deque<TypeInfo>& all() const { return _all; }

    // Looks a descriptor up by its display name.
    const TypeInfo* find(std::string_view display) const;

private:
    template<typename T>
    friend const TypeInfo* detail::describe(TypeTable& table);

    // The descriptor already made for `key`, or nullptr.
    const TypeInfo* lookup(std::type_index key) const;
    TypeInfo* create(std::type_index key);
    // A struct's fields and a tuple's elements, in list order; each field's
    // type is made (or found) before the next field's.
    void fillStruct(TypeInfo* ti, const char* name, const std::vector<FieldDecl>& fields);
    void fillTuple(TypeInfo* ti, const std::vector<FieldDecl>& elements);
    void fillEnum(TypeInfo* ti, const char* name, const std::vector<type_info::Label>& labels);
    void fillException(TypeInfo* ti);
    void fillLink(TypeInfo* ti, type_info::Tag tag, const char* prefix, const TypeInfo* elem);

    std::deque<TypeInfo> _all;
    std::map<std::type_index, TypeInfo*> _map;
};

template<auto M>
FieldDecl field(const char* name) {
    using T = typename FieldRef<M>::type;
    if constexpr ( detail::is_optional<T>::value )
        return {name, &FieldRef<M>::get, &detail::describe<T>, &detail::describe<typename T::value_type>};
    else
        return {name, &FieldRef<M>::get, &detail::describe<T>, nullptr};
}

template<typename T>
const TypeInfo* detail::describe(TypeTable& table) {
    using namespace type_info;
    if constexpr ( std::is_same_v<T, bool> )
        return bool_();
    else if constexpr ( std::is_same_v<T, Bytes> )
        return bytes();
    else if constexpr ( std::is_same_v<T, InputBytes> )
        return input_bytes();
    else if constexpr ( std::is_same_v<T, stream::SafeConstIterator> )
        return stream_iterator();
    else if constexpr ( std::is_same_v<T, uint8_t> )
        return uint8();
    else if constexpr ( std::is_same_v<T, uint16_t> )
        return uint16();
    else if constexpr ( std::is_same_v<T, uint32_t> )
        return uint32();
    else if constexpr ( std::is_same_v<T, uint64_t> )
        return uint64();
    else if constexpr ( std::is_same_v<T, int64_t> )
        return int64();
    else {
        auto key = std::type_index(typeid(T));
        if ( const auto* known = table.lookup(key) )
            return known;

        auto* ti = table.create(key);
        if constexpr ( Enumeration<T> )
            table.fillEnum(ti, enum_traits<T>::name, enum_traits<T>::labels());
        else if constexpr ( std::is_base_of_v<RecoverableFailure, T> )
            table.fillException(ti);
        else if constexpr ( detail::is_vector<T>::value ) {
            ti->size = [](const void* v) { return static_cast<const T*>(v)->size(); };
            ti->at = [](const void* v, size_t i) -> const void* { return &(*static_cast<const T*>(v))[i]; };
            table.fillLink(ti, Tag::Vector, "vector<", describe<typename T::value_type>(table));
        }
        else if constexpr ( detail::is_optional<T>::value ) {
            ti->deref = [](const void* v) -> const void* {
                const auto& o = *static_cast<const T*>(v);
                return o ? &*o : nullptr;
            };
            table.fillLink(ti, Tag::Optional, "optional<", describe<typename T::value_type>(table));
        }
        else if constexpr ( detail::is_value_ref<T>::value || detail::is_strong_ref<T>::value ) {
            ti->deref = [](const void* v) -> const void* { return static_cast<const T*>(v)->get(); };
            using E = std::remove_cvref_t<decltype(*std::declval<T>())>;
            if constexpr ( detail::is_value_ref<T>::value )
                table.fillLink(ti, Tag::ValueReference, "value_ref<", describe<E>(table));
            else
                table.fillLink(ti, Tag::StrongReference, "strong_ref<", describe<E>(table));
        }
        else if constexpr ( Struct<T> ) {
            table.fillStruct(ti, T::__struct_name, T::__fields());
            if constexpr ( requires { T::__lines_apart; } )
                ti->lines_apart = T::__lines_apart;
        }
        else if constexpr ( Tuple<T> )
            table.fillTuple(ti, T::__fields());
        else
            static_assert(sizeof(T) == 0, "type has no descriptor");
        return ti;
    }
}

// Appends one entry to a field list being built.
void appendField(std::vector<FieldDecl>& fields, const FieldDecl& field);

} // namespace hilti::rt

// Field lists. HILTI_RT_STRUCT(Self, "Mod::Name", a, b, c) declares the
// qualified name and the fields in declaration order; names starting with
// "__" are internal, members of std::optional type are optional fields (their
// descriptor links to the value type), all others always present.
#define HILTI_RT_PARENS ()
#define HILTI_RT_EXPAND(...) HILTI_RT_EXPAND3(HILTI_RT_EXPAND3(HILTI_RT_EXPAND3(HILTI_RT_EXPAND3(__VA_ARGS__))))
#define HILTI_RT_EXPAND3(...) HILTI_RT_EXPAND2(HILTI_RT_EXPAND2(HILTI_RT_EXPAND2(HILTI_RT_EXPAND2(__VA_ARGS__))))
#define HILTI_RT_EXPAND2(...) HILTI_RT_EXPAND1(HILTI_RT_EXPAND1(HILTI_RT_EXPAND1(HILTI_RT_EXPAND1(__VA_ARGS__))))
#define HILTI_RT_EXPAND1(...) __VA_ARGS__
#define HILTI_RT_FOR_EACH(m, s, ...) __VA_OPT__(HILTI_RT_EXPAND(HILTI_RT_FOR_EACH_HELPER(m, s, __VA_ARGS__)))
#define HILTI_RT_FOR_EACH_HELPER(m, s, a1, ...) m(s, a1) __VA_OPT__(HILTI_RT_FOR_EACH_AGAIN HILTI_RT_PARENS(m, s, __VA_ARGS__))
#define HILTI_RT_FOR_EACH_AGAIN() HILTI_RT_FOR_EACH_HELPER
#define HILTI_RT_FIELD_DECL(s, f) ::hilti::rt::field<&s::f>(#f),

// The field list is a member template (of a defaulted parameter) so that
// only a translation unit asking for the descriptor compiles it; every other
// one that sees the struct reads the list without instantiating anything.
#define HILTI_RT_STRUCT(Self_, Name, ...)                                                                              \
    static constexpr const char* __struct_name = Name;                                                                 \
    template<typename Self = Self_>                                                                                    \
    static std::vector<::hilti::rt::FieldDecl> __fields() {                                                            \
        return {HILTI_RT_FOR_EACH(HILTI_RT_FIELD_DECL, Self, __VA_ARGS__)                                              \
                    ::hilti::rt::field<&Self::__error>("__error")};                                                    \
    }

#define HILTI_RT_TUPLE(Self_, ...)                                                                                     \
    static constexpr bool __is_tuple = true;                                                                           \
    template<typename Self = Self_>                                                                                    \
    static std::vector<::hilti::rt::FieldDecl> __fields() {                                                            \
        return {HILTI_RT_FOR_EACH(HILTI_RT_FIELD_DECL, Self, __VA_ARGS__)};                                            \
    }
