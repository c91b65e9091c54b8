/*
 * Converts automation values between types as the automation runtime does, raising OleError with
 * DISP_E_TYPEMISMATCH when no such value exists and DISP_E_OVERFLOW when it falls out of range. A
 * Variant is a type tag plus a std::variant payload: Date and Double share the double alternative,
 * and an array keeps its element type as the tag with a shared_ptr payload, so copies share an
 * array until a non-const Array() call detaches it. SafeArray checks its bounds once, keeps its
 * elements in one typed vector, and converts every stored value through the Variant To* methods.
 * DispatchTable and InvokeByRef give late binding by case-insensitive name, and ExceptionCode and
 * ExceptionText turn any caught exception into an HRESULT and a message.
 */
#include "platform/Variant.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace platform {
namespace {

// Used where the target type has no value for the source at all; with fromArray set, the message
// names the source as "Array of ...".
[[noreturn]] void CastError(VarType from, bool fromArray, VarType to)
{
    throw OleError(DISP_E_TYPEMISMATCH, "Could not convert variant of type (" + VarTypeName(from, fromArray) +
                                            ") into type (" + VarTypeName(to) + ")");
}

// Used where the conversion exists but the value lies outside the target's range.
[[noreturn]] void OverflowError(VarType from, VarType to)
{
    throw OleError(DISP_E_OVERFLOW, "Overflow while converting variant of type (" + VarTypeName(from) +
                                        ") into type (" + VarTypeName(to) + ")");
}

// Strips only space, tab, CR and LF, not the wider std::isspace set.
std::string Trim(std::string_view text)
{
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

std::string Lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Decimal text (C locale, as the US-English system locale writes numbers) to a double.
bool ParseNumber(std::string_view text, double& out)
{
    std::string s = Trim(text);
    std::string_view v = s;
    // std::from_chars does not take a leading '+', so it is dropped here.
    if (!v.empty() && v.front() == '+')
        v.remove_prefix(1);
    // Text that begins with a letter, such as "inf" or "nan", is refused here, although
    // std::from_chars would read it.
    if (v.empty() || !(std::isdigit(static_cast<unsigned char>(v.front())) || v.front() == '.' || v.front() == '-'))
        return false;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // The whole text must be a number: "12abc" fails.
    if (ptr != v.data() + v.size())
        return false;
    // A number too large for a double, such as "1e999", becomes infinity, so callers report an
    // overflow rather than a type mismatch.
    if (ec == std::errc::result_out_of_range)
        out = std::numeric_limits<double>::infinity();
    else if (ec != std::errc())
        return false;
    return true;
}

// Round half to even, as the automation runtime rounds to integers.
bool RoundToInt32(double value, std::int32_t& out)
{
    // NaN and the infinities fail here, and callers raise an overflow for them.
    if (!std::isfinite(value))
        return false;
    // Examples: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2.
    double r = std::nearbyint(value);  // default rounding mode: to nearest, ties to even
    // The range is checked on the rounded value: 2147483647.4 passes, while 2147483647.5 rounds to
    // 2147483648 and fails.
    if (r < -2147483648.0 || r > 2147483647.0)
        return false;
    out = static_cast<std::int32_t>(r);
    return true;
}

// The range of dates the automation runtime accepts (year 100 to 9999).
constexpr double kMinDate = -657434.0;
// Exclusive upper bound; IsValidDateValue compares with <.
constexpr double kMaxDate = 2958466.0;

std::string FormatDouble(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "INF" : "-INF";
    char buf[64];
    // At most 15 significant digits, with an upper-case exponent: 0.1 gives "0.1", 1e20 gives
    // "1E+20".
    std::snprintf(buf, sizeof buf, "%.15G", value);
    return buf;
}

// US-English short date and long time, as the system writes a date variant: the date alone at
// midnight, the time alone on day 0.
std::string FormatDate(TDateTime value)
{
    // The range check comes first, so DecodeDate only ever sees dates in years 100 to 9999.
    if (!IsValidDateValue(value))
        OverflowError(VarType::Date, VarType::String);
    std::string out;
    char buf[64];
    // Round to whole seconds first, so 23:59:59.9 does not print as second 60.
    double secs = std::round(std::fabs(dt::TimeOf(value)) * dt::SecsPerDay);
    double day = dt::DateOf(value);
    // Seconds that round up to a whole day carry into the next day, one further from zero.
    if (secs >= dt::SecsPerDay) {
        secs = 0;
        day += value < 0 ? -1 : 1;
    }
    // The date is left out only for day 0 with a time, so the result is never empty. For example
    // 0.5 gives 43200 seconds and prints "12:00:00 PM" alone.
    if (day != 0 || secs == 0) {
        dt::DateParts d = dt::DecodeDate(day);
        std::snprintf(buf, sizeof buf, "%d/%d/%d", d.month, d.day, d.year);
        out = buf;
    }
    if (secs != 0) {
        int s = static_cast<int>(secs);
        int h = s / 3600, m = s / 60 % 60, sec = s % 60;
        // Hour 0 prints as 12 AM, hour 12 as 12 PM, hour 13 as 1 PM.
        int h12 = h % 12 == 0 ? 12 : h % 12;
        std::snprintf(buf, sizeof buf, "%d:%02d:%02d %s", h12, m, sec, h < 12 ? "AM" : "PM");
        if (!out.empty())
            out += ' ';
        out += buf;
    }
    return out;
}

bool ParseTime(std::string_view text, double& out)
{
    int h = 0, m = 0, s = 0;
    char ampm[3] = {0, 0, 0};
    std::string t(text);
    // n counts the fields read: "9:30:15 pm" gives 4, "9:30" gives 2. %2s takes at most two
    // characters of the suffix.
    int n = std::sscanf(t.c_str(), "%d:%d:%d %2s", &h, &m, &s, ampm);
    if (n < 2) {
        return false;
    }
    // With only two fields the first scan stopped where it expected seconds, so "9:30 PM" is
    // scanned again as hours, minutes and suffix.
    if (n == 2) {
        if (std::sscanf(t.c_str(), "%d:%d %2s", &h, &m, ampm) == 3)
            n = 4;
        s = 0;
    }
    std::string suffix = Lower(ampm);
    // With a suffix the hour must be 1 to 12: 12 AM becomes 0, 12 PM stays 12, 1 PM becomes 13.
    // Any other suffix is refused.
    if (!suffix.empty()) {
        if (h < 1 || h > 12)
            return false;
        if (suffix == "am")
            h = h % 12;
        else if (suffix == "pm")
            h = h % 12 + 12;
        else
            return false;
    }
    // Checked in 24-hour form for every input; seconds left out count as 0.
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59)
        return false;
    out = dt::EncodeTime(h, m, s, 0);
    return true;
}

// "yyyy-mm-dd", "m/d/yyyy", each optionally followed by a time; or a time alone.
bool ParseDate(std::string_view text, double& out)
{
    std::string s = Trim(text);
    int y = 0, mo = 0, d = 0, used = 0;
    double date = 0;
    bool haveDate = false;
    // The dashed form is tried first. %n records how many characters the date used, so the rest
    // can be read as a time.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3 ||
        std::sscanf(s.c_str(), "%2d/%2d/%4d%n", &mo, &d, &y, &used) == 3) {
        if (!dt::IsValidDate(y, mo, d))
            return false;
        date = dt::EncodeDate(y, mo, d);
        haveDate = true;
    }
    // When no date matched, used stays 0 and the whole text is read as a time.
    std::string rest = Trim(std::string_view(s).substr(static_cast<std::size_t>(used)));
    // Drops the 'T' that separates date and time in the ISO form.
    if (!rest.empty() && (rest[0] == 'T' || rest[0] == 't'))
        rest.erase(0, 1);
    double time = 0;
    if (!rest.empty() && !ParseTime(rest, time))
        return false;
    // Empty text, or text that is neither a date nor a time, fails.
    if (!haveDate && rest.empty())
        return false;
    out = dt::ComposeDateTime(date, time);
    return true;
}

} // namespace

