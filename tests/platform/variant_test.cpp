/*
 * Exercises the Variant value type, its SafeArray container and late-bound calls through
 * DispatchTable, with failures reported as the HRESULT carried by a thrown OleError. CodeOf turns
 * a throwing call into that code, so table rows can list an expected value next to an expected
 * error. The tests cover text forms, coercion to integer, double, boolean and date with range
 * checks, ChangeType and the type tag in equality, arrays with lower bounds and copy semantics,
 * by-reference write-back, and how arbitrary exceptions map to codes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/Variant.h"

using namespace platform;

namespace {

// Returns the code of an OleError thrown by f, or S_OK if f returns normally; any other exception
// type is not caught here, so it fails the test instead of being read as a code.
HRESULT CodeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const OleError& e) {
        return e.Code();
    }
    return S_OK;
}

// One row of the ToString table: a label printed on failure, the variant, and its expected text.
struct TextCase {
    const char* name;
    Variant value;
    const char* text;
};

TEST(VariantTest, ToStringTable)
{
    // Booleans print as -1 and 0, and large or small doubles switch to an exponent with a sign and
    // two digits. A date with a zero fraction prints without a time, and one with a zero day part
    // prints only the time, as in 12:30:00 AM; day 0.0 itself still prints as the date 12/30/1899.
    const TextCase cases[] = {
        {"empty", Variant(), ""},
        {"integer", Variant(-42), "-42"},
        {"double", Variant(1.5), "1.5"},
        {"double integral", Variant(3.0), "3"},
        {"double fraction", Variant(0.1), "0.1"},
        {"double large", Variant(1e20), "1E+20"},
        {"double small", Variant(1.5e-7), "1.5E-07"},
        {"string", Variant("ESZ6"), "ESZ6"},
        {"true", Variant(true), "-1"},
        {"false", Variant(false), "0"},
        {"date only", Variant::FromDate(dt::EncodeDate(2024, 3, 5)), "3/5/2024"},
        {"date time", Variant::FromDate(dt::EncodeDateTime(2024, 3, 5, 15, 4, 5, 0)), "3/5/2024 3:04:05 PM"},
        {"time only", Variant::FromDate(dt::EncodeTime(0, 30, 0, 0)), "12:30:00 AM"},
        {"epoch", Variant::FromDate(0.0), "12/30/1899"},
    };
    // The row name is streamed so a failing row can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(c.value.ToString(), c.text) << c.name;
}

TEST(VariantTest, NoTextFormRaisesTypeMismatch)
{
    // An array, Null and a dispatch object have no text form, so each one must raise a type
    // mismatch rather than produce a string.
    Variant array(SafeArray::Vector(VarType::Integer, 2));
    auto obj = std::make_shared<DispatchTable>();
    for (const Variant& v : {Variant::Null(), array, Variant(DispatchPtr(obj))}) {
        EXPECT_EQ(CodeOf([&] { v.ToString(); }), DISP_E_TYPEMISMATCH) << VarTypeName(v.Type(), v.IsArray());
    }
}

struct IntCase {
    Variant value;
    std::int32_t expected;
    HRESULT error;
};

TEST(VariantTest, ToIntegerRoundsHalfToEvenAndChecksRange)
{
    // Halves round to even: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2, while 2.6 gives 3. Text
    // may carry blanks, a sign or a fraction ("1.5" gives 2). The range is that of int32, so
    // 2147483648.0, NaN, infinity and an 11-digit string overflow. Text that does not parse,
    // including "" and "nan", is a type mismatch. Empty converts to 0, but Null raises.
    const IntCase cases[] = {
        {Variant(), 0, S_OK},
        {Variant(2.5), 2, S_OK},
        {Variant(3.5), 4, S_OK},
        {Variant(-2.5), -2, S_OK},
        {Variant(2.6), 3, S_OK},
        {Variant(true), -1, S_OK},
        {Variant(" 17 "), 17, S_OK},
        {Variant("+8"), 8, S_OK},
        {Variant("1.5"), 2, S_OK},
        {Variant(2147483647.0), 2147483647, S_OK},
        {Variant(-2147483648.0), std::numeric_limits<std::int32_t>::min(), S_OK},
        {Variant(2147483648.0), 0, DISP_E_OVERFLOW},
        {Variant(std::nan("")), 0, DISP_E_OVERFLOW},
        {Variant(std::numeric_limits<double>::infinity()), 0, DISP_E_OVERFLOW},
        {Variant("99999999999"), 0, DISP_E_OVERFLOW},
        {Variant("abc"), 0, DISP_E_TYPEMISMATCH},
        {Variant(""), 0, DISP_E_TYPEMISMATCH},
        {Variant("nan"), 0, DISP_E_TYPEMISMATCH},
        {Variant("12x"), 0, DISP_E_TYPEMISMATCH},
        {Variant::Null(), 0, DISP_E_TYPEMISMATCH},
    };
    for (const auto& c : cases) {
        std::int32_t got = 0;
        HRESULT hr = CodeOf([&] { got = c.value.ToInteger(); });
        EXPECT_EQ(hr, c.error) << c.value.ToString();
        // After a throw, got keeps its 0, so the value is compared only on success.
        if (hr == S_OK) {
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST(VariantTest, ToDoubleAndBoolean)
{
    EXPECT_DOUBLE_EQ(Variant("1.25").ToDouble(), 1.25);
    EXPECT_DOUBLE_EQ(Variant(7).ToDouble(), 7.0);
    EXPECT_DOUBLE_EQ(Variant(true).ToDouble(), -1.0);
    // Text beyond the double range overflows, but the word "inf" is not read as a number at all.
    EXPECT_EQ(CodeOf([] { Variant("1e999").ToDouble(); }), DISP_E_OVERFLOW);
    EXPECT_EQ(CodeOf([] { Variant("inf").ToDouble(); }), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(CodeOf([] { Variant::Null().ToDouble(); }), DISP_E_TYPEMISMATCH);
    // Boolean text is matched in any case, and numeric text counts as true when nonzero, so "2" is
    // true.
    EXPECT_TRUE(Variant("True").ToBoolean());
    EXPECT_FALSE(Variant("false").ToBoolean());
    EXPECT_TRUE(Variant("2").ToBoolean());
    EXPECT_FALSE(Variant(0.0).ToBoolean());
    EXPECT_EQ(CodeOf([] { Variant("maybe").ToBoolean(); }), DISP_E_TYPEMISMATCH);
}

TEST(VariantTest, ToDateParsesTextAndChecksRange)
{
    // Both ISO order and month/day/year with a 12-hour clock are parsed, and a time may omit its
    // seconds.
    EXPECT_DOUBLE_EQ(Variant("2024-03-05").ToDate(), dt::EncodeDate(2024, 3, 5));
    EXPECT_DOUBLE_EQ(Variant("3/5/2024 3:04:05 PM").ToDate(), dt::EncodeDateTime(2024, 3, 5, 15, 4, 5, 0));
    EXPECT_DOUBLE_EQ(Variant("2024-03-05 09:30").ToDate(), dt::EncodeDateTime(2024, 3, 5, 9, 30, 0, 0));
    // A day that does not exist is a type mismatch, while a well-formed number past the date range
    // overflows.
    EXPECT_EQ(CodeOf([] { Variant("2024-02-30").ToDate(); }), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(CodeOf([] { Variant(1e12).ToDate(); }), DISP_E_OVERFLOW);
    // Text of a date variant reads back as the same date.
    Variant d = Variant::FromDate(dt::EncodeDateTime(2031, 12, 31, 23, 59, 58, 0));
    // This round trip holds because the date has whole seconds and the text keeps seconds.
    EXPECT_DOUBLE_EQ(Variant(d.ToString()).ToDate(), d.ToDate());
}

TEST(VariantTest, DatesOutsideTheirRangeRaiseInsteadOfBecomingText)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double outside[] = {std::nan(""), inf, -inf, 1e308, -1e308, 2958466.0 /* 1 Jan 10000 */, -657435.0};
    for (double d : outside) {
        SCOPED_TRACE(d);
        const Variant date = Variant::FromDate(d);
        EXPECT_EQ(CodeOf([&] { date.ToString(); }), DISP_E_OVERFLOW);
        EXPECT_EQ(CodeOf([&] { date.ToDate(); }), DISP_E_OVERFLOW);
        EXPECT_FALSE(IsValidDateValue(d));
        // The value is scaled far past the date range; NaN stays NaN. The decoder must reject each
        // one with std::out_of_range.
        EXPECT_THROW(dt::DecodeDate(d * 1e6), std::out_of_range);
    }
    // The ends of the range still have their text.
    EXPECT_EQ(Variant::FromDate(-657434.0).ToString(), "1/1/100");
    // The .5 fraction is half a day, so the last valid day shows its noon time.
    EXPECT_EQ(Variant::FromDate(2958465.5).ToString(), "12/31/9999 12:00:00 PM");
}

