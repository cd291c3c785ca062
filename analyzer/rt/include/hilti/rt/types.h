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
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "hilti/rt/bytes.h"
#include "hilti/rt/exception.h"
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
template<typename T>
struct is_vector<std::vector<T>> : std::true_type {};
template<typename T>
struct is_optional : std::false_type {};
template<typename T>
struct is_optional<std::optional<T>> : std::true_type {};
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

// A struct or unit: `__struct_name` (qualified name) and `__fields()` (from HILTI_RT_STRUCT).
template<typename T>
concept Struct = requires { T::__struct_name; T::__fields(); };
// A bit tuple: `__fields()` and `__is_tuple`.
template<typename T>
concept Tuple = requires { T::__is_tuple; T::__fields(); };

template<auto M>
struct FieldRef {
    using klass = typename detail::member_traits<decltype(M)>::klass;
    using type = typename detail::member_traits<decltype(M)>::type;
    const char* name;

    static const void* get(const void* instance) {
        const auto& m = static_cast<const klass*>(instance)->*M;
        if constexpr ( detail::is_optional<type>::value )
            return m ? &*m : nullptr;
        else
            return &m;
    }
};

// Owns the descriptors of one module. Each C++ type gets one descriptor,
// created on first use; links may point at descriptors that are being built.
class TypeTable {
public:
    template<typename T>
    const TypeInfo* of();

    // Every descriptor created by this table, in creation order.
    const std::deque<TypeInfo>& all() const { return _all; }

    // Looks a descriptor up by its display name.
    const TypeInfo* find(std::string_view display) const;

private:
    TypeInfo* create(std::type_index key) {
        auto& ti = _all.emplace_back();
        _map.emplace(key, &ti);
        return &ti;
    }

    template<typename T>
    void fillStruct(TypeInfo* ti);

    std::deque<TypeInfo> _all;
    std::map<std::type_index, TypeInfo*> _map;
};

template<typename T>
const TypeInfo* TypeTable::of() {
    using namespace type_info;
    if constexpr ( std::is_same_v<T, bool> )
        return bool_();
    else if constexpr ( std::is_same_v<T, Bytes> )
        return bytes();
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
        if ( auto i = _map.find(key); i != _map.end() )
            return i->second;

        auto* ti = create(key);
        if constexpr ( Enumeration<T> ) {
            ti->tag = Tag::Enum;
            ti->id = enum_traits<T>::name;
            ti->display = *ti->id;
            for ( const auto& l : enum_traits<T>::labels() )
                ti->labels.push_back(l);
            ti->labels.push_back({"Undef", -1});
        }
        else if constexpr ( std::is_base_of_v<RecoverableFailure, T> ) {
            ti->tag = Tag::Exception;
            ti->id = "hilti::RecoverableFailure";
            ti->display = *ti->id;
        }
        else if constexpr ( detail::is_vector<T>::value ) {
            using E = typename T::value_type;
            ti->tag = Tag::Vector;
            ti->elem = of<E>();
            ti->display = "vector<" + ti->elem->display + ">";
            ti->size = [](const void* v) { return static_cast<const T*>(v)->size(); };
            ti->at = [](const void* v, size_t i) -> const void* { return &(*static_cast<const T*>(v))[i]; };
        }
        else if constexpr ( detail::is_optional<T>::value ) {
            ti->tag = Tag::Optional;
            ti->elem = of<typename T::value_type>();
            ti->display = "optional<" + ti->elem->display + ">";
            ti->deref = [](const void* v) -> const void* {
                const auto& o = *static_cast<const T*>(v);
                return o ? &*o : nullptr;
            };
        }
        else if constexpr ( detail::is_value_ref<T>::value || detail::is_strong_ref<T>::value ) {
            ti->tag = detail::is_value_ref<T>::value ? Tag::ValueReference : Tag::StrongReference;
            ti->elem = of<std::remove_cvref_t<decltype(*std::declval<T>())>>();
            ti->display = std::string(detail::is_value_ref<T>::value ? "value_ref<" : "strong_ref<") +
                          ti->elem->display + ">";
            ti->deref = [](const void* v) -> const void* { return static_cast<const T*>(v)->get(); };
        }
        else if constexpr ( Struct<T> ) {
            ti->tag = Tag::Struct;
            ti->id = T::__struct_name;
            ti->display = *ti->id;
            fillStruct<T>(ti);
        }
        else if constexpr ( Tuple<T> ) {
            ti->tag = Tag::Tuple;
            std::apply(
                [&](auto... f) {
                    (ti->elements.push_back({f.name, of<typename decltype(f)::type>(), &decltype(f)::get}), ...);
                },
                T::__fields());
            ti->display = "tuple<";
            for ( size_t i = 0; i < ti->elements.size(); i++ )
                ti->display += (i ? ", " : "") + ti->elements[i].name + ": " + ti->elements[i].type->display;
            ti->display += ">";
        }
        else
            static_assert(sizeof(T) == 0, "type has no descriptor");
        return ti;
    }
}

template<typename T>
void TypeTable::fillStruct(TypeInfo* ti) {
    std::apply(
        [&](auto... f) {
            auto add = [&](auto fr) {
                using F = decltype(fr);
                using M = typename F::type;
                type_info::Field field;
                field.name = fr.name;
                field.internal = field.name.starts_with("__");
                field.optional = detail::is_optional<M>::value;
                // Internal bookkeeping fields link to their optional type
                // itself, user fields to the value type.
                if constexpr ( detail::is_optional<M>::value )
                    field.type = field.internal ? of<M>() : of<typename M::value_type>();
                else
                    field.type = of<M>();
                field.get = &F::get;
                ti->fields.push_back(std::move(field));
            };
            (add(f), ...);
        },
        T::__fields());
}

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
#define HILTI_RT_FIELD_REF(s, f) , std::make_tuple(::hilti::rt::FieldRef<&s::f>{#f})

#define HILTI_RT_STRUCT(Self, Name, ...)                                                                              \
    static constexpr const char* __struct_name = Name;                                                                 \
    static auto __fields() {                                                                                           \
        return std::tuple_cat(std::tuple<>() HILTI_RT_FOR_EACH(HILTI_RT_FIELD_REF, Self, __VA_ARGS__),                \
                              std::make_tuple(::hilti::rt::FieldRef<&Self::__error>{"__error"}));                      \
    }

#define HILTI_RT_TUPLE(Self, ...)                                                                                      \
    static constexpr bool __is_tuple = true;                                                                           \
    static auto __fields() { return std::tuple_cat(std::tuple<>() HILTI_RT_FOR_EACH(HILTI_RT_FIELD_REF, Self, __VA_ARGS__)); }
