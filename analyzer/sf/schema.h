// Structured-field units declared as a schema of their fields.
//
// A unit lists its wire items once, in wire order:
//
//   struct TN3270SetWindowOrigin {
//       sf::Opt<uint8_t> pid;
//       sf::Opt<uint16_t> rw;
//       sf::Opt<uint16_t> cw;
//       sf::Error __error;
//       TELNET_SF_UNIT(TN3270SetWindowOrigin, "Telnet::TN3270SetWindowOrigin",
//                      SF_NUM(pid), SF_NUM(rw), SF_NUM(cw))
//   };
//
// The schema parses (sf::parseUnit), and its named items make up the field
// list (`__fields()`) from which the module's type table derives the unit's
// descriptor, which in turn renders the debug line. So a unit's wire layout,
// its descriptor and its debug line cannot disagree, and every failure text
// comes from the runtime's unpacking and byte-field primitives.
//
// Items:
//   SF_NUM(f)                 integer of the member's width, or a one-byte enumeration
//   SF_NUM_AS(f, Raw)         an enumeration read from an integer of type Raw
//   SF_SKIP(Raw)              an unnamed integer, read and dropped
//   SF_BITS(f, Raw)           an integer held as the tuple of its parts (a struct
//                             declared with TELNET_SF_BITFIELD and SF_PART(part, lo, hi))
//   SF_REST(f)                bytes up to the end of the input
//   SF_SIZED(f, size)         exactly size(unit) bytes
//   SF_LIST(f)                elements up to the end of the input
//   SF_COUNTED(f, count)      exactly count(unit) elements
//   SF_SUB(f)                 a sub-unit parsed in place
//   SF_INNER(f, src)          a sub-unit parsed from the bytes of field `src`
//   SF_INNER_LIST(f, src)     a list parsed from the bytes of `src`, unless they are empty
//   SF_INNER_BYTES(f, src)    the bytes of `src` again, as a field of their own
//   SF_WHEN(cond, items...)   items parsed only when cond(unit) holds
//   SF_SWITCH(key, cases...)  SF_CASE(value, items...) and SF_DEFAULT(items...);
//                             without a matching case: "no matching case in switch statement"
//   SF_CUSTOM(f, fn)          field f filled by the hand-written step cur = fn(unit, cur)
//
// The INNER items read "an input of their own": the bytes of `src`, which
// must be the field parsed right before, bounded at their end. They are read
// where they already lie in the current input, so a sub-input costs no copy;
// a bounded view is complete, so nothing inside it waits for more data.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "hilti/rt/reference.h"
#include "hilti/rt/safe_int.h"
#include "hilti/rt/types.h"
#include "spicy/rt/parse.h"

