// A tagged Variant as it arrives off the bus. Each input is turned into a method call whose body
// is one (qv) with any well-formed D-Bus content (valid tags with the right, wrong or nested
// payloads, arbitrary types, bounds and counts), sent by libdbus over a private peer connection
// to a Qt server that reads it the way the automation server does. The reader must either give
// a Variant or refuse with OleError, and release everything it read either way.
#include <dbus/dbus.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServer>
#include <QDBusVirtualObject>
#include <QDir>
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>

#include "FuzzInput.h"
#include "platform/DBusVariant.h"

namespace {

constexpr int kMaxDepth = 4;

class Reader : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        for (const QVariant& arg : message.arguments()) {
            try {
                platform::VariantFromDBus(arg);
            } catch (const platform::OleError&) {
            }
        }
        connection.send(message.createReply());
        return true;
    }
};

DBusConnection* Client = nullptr;

// The server side lives on a thread of its own with its own event loop, since the fuzzer's
// thread blocks in libdbus while a call is out.
void StartServer()
{
    static int argc = 1;
    static char name[] = "variant_fuzz";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    platform::RegisterDBusVariantType();
    auto* thread = new QThread;
    thread->start();
    std::promise<QString> address;
    auto* holder = new QObject;
    holder->moveToThread(thread);
    QMetaObject::invokeMethod(holder, [&address, holder] {
        auto* server = new QDBusServer(QStringLiteral("unix:tmpdir=") + QDir::tempPath(), holder);
        QObject::connect(server, &QDBusServer::newConnection, holder, [](const QDBusConnection& connection) {
            QDBusConnection(connection).registerVirtualObject(QStringLiteral("/"), new Reader,
                                                              QDBusConnection::SubPath);
        });
        address.set_value(server->address());
    });
    const std::string where = address.get_future().get().toStdString();
    DBusError error;
    dbus_error_init(&error);
    Client = dbus_connection_open_private(where.c_str(), &error);
    if (Client == nullptr) {
        std::fprintf(stderr, "variant_fuzz: cannot connect: %s\n", error.message);
        std::abort();
    }
}

// Long strings left in this message: one is enough to test the reader, and more only slow the
// writer down (thousands of array elements, each 70 KB, made single inputs take over a second).
int LongStringsLeft = 0;
// Array elements left in this message, for the same reason: nested arrays of 5000 multiplied into
// messages of several megabytes that took longer to write than to read.
int ElementsLeft = 0;

// D-Bus strings must be UTF-8; the reader sees every code point class, controls and NUL-free.
std::string Text(FuzzInput& in)
{
    std::string raw = in.Bytes(48);
    std::string out;
    for (unsigned char c : raw) {
        if (c == 0)
            out += "\xC3\xA9";
        else if (c < 0x80)
            out += static_cast<char>(c);
        else if (c < 0xC0)
            out += "\xE2\x82\xAC";
        else
            out += "\xF0\x9F\x98\x80";
    }
    if (in.Byte() == 0xFF && LongStringsLeft > 0) {
        --LongStringsLeft;
        out += std::string(70000, 'x');
    } // a long one now and then
    return out;
}

// A type: its D-Bus signature. Leans towards the shapes the reader knows.
std::string RandomType(FuzzInput& in, int depth)
{
    static const char* known[] = {"i", "d", "s", "b", "(a(ii)ai)", "(a(ii)ad)", "(a(ii)as)", "(a(ii)a(qv))",
                                  "(qv)", "a(qv)", "a(ii)", "q", "u", "x", "(ii)"};
    const std::uint8_t pick = in.Byte();
    if (pick < 128 || depth >= kMaxDepth)
        return known[pick % (depth >= kMaxDepth ? 4 : std::size(known))];
    switch (pick % 8) {
    case 0: return "a" + RandomType(in, depth + 1);
    case 1: {
        std::string s = "(";
        const int n = 1 + in.Byte() % 3;
        for (int i = 0; i < n; ++i)
            s += RandomType(in, depth + 1);
        return s + ")";
    }
    case 2: return "v";
    case 3: return "a{s" + RandomType(in, depth + 1) + "}";
    case 4: return "y";
    case 5: return "n";
    case 6: return "t";
    default: return "o";
    }
}

// End of the complete type that starts at sig[pos].
std::size_t TypeEnd(const std::string& sig, std::size_t pos)
{
    int open = 0;
    for (std::size_t i = pos; i < sig.size(); ++i) {
        const char c = sig[i];
        if (c == '(' || c == '{')
            ++open;
        else if (c == ')' || c == '}')
            --open;
        else if (c == 'a')
            continue;
        if (open == 0)
            return i + 1;
    }
    return sig.size();
}

void AppendValue(DBusMessageIter* it, const std::string& type, FuzzInput& in, int depth);