bool IsValidDateValue(double value)
{
    // NaN fails both comparisons, so it is never a valid date.
    return value >= kMinDate && value < kMaxDate;
}

std::string VarTypeName(VarType type, bool isArray)
{
    const char* name = "Unknown";
    switch (type) {
    case VarType::Empty: name = "Empty"; break;
    case VarType::Null: name = "Null"; break;
    case VarType::Integer: name = "Integer"; break;
    case VarType::Double: name = "Double"; break;
    case VarType::Date: name = "Date"; break;
    case VarType::String: name = "String"; break;
    case VarType::Dispatch: name = "Dispatch"; break;
    case VarType::Boolean: name = "Boolean"; break;
    case VarType::Variant: name = "Variant"; break;
    }
    return isArray ? std::string("Array of ") + name : std::string(name);
}

// ---------------------------------------------------------------------------------------------
// Variant

Variant::Variant(DispatchPtr v) : type_(VarType::Dispatch), value_(std::move(v)) {}

// The tag is the element type; IsArray tells an array from a scalar by the payload alternative.
Variant::Variant(SafeArray array)
    : type_(array.ElementType()), value_(std::make_shared<SafeArray>(std::move(array)))
{
}

Variant Variant::Null()
{
    Variant v;
    v.type_ = VarType::Null;
    return v;
}

