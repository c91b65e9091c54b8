// Tagged variants through a real bus: an echo service on one connection, the caller on another.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>

#include <cmath>

#include "platform/DBusVariant.h"

using namespace platform;

// Streams as a D-Bus (ii) struct, so a QList of it gives the a(ii) bounds list that the hand-built
// array payloads below need; the second field is the element count, as the bounds cases show.
struct TestBound {
    qint32 lower = 0;
    qint32 count = 0;
};
Q_DECLARE_METATYPE(TestBound)

QDBusArgument& operator<<(QDBusArgument& a, const TestBound& b)
{
    a.beginStructure();
    a << b.lower << b.count;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, TestBound& b)
{
    a.beginStructure();
    a >> b.lower >> b.count;
    a.endStructure();
    return a;
}

namespace {

// Decodes every argument and sends it back, or answers the decoding error.
class Echo : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    // Decodes each argument with VariantFromDBus and encodes it again with VariantToDBus, so a
    // normal reply exercises both directions. The first OleError stops the loop and answers an
    // error named by ErrorNameForCode. Both paths return true, so the bus library sends no reply
    // of its own.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        QList<QVariant> out;
        try {
            for (const QVariant& a : message.arguments())
                out << VariantToDBus(VariantFromDBus(a));
        } catch (const OleError& e) {
            connection.send(message.createErrorReply(ErrorNameForCode(e.Code()), QString::fromStdString(e.what())));
            return true;
        }
        connection.send(message.createReply(out));
        return true;
    }
};

class DBusVariantTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        RegisterDBusVariantType();
        // Server and client use separate named connections, so each call crosses the session bus
        // and its values are really marshaled.
        server_ = new QDBusConnection(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "echo-server"));
        client_ = new QDBusConnection(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "echo-client"));
        ASSERT_TRUE(server_->isConnected()) << "needs a session bus (run under dbus-run-session)";
        // The virtual object takes every call on "/echo" whatever its interface, so the
        // "test.Echo" interface used by Call needs no declaration.
        server_->registerVirtualObject("/echo", &echo_);
    }
    static void TearDownTestSuite()
    {
        // Unregisters before disconnecting so no late message reaches echo_; the deletes only drop
        // the heap copies.
        server_->unregisterObject("/echo");
        QDBusConnection::disconnectFromBus("echo-server");
        QDBusConnection::disconnectFromBus("echo-client");
        delete server_;
        delete client_;
    }

    // Sends asynchronously and keeps the event loop turning while waiting. The 15 s loop limit
    // exceeds the call's own 10 s time-out, so a lost answer normally ends as a time-out error
    // reply.
    static QDBusMessage Call(const QList<QVariant>& args)
    {
        QDBusMessage m = QDBusMessage::createMethodCall(server_->baseService(), "/echo", "test.Echo", "Echo");
        m.setArguments(args);
        QDBusPendingCall call = client_->asyncCall(m, 10000);
        QElapsedTimer t;
        t.start();
        while (!call.isFinished() && t.elapsed() < 15000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return call.reply();
    }

    // Every encoded value must come back as the (qv) struct: a 16-bit tag plus a variant payload.
    // An empty reply yields a default Variant, so the caller's comparison fails rather than
    // reading past the list.
    static Variant RoundTrip(const Variant& v)
    {
        QDBusMessage reply = Call({VariantToDBus(v)});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        EXPECT_EQ(reply.signature(), "(qv)");
        return reply.arguments().isEmpty() ? Variant() : VariantFromDBus(reply.arguments().front());
    }

    // Builds a (qv) by hand with any tag and payload, skipping VariantToDBus, so the decoder can
    // be fed combinations the encoder would not produce.
    static QVariant Raw(quint16 tag, const QVariant& payload)
    {
        QDBusArgument a;
        a.beginStructure();
        a << tag << QDBusVariant(payload);
        a.endStructure();
        return QVariant::fromValue(a);
    }

    static inline QDBusConnection* server_ = nullptr;
    static inline QDBusConnection* client_ = nullptr;
    static inline Echo echo_;
};