namespace Telnet {

// The module's type table (defined with the module's descriptors).
hilti::rt::TypeTable& typeTable();
template<typename T>
const hilti::rt::TypeInfo* typeOf();

namespace sf {

using hilti::rt::Bytes;
using spicy::rt::View;

using Error = hilti::rt::ErrorSlot;
template<typename T>
using Opt = std::optional<T>;
template<typename T>
using Ref = hilti::rt::OptionalRef<T>;
template<typename T>
using List = std::optional<hilti::rt::Vector<T>>;

template<typename U>
View parseUnit(U& u, View cur);

namespace detail {

using hilti::rt::detail::opt_value;
template<typename T>
struct ref_value;
template<typename T>
struct ref_value<hilti::rt::ValueReference<T>> {
    using type = T;
};

template<auto M>
using member_t = typename hilti::rt::detail::member_traits<decltype(M)>::type;
template<auto M>
using value_t = typename opt_value<member_t<M>>::type;

using Fields = std::vector<hilti::rt::FieldDecl>;

template<auto M>
void add(Fields& out, const char* name) {
    hilti::rt::appendField(out, hilti::rt::field<M>(name));
}

// The items of a schema, a case or a bitfield, in order, each in a base of
// its own. An item list is what a unit's schema is made of, so it is kept
// lighter than std::tuple: one small class per item and one fold per
// operation, where a tuple costs a deep hierarchy of constrained
// constructors for every unit.
template<std::size_t K, typename I>
struct Slot {
    I item;
};

template<typename Indices, typename... I>
struct ItemList;

template<std::size_t... K, typename... I>
struct ItemList<std::index_sequence<K...>, I...> : Slot<K, I>... {
    template<typename U>
    void parse(U& u, View& cur) const {
        (static_cast<const Slot<K, I>&>(*this).item.parse(u, cur), ...);
    }
    void fields(Fields& out) const { (static_cast<const Slot<K, I>&>(*this).item.fields(out), ...); }
    // The parts of a bitfield, from the raw integer.
    template<typename T>
    void apply(T& t, uint64_t raw) const {
        (static_cast<const Slot<K, I>&>(*this).item.apply(t, raw), ...);
    }
    template<typename F>
    void forEach(F&& f) const {
        (f(static_cast<const Slot<K, I>&>(*this).item), ...);
    }
};

template<typename... I>
using Items = ItemList<std::index_sequence_for<I...>, I...>;

template<typename... I>
Items<I...> items(I... i) {
    return {{i}...};
}

// One list element: a plain integer, or a unit with its own schema.
template<typename E>
void parseElement(E& e, View& cur) {
    if constexpr ( std::is_unsigned_v<E> )
        e = spicy::rt::unpack<E>(cur);
    else
        cur = parseUnit(e, cur);
}

// Elements up to the end of the input; one copy per element type, whichever
// unit holds the list.
template<typename E>
void parseListToEnd(hilti::rt::Vector<E>& list, View& cur) {
    if constexpr ( std::is_same_v<E, uint8_t> )
        list.reserve(cur.size());
    while ( ! spicy::rt::detail::atEod(cur) ) {
        auto before = cur.offset();
        E e{};
        parseElement(e, cur);
        list.push_back(std::move(e));
        if ( cur.offset() == before && ! spicy::rt::detail::atEod(cur) )
            throw spicy::rt::ParseError(spicy::rt::errors::no_progress, hilti::rt::location());
    }
}

// The bytes of `src`, which end at `cur`, as a bounded input of their own.
template<typename U, auto Src>
View innerView(const U& u, const View& cur) {
    uint64_t n = (u.*Src)->size();
    return View(cur.stream(), cur.offset() - n, cur.offset());
}

} // namespace detail

template<auto M, typename Raw = void>
struct Num {
    const char* name;
    template<typename U>
    void parse(U& u, View& cur) const {
        hilti::rt::location(name);
        using V = detail::value_t<M>;
        if constexpr ( std::is_unsigned_v<V> )
            u.*M = spicy::rt::unpack<V>(cur);
        else
            u.*M = spicy::rt::unpackEnum<V, std::conditional_t<std::is_void_v<Raw>, uint8_t, Raw>>(cur);
    }
    void fields(detail::Fields& out) const { detail::add<M>(out, name); }
};

// One part of a bitfield: bits lo to hi (bit 0 the least significant),
// shifted down to bit 0; an enumeration part holds the number unchanged.
template<auto M>
struct BitPart {
    const char* name;
    unsigned lo;
    unsigned hi;
    template<typename T>
    void apply(T& t, uint64_t raw) const {
        using V = detail::member_t<M>;
        uint64_t width = hi - lo + 1;
        uint64_t v = (raw >> lo) & (width >= 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1);
        t.*M = static_cast<V>(v);
    }
    void fields(detail::Fields& out) const { detail::add<M>(out, name); }
};

// A bitfield: an integer of type Raw held as the tuple of its named parts;
// bits that no part names are dropped, and so is the integer itself.
template<auto M, typename Raw>
struct Bits {
    const char* name;
    template<typename U>
    void parse(U& u, View& cur) const {
        hilti::rt::location(name);
        using T = detail::value_t<M>;
        Raw raw = spicy::rt::unpack<Raw>(cur);
        T t{};
        T::__parts().apply(t, raw);
        u.*M = t;
    }
    void fields(detail::Fields& out) const { detail::add<M>(out, name); }
};

template<typename Raw>
struct Skip {
    template<typename U>
    void parse(U&, View& cur) const {
        hilti::rt::location("<anonymous>");
        (void)spicy::rt::unpack<Raw>(cur);
    }
    void fields(detail::Fields&) const {}
};

template<auto M>
struct Rest {
    const char* name;
    template<typename U>
    void parse(U& u, View& cur) const {
        hilti::rt::location(name);
        u.*M = spicy::rt::parseBytesToEod(cur);
    }
    void fields(detail::Fields& out) const { detail::add<M>(out, name); }
};

template<auto M, typename F>
struct Sized {
    const char* name;
    F size;
    template<typename U>
    void parse(U& u, View& cur) const {
        hilti::rt::location(name);
        uint64_t n = size(u);
        u.*M = spicy::rt::parseBytes(cur, n);
    }
    void fields(detail::Fields& out) const { detail::add<M>(out, name); }
};

template<auto M>
struct ListToEnd {
    const char* name;
    template<typename U>
    void parse(U& u, View& cur) const {
        hilti::rt::location(name);
        detail::parseListToEnd((u.*M).emplace(), cur);
    }
    void fields(detail::Fields& out) const { detail::add<M>(out, name); }
};

template<auto M, typename F>
struct Counted {
    const char* name;
    F count;
    template<typename U>
    void parse(U& u, View& cur) const {
        hilti::rt::location(name);
        using E = typename detail::value_t<M>::value_type;
        uint64_t n = count(u);
        auto& list = (u.*M).emplace();
        for ( uint64_t i = 0; i < n; i++ ) {
            E e{};
            detail::parseElement(e, cur);
            list.push_back(std::move(e));
        }
    }
    void fields(detail::Fields& out) const { detail::add<M>(out, name); }
};

template<auto M>
struct Sub {
    const char* name;
    template<typename U>
    void parse(U& u, View& cur) const {
        using E = typename detail::ref_value<detail::value_t<M>>::type;
        auto r = hilti::rt::ValueReference<E>::make();
        u.*M = r;
        cur = parseUnit(*r, cur);
    }
    void fields(detail::Fields& out) const { detail::add<M>(out, name); }
};

template<auto M, auto Src>
struct Inner {
    const char* name;
    template<typename U>
    void parse(U& u, View& cur) const {
        using E = typename detail::ref_value<detail::value_t<M>>::type;
        auto r = hilti::rt::ValueReference<E>::make();
        u.*M = r;
        parseUnit(*r, detail::innerView<U, Src>(u, cur));
    }
    void fields(detail::Fields& out) const { detail::add<M>(out, name); }
};

template<auto M, auto Src>
struct InnerList {
    const char* name;
    template<typename U>
    void parse(U& u, View& cur) const {
        if ( (u.*Src)->empty() )
            return;
        View own = detail::innerView<U, Src>(u, cur);
        hilti::rt::location(name);
        detail::parseListToEnd((u.*M).emplace(), own);
    }
    void fields(detail::Fields& out) const { detail::add<M>(out, name); }
};

template<auto M, auto Src>
struct InnerBytes {
    const char* name;
    template<typename U>
    void parse(U& u, View&) const {
        u.*M = *(u.*Src);
    }
    void fields(detail::Fields& out) const { detail::add<M>(out, name); }
};

template<auto M, typename F>
struct Custom {
    const char* name;
    F fn;
    template<typename U>
    void parse(U& u, View& cur) const {
        hilti::rt::location(name);
        cur = fn(u, cur);
    }
    void fields(detail::Fields& out) const { detail::add<M>(out, name); }
};

template<typename C, typename... I>
struct When {
    C cond;
    detail::Items<I...> items;
    template<typename U>
    void parse(U& u, View& cur) const {
        if ( cond(u) )
            items.parse(u, cur);
    }
    void fields(detail::Fields& out) const { items.fields(out); }
};

template<bool IsDefault, typename... I>
struct Case {
    static constexpr bool is_default = IsDefault;
    int64_t value;
    detail::Items<I...> items;
    void fields(detail::Fields& out) const { items.fields(out); }
};

template<typename K, typename... C>
struct Switch {
    K key;
    detail::Items<C...> cases;
    template<typename U>
    void parse(U& u, View& cur) const {
        auto k = static_cast<int64_t>(key(u));
        bool done = false;
        // An exact case wins over the default, wherever the default stands.
        cases.forEach([&](const auto& c) {
            if constexpr ( ! std::remove_cvref_t<decltype(c)>::is_default ) {
                if ( ! done && c.value == k ) {
                    c.items.parse(u, cur);
                    done = true;
                }
            }
        });
        cases.forEach([&](const auto& c) {
            if constexpr ( std::remove_cvref_t<decltype(c)>::is_default ) {
                if ( ! done ) {
                    c.items.parse(u, cur);
                    done = true;
                }
            }
        });
        if ( ! done )
            throw spicy::rt::ParseError(spicy::rt::errors::no_switch_case, hilti::rt::location());
    }
    void fields(detail::Fields& out) const { cases.fields(out); }
};

template<typename... I>
struct Seq {
    detail::Items<I...> items;
    template<typename U>
    void parse(U& u, View& cur) const {
        items.parse(u, cur);
    }
    void fields(detail::Fields& out) const { items.fields(out); }
};

template<typename... I>
Seq<I...> seq(I... items) {
    return {detail::items(items...)};
}
template<typename C, typename... I>
When<C, I...> when(C cond, I... items) {
    return {cond, detail::items(items...)};
}
template<typename... I>
Case<false, I...> on(int64_t value, I... items) {
    return {value, detail::items(items...)};
}
template<typename... I>
Case<true, I...> otherwise(I... items) {
    return {0, detail::items(items...)};
}
template<auto M, typename F>
Sized<M, F> sized(const char* name, F size) {
    return {name, size};
}
template<auto M, typename F>
Counted<M, F> counted(const char* name, F count) {
    return {name, count};
}
template<auto M, typename F>
Custom<M, F> custom(const char* name, F fn) {
    return {name, fn};
}
template<typename K, typename... C>
Switch<K, C...> choose(K key, C... cases) {
    return {key, detail::items(cases...)};
}

// `len` − `header` in the width of `len`, checked: a length field shorter
// than its own header fails with "integer overflow".
template<typename T>
inline uint64_t lengthMinus(const std::optional<T>& len, T header) {
    return hilti::rt::integer::sub<T>(*len, header);
}

// The unit's name without its module prefix: the title of its debug line.
template<typename U>
const char* unitTitle() {
    std::string_view n = U::__struct_name;
    auto i = n.rfind("::");
    return i == std::string_view::npos ? U::__struct_name : U::__struct_name + i + 2;
}

// Parses the unit's schema from `cur`, then writes its debug line; returns
// the view after the unit's last item. A failure leaves the fields parsed so
// far and writes no line. Kept out of line, so that a unit parsed inside
// another (a list element, a sub-unit) is a call, not a copy of its parser.
template<typename U>
[[gnu::noinline]] View parseUnit(U& u, View cur) {
    U::__schema().parse(u, cur);
    if ( spicy::rt::printing() )
        spicy::rt::printUnitLine(unitTitle<U>(), {}, &u, typeOf<U>());
    return cur;
}

// A payload case: gives `member` a unit with every field unset (the unit
// already there is kept and reset) and parses it from `cur`.
template<typename U>
View parseInto(Ref<U>& member, View cur, View (*parse)(U&, View)) {
    if ( member && *member ) {
        // Replaced in place rather than assigned from a fresh unit: the
        // same effect, without a unit-sized temporary (whose move g++ 12
        // takes for a read of uninitialised bytes).
        U* u = member->get();
        std::destroy_at(u);
        std::construct_at(u);
    }
    else
        member = hilti::rt::ValueReference<U>::make();
    return parse(**member, cur);
}

template<typename U>
View parseInto(Ref<U>& member, View cur) {
    return parseInto(member, cur, &parseUnit<U>);
}

// The order list of a 3270DS unit (its `data`), through the order-list
// parser of the TN3270 records when one is installed; without it the orders
// stay raw in `orders_raw` and `data` stays unset.
template<typename U, typename Parser>
View parseOrdersOrRaw(U& unit, Parser parser, View cur) {
    if ( parser ) {
        auto& data = unit.data.emplace();
        return parser(unit, data, cur);
    }
    unit.orders_raw = spicy::rt::parseBytesToEod(cur);
    return cur;
}

} // namespace sf
} // namespace Telnet