TEST(VariantTest, ChangeTypeKeepsTypeTags)
{
    // Equality includes the type tag, so these checks also prove the result's type, not only its
    // value.
    EXPECT_EQ(ChangeType(Variant("5"), VarType::Integer), Variant(5));
    EXPECT_EQ(ChangeType(Variant(5), VarType::String), Variant("5"));
    EXPECT_EQ(ChangeType(Variant(1.0), VarType::Date).Type(), VarType::Date);
    EXPECT_EQ(ChangeType(Variant(0), VarType::Boolean), Variant(false));
    // Converting to Null discards the value.
    EXPECT_TRUE(ChangeType(Variant(3), VarType::Null).IsNull());
    // Date and Double hold the same number but are different variants.
    EXPECT_FALSE(Variant::FromDate(1.0) == Variant(1.0));
    EXPECT_FALSE(Variant() == Variant::Null());
}

TEST(SafeArrayTest, TwoDimensionsWithLowerBounds)
{
    // Each pair is a lower bound and an element count: {1, 3} covers 1..3 and {-1, 2} covers
    // -1..0, which gives the upper bounds 3 and 0.
    SafeArray a(VarType::Double, {{1, 3}, {-1, 2}});
    EXPECT_EQ(a.Dimensions(), 2);
    EXPECT_EQ(a.Bound(1).upper(), 3);
    EXPECT_EQ(a.Bound(2).upper(), 0);
    a.Put({1, -1}, Variant(1.5));
    // "2.25" is stored as the Double 2.25, so Get returns a Double variant.
    a.Put({3, 0}, Variant("2.25"));  // converted to the element type
    EXPECT_EQ(a.Get({1, -1}), Variant(1.5));
    EXPECT_EQ(a.Get({3, 0}), Variant(2.25));
    // First index varies fastest in storage.
    EXPECT_DOUBLE_EQ(a.Doubles()[0], 1.5);
    // Element (3, 0) sits at offset (3 - 1) + (0 - (-1)) * 3 = 5, because the first dimension has
    // 3 elements.
    EXPECT_DOUBLE_EQ(a.Doubles()[5], 2.25);
    // 0 is below the first lower bound, {1} has the wrong number of indices, and "x" cannot become
    // a Double.
    EXPECT_EQ(CodeOf([&] { a.Get({0, 0}); }), DISP_E_BADINDEX);
    EXPECT_EQ(CodeOf([&] { a.Get({1}); }), DISP_E_BADINDEX);
    EXPECT_EQ(CodeOf([&] { a.Put({2, 0}, Variant("x")); }), DISP_E_TYPEMISMATCH);
}