TEST_F(DBusVariantTest, EveryKindKeepsItsTypeAndValue)
{
    // Bounds {1,2} and {-3,3} give 2 × 3 = 6 elements with nonzero lower bounds; PutFlat fills
    // them with 0, 0.5, … 2.5.
    SafeArray twoD(VarType::Double, {{1, 2}, {-3, 3}});
    for (int i = 0; i < 6; ++i)
        twoD.PutFlat(static_cast<std::size_t>(i), Variant(i * 0.5));
    // Two strings indexed from 7, hence Put at 7 and 8; the second string holds non-ASCII
    // characters.
    SafeArray strings = SafeArray::Vector(VarType::String, 2, 7);
    strings.Put({7}, Variant("ESZ6"));
    strings.Put({8}, Variant("Grüße"));
    // Three integers indexed -1..1; only index 1 is set to -5.
    SafeArray ints = SafeArray::Vector(VarType::Integer, 3, -1);
    ints.Put({1}, Variant(-5));
    SafeArray dates = SafeArray::Vector(VarType::Date, 1);
    dates.Put({0}, Variant(45000.25));
    // A variant array whose elements each keep their own kind, one of them a nested integer array.
    SafeArray nested = SafeArray::Vector(VarType::Variant, 4);
    nested.Put({0}, Variant::Null());
    nested.Put({1}, Variant(true));
    nested.Put({2}, Variant(SafeArray(ints)));
    nested.Put({3}, Variant::FromDate(1.5));

    // The minimum int32 is written as -2147483647 - 1 because the literal 2147483648 does not fit
    // an int. Empty and Null are separate cases, as are the empty string and the empty array.
    const Variant cases[] = {
        Variant(), Variant::Null(), Variant(std::int32_t{-2147483647 - 1}), Variant(3.25), Variant::FromDate(45000.5),
        Variant(""), Variant("a\"b"), Variant(true), Variant(false), Variant(std::nan("")),
        Variant(SafeArray::Vector(VarType::Double, 0)), Variant(twoD), Variant(strings), Variant(ints),
        Variant(dates), Variant(nested),
    };
    for (const Variant& v : cases) {
        Variant back = RoundTrip(v);
        EXPECT_EQ(back.VarTypeCode(), v.VarTypeCode());
        // NaN never equals itself, so that one case only checks that a NaN came back.
        if (v.Type() == VarType::Double && !v.IsArray() && std::isnan(v.AsDoubleRaw()))
            EXPECT_TRUE(std::isnan(back.AsDoubleRaw()));
        else
            EXPECT_TRUE(back == v) << VarTypeName(v.Type(), v.IsArray()) << " " << (v.IsArray() ? "" : v.ToString());
    }
    // Checks that the lower bounds 1 and -3 return, not only the element values.
    EXPECT_EQ(RoundTrip(Variant(twoD)).Array().Bounds(), twoD.Bounds());
}