// A family's parsers, one per table entry: the unit's schema, compiled in
// the family's own file, and the payload case that gives the unit its
// member (parse##unit##Into), so that the payload dispatch, which reaches
// every unit, makes and resets none of them itself.
#define TELNET_SF_DECLARE_PARSER(type, member, unit)                                                                   \
    View parse##unit(unit& u, View cur);                                                                               \
    View parse##unit##Into(sf::Ref<unit>& m, View cur);
#define TELNET_SF_DECLARE_PARAMETER_PARSER(unit) View parse##unit(unit& u, View cur);
#define TELNET_SF_DEFINE_PARSER(type, member, unit)                                                                    \
    View parse##unit(unit& u, View cur) { return sf::parseUnit(u, cur); }                                              \
    View parse##unit##Into(sf::Ref<unit>& m, View cur) { return sf::parseInto(m, cur, &parse##unit); }
#define TELNET_SF_DEFINE_PARAMETER_PARSER(unit)                                                                        \
    View parse##unit(unit& u, View cur) { return sf::parseUnit(u, cur); }

// A family's descriptors are made in the family's file (descriptors.h);
// its header declares them so, for every file that sees its units.
#define TELNET_EXTERN_TYPE_OF(T) extern template const hilti::rt::TypeInfo* typeOf<T>();
#define TELNET_SF_EXTERN_DESCRIPTORS(type, member, unit)                                                               \
    TELNET_EXTERN_TYPE_OF(unit) TELNET_EXTERN_TYPE_OF(hilti::rt::ValueReference<unit>)