Variant Variant::FromDate(TDateTime value)
{
    // Date and Double share the double payload; only the tag differs.
    Variant v(value);
    v.type_ = VarType::Date;
    return v;
}

std::uint16_t Variant::VarTypeCode() const
{
    // An array of Double, for example, gives 5 | 0x2000 = 0x2005.
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(type_) | (IsArray() ? kVarArrayFlag : 0));
}

std::string Variant::ToString() const
{
    if (IsArray())
        CastError(type_, true, VarType::String);
    switch (type_) {
    case VarType::Empty: return {};
    case VarType::Integer: return std::to_string(AsIntegerRaw());
    case VarType::Double: return FormatDouble(AsDoubleRaw());
    case VarType::Date: return FormatDate(AsDoubleRaw());
    case VarType::String: return AsStringRaw();
    // The automation true is -1, so true prints as "-1".
    case VarType::Boolean: return AsBooleanRaw() ? "-1" : "0";
    // Null, Dispatch and Variant tags end here.
    default: CastError(type_, false, VarType::String);
    }
}

std::int32_t Variant::ToInteger() const
{
    if (IsArray())
        CastError(type_, true, VarType::Integer);
    std::int32_t out = 0;
    switch (type_) {
    case VarType::Empty: return 0;
    case VarType::Integer: return AsIntegerRaw();
    case VarType::Boolean: return AsBooleanRaw() ? -1 : 0;
    case VarType::Double:
    case VarType::Date:
        // A Date converts as its day number with the fraction rounded: 2.5 gives 2.
        if (!RoundToInt32(AsDoubleRaw(), out))
            OverflowError(type_, VarType::Integer);
        return out;
    case VarType::String: {
        double d = 0;
        // Text that is no number is a type mismatch, while a number that does not fit (such as
        // "1e999", read as infinity) is an overflow.
        if (!ParseNumber(AsStringRaw(), d))
            CastError(type_, false, VarType::Integer);
        if (!RoundToInt32(d, out))
            OverflowError(type_, VarType::Integer);
        return out;
    }
    default: CastError(type_, false, VarType::Integer);
    }
}

double Variant::ToDouble() const
{
    if (IsArray())
        CastError(type_, true, VarType::Double);
    switch (type_) {
    case VarType::Empty: return 0.0;
    case VarType::Integer: return AsIntegerRaw();
    case VarType::Boolean: return AsBooleanRaw() ? -1.0 : 0.0;
    case VarType::Double:
    case VarType::Date: return AsDoubleRaw();
    case VarType::String: {
        double d = 0;
        if (!ParseNumber(AsStringRaw(), d))
            CastError(type_, false, VarType::Double);
        // Infinity can only come from text too large for a double.
        if (!std::isfinite(d))
            OverflowError(type_, VarType::Double);
        return d;
    }
    default: CastError(type_, false, VarType::Double);
    }
}