void AppendTagged(DBusMessageIter* it, FuzzInput& in, int depth)
{
    static const std::uint16_t tags[] = {0, 1, 3, 5, 7, 8, 11, 12, 0x2003, 0x2005, 0x2007, 0x2008, 0x200B, 0x200C};
    DBusMessageIter st;
    dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
    const std::uint8_t t = in.Byte();
    dbus_uint16_t tag = t < 224 ? tags[t % std::size(tags)] : in.Take<std::uint16_t>();
    dbus_message_iter_append_basic(&st, DBUS_TYPE_UINT16, &tag);
    AppendValue(&st, "v", in, depth + 1);
    dbus_message_iter_close_container(it, &st);
}

void AppendValue(DBusMessageIter* it, const std::string& type, FuzzInput& in, int depth)
{
    switch (type[0]) {
    case 'y': { unsigned char v = in.Byte(); dbus_message_iter_append_basic(it, DBUS_TYPE_BYTE, &v); return; }
    case 'b': { dbus_bool_t v = in.Byte() & 1; dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &v); return; }
    case 'n': { auto v = in.Take<dbus_int16_t>(); dbus_message_iter_append_basic(it, DBUS_TYPE_INT16, &v); return; }
    case 'q': { auto v = in.Take<dbus_uint16_t>(); dbus_message_iter_append_basic(it, DBUS_TYPE_UINT16, &v); return; }
    case 'i': { auto v = in.Take<dbus_int32_t>(); dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &v); return; }
    case 'u': { auto v = in.Take<dbus_uint32_t>(); dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &v); return; }
    case 'x': { auto v = in.Take<dbus_int64_t>(); dbus_message_iter_append_basic(it, DBUS_TYPE_INT64, &v); return; }
    case 't': { auto v = in.Take<dbus_uint64_t>(); dbus_message_iter_append_basic(it, DBUS_TYPE_UINT64, &v); return; }
    case 'd': {
        static const double special[] = {0.0, -0.0, 1e308, -1e308, 5e-324, __builtin_nan(""), __builtin_inf(),
                                         -__builtin_inf(), 2958466.0, -693594.0};
        const std::uint8_t k = in.Byte();
        double v = k < 200 ? in.Take<double>() : special[k % std::size(special)];
        dbus_message_iter_append_basic(it, DBUS_TYPE_DOUBLE, &v);
        return;
    }
    case 's': {
        const std::string s = Text(in);
        const char* p = s.c_str();
        dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
        return;
    }
    case 'o': { const char* p = "/x"; dbus_message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &p); return; }
    case 'g': { const char* p = "i"; dbus_message_iter_append_basic(it, DBUS_TYPE_SIGNATURE, &p); return; }
    case 'v': {
        // Inside a tagged Variant's payload: often another tagged Variant's shape.
        std::string inner = depth >= kMaxDepth ? "i" : RandomType(in, depth);
        DBusMessageIter v;
        dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, inner.c_str(), &v);
        AppendValue(&v, inner, in, depth + 1);
        dbus_message_iter_close_container(it, &v);
        return;
    }
    case 'a': {
        const std::string element = type.substr(1, TypeEnd(type, 1) - 1);
        DBusMessageIter a;
        dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, element.c_str(), &a);
        std::uint8_t n = in.Byte();
        std::size_t count = n < 240 ? n % 9 : (n == 255 ? 5000 : n);
        for (std::size_t i = 0; i < count && (!in.Empty() || i < 3) && ElementsLeft > 0; ++i, --ElementsLeft) {
            if (element[0] == '{') {
                DBusMessageIter e;
                dbus_message_iter_open_container(&a, DBUS_TYPE_DICT_ENTRY, nullptr, &e);
                AppendValue(&e, element.substr(1, 1), in, depth + 1);
                AppendValue(&e, element.substr(2, element.size() - 3), in, depth + 1);
                dbus_message_iter_close_container(&a, &e);
            } else {
                AppendValue(&a, element, in, depth + 1);
            }
        }
        dbus_message_iter_close_container(it, &a);
        return;
    }
    case '(': {
        if (type == "(qv)") {
            AppendTagged(it, in, depth);
            return;
        }
        DBusMessageIter st;
        dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
        for (std::size_t pos = 1; pos < type.size() - 1;) {
            const std::size_t end = TypeEnd(type, pos);
            AppendValue(&st, type.substr(pos, end - pos), in, depth + 1);
            pos = end;
        }
        dbus_message_iter_close_container(it, &st);
        return;
    }
    default: std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput in(data, size);
    LongStringsLeft = 1;
    ElementsLeft = 20000;
    DBusMessage* call = dbus_message_new_method_call(nullptr, "/", "fuzz.Variant", "Take");
    DBusMessageIter body;
    dbus_message_iter_init_append(call, &body);
    AppendTagged(&body, in, 0);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(Client, call, 10000, &error);
    dbus_message_unref(call);
    if (reply == nullptr) {
        std::fprintf(stderr, "variant_fuzz: no answer: %s\n", error.message);
        std::abort(); // the reader hung or the server died
    }
    dbus_message_unref(reply);
    return 0;
}
