// The parsers of the TN3270 side: records per direction, the TN3270E header,
// terminal and host messages, the write command, structured-field framing
// with the payload dispatch, and the 3270 orders with their character data.
//
// Every byte field that a unit reads again (a payload, a message's data) is
// parsed as a complete input of its own, so nothing below a record ever
// waits for input: a field that does not fit fails at once. The record holds
// its bytes once; the byte fields of everything in it refer into them.
#include <array>
#include <bit>
#include <cstring>

#include "hilti/rt/safe_int.h"
#include "spicy/rt/fields.h"
#include "events.h"
#include "payload.h"
#include "telnet.h"

namespace Telnet {

using hilti::rt::ValueReference;
using spicy::rt::ParseError;
namespace errors = spicy::rt::errors;

namespace {

// A complete input holding exactly the bytes of a byte field, which stay in
// place and unchanged while it is parsed. Its positions count from the
// field's first byte; byte fields parsed from it refer to where the field
// refers, so they outlive the input.
struct FieldInput {
    hilti::rt::Stream stream;
    explicit FieldInput(const InBytes& bytes)
        : stream(hilti::rt::Stream::Borrow{}, bytes.view(), bytes.stream(), bytes.refers() ? bytes.offset() : 0) {}
    explicit FieldInput(std::string_view bytes) : stream(hilti::rt::Stream::Borrow{}, bytes) {}
    View view() const { return stream.view(); }
};

bool atEnd(const View& cur) { return spicy::rt::detail::atEod(cur); }

// Every byte up to the end of the input, referred to.
void restInto(View& cur, OptIn& field) {
    if ( ! cur.isComplete() ) [[unlikely]] {
        field = InBytes(spicy::rt::parseBytesToEod(cur));
        return;
    }
    uint64_t n = cur.size();
    field = InBytes::refer(*cur.stream(), cur.offset(), n);
    cur = cur.advance(n);
}

// Room for the elements of an order list over `cur`, so that the list
// rarely grows while it is parsed: screens average well over 16 bytes per
// order or run of character data.
template<typename T>
void reserveOrders(hilti::rt::Vector<T>& list, const View& cur) {
    list.reserve(list.size() + cur.size() / 16 + 4);
}

// Parses elements of type T with `one` until the input is exhausted. Each
// is parsed in its place at the end of `list`, which holds it only once
// complete; without a list each is parsed on its own and handed on as it
// completes (its lines written, its events raised), and none is kept.
template<typename T, typename F>
View parseList(hilti::rt::Vector<T>* list, View cur, F one) {
    while ( ! atEnd(cur) ) {
        auto before = cur.offset();
        if ( list ) {
            T& element = list->emplace_back();
            try {
                cur = one(element, cur);
            } catch ( ... ) {
                list->pop_back();
                throw;
            }
        }
        else {
            T element;
            cur = one(element, cur);
        }
        if ( cur.offset() == before && ! atEnd(cur) )
            throw ParseError(errors::no_progress, hilti::rt::location());
    }
    return cur;
}

} // namespace

// Orders.

View parseTN3270Attribute(TN3270Attribute& u, View cur) {
    cur = spicy::rt::parseFields(u, cur, &TN3270Attribute::attrib_type, &TN3270Attribute::attrib_value);
    printLine("TN3270Attribute", {}, u);
    return cur;
}

namespace {

// A new sub-unit in `field`.
template<typename T>
[[gnu::always_inline]] inline T& makeUnit(Ref<T>& field) {
    return *field.emplace(ValueReference<T>::make());
}

// The sub-unit in `field` that an order is read into: a new one, or with
// `Again` the one a scratch element holds from the element before, if any.
// The in-place reading sets every field of it anew, and the events of the
// order read nothing else.
template<bool Again, typename T>
[[gnu::always_inline]] inline T& unitIn(Ref<T>& field) {
    if constexpr ( Again ) {
        if ( field )
            return *field->get();
    }
    return makeUnit(field);
}

// Whether the order and character-data raisers have anything to do, asked
// once per order list.
struct Raising {
    bool any;
};

// A pair from the two bytes at `p`.
void attributeAt(TN3270Attribute& a, const uint8_t* p) {
    a.attrib_type = static_cast<TN3270AttributeType>(static_cast<int64_t>(p[0]));
    a.attrib_value = p[1];
    printLine("TN3270Attribute", {}, a);
}

// The operands an order's unit is declared with. Each is read in one of two
// ways: in place from bytes known to be there (at, which returns how many it
// read), or parsed from the input (parse), waiting for its bytes or failing
// with its field's error. `fixed` is the number of bytes it takes, 0 where
// its own first byte says (length).
namespace operand {

// An operand of `N` bytes.
template<uint64_t N>
struct Fixed {
    static constexpr uint64_t fixed = N;
    static uint64_t length(const uint8_t*, uint64_t avail) { return avail < N ? 0 : N; }
};

// An integer of the member's width, big-endian.
template<auto M, typename V = typename hilti::rt::detail::opt_value<
                     typename hilti::rt::detail::member_traits<decltype(M)>::type>::type>
struct Num : Fixed<sizeof(V)> {
    template<bool Again, typename O>
    static uint64_t at(O& o, const uint8_t* p) {
        V v = 0;
        for ( uint64_t i = 0; i < sizeof(V); i++ )
            v = static_cast<V>(v << 8 | p[i]);
        o.*M = v;
        return sizeof(V);
    }
    template<typename O>
    static void parse(O& o, View& cur) {
        o.*M = spicy::rt::unpack<V>(cur);
    }
};

// An attribute pair, a sub-unit of its own.
template<auto M>
struct Pair : Fixed<2> {
    template<bool Again, typename O>
    static uint64_t at(O& o, const uint8_t* p) {
        attributeAt(unitIn<Again>(o.*M), p);
        return 2;
    }
    template<typename O>
    static void parse(O& o, View& cur) {
        cur = parseTN3270Attribute(makeUnit(o.*M), cur);
    }
};

// A count, then that many attribute pairs.
template<auto Count, auto Pairs>
struct CountedPairs {
    static constexpr uint64_t fixed = 0;