bool Variant::ToBoolean() const
{
    if (IsArray())
        CastError(type_, true, VarType::Boolean);
    switch (type_) {
    case VarType::Empty: return false;
    case VarType::Integer: return AsIntegerRaw() != 0;
    case VarType::Boolean: return AsBooleanRaw();
    case VarType::Double:
    case VarType::Date: return AsDoubleRaw() != 0.0;
    case VarType::String: {
        // Case-insensitive "true" and "false", with or without '#', are matched first; otherwise
        // any number counts, non-zero meaning true: " 0.0 " gives false, "2" gives true.
        std::string s = Lower(Trim(AsStringRaw()));
        if (s == "true" || s == "#true#")
            return true;
        if (s == "false" || s == "#false#")
            return false;
        double d = 0;
        if (!ParseNumber(s, d))
            CastError(type_, false, VarType::Boolean);
        return d != 0.0;
    }
    default: CastError(type_, false, VarType::Boolean);
    }
}

TDateTime Variant::ToDate() const
{
    if (IsArray())
        CastError(type_, true, VarType::Date);
    double d = 0;
    switch (type_) {
    case VarType::Empty: return 0.0;
    case VarType::Integer: d = AsIntegerRaw(); break;
    // True becomes -1, which is a valid date, one day before day 0.
    case VarType::Boolean: d = AsBooleanRaw() ? -1.0 : 0.0; break;
    case VarType::Double:
    case VarType::Date: d = AsDoubleRaw(); break;
    case VarType::String:
        if (!ParseDate(AsStringRaw(), d))
            CastError(type_, false, VarType::Date);
        break;
    default: CastError(type_, false, VarType::Date);
    }
    // Checked for every source type, so Integer 3000000 overflows as a Date.
    if (!IsValidDateValue(d))
        OverflowError(type_, VarType::Date);
    return d;
}

DispatchPtr Variant::ToDispatch() const
{
    if (IsArray())
        CastError(type_, true, VarType::Dispatch);
    // Empty gives a null pointer without raising.
    if (type_ == VarType::Empty)
        return nullptr;
    if (type_ != VarType::Dispatch)
        CastError(type_, false, VarType::Dispatch);
    return std::get<DispatchPtr>(value_);
}

const SafeArray& Variant::Array() const
{
    if (!IsArray())
        throw OleError(DISP_E_TYPEMISMATCH, "Variant is not an array");
    return *std::get<std::shared_ptr<SafeArray>>(value_);
}

SafeArray& Variant::Array()
{
    if (!IsArray())
        throw OleError(DISP_E_TYPEMISMATCH, "Variant is not an array");
    auto& ptr = std::get<std::shared_ptr<SafeArray>>(value_);
    // Copy on write: copies of a Variant share one SafeArray, and non-const access from a copy
    // that still shares it takes its own copy first, so a write through one copy never shows in
    // the other.
    if (ptr.use_count() > 1)
        ptr = std::make_shared<SafeArray>(*ptr);
    return *ptr;
}

bool Variant::operator==(const Variant& other) const
{
    // Integer 1 and Double 1.0 are unequal, and so are an Integer array and an Integer scalar.
    if (type_ != other.type_ || IsArray() != other.IsArray())
        return false;
    if (IsArray())
        return Array() == other.Array();
    switch (type_) {
    case VarType::Empty:
    case VarType::Null: return true;
    // Objects are equal only when they are the same pointer.
    case VarType::Dispatch: return std::get<DispatchPtr>(value_) == std::get<DispatchPtr>(other.value_);
    // Compares the payloads with std::variant ==, so a Double NaN is never equal to itself.
    default: return value_ == other.value_;
    }
}

