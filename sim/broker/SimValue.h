#pragma once
// The simulator's own values: an owning tree that converts to and from the plugin ABI's borrowed
// views, plus the lenient conversions a broker applies to the arguments it receives.
#include "broker/BrokerPluginAbi.h"

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

constexpr std::int32_t kDispTypeMismatch = static_cast<std::int32_t>(0x80020005u);
constexpr std::int32_t kDispUnknownName = static_cast<std::int32_t>(0x80020006u);
constexpr std::int32_t kDispBadParamCount = static_cast<std::int32_t>(0x8002000Eu);
constexpr std::int32_t kFail = static_cast<std::int32_t>(0x80004005u);

// A failure the broker reports to its caller as an HRESULT with a message.
struct Failure : std::runtime_error {
    Failure(std::int32_t c, const std::string& text) : std::runtime_error(text), code(c) {}
    std::int32_t code;
};

struct Value {
    std::uint32_t type = CVZAD_EMPTY;
    std::int32_t i = 0;
    double d = 0;
    std::string s;
    std::uint32_t dims = 0;
    std::int32_t lower[2] = {0, 0};
    std::uint32_t count[2] = {0, 1};
    std::vector<Value> items;

    static Value Int(std::int32_t v) { Value r; r.type = CVZAD_INTEGER; r.i = v; return r; }
    static Value Dbl(double v) { Value r; r.type = CVZAD_DOUBLE; r.d = v; return r; }
    static Value Str(std::string v) { Value r; r.type = CVZAD_STRING; r.s = std::move(v); return r; }
    static Value Bool(bool v) { Value r; r.type = CVZAD_BOOLEAN; r.i = v ? -1 : 0; return r; }
    static Value Null() { Value r; r.type = CVZAD_NULL; return r; }
    // A one-dimensional array with lower bound 0.
    static Value Array(std::uint32_t elementType, std::vector<Value> elements)
    {
        Value r;
        r.type = CVZAD_ARRAY | elementType;
        r.dims = 1;
        r.count[0] = static_cast<std::uint32_t>(elements.size());
        r.count[1] = 1;
        r.items = std::move(elements);
        return r;
    }
    // A two-dimensional array of rows x columns, lower bounds 0; elements given row by row.
    static Value Table(std::uint32_t elementType, std::uint32_t rows, std::uint32_t columns, const std::vector<Value>& byRow)
    {
        Value r;
        r.type = CVZAD_ARRAY | elementType;
        r.dims = 2;
        r.count[0] = rows;
        r.count[1] = columns;
        r.items.resize(static_cast<std::size_t>(rows) * columns);
        for (std::uint32_t row = 0; row < rows; ++row)
            for (std::uint32_t col = 0; col < columns; ++col)
                r.items[row + static_cast<std::size_t>(col) * rows] = byRow[static_cast<std::size_t>(row) * columns + col];
        return r;
    }

    bool IsArray() const { return (type & CVZAD_ARRAY) != 0; }
};

Value FromAbi(const CVZAD_Value& v);

// Borrowed ABI views of owned values; the views live as long as this object and the values.
class AbiViews {
public:
    const CVZAD_Value* Make(const std::vector<Value>& values);
    const CVZAD_Value* Make(const Value& value) { return Make(std::vector<Value>{value}); }

private:
    CVZAD_Value View(const Value& v);
    std::deque<std::vector<CVZAD_Value>> storage_;
    std::deque<std::vector<Value>> owned_;
};

// Conversions as a late-bound callee applies them: raise kDispTypeMismatch when impossible.
std::int32_t ToInt(const Value& v);
double ToDouble(const Value& v);
std::string ToText(const Value& v);
// How a call log shows an argument.
std::string Describe(const Value& v);

} // namespace sim