TEST(SafeArrayTest, ElementTypesAndLimits)
{
    SafeArray dates = SafeArray::Vector(VarType::Date, 1);
    // A Double put into a Date array comes back tagged as Date.
    dates.Put({0}, Variant(45000.5));
    EXPECT_EQ(dates.Get({0}).Type(), VarType::Date);

    // The third argument is the lower bound, so the valid indices are 5 and 6.
    SafeArray vars = SafeArray::Vector(VarType::Variant, 2, 5);
    vars.Put({5}, Variant::Null());
    vars.Put({6}, Variant(SafeArray::Vector(VarType::String, 1)));
    EXPECT_TRUE(vars.Get({5}).IsNull());
    EXPECT_TRUE(vars.Get({6}).IsArray());

    // Zero dimensions and three dimensions are both rejected, as is a negative count.
    EXPECT_EQ(CodeOf([] { SafeArray(VarType::Integer, {}); }), E_INVALIDARG);
    EXPECT_EQ(CodeOf([] { SafeArray(VarType::Integer, {{0, 1}, {0, 1}, {0, 1}}); }), E_INVALIDARG);
    EXPECT_EQ(CodeOf([] { SafeArray(VarType::Integer, {{0, -1}}); }), E_INVALIDARG);
    // 2^20 by 2^20 elements cannot be allocated and is reported as E_OUTOFMEMORY rather than
    // E_INVALIDARG.
    EXPECT_EQ(CodeOf([] { SafeArray(VarType::Integer, {{0, 1 << 20}, {0, 1 << 20}}); }), E_OUTOFMEMORY);
    // A lower bound of 2147483647 with two elements would push the upper bound past the int32
    // range.
    EXPECT_EQ(CodeOf([] { SafeArray(VarType::Integer, {{2147483647, 2}}); }), E_INVALIDARG);
    // Boolean is not accepted as an element type.
    EXPECT_EQ(CodeOf([] { SafeArray(VarType::Boolean, {{0, 1}}); }), DISP_E_BADVARTYPE);
    // An empty dimension is allowed.
    EXPECT_EQ(SafeArray::Vector(VarType::Double, 0).ElementCount(), 0u);
}