Variant ChangeType(const Variant& value, VarType type)
{
    switch (type) {
    case VarType::Empty: return Variant();
    case VarType::Null: return Variant::Null();
    case VarType::Integer: return Variant(value.ToInteger());
    case VarType::Double: return Variant(value.ToDouble());
    case VarType::Date: return Variant::FromDate(value.ToDate());
    case VarType::String: return Variant(value.ToString());
    case VarType::Boolean: return Variant(value.ToBoolean());
    case VarType::Dispatch: return Variant(value.ToDispatch());
    // Returns the value unchanged, arrays included; the other targets go through the To* methods,
    // which raise for arrays.
    case VarType::Variant: return value;
    }
    // Reached for a number that is none of the enumerators.
    throw OleError(DISP_E_BADVARTYPE, "Bad variant type");
}

// ---------------------------------------------------------------------------------------------
// SafeArray

SafeArray::SafeArray(VarType elementType, std::vector<ArrayBound> bounds)
    : elementType_(elementType), bounds_(std::move(bounds))
{
    if (bounds_.empty() || bounds_.size() > 2)
        throw OleError(E_INVALIDARG, "An array has one or two dimensions");
    std::int64_t total = 1;
    for (const ArrayBound& b : bounds_) {
        if (b.count < 0)
            throw OleError(E_INVALIDARG, "An array dimension cannot have a negative length");
        // lower + count - 1 is computed in 64 bits so it cannot overflow before the check.
        if (static_cast<std::int64_t>(b.lower) + b.count - 1 > std::numeric_limits<std::int32_t>::max())
            throw OleError(E_INVALIDARG, "An array's upper bound is out of range");
        // The product is checked after each dimension, so it stays within int64: 5000 by 5000 is
        // 25,000,000, above 16,777,216, and raises E_OUTOFMEMORY.
        total *= b.count;
        if (total > kMaxArrayElements)
            throw OleError(E_OUTOFMEMORY, "Array too large");
    }
    auto n = static_cast<std::size_t>(total);
    switch (elementType) {
    case VarType::Integer: data_ = std::vector<std::int32_t>(n); break;
    // Double and Date share one double vector; Boolean, Empty, Null and Dispatch element types
    // fall to the default and raise.
    case VarType::Double:
    case VarType::Date: data_ = std::vector<double>(n); break;
    case VarType::String: data_ = std::vector<std::string>(n); break;
    case VarType::Variant: data_ = std::vector<Variant>(n); break;
    default:
        throw OleError(DISP_E_BADVARTYPE, "Arrays of " + VarTypeName(elementType) + " are not supported");
    }
}

SafeArray SafeArray::Vector(VarType elementType, std::int32_t count, std::int32_t lower)
{
    return SafeArray(elementType, {ArrayBound{lower, count}});
}

const ArrayBound& SafeArray::Bound(int dim) const
{
    // dim counts from 1, so dim 1 is bounds_[0].
    if (dim < 1 || dim > Dimensions())
        throw OleError(DISP_E_BADINDEX, "Array dimension out of range");
    return bounds_[static_cast<std::size_t>(dim - 1)];
}

std::size_t SafeArray::ElementCount() const
{
    std::size_t n = 1;
    for (const ArrayBound& b : bounds_)
        n *= static_cast<std::size_t>(b.count);
    return n;
}

std::size_t SafeArray::Position(std::initializer_list<std::int32_t> indices) const
{
    if (indices.size() != bounds_.size())
        throw OleError(DISP_E_BADINDEX, "Wrong number of array indices");
    // The first index varies fastest: with bounds {lower 1, count 3} and {lower 0, count 2},
    // indices (2, 1) give offset 1 + 1 × 3 = 4.
    std::size_t position = 0, stride = 1;
    std::size_t dim = 0;
    for (std::int32_t index : indices) {
        const ArrayBound& b = bounds_[dim++];
        std::int64_t offset = static_cast<std::int64_t>(index) - b.lower;
        if (offset < 0 || offset >= b.count)
            throw OleError(DISP_E_BADINDEX, "Array index out of bounds");
        position += static_cast<std::size_t>(offset) * stride;
        stride *= static_cast<std::size_t>(b.count);
    }
    return position;
}