#define TELNET_SF_EXTERN_PARAMETER_DESCRIPTOR(unit) TELNET_EXTERN_TYPE_OF(unit)

#define SF_NUM(f) ::Telnet::sf::Num<&Self::f>{#f}
#define SF_NUM_AS(f, Raw) ::Telnet::sf::Num<&Self::f, Raw>{#f}
#define SF_SKIP(Raw) ::Telnet::sf::Skip<Raw>{}
#define SF_BITS(f, Raw) ::Telnet::sf::Bits<&Self::f, Raw>{#f}
#define SF_PART(f, lo, hi) ::Telnet::sf::BitPart<&Self::f>{#f, lo, hi}
#define SF_REST(f) ::Telnet::sf::Rest<&Self::f>{#f}
#define SF_SIZED(f, size) ::Telnet::sf::sized<&Self::f>(#f, size)
#define SF_LIST(f) ::Telnet::sf::ListToEnd<&Self::f>{#f}
#define SF_COUNTED(f, count) ::Telnet::sf::counted<&Self::f>(#f, count)
#define SF_SUB(f) ::Telnet::sf::Sub<&Self::f>{#f}
#define SF_INNER(f, src) ::Telnet::sf::Inner<&Self::f, &Self::src>{#f}
#define SF_INNER_LIST(f, src) ::Telnet::sf::InnerList<&Self::f, &Self::src>{#f}
#define SF_INNER_BYTES(f, src) ::Telnet::sf::InnerBytes<&Self::f, &Self::src>{#f}
#define SF_CUSTOM(f, fn) ::Telnet::sf::custom<&Self::f>(#f, fn)
#define SF_WHEN(cond, ...) ::Telnet::sf::when(cond, __VA_ARGS__)
#define SF_SWITCH(key, ...) ::Telnet::sf::choose(key, __VA_ARGS__)
#define SF_CASE(value, ...) ::Telnet::sf::on(value, __VA_ARGS__)
#define SF_DEFAULT(...) ::Telnet::sf::otherwise(__VA_ARGS__)

