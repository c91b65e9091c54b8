#pragma once
// How automation values travel on the bus (docs/wire.md is the contract):
// a Variant is the struct (qv): its OLE type number and a payload whose D-Bus type follows from it.
//   Empty 0 / Null 1    payload ignored (sent as i 0)
//   Integer 3           i
//   Double 5, Date 7    d
//   String 8            s
//   Boolean 11          b
//   array 0x2000|elem   (a(ii)X): per dimension (lower bound, count), then the elements with the
//                       first index varying fastest; X is ai, ad (Double, Date), as or a(qv)
// Integer, Double and Boolean parameters of a method travel as plain i, d and b.
#include <QDBusArgument>
#include <QString>
#include <QVariant>

#include "platform/Variant.h"

namespace platform {

// D-Bus signature of a tagged Variant.
inline constexpr const char* kVariantSignature = "(qv)";

// Registers the D-Bus marshalling of platform::Variant (call once before using it in messages).
void RegisterDBusVariantType();

// A Variant as a message argument with signature (qv). Raises OleError (DISP_E_BADVARTYPE) for a
// value that cannot travel (an object reference).
QVariant VariantToDBus(const Variant& value);
// A message argument back to a Variant. Raises OleError (E_INVALIDARG) with a clear message when
// the argument is not a well-formed tagged Variant: wrong signature, unknown tag, payload of the
// wrong type, bounds that do not match the elements, too many dimensions or elements.
Variant VariantFromDBus(const QVariant& argument);

// D-Bus error names used for automation failures.
inline constexpr const char* kErrorInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kErrorPrefix = "CVOrderServerZAD.Error.";
// The error name for an HRESULT: CVOrderServerZAD.Error.HR80020005 and so on.
QString ErrorNameForCode(HRESULT code);
// The HRESULT back from such a name; E_FAIL for any other name.
HRESULT CodeFromErrorName(const QString& name);

} // namespace platform

Q_DECLARE_METATYPE(platform::Variant)

QDBusArgument& operator<<(QDBusArgument& arg, const platform::Variant& value);
const QDBusArgument& operator>>(const QDBusArgument& arg, platform::Variant& value);