TEST_F(DBusVariantTest, MalformedValuesGetAClearError)
{
    // Both lists are ai, so the payload is (aiai) instead of the (a(ii)ai) an integer array needs.
    QDBusArgument badBounds;
    badBounds.beginStructure();
    badBounds << QList<int>{1, 2};  // bounds of the wrong shape
    badBounds << QList<int>{1};
    badBounds.endStructure();

    // Registration lets QList<TestBound> stream into a QDBusArgument as a(ii).
    qDBusRegisterMetaType<TestBound>();
    qDBusRegisterMetaType<QList<TestBound>>();
    QDBusArgument dateArray;
    dateArray.beginStructure();
    // One dimension of two dates whose second is NaN, so the decoder must check every element of a
    // date array, not only scalar dates.
    dateArray << QList<TestBound>{{0, 2}} << QList<double>{45000.0, std::nan("")};
    dateArray.endStructure();
    // Encoded on this side with VariantToDBus, so the rejection comes from the echo's decoding of
    // an element inside a variant array.
    SafeArray nestedBadDate = SafeArray::Vector(VarType::Variant, 2);
    nestedBadDate.Put({0}, Variant("ES"));
    nestedBadDate.Put({1}, Variant::FromDate(1e308));

    struct Case {
        const char* name;
        QVariant arg;
        const char* expect;
    } cases[] = {
        {"integer tag with text", Raw(3, QString("x")), "Integer payload must be i"},
        {"text tag with integer", Raw(8, 5), "String payload must be s"},
        {"boolean tag with uint", Raw(11, 1u), "Boolean payload must be b"},
        {"unknown tag", Raw(99, 0), "unknown type tag"},
        {"array of booleans", Raw(0x2000 | 11, 0), "not supported"},
        {"array payload not a struct", Raw(0x2003, 0), "payload of an array"},
        {"array payload of wrong shape", Raw(0x2003, QVariant::fromValue(badBounds)), "must be (a(ii)ai)"},
        {"plain int instead of (qv)", QVariant(5), "expected (qv)"},
        {"date of NaN", Raw(7, std::nan("")), "Date must be a day count"},
        {"date of infinity", Raw(7, HUGE_VAL), "Date must be a day count"},
        {"date of 1e308", Raw(7, 1e308), "Date must be a day count"},
        {"date before year 100", Raw(7, -700000.0), "Date must be a day count"},
        {"array of dates with NaN", Raw(0x2007, QVariant::fromValue(dateArray)), "Date must be a day count"},
        {"variant array holding a bad date", VariantToDBus(Variant(nestedBadDate)), "Date must be a day count"},
    };
    // Every case must give an E_INVALIDARG error whose message contains the expected fragment.
    for (const auto& c : cases) {
        QDBusMessage reply = Call({c.arg});
        ASSERT_EQ(reply.type(), QDBusMessage::ErrorMessage) << c.name;
        EXPECT_EQ(reply.errorName(), ErrorNameForCode(E_INVALIDARG)) << c.name;
        EXPECT_NE(reply.errorMessage().indexOf(c.expect), -1) << c.name << ": " << reply.errorMessage().toStdString();
    }
}

TEST_F(DBusVariantTest, ArrayBoundsMustMatchTheElements)
{
    qDBusRegisterMetaType<TestBound>();
    qDBusRegisterMetaType<QList<TestBound>>();
    // Each payload pairs a bounds list with that many elements. The product of the counts must
    // equal the element count: 2 × 2 = 4 against 3 fails. For 65536 × 65536 the product 4294967296
    // is reported in full, so it is not wrapped to 32 bits, where it would be 0 and match the
    // empty element list.
    struct Case {
        QList<TestBound> bounds;
        int elements;
        const char* expect;
    } cases[] = {
        {{{0, 3}}, 2, "describe 3 elements but 2"},
        {{{0, 2}, {0, 2}}, 3, "describe 4 elements but 3"},
        {{{0, 1}, {0, 1}, {0, 1}}, 1, "one or two dimensions"},
        {{}, 0, "one or two dimensions"},
        {{{0, -1}}, 0, "negative"},
        {{{0, 65536}, {0, 65536}}, 0, "describe 4294967296 elements but 0"},
    };
    for (const auto& c : cases) {
        QDBusArgument payload;
        payload.beginStructure();
        payload << c.bounds << QList<double>(c.elements, 1.0);
        payload.endStructure();
        QDBusMessage reply = Call({Raw(0x2005, QVariant::fromValue(payload))});
        ASSERT_EQ(reply.type(), QDBusMessage::ErrorMessage) << c.expect;
        EXPECT_NE(reply.errorMessage().indexOf(c.expect), -1) << reply.errorMessage().toStdString();
    }
}

// ErrorNameForCode and CodeFromErrorName invert each other, and a name not of that form maps to
// E_FAIL.
TEST(DBusErrorNameTest, CarriesTheCode)
{
    EXPECT_EQ(ErrorNameForCode(E_UNEXPECTED), "CVOrderServerZAD.Error.HR8000FFFF");
    EXPECT_EQ(CodeFromErrorName(ErrorNameForCode(DISP_E_TYPEMISMATCH)), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(CodeFromErrorName("org.freedesktop.DBus.Error.NoReply"), E_FAIL);
}

} // namespace