// A bitfield's parts and the tuple descriptor's elements derived from them.
#define TELNET_SF_BITFIELD(Self_, ...)                                                                                 \
    static constexpr bool __is_tuple = true;                                                                           \
    template<typename Self = Self_>                                                                                    \
    static const auto& __parts() {                                                                                     \
        static const auto p = ::Telnet::sf::detail::items(__VA_ARGS__);                                                \
        return p;                                                                                                      \
    }                                                                                                                  \
    template<typename Self = Self_>                                                                                    \
    static std::vector<::hilti::rt::FieldDecl> __fields() {                                                            \
        std::vector<::hilti::rt::FieldDecl> f;                                                                         \
        __parts<Self>().fields(f);                                                                                     \
        return f;                                                                                                      \
    }

// The unit's qualified name, its schema and the field list derived from it.
// Both are member templates of a defaulted parameter, so a file that only
// sees the unit compiles neither: the family's file compiles the parser, the
// module's descriptor file the field list.
#define TELNET_SF_UNIT(Self_, Name, ...)                                                                               \
    static constexpr const char* __struct_name = Name;                                                                 \
    template<typename Self = Self_>                                                                                    \
    static const auto& __schema() {                                                                                    \
        static const auto s = ::Telnet::sf::seq(__VA_ARGS__);                                                          \
        return s;                                                                                                      \
    }                                                                                                                  \
    template<typename Self = Self_>                                                                                    \
    static std::vector<::hilti::rt::FieldDecl> __fields() {                                                            \
        std::vector<::hilti::rt::FieldDecl> f;                                                                         \
        __schema<Self>().fields(f);                                                                                    \
        ::Telnet::sf::detail::add<&Self::__error>(f, "__error");                                                       \
        return f;                                                                                                      \
    }
