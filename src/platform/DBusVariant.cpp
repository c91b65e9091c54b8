/*
 * Converts platform::Variant to and from the D-Bus struct (qv) and back. Writing puts the OLE type
 * code and a payload chosen by the value's type into the struct. Reading checks the signature,
 * reads tag and payload, and rebuilds the value in ReadTagged; anything malformed raises OleError
 * with E_INVALIDARG. Arrays travel as one of four payload structs, each holding its (lower, count)
 * bounds and then its elements: ArrayPayload builds them on the way out, and ReadArray checks
 * signature, bounds and element count on the way in. VariantToDBus and VariantFromDBus register
 * the metatypes once before any marshalling, and VariantToDBus refuses object references.
 */
#include "platform/DBusVariant.h"

#include <QDBusMetaType>
#include <QDBusVariant>
#include <QList>

#include <mutex>

namespace {

// One array dimension on the wire, marshalled as (ii): lower bound first, then element count.
struct WireBound {
    qint32 lower = 0;
    qint32 count = 0;
};

// Array payloads, one per element representation: (a(ii)X).
struct IntArrayPayload {
    QList<WireBound> bounds;
    QList<qint32> data;
};
struct DoubleArrayPayload {
    QList<WireBound> bounds;
    QList<double> data;
};
struct StringArrayPayload {
    QList<WireBound> bounds;
    QStringList data;
};
// ReadArray never reads this struct whole; it walks the element list itself so that it can close
// the argument when an element fails.
struct VariantArrayPayload {
    QList<WireBound> bounds;
    QList<platform::Variant> data;
};

} // namespace

// These declarations sit outside the anonymous namespace because Q_DECLARE_METATYPE specialises a
// template at global scope.
Q_DECLARE_METATYPE(WireBound)
Q_DECLARE_METATYPE(IntArrayPayload)
Q_DECLARE_METATYPE(DoubleArrayPayload)
Q_DECLARE_METATYPE(StringArrayPayload)
Q_DECLARE_METATYPE(VariantArrayPayload)