Variant SafeArray::Get(std::initializer_list<std::int32_t> indices) const
{
    return GetFlat(Position(indices));
}

void SafeArray::Put(std::initializer_list<std::int32_t> indices, const Variant& value)
{
    PutFlat(Position(indices), value);
}

Variant SafeArray::GetFlat(std::size_t position) const
{
    // The flat position must be below the product of all counts.
    if (position >= ElementCount())
        throw OleError(DISP_E_BADINDEX, "Array index out of bounds");
    switch (elementType_) {
    case VarType::Integer: return Variant(Integers()[position]);
    case VarType::Double: return Variant(Doubles()[position]);
    // Date elements come back tagged as Date, not Double.
    case VarType::Date: return Variant::FromDate(Doubles()[position]);
    case VarType::String: return Variant(Strings()[position]);
    default: return Variants()[position];
    }
}

void SafeArray::PutFlat(std::size_t position, const Variant& value)
{
    if (position >= ElementCount())
        throw OleError(DISP_E_BADINDEX, "Array index out of bounds");
    switch (elementType_) {
    // The value is converted before it is stored, so a failed conversion raises and leaves the
    // element as it was.
    case VarType::Integer: Integers()[position] = value.ToInteger(); break;
    case VarType::Double: Doubles()[position] = value.ToDouble(); break;
    case VarType::Date: Doubles()[position] = value.ToDate(); break;
    case VarType::String: Strings()[position] = value.ToString(); break;
    // Variant arrays keep the value as it is, arrays and objects included.
    default: Variants()[position] = value; break;
    }
}

bool SafeArray::operator==(const SafeArray& other) const
{
    // Equal only when the element type, every bound's lower and count, and every element match.
    return elementType_ == other.elementType_ && bounds_ == other.bounds_ && data_ == other.data_;
}

// ---------------------------------------------------------------------------------------------
// Late binding

Variant InvokeByRef(IDispatchLike& object, std::string_view name, std::initializer_list<Variant*> args)
{
    DispArgs call;
    call.reserve(args.size());
    // Each argument is passed by reference; after the call each value is moved back into the
    // caller's variable in the same order. If Invoke raises, nothing is copied back.
    for (Variant* v : args)
        call.push_back(DispArg{*v, true});
    Variant result = object.Invoke(name, call);
    std::size_t i = 0;
    for (Variant* v : args)
        *v = std::move(call[i++].value);
    return result;
}

void DispatchTable::Add(std::string name, Method method)
{
    // Names are stored lower-cased, and adding a name again replaces its method.
    methods_[Lower(name)] = std::move(method);
}

Variant DispatchTable::Invoke(std::string_view name, DispArgs& args)
{
    // The name is lower-cased for lookup, so "Foo" finds a method added as "foo".
    auto it = methods_.find(Lower(name));
    if (it == methods_.end())
        throw OleError(DISP_E_UNKNOWNNAME, "Method '" + std::string(name) + "' not supported by automation object");
    return it->second(args);
}

void RequireArgCount(const DispArgs& args, std::size_t count, std::string_view method)
{
    if (args.size() != count)
        throw OleError(DISP_E_BADPARAMCOUNT, std::string(method) + " expects " + std::to_string(count) +
                                                 " argument(s), got " + std::to_string(args.size()));
}

HRESULT ExceptionCode(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const OleError& e) {
        // A non-negative code becomes E_UNEXPECTED, so a thrown error always reports a failure
        // code.
        return e.Code() < 0 ? e.Code() : E_UNEXPECTED;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

std::string ExceptionText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // An OleError's message comes through what(); exceptions not derived from std::exception
        // get fixed text.
        return e.what();
    } catch (...) {
        return "Unknown exception";
    }
}

} // namespace platform
