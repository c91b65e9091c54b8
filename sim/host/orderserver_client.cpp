// orderserver-client: creates a RoravIdirar on the session bus, calls members of IOrderServer with
// arguments from the command line and prints each reply, then releases the object.
//
//   orderserver-client [options] MEMBER [ARG...] [-- MEMBER [ARG...]]...
//
// Integer, Double and Boolean parameters take plain numbers (true/false for Booleans). Variant
// parameters take a typed literal:
//   empty | null | i:42 | d:1.5 | date:2024-03-05 | b:true | s:TEXT | TEXT (a string)
//   ai:1,2,3 | ad:1.5,2 | as:ES,NQ | adate:2024-03-05,2024-03-06   (1-D arrays, lower bound 0)
// Options:
//   --no-release   leave the object to be released when the client leaves the bus
//   --timeout MS   time-out of each call (default 25000)
//   --dest NAME    bus name (default CVOrderServerZAD.RoravIdirar)
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/TypeLibrary.h"
#include "platform/DBusVariant.h"

using platform::SafeArray;
using platform::Variant;
using platform::VarType;

namespace {

// Lists every IOrderServer member from the type library with only its in parameters; "(qv)" is
// shown as Variant, and other types as their signature letter.
void Usage()
{
    std::fprintf(stderr,
                 "usage: orderserver-client [--no-release] [--timeout MS] [--dest NAME] MEMBER [ARG...] [-- MEMBER [ARG...]]...\n"
                 "Variant arguments: empty | null | i:N | d:X | date:YYYY-MM-DD | b:true | s:TEXT | TEXT |\n"
                 "                   ai:1,2 | ad:1.5,2 | as:A,B | adate:D1,D2\nMembers:\n");
    for (const platform::ComMethod& m : typelib::IOrderServer().methods) {
        std::string line = std::string("  ") + m.name;
        for (const platform::ComParam& p : m.params)
            if (!p.out)
                line += std::string(" ") + p.name + ":" + (std::string(p.type) == "(qv)" ? "Variant" : p.type);
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// Exits with 2 for usage and argument errors by default; bus and CreateInstance failures pass 1.
[[noreturn]] void Fail(const std::string& text, int code = 2)
{
    std::fprintf(stderr, "orderserver-client: %s\n", text.c_str());
    std::exit(code);
}

// Builds a 1-D vector with one element per comma-separated item, each put as a String Variant; an
// empty list gives zero elements rather than one empty item.
Variant ArrayOf(VarType type, const QString& list)
{
    const QStringList items = list.isEmpty() ? QStringList() : list.split(QLatin1Char(','));
    SafeArray a = SafeArray::Vector(type, static_cast<std::int32_t>(items.size()));
    for (int i = 0; i < items.size(); ++i)
        a.Put({i}, Variant(items[i].toStdString()));
    return Variant(std::move(a));
}

// "empty" and "null" are matched without case. The text before the first colon, lowercased, picks
// the type; with no colon, a colon at position 0 or an unknown prefix, the whole text becomes a
// String, so "x:5" stays "x:5" while "s:a:b" gives "a:b". Conversion errors from the To functions
// propagate to main.
Variant ParseVariant(const QString& text)
{
    const QString lower = text.toLower();
    if (lower == QLatin1String("empty"))
        return Variant();
    if (lower == QLatin1String("null"))
        return Variant::Null();
    const int colon = text.indexOf(QLatin1Char(':'));
    const QString kind = colon > 0 ? text.left(colon).toLower() : QString();
    const QString rest = text.mid(colon + 1);
    const Variant asText(rest.toStdString());
    if (kind == QLatin1String("i"))
        return Variant(asText.ToInteger());
    if (kind == QLatin1String("d"))
        return Variant(asText.ToDouble());
    if (kind == QLatin1String("date"))
        return Variant::FromDate(asText.ToDate());
    if (kind == QLatin1String("b"))
        return Variant(asText.ToBoolean());
    if (kind == QLatin1String("s"))
        return asText;
    if (kind == QLatin1String("ai"))
        return ArrayOf(VarType::Integer, rest);
    if (kind == QLatin1String("ad"))
        return ArrayOf(VarType::Double, rest);
    if (kind == QLatin1String("as"))
        return ArrayOf(VarType::String, rest);
    if (kind == QLatin1String("adate"))
        return ArrayOf(VarType::Date, rest);
    return Variant(text.toStdString());
}

// Integer, Double and Boolean parameters convert the plain text through Variant; every other type,
// including "(qv)", goes through ParseVariant and VariantToDBus.
QVariant ParseArg(const platform::ComParam& p, const QString& text)
{
    const std::string type = p.type;
    const Variant v(text.toStdString());
    if (type == "i")
        return QVariant(v.ToInteger());
    if (type == "d")
        return QVariant(v.ToDouble());
    if (type == "b")
        return QVariant(v.ToBoolean());
    return platform::VariantToDBus(ParseVariant(text));
}

// Arrays print the array type name, every dimension's bounds and every element in flat order,
// recursively.
std::string Show(const Variant& v)
{
    if (v.IsArray()) {
        const SafeArray& a = v.Array();
        std::string out = platform::VarTypeName(v.Type(), true);
        for (const platform::ArrayBound& b : a.Bounds())
            out += " [" + std::to_string(b.lower) + ".." + std::to_string(b.upper()) + "]";
        out += " {";
        for (std::size_t i = 0; i < a.ElementCount(); ++i)
            out += (i ? ", " : "") + Show(a.GetFlat(i));
        return out + "}";
    }
    switch (v.Type()) {
    case VarType::Empty:
    case VarType::Null: return platform::VarTypeName(v.Type());
    case VarType::String: return "String \"" + v.ToString() + "\"";
    default: return platform::VarTypeName(v.Type()) + " " + v.ToString();
    }
}

// Mirrors ParseArg for out parameters: plain values for i, d and b, the typed text of Show for the
// rest.
std::string ShowOut(const platform::ComParam& p, const QVariant& value)
{
    const std::string type = p.type;
    if (type == "i")
        return std::to_string(value.toInt());
    if (type == "d")
        return Variant(value.toDouble()).ToString();
    if (type == "b")
        return value.toBool() ? "true" : "false";
    return Show(platform::VariantFromDBus(value));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    platform::RegisterDBusVariantType();
    QStringList args = app.arguments().mid(1);
    bool release = true;
    int timeout = 25000;
    QString dest = QString::fromLatin1(typelib::kOrderServerProgId);
    // Options are read only before the first argument not starting with "--"; a lone "--" also
    // ends them. An option missing its value falls through to the unknown-option failure.
    while (!args.isEmpty() && args.front().startsWith(QLatin1String("--"))) {
        const QString opt = args.takeFirst();
        if (opt == QLatin1String("--no-release"))
            release = false;
        else if (opt == QLatin1String("--timeout") && !args.isEmpty())
            timeout = args.takeFirst().toInt();
        else if (opt == QLatin1String("--dest") && !args.isEmpty())
            dest = args.takeFirst();
        else if (opt == QLatin1String("--"))
            break;
        else
            Fail("unknown option " + opt.toStdString());
    }
    // With no member given, the member list is printed and the exit code is 2.
    if (args.isEmpty()) {
        Usage();
        return 2;
    }
    // Split into calls at "--" and check them all before creating anything.
    std::vector<QStringList> calls(1);
    // "A 1 -- B" splits into the calls {A, 1} and {B}; empty groups from a leading or doubled "--"
    // are skipped below.
    for (const QString& a : args) {
        if (a == QLatin1String("--"))
            calls.emplace_back();
        else
            calls.back() << a;
    }
    struct Prepared {
        const platform::ComMethod* method;
        QList<QVariant> in;
    };
    std::vector<Prepared> prepared;
    // Every call is resolved and its arguments parsed before the bus is touched, so an error in
    // the last call creates no object.
    for (const QStringList& call : calls) {
        if (call.isEmpty())
            continue;
        const platform::ComMethod* m = typelib::IOrderServer().Find(call.front());
        if (!m)
            Fail("no member " + call.front().toStdString() + " (run without arguments for the list)");
        Prepared p{m, {}};
        // Starts at 1 because call[0] is the member name; in parameters consume arguments in
        // declaration order and out parameters are skipped.
        int next = 1;
        for (const platform::ComParam& param : m->params) {
            if (param.out)
                continue;
            if (next >= call.size())
                Fail(std::string(m->name) + ": missing argument " + param.name);
            try {
                p.in << ParseArg(param, call[next++]);
            } catch (const std::exception& e) {
                Fail(std::string(m->name) + ": argument " + param.name + ": " + e.what());
            }
        }
        // The argument count must match the in parameters exactly.
        if (next != call.size())
            Fail(std::string(m->name) + ": too many arguments");
        prepared.push_back(p);
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        Fail("no session bus", 1);
    // Only the bus name follows --dest; the factory path and interface are fixed.
    QDBusMessage create = QDBusMessage::createMethodCall(dest, QStringLiteral("/Factory"),
                                                         QStringLiteral("CVOrderServerZAD.IClassFactory"),
                                                         QStringLiteral("CreateInstance"));
    QDBusMessage made = bus.call(create, QDBus::Block, timeout);
    if (made.type() != QDBusMessage::ReplyMessage) {
        std::string text = "CreateInstance: " + made.errorName().toStdString() + ": " + made.errorMessage().toStdString();
        // Nobody serves the name and the bus knows no program to start for it.
        if (made.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown"))
            text += "\n  No order server on this session bus: start it here (scripts/run, or build/bin/CVOrderServerZAD),"
                    "\n  or register it once (build/bin/CVOrderServerZAD -regserver) so that the bus starts it.";
        Fail(text, 1);
    }
    const QString path = made.arguments().value(0).value<QDBusObjectPath>().path();
    std::printf("object %s\n", path.toStdString().c_str());

    int status = 0;
    // Calls run in order, each blocking up to the time-out; a failed call prints its error and
    // sets status 1, and the later calls still run.
    for (const Prepared& p : prepared) {
        QDBusMessage call = QDBusMessage::createMethodCall(dest, path, QLatin1String(typelib::IOrderServer().name),
                                                           QLatin1String(p.method->name));
        call.setArguments(p.in);
        QDBusMessage reply = bus.call(call, QDBus::Block, timeout);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            std::printf("%s: error %s: %s\n", p.method->name, reply.errorName().toStdString().c_str(),
                        reply.errorMessage().toStdString().c_str());
            status = 1;
            continue;
        }
        std::printf("%s: ok\n", p.method->name);
        // Out values are matched to the out parameters by position in the reply.
        int i = 0;
        for (const platform::ComParam& param : p.method->params) {
            if (!param.out)
                continue;
            std::printf("  %s = %s\n", param.name, ShowOut(param, reply.arguments().value(i++)).c_str());
        }
    }
    // The object is released unless --no-release was given; a failed Release also sets status 1.
    if (release) {
        QDBusMessage rel = QDBusMessage::createMethodCall(dest, path, QStringLiteral("CVOrderServerZAD.IUnknown"),
                                                          QStringLiteral("Release"));
        QDBusMessage reply = bus.call(rel, QDBus::Block, timeout);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            std::printf("Release: error %s\n", reply.errorMessage().toStdString().c_str());
            status = 1;
        }
    }
    // stdout is flushed so the replies are written before the exit status is returned.
    std::fflush(stdout);
    return status;
}
