#pragma once
// Automation values and late binding: the Variant that travels between the program, the broker
// proxy and the host, the exception that carries an HRESULT, and the late-bound object interface.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/DateTime.h"

namespace platform {

using HRESULT = std::int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);
constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);
constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);
constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT RPC_E_TIMEOUT = static_cast<HRESULT>(0x8001011Fu);
constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108u);

inline bool Failed(HRESULT hr) { return hr < 0; }

// An automation failure: an HRESULT and a message (the COM error object's description).
class OleError : public std::runtime_error {
public:
    OleError(HRESULT code, const std::string& message) : std::runtime_error(message), code_(code) {}
    HRESULT Code() const { return code_; }

private:
    HRESULT code_;
};

// Variant types, numbered as in OLE so that the numbers on the wire mean what hosts expect.
enum class VarType : std::uint16_t {
    Empty = 0,
    Null = 1,
    Integer = 3,   // I4
    Double = 5,    // R8
    Date = 7,      // R8 days since 30 Dec 1899
    String = 8,    // BSTR, UTF-8 inside
    Dispatch = 9,  // a late-bound object
    Boolean = 11,  // -1 / 0
    Variant = 12,  // only as an array element type
};
constexpr std::uint16_t kVarArrayFlag = 0x2000;
constexpr std::uint16_t kVarByRefFlag = 0x4000;

// Name of a type for messages: "Empty", "Null", "Integer", ... and "Array of Double".
std::string VarTypeName(VarType type, bool isArray = false);

class IDispatchLike;
using DispatchPtr = std::shared_ptr<IDispatchLike>;
class SafeArray;

// One dimension of a safe array: the lowest index and the number of elements.
struct ArrayBound {
    std::int32_t lower = 0;
    std::int32_t count = 0;
    std::int32_t upper() const { return static_cast<std::int32_t>(static_cast<std::int64_t>(lower) + count - 1); }
    bool operator==(const ArrayBound&) const = default;
};

// Largest number of elements an array may hold (protects against sizes from outside).
constexpr std::int64_t kMaxArrayElements = 16 * 1024 * 1024;

// Whether a Date value lies in the range the automation runtime accepts (year 100 to 9999).
// NaN and the infinities do not; no date outside it can be turned into anything.
bool IsValidDateValue(double value);

class Variant {
public:
    Variant() = default;
    Variant(std::int32_t v) : type_(VarType::Integer), value_(v) {}
    Variant(double v) : type_(VarType::Double), value_(v) {}
    Variant(bool v) : type_(VarType::Boolean), value_(v) {}
    Variant(std::string v) : type_(VarType::String), value_(std::move(v)) {}
    Variant(const char* v) : Variant(std::string(v)) {}
    Variant(std::string_view v) : Variant(std::string(v)) {}
    Variant(DispatchPtr v);
    Variant(SafeArray array);

    static Variant Null();
    static Variant FromDate(TDateTime value);

    VarType Type() const { return type_; }
    bool IsArray() const { return std::holds_alternative<std::shared_ptr<SafeArray>>(value_); }
    bool IsEmpty() const { return type_ == VarType::Empty && !IsArray(); }
    bool IsNull() const { return type_ == VarType::Null; }
    // The OLE VARTYPE number (array flag included).
    std::uint16_t VarTypeCode() const;

    // Conversions as the automation runtime changes types; each raises OleError
    // (DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW) where no such value exists.
    std::string ToString() const;       // Null, arrays and objects raise; Empty gives ""
    std::int32_t ToInteger() const;     // rounds half to even; out of range raises
    double ToDouble() const;
    bool ToBoolean() const;
    TDateTime ToDate() const;
    DispatchPtr ToDispatch() const;     // Empty gives nullptr; other non-objects raise

    // The array inside; raise when this is no array.
    const SafeArray& Array() const;
    SafeArray& Array();                 // copies a shared array first (value semantics)

    // Exact comparison of type and value (arrays element by element).
    bool operator==(const Variant& other) const;

    // Raw access for callers that have checked Type().
    std::int32_t AsIntegerRaw() const { return std::get<std::int32_t>(value_); }
    double AsDoubleRaw() const { return std::get<double>(value_); }
    bool AsBooleanRaw() const { return std::get<bool>(value_); }
    const std::string& AsStringRaw() const { return std::get<std::string>(value_); }

private:
    VarType type_ = VarType::Empty;
    std::variant<std::monostate, std::int32_t, double, bool, std::string, DispatchPtr,
                 std::shared_ptr<SafeArray>> value_;
};

