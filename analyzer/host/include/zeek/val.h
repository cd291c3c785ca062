// Value and type model of the host: strings, counts, ints, bools, enums,
// records, vectors and the connection record, with Zeek's text form.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hilti/rt/pool.h"

namespace zeek {

// Reference counting as the host does it: objects start with one reference.
// Every event makes and drops a few values, so they come from the pool.
class Obj {
public:
    static void* operator new(size_t n) { return hilti::rt::detail::poolAllocate(n); }
    static void operator delete(void* p, size_t n) noexcept { hilti::rt::detail::poolRelease(p, n); }

    Obj() = default;
    Obj(const Obj&) = delete;
    Obj& operator=(const Obj&) = delete;
    virtual ~Obj() = default;
    void Ref() const { ++_refs; }
    void Unref() const {
        if ( --_refs == 0 )
            delete this;
    }

private:
    mutable int _refs = 1;
};

struct AdoptRef {};
struct NewRef {};

template<typename T>
class IntrusivePtr {
public:
    IntrusivePtr() = default;
    IntrusivePtr(AdoptRef, T* p) : _p(p) {}
    IntrusivePtr(NewRef, T* p) : _p(p) {
        if ( _p )
            _p->Ref();
    }
    IntrusivePtr(const IntrusivePtr& o) : IntrusivePtr(NewRef{}, o._p) {}
    IntrusivePtr(IntrusivePtr&& o) noexcept : _p(std::exchange(o._p, nullptr)) {}
    template<typename U>
    IntrusivePtr(IntrusivePtr<U> o) : _p(o.release()) {} // NOLINT
    ~IntrusivePtr() {
        if ( _p )
            _p->Unref();
    }
    IntrusivePtr& operator=(IntrusivePtr o) noexcept {
        std::swap(_p, o._p);
        return *this;
    }
    T* get() const { return _p; }
    T* operator->() const { return _p; }
    T& operator*() const { return *_p; }
    explicit operator bool() const { return _p != nullptr; }
    T* release() { return std::exchange(_p, nullptr); }

private:
    T* _p = nullptr;
};

template<typename T, typename... Args>
IntrusivePtr<T> make_intrusive(Args&&... args) {
    return IntrusivePtr<T>(AdoptRef{}, new T(std::forward<Args>(args)...));
}

enum TypeTag { TYPE_BOOL, TYPE_INT, TYPE_COUNT, TYPE_STRING, TYPE_ENUM, TYPE_RECORD, TYPE_VECTOR, TYPE_ANY };

class EnumType;
class RecordType;
class VectorType;
class EnumVal;
class Val;
using ValPtr = IntrusivePtr<Val>;
// The value lists of records and vectors.
using ValList = std::vector<ValPtr, hilti::rt::detail::PoolAllocator<ValPtr>>;
using EnumValPtr = IntrusivePtr<EnumVal>;

class Type : public Obj {
public:
    explicit Type(TypeTag tag, std::string name = {}) : _tag(tag), _name(std::move(name)) {}
    TypeTag Tag() const { return _tag; }
    const std::string& GetName() const { return _name; }
    EnumType* AsEnumType();
    RecordType* AsRecordType();
    VectorType* AsVectorType();

private:
    TypeTag _tag;
    std::string _name;
};
using TypePtr = IntrusivePtr<Type>;

// The shared type of every value of a base type; it lives to the end of
// the process, so values may refer to it without a reference of their own.
const TypePtr& base_type(TypeTag tag);

class EnumType : public Type {
public:
    // `name` is the full name ("Telnet::TelnetCode").
    explicit EnumType(std::string name) : Type(TYPE_ENUM, std::move(name)) {}
    void AddName(const std::string& label, int64_t value);
    // The value of this type under `value`; a value without a label still
    // yields a value, which prints as unknown. Values are made once and
    // shared, as the host does.
    EnumValPtr GetEnumVal(int64_t value);
    const char* Lookup(int64_t value) const;
    const std::vector<std::pair<std::string, int64_t>>& Names() const { return _names; }

private:
    EnumValPtr MakeEnumVal(int64_t value);