namespace {

QDBusArgument& operator<<(QDBusArgument& arg, const WireBound& b)
{
    arg.beginStructure();
    arg << b.lower << b.count;
    arg.endStructure();
    return arg;
}
// Reads in the same order operator<< writes; a different order would swap lower bound and count.
const QDBusArgument& operator>>(const QDBusArgument& arg, WireBound& b)
{
    arg.beginStructure();
    arg >> b.lower >> b.count;
    arg.endStructure();
    return arg;
}

// One template for all four payload structs, giving (a(ii)X): the bounds array, then the data
// array inside one struct, with X following from the element type of the data list.
template <class P>
QDBusArgument& WritePayload(QDBusArgument& arg, const P& p)
{
    arg.beginStructure();
    arg << p.bounds << p.data;
    arg.endStructure();
    return arg;
}
// Expects the signature to match P already; ReadArray compares it before calling, so no payload is
// read against the wrong layout.
template <class P>
const QDBusArgument& ReadPayload(const QDBusArgument& arg, P& p)
{
    arg.beginStructure();
    arg >> p.bounds >> p.data;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& a, const IntArrayPayload& p) { return WritePayload(a, p); }
QDBusArgument& operator<<(QDBusArgument& a, const DoubleArrayPayload& p) { return WritePayload(a, p); }
QDBusArgument& operator<<(QDBusArgument& a, const StringArrayPayload& p) { return WritePayload(a, p); }
QDBusArgument& operator<<(QDBusArgument& a, const VariantArrayPayload& p) { return WritePayload(a, p); }
const QDBusArgument& operator>>(const QDBusArgument& a, IntArrayPayload& p) { return ReadPayload(a, p); }
const QDBusArgument& operator>>(const QDBusArgument& a, DoubleArrayPayload& p) { return ReadPayload(a, p); }
const QDBusArgument& operator>>(const QDBusArgument& a, StringArrayPayload& p) { return ReadPayload(a, p); }
const QDBusArgument& operator>>(const QDBusArgument& a, VariantArrayPayload& p) { return ReadPayload(a, p); }

using platform::OleError;
using platform::Variant;
using platform::VarType;

// Every decoding failure goes through here, so the caller always gets E_INVALIDARG with the same
// "Malformed variant: " prefix.
[[noreturn]] void Malformed(const std::string& what)
{
    throw OleError(platform::E_INVALIDARG, "Malformed variant: " + what);
}

// A date outside the automation range (NaN, infinite, before year 100 or after 9999) has no
// calendar form; refused at the door like a non-finite number.
void CheckDate(double value)
{
    if (!platform::IsValidDateValue(value))
        Malformed("a Date must be a day count from year 100 to 9999");
}

QList<WireBound> BoundsOf(const platform::SafeArray& a)
{
    QList<WireBound> out;
    for (const platform::ArrayBound& b : a.Bounds())
        out.append(WireBound{b.lower, b.count});
    return out;
}

// Date shares the double payload because a date is a day count. Every element type not named here,
// including Variant, falls to the (qv) element list, with each element marshalled by operator<<
// below.
QVariant ArrayPayload(const platform::SafeArray& a)
{
    switch (a.ElementType()) {
    case VarType::Integer: {
        IntArrayPayload p{BoundsOf(a), QList<qint32>(a.Integers().begin(), a.Integers().end())};
        return QVariant::fromValue(p);
    }
    case VarType::Double:
    case VarType::Date: {
        DoubleArrayPayload p{BoundsOf(a), QList<double>(a.Doubles().begin(), a.Doubles().end())};
        return QVariant::fromValue(p);
    }
    case VarType::String: {
        StringArrayPayload p{BoundsOf(a), {}};
        p.data.reserve(static_cast<qsizetype>(a.Strings().size()));
        for (const std::string& s : a.Strings())
            p.data.append(QString::fromStdString(s));
        return QVariant::fromValue(p);
    }
    default: {
        VariantArrayPayload p{BoundsOf(a), QList<Variant>(a.Variants().begin(), a.Variants().end())};
        return QVariant::fromValue(p);
    }
    }
}

// The signature expected when reading; nullptr marks an element type that has no array form on
// read, which ReadArray refuses before it looks at the payload.
const char* PayloadSignature(VarType element)
{
    switch (element) {
    case VarType::Integer: return "(a(ii)ai)";
    case VarType::Double:
    case VarType::Date: return "(a(ii)ad)";
    case VarType::String: return "(a(ii)as)";
    case VarType::Variant: return "(a(ii)a(qv))";
    default: return nullptr;
    }
}

// Checks the bounds against the elements that came with them and makes the array.
platform::SafeArray MakeArray(VarType element, const QList<WireBound>& bounds, qsizetype elements)
{
    // An empty bounds list is refused as well as three or more dimensions.
    if (bounds.isEmpty() || bounds.size() > 2)
        Malformed("an array has one or two dimensions, got " + std::to_string(bounds.size()));
    std::vector<platform::ArrayBound> b;
    // The product is kept in 64 bits: two non-negative 32-bit counts multiply to less than 2^62,
    // so it cannot overflow. For example, bounds (1,3) and (0,2) describe 6 elements, and a data
    // list of 5 is refused.
    qint64 total = 1;
    for (const WireBound& w : bounds) {
        if (w.count < 0)
            Malformed("negative array length");
        b.push_back(platform::ArrayBound{w.lower, w.count});
        total *= w.count;
    }
    if (total != elements)
        Malformed("array bounds describe " + std::to_string(total) + " elements but " + std::to_string(elements) +
                  " were sent");
    return platform::SafeArray(element, std::move(b));
}

// The checks run in order: known element type, then a still unread QDBusArgument, then the exact
// signature, and only then the elements. Each of the first three cases is refused before any data
// is read.
Variant ReadArray(VarType element, const QVariant& payload)
{
    const char* expected = PayloadSignature(element);
    if (!expected)
        Malformed("arrays of " + platform::VarTypeName(element) + " are not supported");
    // A payload that was already unmarshalled into a plain type, or any other type, is not
    // accepted as an array.
    if (payload.metaType() != QMetaType::fromType<QDBusArgument>())
        Malformed("the payload of an array must be " + std::string(expected));
    const QDBusArgument inner = qvariant_cast<QDBusArgument>(payload);
    if (inner.currentSignature() != QLatin1String(expected))
        Malformed("the payload of an array of " + platform::VarTypeName(element) + " must be " + expected +
                  ", got " + inner.currentSignature().toStdString());
    switch (element) {
    case VarType::Integer: {
        IntArrayPayload p;
        inner >> p;
        platform::SafeArray a = MakeArray(element, p.bounds, p.data.size());
        // MakeArray has already checked that the bounds describe exactly p.data.size() elements
        // before this copy.
        std::copy(p.data.begin(), p.data.end(), a.Integers().begin());
        return Variant(std::move(a));
    }
    case VarType::Double:
    case VarType::Date: {
        DoubleArrayPayload p;
        inner >> p;
        // Every date is checked before the array is built, so one out-of-range element refuses the
        // whole array.
        if (element == VarType::Date)
            for (double d : p.data)
                CheckDate(d);
        platform::SafeArray a = MakeArray(element, p.bounds, p.data.size());
        std::copy(p.data.begin(), p.data.end(), a.Doubles().begin());
        return Variant(std::move(a));
    }
    case VarType::String: {
        StringArrayPayload p;
        inner >> p;
        platform::SafeArray a = MakeArray(element, p.bounds, p.data.size());
        for (qsizetype i = 0; i < p.data.size(); ++i)
            a.Strings()[static_cast<std::size_t>(i)] = p.data[i].toStdString();
        return Variant(std::move(a));
    }
    default: {
        // Elements one by one, so a malformed element raises before anything else is read.
        inner.beginStructure();
        QList<WireBound> bounds;
        inner >> bounds;
        std::vector<Variant> items;
        inner.beginArray();
        try {
            while (!inner.atEnd()) {
                Variant v;
                inner >> v;
                items.push_back(std::move(v));
            }
        } catch (...) {
            // Every level entered holds a reference to the whole message: left open, a refused
            // call would keep its message alive and count against the connection's limit of
            // unprocessed data, until the bus connection stops reading altogether.
            inner.endArray();
            inner.endStructure();
            throw;
        }
        inner.endArray();
        inner.endStructure();
        // The bounds are checked only after every element has been read, since the element count
        // is known only then.
        platform::SafeArray a = MakeArray(element, bounds, static_cast<qsizetype>(items.size()));
        std::move(items.begin(), items.end(), a.Variants().begin());
        return Variant(std::move(a));
    }
    }
}

Variant ReadTagged(quint16 tag, const QVariant& payload)
{
    // With the array flag set, the low byte is the element type. Any other bit set is refused: for
    // example, 0x2003 is an Integer array, while 0x6003 is an unknown tag.
    if (tag & platform::kVarArrayFlag) {
        if (tag & ~(platform::kVarArrayFlag | 0xFFu))
            Malformed("unknown type tag " + std::to_string(tag));
        return ReadArray(static_cast<VarType>(tag & 0xFF), payload);
    }
    // The payload's type must match exactly; an Integer sent as d is refused, not converted.
    auto require = [&](QMetaType type, const char* sig) {
        if (payload.metaType() != type)
            Malformed("a " + platform::VarTypeName(static_cast<VarType>(tag)) + " payload must be " + sig);
    };
    switch (static_cast<VarType>(tag)) {
    // Empty and Null ignore whatever payload came with them.
    case VarType::Empty: return Variant();
    case VarType::Null: return Variant::Null();
    case VarType::Integer:
        require(QMetaType::fromType<int>(), "i");
        return Variant(static_cast<std::int32_t>(payload.toInt()));
    case VarType::Double:
        require(QMetaType::fromType<double>(), "d");
        return Variant(payload.toDouble());
    case VarType::Date:
        require(QMetaType::fromType<double>(), "d");
        CheckDate(payload.toDouble());
        return Variant::FromDate(payload.toDouble());
    case VarType::String:
        require(QMetaType::fromType<QString>(), "s");
        return Variant(payload.toString().toStdString());
    case VarType::Boolean:
        require(QMetaType::fromType<bool>(), "b");
        return Variant(payload.toBool());
    default: Malformed("unknown type tag " + std::to_string(tag));
    }
}

} // namespace