TEST(SafeArrayTest, VariantCopiesAreIndependent)
{
    Variant a(SafeArray::Vector(VarType::Integer, 2));
    // Copying the Variant copies its array, so the write through b leaves a's element at its
    // initial 0.
    Variant b = a;
    b.Array().Put({0}, Variant(9));
    EXPECT_EQ(a.Array().Get({0}), Variant(0));
    EXPECT_EQ(b.Array().Get({0}), Variant(9));
}

TEST(LateBindingTest, ByRefChangesComeBackAndNamesIgnoreCase)
{
    DispatchTable obj;
    // The handler writes to args[i].value, and InvokeByRef copies those values back into the
    // caller's variants through the pointers it was given.
    obj.Add("SubmitOrder", [](DispArgs& args) {
        RequireArgCount(args, 2, "SubmitOrder");
        args[0].value = Variant(args[0].value.ToInteger() + 1);
        args[1].value = Variant("changed");
        return Variant(77);
    });
    Variant a(1), b("x");
    // The lowercase name still finds "SubmitOrder", because lookup ignores case.
    EXPECT_EQ(InvokeByRef(obj, "submitorder", {&a, &b}), Variant(77));
    EXPECT_EQ(a, Variant(2));
    EXPECT_EQ(b, Variant("changed"));

    EXPECT_EQ(CodeOf([&] { InvokeByRef(obj, "Nope", {}); }), DISP_E_UNKNOWNNAME);
    // One argument against the required two makes RequireArgCount raise DISP_E_BADPARAMCOUNT.
    EXPECT_EQ(CodeOf([&] { InvokeByRef(obj, "SubmitOrder", {&a}); }), DISP_E_BADPARAMCOUNT);
}

TEST(LateBindingTest, ExceptionCodes)
{
    // Pairs the code and text that ExceptionCode and ExceptionText derive from the caught
    // exception, or S_OK and an empty string if nothing was thrown.
    auto codeOf = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return std::make_pair(ExceptionCode(std::current_exception()), ExceptionText(std::current_exception()));
        }
        return std::make_pair(S_OK, std::string());
    };
    EXPECT_EQ(codeOf([] { throw OleError(DISP_E_OVERFLOW, "ov"); }), std::make_pair(DISP_E_OVERFLOW, std::string("ov")));
    // A positive code is not a failure HRESULT, so it is mapped to E_UNEXPECTED.
    EXPECT_EQ(codeOf([] { throw OleError(5, "positive"); }).first, E_UNEXPECTED);
    // A standard exception also becomes E_UNEXPECTED but keeps its what() text.
    EXPECT_EQ(codeOf([] { throw std::runtime_error("boom"); }), std::make_pair(E_UNEXPECTED, std::string("boom")));
}

} // namespace