    static uint64_t length(const uint8_t* p, uint64_t avail) {
        return avail < 1 || avail < 1 + 2 * uint64_t(p[0]) ? 0 : 1 + 2 * uint64_t(p[0]);
    }
    template<bool Again, typename O>
    static uint64_t at(O& o, const uint8_t* p) {
        uint8_t n = p[0];
        o.*Count = n;
        auto& list = (o.*Pairs).emplace();
        list.reserve(n);
        for ( unsigned i = 0; i < n; i++ )
            attributeAt(list.emplace_back(), p + 1 + 2 * i);
        return 1 + 2 * uint64_t(n);
    }
    template<typename O>
    static void parse(O& o, View& cur) {
        uint8_t n = spicy::rt::unpack<uint8_t>(cur);
        o.*Count = n;
        auto& list = (o.*Pairs).emplace();
        list.reserve(n);
        for ( unsigned i = 0; i < n; i++ ) {
            TN3270Attribute a;
            cur = parseTN3270Attribute(a, cur);
            list.push_back(std::move(a));
        }
    }
};

} // namespace operand

// The operands of a row of the table below, members of the row's unit.
#define ORDER_NUM(f) operand::Num<&Self::f>
#define ORDER_PAIR(f) operand::Pair<&Self::f>
#define ORDER_COUNTED_PAIRS(count, pairs) operand::CountedPairs<&Self::count, &Self::pairs>

// The 3270 orders that carry operands: the order's code, the member of
// TN3270Order holding its unit, the unit (whose name titles its debug line
// and names its raiser), and the unit's operands in wire order.
#define TELNET_TN3270_ORDERS(X)                                                                                        \
    X(0x1D, sf, TN3270OrderSF, ORDER_NUM(attrib))                                                                      \
    X(0x29, sfe, TN3270OrderSFE, ORDER_COUNTED_PAIRS(num_attribs, attributes))                                         \
    X(0x28, sa, TN3270OrderSA, ORDER_PAIR(attrib))                                                                     \
    X(0x11, sba, TN3270OrderSBA, ORDER_NUM(buffer_address))                                                            \
    X(0x2C, mf, TN3270OrderMF, ORDER_COUNTED_PAIRS(num_attribs, attributes))                                           \
    X(0x3C, ra, TN3270OrderRA, ORDER_NUM(stop_address), ORDER_NUM(char_to_be_repeated))                                \
    X(0x12, eua, TN3270OrderEUA, ORDER_NUM(stop_address))                                                              \
    X(0x08, ge, TN3270OrderGE, ORDER_NUM(character_code))

// The orders that are their code alone: IC, PT, and the format controls
// that printer and field-mark streams carry (form feed, carriage return,
// new line, end of medium, duplicate, field mark, substitute).
#define TELNET_TN3270_BARE_ORDERS(X) X(0x13) X(0x05) X(0x0C) X(0x0D) X(0x15) X(0x19) X(0x1C) X(0x1E) X(0x3F)

// An order of the table with its unit's operands.
template<typename Unit, Ref<Unit> TN3270Order::*Member, typename... Operands>
struct Order {
    const char* name;
    void (*raise)(const Unit&);