// Empty, Null and any other scalar type without a case send the payload i 0. Wrapping the payload
// in QDBusVariant makes it travel as v, so the receiver learns its D-Bus type from the message.
QDBusArgument& operator<<(QDBusArgument& arg, const platform::Variant& value)
{
    QVariant payload;
    if (value.IsArray()) {
        payload = ArrayPayload(value.Array());
    } else {
        switch (value.Type()) {
        case VarType::Integer: payload = QVariant::fromValue<qint32>(value.AsIntegerRaw()); break;
        case VarType::Double:
        case VarType::Date: payload = QVariant::fromValue(value.AsDoubleRaw()); break;
        case VarType::String: payload = QVariant::fromValue(QString::fromStdString(value.AsStringRaw())); break;
        case VarType::Boolean: payload = QVariant::fromValue(value.AsBooleanRaw()); break;
        default: payload = QVariant::fromValue<qint32>(0); break;
        }
    }
    arg.beginStructure();
    arg << static_cast<quint16>(value.VarTypeCode()) << QDBusVariant(payload);
    arg.endStructure();
    return arg;
}

// The signature is checked before the structure is entered. Tag and payload are read and the
// struct closed before ReadTagged judges them, so a rejected value leaves no level open.
const QDBusArgument& operator>>(const QDBusArgument& arg, platform::Variant& value)
{
    if (arg.currentSignature() != QLatin1String(platform::kVariantSignature))
        Malformed("expected (qv), got " + arg.currentSignature().toStdString());
    arg.beginStructure();
    quint16 tag = 0;
    QDBusVariant payload;
    arg >> tag >> payload;
    arg.endStructure();
    value = ReadTagged(tag, payload.variant());
    return arg;
}