    std::vector<std::pair<std::string, int64_t>> _names;
    std::map<int64_t, std::string> _by_value;
    // The shared values made so far, by number; the values themselves are
    // kept by the value manager, so that they and this type hold no
    // references to each other.
    std::map<int64_t, EnumVal*> _vals;
    std::vector<EnumVal*> _small_vals; // 0 to 255
    EnumVal* _unset_val = nullptr;     // under the largest signed value
};

class RecordType : public Type {
public:
    RecordType(std::string name, std::vector<std::pair<std::string, TypePtr>> fields)
        : Type(TYPE_RECORD, std::move(name)), _fields(std::move(fields)) {}
    int NumFields() const { return static_cast<int>(_fields.size()); }
    const std::string& FieldName(int i) const { return _fields[i].first; }
    const TypePtr& GetFieldType(int i) const { return _fields[i].second; }

private:
    std::vector<std::pair<std::string, TypePtr>> _fields;
};

class VectorType : public Type {
public:
    explicit VectorType(TypePtr yield) : Type(TYPE_VECTOR), _yield(std::move(yield)) {}
    const TypePtr& Yield() const { return _yield; }

private:
    TypePtr _yield;
};

inline EnumType* Type::AsEnumType() { return static_cast<EnumType*>(this); }
inline RecordType* Type::AsRecordType() { return static_cast<RecordType*>(this); }
inline VectorType* Type::AsVectorType() { return static_cast<VectorType*>(this); }

class Val : public Obj {
public:
    explicit Val(TypePtr t) : _own_type(std::move(t)), _type(&_own_type) {}
    const TypePtr& GetType() const { return *_type; }
    // Zeek's text form, as `print` shows the value.
    virtual void Describe(std::string& out) const = 0;
    std::string ToString() const {
        std::string s;
        Describe(s);
        return s;
    }
    static ValPtr MakeCount(uint64_t v);
    static ValPtr MakeInt(int64_t v);

protected:
    // A value of a base type: every value of these is made and dropped
    // without touching the shared type's count.
    explicit Val(TypeTag base) : _type(&base_type(base)) {}
    // The same with the shared type at hand.
    explicit Val(const TypePtr* base) : _type(base) {}

private:
    TypePtr _own_type; // unset for a value of a base type
    const TypePtr* _type;
};

class BoolVal : public Val {
public:
    explicit BoolVal(bool b) : Val(TYPE_BOOL), _b(b) {}
    bool Get() const { return _b; }
    void Describe(std::string& out) const override { out += _b ? "T" : "F"; }

private:
    bool _b;
};

class IntVal : public Val {
public:
    explicit IntVal(int64_t v) : Val(TYPE_INT), _v(v) {}
    int64_t Get() const { return _v; }
    void Describe(std::string& out) const override { out += std::to_string(_v); }

private:
    int64_t _v;
};

class CountVal : public Val {
public:
    explicit CountVal(uint64_t v) : Val(TYPE_COUNT), _v(v) {}
    uint64_t Get() const { return _v; }
    void Describe(std::string& out) const override { out += std::to_string(_v); }

private:
    uint64_t _v;
};

class StringVal : public Val {
public:
    // Copies the bytes: the value outlives whatever it was made from.
    explicit StringVal(std::string_view s);
    StringVal(size_t n, const char* d) : StringVal(std::string_view(d, n)) {}
    ~StringVal() override;
    std::string_view Get() const { return {_data, _size}; }
    // Printable text; other bytes as \xNN.
    void Describe(std::string& out) const override;

private:
    // Short strings (an option's text, a variable's name) are kept in the
    // value itself; longer ones in a block of the pool of their own size.
    static constexpr size_t short_size = 32;
    const char* _data;
    size_t _size;
    char _short[short_size];
};

class EnumVal : public Val {
public:
    EnumVal(TypePtr t, int64_t v) : Val(std::move(t)), _v(v) {}
    int64_t Get() const { return _v; }
    // "Type::Label", with Type the name without its namespace.
    void Describe(std::string& out) const override;

private:
    int64_t _v;
};

inline EnumValPtr EnumType::GetEnumVal(int64_t value) {
    if ( value >= 0 && value < static_cast<int64_t>(_small_vals.size()) )
        if ( EnumVal* v = _small_vals[static_cast<size_t>(value)] )
            return EnumValPtr(NewRef{}, v);
    if ( value == std::numeric_limits<int64_t>::max() && _unset_val )
        return EnumValPtr(NewRef{}, _unset_val);
    return MakeEnumVal(value);
}

class RecordVal : public Val {
public:
    explicit RecordVal(IntrusivePtr<RecordType> t);
    void Assign(int i, ValPtr v) { _fields.at(i) = std::move(v); }
    void Describe(std::string& out) const override;

private:
    ValList _fields;
};

class VectorVal : public Val {
public:
    explicit VectorVal(IntrusivePtr<VectorType> t) : Val(std::move(t)) {}
    bool Assign(unsigned i, ValPtr v) {
        if ( i >= _elems.size() )
            _elems.resize(i + 1);
        _elems[i] = std::move(v);
        return true;
    }
    void Reserve(unsigned n) { _elems.reserve(n); }
    unsigned Size() const { return static_cast<unsigned>(_elems.size()); }
    const ValPtr& At(unsigned i) const { return _elems.at(i); }
    void Describe(std::string& out) const override;

private:
    ValList _elems;
};

// Shared small values.
class ValManager {
public:
    ValManager();
    const ValPtr& True() const { return _true; }
    const ValPtr& False() const { return _false; }
    const ValPtr& Bool(bool b) const { return b ? _true : _false; }
    // Counts below 4096 are shared from the start; the others below 65536
    // (the buffer addresses of a screen, a connection's ports) once made,
    // 1024 at a time.
    ValPtr Count(uint64_t v) const {
        if ( v < _counts.size() )
            return _counts[v];
        return v < 65536 ? LaterCount(v) : Val::MakeCount(v);
    }

private:
    ValPtr LaterCount(uint64_t v) const;

    ValPtr _true;
    ValPtr _false;
    std::vector<ValPtr> _counts;
    mutable std::vector<ValPtr> _later_counts; // 4096 to 65535, filled as they come
    static constexpr size_t later_block = 1024;
};
extern ValManager* val_mgr;

} // namespace zeek
