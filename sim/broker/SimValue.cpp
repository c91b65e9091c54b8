/*
 * Converts between the simulator's owning Value tree and the ABI's CVZAD_Value views, in both
 * directions, and gives the conversions and log text used for arguments. FromAbi makes a deep copy
 * of an incoming view. AbiViews keeps copies of outgoing values, plus the view arrays that point
 * into them, in deques that outlive each call.
 */
#include "SimValue.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim {

// Copies recursively. For one-dimensional arrays the second count is forced to 1, so the element
// total is count[0] alone. A null items pointer yields no elements whatever the counts say.
Value FromAbi(const CVZAD_Value& v)
{
    Value r;
    r.type = v.type;
    if (v.type & CVZAD_ARRAY) {
        r.dims = v.dims;
        r.lower[0] = v.lower[0];
        r.lower[1] = v.lower[1];
        r.count[0] = v.count[0];
        r.count[1] = v.dims == 2 ? v.count[1] : 1;
        const std::size_t n = static_cast<std::size_t>(r.count[0]) * r.count[1];
        r.items.reserve(n);
        for (std::size_t k = 0; k < n && v.items; ++k)
            r.items.push_back(FromAbi(v.items[k]));
        return r;
    }
    switch (v.type) {
    case CVZAD_INTEGER:
    case CVZAD_BOOLEAN:
        r.i = v.integer;
        break;
    case CVZAD_DOUBLE:
    case CVZAD_DATE:
        r.d = v.real;
        break;
    case CVZAD_STRING:
        // A null text reads as an empty string.
        r.s.assign(v.text ? v.text : "", v.text ? v.text_length : 0);
        break;
    default:
        break;
    }
    return r;
}

// The view borrows v.s and the item arrays kept in storage_. A deque never moves its elements on
// push_back, so earlier data() pointers stay valid.
CVZAD_Value AbiViews::View(const Value& v)
{
    CVZAD_Value r{};
    r.type = v.type;
    r.integer = v.i;
    r.real = v.d;
    if (v.type == CVZAD_STRING) {
        r.text = v.s.data();
        r.text_length = static_cast<std::uint32_t>(v.s.size());
    }
    if (v.IsArray()) {
        r.dims = v.dims;
        r.lower[0] = v.lower[0];
        r.lower[1] = v.lower[1];
        r.count[0] = v.count[0];
        r.count[1] = v.count[1];
        std::vector<CVZAD_Value> items;
        items.reserve(v.items.size());
        for (const auto& item : v.items)
            items.push_back(View(item));
        storage_.push_back(std::move(items));
        r.items = storage_.back().data();
    }
    return r;
}

// Copies the values into owned_ first so the views point at those copies rather than the caller's,
// which may go away.
const CVZAD_Value* AbiViews::Make(const std::vector<Value>& values)
{
    owned_.push_back(values);
    std::vector<CVZAD_Value> views;
    views.reserve(values.size());
    for (const auto& v : owned_.back())
        views.push_back(View(v));
    storage_.push_back(std::move(views));
    return storage_.back().data();
}

std::int32_t ToInt(const Value& v)
{
    switch (v.type) {
    case CVZAD_EMPTY:
        return 0;
    case CVZAD_INTEGER:
    case CVZAD_BOOLEAN:
        return v.i;
    case CVZAD_DOUBLE:
        // Rounds half away from zero: 2.5 gives 3 and -2.5 gives -3. Dates are not accepted here.
        return static_cast<std::int32_t>(std::lround(v.d));
    case CVZAD_STRING: {
        char* end = nullptr;
        long n = std::strtol(v.s.c_str(), &end, 10);
        // The whole text must parse: "12" gives 12, while "12x" and "" are type mismatches.
        if (!v.s.empty() && end && *end == '\0')
            return static_cast<std::int32_t>(n);
        break;
    }
    default:
        break;
    }
    throw Failure(kDispTypeMismatch, "Type mismatch");
}

double ToDouble(const Value& v)
{
    switch (v.type) {
    case CVZAD_EMPTY:
        return 0;
    case CVZAD_INTEGER:
    case CVZAD_BOOLEAN:
        return v.i;
    case CVZAD_DOUBLE:
    case CVZAD_DATE:
        return v.d;
    case CVZAD_STRING: {
        char* end = nullptr;
        double n = std::strtod(v.s.c_str(), &end);
        if (!v.s.empty() && end && *end == '\0')
            return n;
        break;
    }
    default:
        break;
    }
    throw Failure(kDispTypeMismatch, "Type mismatch");
}

std::string ToText(const Value& v)
{
    char buf[64];
    switch (v.type) {
    case CVZAD_EMPTY:
        return "";
    case CVZAD_STRING:
        return v.s;
    case CVZAD_INTEGER:
        return std::to_string(v.i);
    case CVZAD_BOOLEAN:
        return v.i ? "True" : "False";
    case CVZAD_DOUBLE:
    case CVZAD_DATE:
        // With %.15g, 0.1 prints as "0.1".
        std::snprintf(buf, sizeof buf, "%.15g", v.d);
        return buf;
    default:
        break;
    }
    throw Failure(kDispTypeMismatch, "Type mismatch");
}

// Arrays are shown as their items in storage order, for example "[1,2]". A type ToText cannot
// convert raises its type mismatch here as well.
std::string Describe(const Value& v)
{
    if (v.IsArray()) {
        std::string r = "[";
        for (std::size_t k = 0; k < v.items.size(); ++k)
            r += (k ? "," : "") + Describe(v.items[k]);
        return r + "]";
    }
    switch (v.type) {
    case CVZAD_EMPTY:
        return "Empty";
    case CVZAD_NULL:
        return "Null";
    case CVZAD_STRING:
        // The call log keeps thousands of calls: an absurdly long text goes in by its start.
        return "\"" + (v.s.size() <= 1000 ? v.s : v.s.substr(0, 1000) + "...") + "\"";
    default:
        return ToText(v);
    }
}

} // namespace sim