    // The bytes of the order, code and operands, where they do not depend on
    // its operands; 0 where they do.
    static constexpr uint64_t fixed = ((Operands::fixed != 0) && ...) ? 1 + (Operands::fixed + ...) : 0;

    // The bytes the order at `p` covers, its code and all its operands, when
    // they lie within the `avail` bytes there; 0 when they do not.
    static uint64_t length(const uint8_t* p, uint64_t avail) {
        if constexpr ( fixed != 0 )
            return avail < fixed ? 0 : fixed;
        else {
            uint64_t n = 1;
            auto covers = [&](uint64_t k) {
                n += k;
                return k != 0;
            };
            return (covers(Operands::length(p + n, avail - n)) && ...) ? n : 0;
        }
    }

    // The order's unit from the bytes at `p`, which length() covers.
    template<bool Again>
    void at(TN3270Order& u, const uint8_t* p, Raising r) const {
        auto& o = unitIn<Again>(u.*Member);
        const uint8_t* q = p + 1;
        ((q += Operands::template at<Again>(o, q)), ...);
        printLine(name, {}, o);
        if ( r.any )
            raise(o);
    }

    // The order's unit parsed from `cur`, right after the code.
    View parse(TN3270Order& u, View cur) const {
        auto& o = makeUnit(u.*Member);
        (Operands::parse(o, cur), ...);
        printLine(name, {}, o);
        raise(o);
        return cur;
    }
};

// An order that is its code alone.
struct BareOrder {
    static constexpr uint64_t fixed = 1;
    static uint64_t length(const uint8_t*, uint64_t) { return 1; }
    template<bool Again>
    void at(TN3270Order&, const uint8_t*, Raising) const {}
    View parse(TN3270Order&, View cur) const { return cur; }
};

// What `f` returns for the table's entry of the order `code`, or what
// `unknown` returns for a code the table does not hold.
template<typename F, typename G>
[[gnu::always_inline]] constexpr auto withOrder(uint8_t code, F&& f, G&& unknown) {
    switch ( code ) {
#define TELNET_TN3270_ORDER_CASE(code, member, Unit, ...)                                                              \
    case code: {                                                                                                       \
        using Self = Unit;                                                                                             \
        return f(Order<Unit, &TN3270Order::member, __VA_ARGS__>{#Unit, &raise##Unit});                                \
    }
        TELNET_TN3270_ORDERS(TELNET_TN3270_ORDER_CASE)
#undef TELNET_TN3270_ORDER_CASE
#define TELNET_TN3270_BARE_ORDER_CASE(code) case code:
        TELNET_TN3270_BARE_ORDERS(TELNET_TN3270_BARE_ORDER_CASE)
#undef TELNET_TN3270_BARE_ORDER_CASE
        return f(BareOrder{});
        default: return unknown();
    }
}

// Per code, the `fixed` bytes of its order from the table, or
// `variable_length` where its operands say; 0 where no order has the code.
// Most orders are measured with one look here.
constexpr uint8_t variable_length = 0xFF;
constexpr auto order_lengths = [] {
    std::array<uint8_t, 256> lengths{};
    for ( unsigned code = 0; code < lengths.size(); code++ )
        lengths[code] = withOrder(
            static_cast<uint8_t>(code),
            [](const auto& o) -> uint8_t {
                using O = std::remove_cvref_t<decltype(o)>;
                static_assert(O::fixed < variable_length);
                return O::fixed ? O::fixed : variable_length;
            },
            []() -> uint8_t { return 0; });
    return lengths;
}();

// The number of bytes the order whose code is at `p` (`avail` bytes to the
// end of the input) covers when its operands are all there. 0 leaves it to
// parseTN3270Order, where short operands fail as their fields would and
// codes without an order fail.
uint64_t orderLength(const uint8_t* p, uint64_t avail) {
    uint64_t n = order_lengths[p[0]];
    if ( n != variable_length ) [[likely]]
        return avail < n ? 0 : n;
    return withOrder(p[0], [&](const auto& o) { return o.length(p, avail); }, [] { return uint64_t(0); });
}

} // namespace

View parseTN3270Order(TN3270Order& u, View cur) {
    uint64_t avail = cur.size();
    const uint8_t* p = avail ? cur.data() : nullptr;
    if ( avail < 1 || p[0] < 0x01 || p[0] > 0x3F )
        throw ParseError(errors::regexp_no_match, hilti::rt::location());
    uint8_t code = p[0];
    u.order = InBytes::refer(*cur.stream(), cur.offset(), 1);
    u.order_type = static_cast<TN3270OrderType>(code);
    cur = withOrder(
        code, [&](const auto& o) { return o.parse(u, cur.advance(1)); }, []() -> View { spicy::rt::noMatchingCase(); });
    printLine("TN3270Order", {}, u);
    raiseTN3270Order(u);
    return cur;
}

View parseTN3270OrderDataContent(TN3270OrderDataContent& u, View cur) {
    // Character data: 0x00 and 0x40..0xFF, up to the next order byte.
    spicy::rt::parseRegExpInto(cur, constant(3), u.data);
    if ( ! u.data->empty() ) {
        printLine("TN3270OrderDataContent", {}, u);
        raiseTN3270Data(u);
    }
    return cur;
}

View parseTN3270OrderData(TN3270OrderData& u, View cur) {
    u.__begin = cur.begin();
    u.start = cur.begin();
    // The first byte is looked at, not consumed: it begins the order or
    // the character data.
    if ( cur.size() )
        u.first_byte = cur[0];
    else {
        View at = cur;
        u.first_byte = spicy::rt::unpack<uint8_t>(at);
    }
    if ( *u.first_byte >= 0x01 && *u.first_byte <= 0x3F )
        cur = parseTN3270Order(makeUnit(u.order), cur);
    else
        cur = parseTN3270OrderDataContent(makeUnit(u.data), cur);
    return cur;
}

namespace {

// The length of the run of character data (0x00 and 0x40..0xFF) at `p`,
// up to the next order code or the end of the `n` bytes.
uint64_t characterRun(const uint8_t* p, uint64_t n) {
    uint64_t i = 0;
    if constexpr ( std::endian::native == std::endian::little ) {
        // Eight bytes at a time; each test is exact per byte (no carry
        // crosses into the next one), so the lowest hit is the first code.
        constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
        for ( ; i + 8 <= n; i += 8 ) {
            uint64_t x;
            std::memcpy(&x, p + i, 8);
            uint64_t from_40 = (((x & ~highs) + 0x40 * ones) | x) & highs;
            uint64_t nonzero = (((x & ~highs) + 0x7F * ones) | x) & highs;
            if ( uint64_t code = nonzero & ~from_40 )
                return i + static_cast<uint64_t>(std::countr_zero(code)) / 8;
        }
    }
    for ( ; i < n; i++ )
        if ( p[i] >= 0x01 && p[i] <= 0x3F )
            return i;
    return n;
}

// The order whose code is at `p` (offset `at` of `s`, `avail` bytes to the
// end of the input), read in place when orderLength() covers it: the number
// of bytes it covers, 0 when it leaves the order to parseTN3270Order.
template<bool Again>
uint64_t orderAt(TN3270Order& u, const hilti::rt::Stream& s, uint64_t at, const uint8_t* p, uint64_t avail,
                 Raising r) {
    uint64_t k = orderLength(p, avail);
    if ( k == 0 )
        return 0;
    u.order = InBytes::refer(s, at, 1);
    u.order_type = static_cast<TN3270OrderType>(p[0]);
    withOrder(p[0], [&](const auto& o) { o.template at<Again>(u, p, r); }, [] {});
    printLine("TN3270Order", {}, u);
    if ( r.any )
        raiseTN3270Order(u);
    return k;
}

// The element of an order list at offset `i` of the `n` bytes at `p`, the
// bytes of the complete input `cur`: the number of bytes it covers. With
// `Again`, `d` is a scratch element read again for each element.
template<bool Again>
uint64_t orderDataAt(TN3270OrderData& d, const View& cur, const uint8_t* p, uint64_t i, uint64_t n, Raising r) {
    const hilti::rt::Stream& s = *cur.stream();
    const uint64_t at = cur.offset() + i;
    d.__begin = Iter(nullptr, at);
    d.start = Iter(nullptr, at);
    const uint8_t b = p[i];
    d.first_byte = b;
    if ( b >= 0x01 && b <= 0x3F ) {
        auto& o = unitIn<Again>(d.order);
        uint64_t k = orderAt<Again>(o, s, at, p + i, n - i, r);
        if ( k == 0 )
            k = parseTN3270Order(o, cur.advanceTo(at)).offset() - at;
        return k;
    }
    // Never empty: the first byte is not an order code.
    uint64_t k = characterRun(p + i, n - i);
    auto& c = unitIn<Again>(d.data);
    c.data = InBytes::refer(s, at, k);
    printLine("TN3270OrderDataContent", {}, c);
    if ( r.any )
        raiseTN3270Data(c);
    return k;
}

// The elements of an order list up to the end of `cur`, each parsed in its
// place at the end of the list, which holds it only once complete. A
// complete input (the bytes of a message or a structured field) is read
// in place, element after element; one that may grow takes the general way.
View parseOrderList(hilti::rt::Vector<TN3270OrderData>& list, View cur) {
    reserveOrders(list, cur);
    if ( ! cur.isComplete() ) [[unlikely]]
        return parseList(&list, cur, parseTN3270OrderData);

    const Raising raising{tn3270OrderEventsHandled()};
    const uint64_t n = cur.size();
    const uint8_t* p = n ? cur.data() : nullptr;
    uint64_t i = 0;
    bool open = false;
    try {
        while ( i < n ) {
            auto& d = list.emplace_back();
            open = true;
            i += orderDataAt<false>(d, cur, p, i, n, raising);
            open = false;
        }
    } catch ( ... ) {
        if ( open )
            list.pop_back();
        throw;
    }
    return cur.advance(n);
}

// Set while a record is parsed that its caller drops once parsed
// (TN3270::dropped): nobody reads its lists once their elements have
// written their lines and raised their events.
thread_local bool record_dropped = false;

// An order list that keeps none of its elements, up to the end of `cur`:
// every element is read as parseOrderList reads it, writing the same debug
// lines, raising the same events and failing with the same errors, and is
// handed on as it completes. Without debug lines or a handler for their
// events the elements are only measured.
View walkOrderList(View cur) {
    if ( ! cur.isComplete() ) [[unlikely]]
        return parseList<TN3270OrderData>(nullptr, cur, parseTN3270OrderData);
    const Raising raising{tn3270OrderEventsHandled()};
    const uint64_t begin = cur.offset(), n = cur.size();
    const uint8_t* p = n ? cur.data() : nullptr;
    uint64_t i = 0;
    if ( spicy::rt::printing() ) {
        // An order's line shows every sub-unit of the order: each element
        // is a new one.
        while ( i < n ) {
            TN3270OrderData d;
            i += orderDataAt<false>(d, cur, p, i, n, raising);
        }
        return cur.advance(n);
    }
    if ( raising.any ) {
        // One element, filled again for each.
        TN3270OrderData d;
        while ( i < n )
            i += orderDataAt<true>(d, cur, p, i, n, raising);
        return cur.advance(n);
    }
    while ( i < n ) {
        const uint8_t* q = p + i;
        uint64_t k;
        if ( *q >= 0x01 && *q <= 0x3F ) {
            k = orderLength(q, n - i);
            if ( k == 0 ) {
                TN3270Order o;
                k = parseTN3270Order(o, cur.advanceTo(begin + i)).offset() - (begin + i);
            }
        }
        else
            k = characterRun(q, n - i);
        i += k;
    }
    return cur.advance(n);
}

void parseOrderList(List<TN3270OrderData>& field, const InBytes& data) {
    FieldInput input(data);
    field.emplace();
    if ( record_dropped )
        walkOrderList(input.view());
    else
        parseOrderList(*field, input.view());
}

// The byte fields of the elements from `from` on hold their bytes themselves.
void ownOrderBytes(hilti::rt::Vector<TN3270OrderData>& data, size_t from) {
    for ( size_t i = from; i < data.size(); i++ ) {
        auto& d = data[i];
        if ( d.order && (*d.order)->order )
            (*d.order)->order->own();
        if ( d.data && (*d.data)->data )
            (*d.data)->data->own();
    }
}

// The order lists of the 3270DS structured fields: elements up to the end
// of the structured field, each appended once complete, its events raised
// (handed on, in a record that is dropped once parsed). The structured
// field's input belongs to whoever parses the field, so the list keeps
// copies of its bytes, whatever becomes of that input.
View parse3270DSOrders(hilti::rt::Vector<TN3270OrderData>& data, View cur) {
    if ( record_dropped )
        return walkOrderList(cur);
    size_t from = data.size();
    try {
        cur = parseOrderList(data, cur);
    } catch ( ... ) {
        ownOrderBytes(data, from);
        throw;
    }
    ownOrderBytes(data, from);
    return cur;
}

} // namespace

View parseOutbound3270DSOrders(TN3270Outbound3270DS&, hilti::rt::Vector<TN3270OrderData>& data, View cur) {
    return parse3270DSOrders(data, cur);
}

View parseInbound3270DSOrders(TN3270Inbound3270DS&, hilti::rt::Vector<TN3270OrderData>& data, View cur) {
    return parse3270DSOrders(data, cur);
}

namespace {
// The order lists are parsed here; the structured-field units reach them
// through their hooks, installed whenever this parser is part of the load.
[[maybe_unused]] const bool order_parsers_installed = [] {
    setOutbound3270DSOrderParser(&parseOutbound3270DSOrders);
    setInbound3270DSOrderParser(&parseInbound3270DSOrders);
    return true;
}();
} // namespace

// Structured fields.

View dispatchTN3270StructuredFieldPayload(TN3270StructuredFieldPayload& u, View cur) {
    switch ( u.field_type ) {
#define TELNET_SF_PAYLOAD_CASE(type, member, unit)                                                                     \
    case type: cur = parse##unit##Into(u.member, cur); break;
        TELNET_SF_ALL_UNITS(TELNET_SF_PAYLOAD_CASE)
#undef TELNET_SF_PAYLOAD_CASE
        case 0x0000: u.reset_partition = spicy::rt::unpack<uint8_t>(cur); break;
        case 0x000D: u.destroy_partition = spicy::rt::unpack<uint8_t>(cur); break;
        case 0x000E: u.activate_partition = spicy::rt::unpack<uint8_t>(cur); break;
        case 0x0F04: u.select_color_table = spicy::rt::unpack<uint16_t>(cur); break;
        case 0x0F83: u.select_ipds = spicy::rt::unpack<uint16_t>(cur); break;
        case 0x1030: u.request_recovery_data = spicy::rt::unpack<uint8_t>(cur); break;
        case 0x8190: // Format Presentation and Null query replies carry nothing.
        case 0x81FF: break;
        default:
            // Types without a case keep their bytes.
            u.payload = spicy::rt::parseBytesToEod(cur);
            break;
    }
    return cur;
}

View parseTN3270StructuredFieldPayload(TN3270StructuredFieldPayload& u, View cur) {
    u.first_byte = spicy::rt::unpack<uint8_t>(cur);
    uint8_t first = *u.first_byte;
    bool two = first == 0x81 || first == 0x0F || first == 0x10;
    if ( ! two ) {
        u.field_type = first;
        u.field_type_enum = static_cast<TN3270StructuredFieldType>(u.field_type);
    }
    else {
        u.second_byte = spicy::rt::unpack<uint8_t>(cur);
        u.field_type = static_cast<uint16_t>(first * 256 + *u.second_byte);
        u.field_type_enum = static_cast<TN3270StructuredFieldType>(u.field_type);
    }

    cur = dispatchTN3270StructuredFieldPayload(u, cur);
    printLine("TN3270StructuredFieldPayload", {}, u);
    return cur;
}

View parseTN3270StructuredField(TN3270StructuredField& u, View cur) {
    u.length = spicy::rt::unpack<uint16_t>(cur);
    if ( *u.length == 0 )
        // A length of 0 means the field runs to the end of the data.
        u.payload = spicy::rt::parseBytesToEod(cur);
    else
        u.payload = spicy::rt::parseBytes(cur, hilti::rt::integer::sub<uint16_t>(*u.length, 2));
    auto& p = makeUnit(u.structured_field);
    FieldInput input(u.payload->view());
    parseTN3270StructuredFieldPayload(p, input.view());
    printLine("TN3270StructuredField", {u.is_orig}, u);
    return cur;
}

List<TN3270StructuredField> parseTN3270StructuredFieldList(std::string_view data, bool is_orig) {
    FieldInput input(data);
    List<TN3270StructuredField> list;
    list.emplace();
    // In a record that is dropped once parsed, each field is handed on.
    parseList<TN3270StructuredField>(record_dropped ? nullptr : &*list, input.view(),
                                     [is_orig](TN3270StructuredField& sf, View cur) {
                                         sf.is_orig = is_orig;
                                         return parseTN3270StructuredField(sf, cur);
                                     });
    return list;
}

// Messages.

View parseTN3270OrigMessage(TN3270OrigMessage& u, View cur) {
    u.aid = spicy::rt::unpackEnum<TN3270AID>(cur);
    auto aid = static_cast<uint8_t>(*u.aid);
    bool no_cursor = aid == 0x88 || (aid >= 0x6B && aid <= 0x6E);
    if ( ! no_cursor )
        u.cursor = spicy::rt::unpack<uint16_t>(cur);
    restInto(cur, u.data);

    bool orders = (aid >= 0x4A && aid <= 0x4C) || (aid >= 0x7A && aid <= 0x7D) || (aid >= 0xC1 && aid <= 0xC9) ||
                  aid == 0xE6 || aid == 0xE7 || (aid >= 0xF1 && aid <= 0xF9);
    if ( aid == 0x88 )
        u.structured_fields = parseTN3270StructuredFieldList(u.data->view(), true);
    else if ( orders )
        parseOrderList(u.orders, *u.data);
    else if ( ! no_cursor )
        u.payload = *u.data;

    printLine("TN3270OrigMessage", {}, u);
    raiseTN3270Orig(u);
    return cur;
}

View parseTN3270WriteCommand(TN3270WriteCommand& u, View cur) {
    uint8_t b = spicy::rt::unpack<uint8_t>(cur);
    TN3270WCC w;
    w.nop = (b >> 7) & 1;
    w.reset = (b >> 6) & 1;
    w.printout_format = (b >> 4) & 3;
    w.start_print = (b >> 3) & 1;
    w.sound_alarm = (b >> 2) & 1;
    w.keyboard_restore = (b >> 1) & 1;
    w.reset_mdt_bits = b & 1;
    u.wcc = w;
    u.orders.emplace();
    cur = record_dropped ? walkOrderList(cur) : parseOrderList(*u.orders, cur);

    if ( spicy::rt::printing() ) {
        std::string line = "***** TN3270WriteCommand, ";
        hilti::rt::renderEnum(static_cast<int64_t>(u.cmd_code), typeOf<TN3270CommandCode>(), line);
        line += ", ";
        spicy::rt::writeUnitLine(line, &u, typeOf<TN3270WriteCommand>());
    }
    return cur;
}

View parseTN3270RespMessage(TN3270RespMessage& u, View cur) {
    u.command_code = spicy::rt::unpackEnum<TN3270CommandCode>(cur);
    restInto(cur, u.data);
    switch ( static_cast<uint8_t>(*u.command_code) ) {
        case 0x0F: // Erase All Unprotected has no write control character:
        case 0x6F: // alone it is complete.
            if ( u.data->empty() )
                break;
            [[fallthrough]];
        case 0x01:
        case 0x05:
        case 0x0D:
        case 0x7E:
        case 0xF1:
        case 0xF5: {
            auto& w = makeUnit(u.w);
            w.cmd_code = *u.command_code;
            FieldInput input(*u.data);
            parseTN3270WriteCommand(w, input.view());
            break;
        }
        case 0x11:
        case 0xF3: u.wsf = parseTN3270StructuredFieldList(u.data->view(), false); break;
        default: break;
    }
    printLine("TN3270RespMessage", {}, u);
    raiseTN3270Resp(u);
    return cur;
}

// Records.

View parseTN3270E_Header(TN3270E_Header& u, View cur, bool is_orig) {
    cur = spicy::rt::parseFields(u, cur, &TN3270E_Header::data_type, &TN3270E_Header::request_flag,
                                 &TN3270E_Header::response_flag, &TN3270E_Header::seq_number);
    restInto(cur, u.payload);
    if ( *u.data_type == TN3270EDataType::Data3270 ) {
        FieldInput input(*u.payload);
        if ( is_orig )
            parseTN3270OrigMessage(makeUnit(u.data_3270_orig), input.view());
        else
            parseTN3270RespMessage(makeUnit(u.data_3270_resp), input.view());
    }
    printLine("TN3270E_Header", {}, u);
    raiseTN3270EHeader(u);
    return cur;
}

namespace {

// One record of either side: a TN3270E header carrying the message, or the
// bare message.
template<typename R, typename M>
View parseRecord(R& r, View cur, const StateInfo& state, bool is_orig, View (*message)(M&, View)) {
    if ( state.tn3270e )
        return parseTN3270E_Header(makeUnit(r.tn3270e), cur, is_orig);
    return message(makeUnit(r.tn3270), cur);
}

} // namespace

View parseTN3270(TN3270& u, View cur, const StateInfo& state) {
    struct Dropped {
        bool saved = record_dropped;
        ~Dropped() { record_dropped = saved; }
    } dropped;
    record_dropped = u.dropped;
    // The record's bytes, held here once for every field in it.
    if ( cur.isComplete() ) {
        u.data = InBytes(cur.chars());
        cur = cur.advance(cur.size());
    }
    else
        u.data = InBytes(spicy::rt::parseBytesToEod(cur));
    const auto& records = u.__input.emplace(hilti::rt::Stream::Keep{}, u.data->view());
    FieldInput input(InBytes::refer(records, 0, u.data->size()));
    if ( u.is_orig ) {
        u.orig.emplace();
        parseList(&*u.orig, input.view(), [&state](TN3270Orig& r, View c) {
            return parseRecord(r, c, state, true, parseTN3270OrigMessage);
        });
    }
    else {
        u.resp.emplace();
        parseList(&*u.resp, input.view(), [&state](TN3270Resp& r, View c) {
            return parseRecord(r, c, state, false, parseTN3270RespMessage);
        });
    }
    return cur;
}

} // namespace Telnet