// Turns a value into the given type (never an array type).
Variant ChangeType(const Variant& value, VarType type);

// A safe array of one or two dimensions. Elements are stored with the first index varying
// fastest, as OLE lays them out. Putting an element converts it to the element type.
class SafeArray {
public:
    SafeArray(VarType elementType, std::vector<ArrayBound> bounds);
    // One dimension, lower bound `lower`.
    static SafeArray Vector(VarType elementType, std::int32_t count, std::int32_t lower = 0);

    VarType ElementType() const { return elementType_; }
    int Dimensions() const { return static_cast<int>(bounds_.size()); }
    const std::vector<ArrayBound>& Bounds() const { return bounds_; }
    const ArrayBound& Bound(int dim) const;  // dim 1-based, as VarArrayHighBound counts
    std::size_t ElementCount() const;

    // Indices in dimension order; a wrong count or an index out of bounds raises DISP_E_BADINDEX.
    Variant Get(std::initializer_list<std::int32_t> indices) const;
    void Put(std::initializer_list<std::int32_t> indices, const Variant& value);
    // By position in storage order.
    Variant GetFlat(std::size_t position) const;
    void PutFlat(std::size_t position, const Variant& value);

    // Typed storage in storage order (Integer; Double and Date; String; Variant).
    std::vector<std::int32_t>& Integers() { return std::get<std::vector<std::int32_t>>(data_); }
    std::vector<double>& Doubles() { return std::get<std::vector<double>>(data_); }
    std::vector<std::string>& Strings() { return std::get<std::vector<std::string>>(data_); }
    std::vector<Variant>& Variants() { return std::get<std::vector<Variant>>(data_); }
    const std::vector<std::int32_t>& Integers() const { return std::get<std::vector<std::int32_t>>(data_); }
    const std::vector<double>& Doubles() const { return std::get<std::vector<double>>(data_); }
    const std::vector<std::string>& Strings() const { return std::get<std::vector<std::string>>(data_); }
    const std::vector<Variant>& Variants() const { return std::get<std::vector<Variant>>(data_); }

    bool operator==(const SafeArray& other) const;

private:
    std::size_t Position(std::initializer_list<std::int32_t> indices) const;

    VarType elementType_;
    std::vector<ArrayBound> bounds_;
    std::variant<std::vector<std::int32_t>, std::vector<double>, std::vector<std::string>,
                 std::vector<Variant>> data_;
};

// One argument of a late-bound call. A by-reference argument may be changed by the callee and
// the caller sees the change; a by-value one is the callee's own copy.
struct DispArg {
    Variant value;
    bool byRef = true;
};
using DispArgs = std::vector<DispArg>;

// Where the failure of a call is told when it is known only after the call has returned.
using LateFailure = std::function<void(const OleError& failure)>;

// An object called by method name (IDispatch, method calls without named arguments).
// Raises OleError on failure: DISP_E_UNKNOWNNAME for a name it does not have.
class IDispatchLike {
public:
    virtual ~IDispatchLike() = default;
    virtual Variant Invoke(std::string_view name, DispArgs& args) = 0;
    // The same; an object of another program whose call goes out without waiting for its answer
    // (platform/OleObject.h) tells a failure of that answer to `late` instead, later, on the
    // thread that made the call. Objects that always answer at once need not override it.
    virtual Variant InvokeTellingLateFailure(std::string_view name, DispArgs& args, LateFailure late)
    {
        (void)late;
        return Invoke(name, args);
    }
};

// Calls `name` with every argument by reference and copies the callee's changes back.
Variant InvokeByRef(IDispatchLike& object, std::string_view name, std::initializer_list<Variant*> args);

// A late-bound object made of named methods (names are matched without regard to case, as
// IDispatch does). Convenient for test doubles and simulators.
class DispatchTable : public IDispatchLike {
public:
    using Method = std::function<Variant(DispArgs&)>;
    void Add(std::string name, Method method);
    Variant Invoke(std::string_view name, DispArgs& args) override;

private:
    std::map<std::string, Method> methods_;  // lower-case names
};

// Checks the argument count of a call; raises DISP_E_BADPARAMCOUNT.
void RequireArgCount(const DispArgs& args, std::size_t count, std::string_view method);

// The message and code of any exception, as an automation method reports it: the code of an
// OleError when negative, else E_UNEXPECTED.
HRESULT ExceptionCode(std::exception_ptr error);
std::string ExceptionText(std::exception_ptr error);

} // namespace platform