namespace platform {

namespace {
// Object references cannot travel; arrays of them are refused by SafeArray already.
void CheckWireable(const Variant& value)
{
    // Only arrays of Variant can hold an object reference at this point, so only their elements
    // are checked, recursively through nested arrays.
    if (value.IsArray()) {
        if (value.Type() == VarType::Variant)
            for (const Variant& v : value.Array().Variants())
                CheckWireable(v);
        return;
    }
    if (value.Type() == VarType::Dispatch)
        throw OleError(DISP_E_BADVARTYPE, "An object reference cannot be sent over the bus");
}
} // namespace

void RegisterDBusVariantType()
{
    // call_once keeps registration to a single run even with concurrent callers. Both entry points
    // call this function, so their callers need not.
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<WireBound>();
        qDBusRegisterMetaType<QList<WireBound>>();
        qDBusRegisterMetaType<Variant>();
        qDBusRegisterMetaType<QList<Variant>>();
        qDBusRegisterMetaType<IntArrayPayload>();
        qDBusRegisterMetaType<DoubleArrayPayload>();
        qDBusRegisterMetaType<StringArrayPayload>();
        qDBusRegisterMetaType<VariantArrayPayload>();
    });
}

QVariant VariantToDBus(const Variant& value)
{
    RegisterDBusVariantType();
    CheckWireable(value);
    return QVariant::fromValue(value);
}

Variant VariantFromDBus(const QVariant& argument)
{
    RegisterDBusVariantType();
    // Returned as stored, without the tag and payload checks that apply to bus input.
    if (argument.metaType() == QMetaType::fromType<Variant>())
        return argument.value<Variant>();  // came from this process without a bus in between
    if (argument.metaType() != QMetaType::fromType<QDBusArgument>())
        Malformed("expected (qv)");
    const QDBusArgument arg = qvariant_cast<QDBusArgument>(argument);
    Variant v;
    arg >> v;
    return v;
}

// The code is written as eight upper-case hex digits with leading zeros, so 0x80020005 gives
// HR80020005 and 1 gives HR00000001.
QString ErrorNameForCode(HRESULT code)
{
    return QString::fromLatin1(kErrorPrefix) + QStringLiteral("HR") +
           QString::number(static_cast<quint32>(code), 16).rightJustified(8, QLatin1Char('0')).toUpper();
}

// Lower-case hex parses too. A name without the prefix, a suffix that is not hex, or one too large
// for 32 bits gives E_FAIL.
HRESULT CodeFromErrorName(const QString& name)
{
    const QString prefix = QString::fromLatin1(kErrorPrefix) + QStringLiteral("HR");
    if (!name.startsWith(prefix))
        return E_FAIL;
    bool ok = false;
    quint32 code = name.mid(prefix.size()).toUInt(&ok, 16);
    return ok ? static_cast<HRESULT>(code) : E_FAIL;
}

} // namespace platform
