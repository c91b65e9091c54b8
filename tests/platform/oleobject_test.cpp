// Objects of another program made by program id and called over the session bus, against the
// simulated host served in process on a connection of its own.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>
#include <QTimer>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <gtest/gtest.h>

#include "CallbackHost.h"
#include "platform/Messages.h"
#include "platform/OleObject.h"

using namespace platform;

namespace {

template <class Pred>
bool WaitFor(Pred pred, int ms = 5000)
{
    QDeadlineTimer deadline(ms);
    while (!pred() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return pred();
}

// What one creation ended with; shared, as the answer may come after the test stopped waiting.
struct Made {
    bool done = false;
    DispatchPtr object;
    HRESULT code = S_OK;
};

std::shared_ptr<Made> StartMaking(const std::string& progId, QObject* context = nullptr,
                                  platform::ObjectWaiting waiting = {})
{
    auto made = std::make_shared<Made>();
    CreateOleObject(
        progId, context,
        [made](DispatchPtr object, const OleError* failure) {
            made->done = true;
            made->object = std::move(object);
            made->code = failure ? failure->Code() : S_OK;
        },
        std::move(waiting));
    return made;
}

Made MakeObject(const std::string& progId)
{
    auto made = StartMaking(progId);
    WaitFor([&] { return made->done; });
    return *made;
}

class OleObjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int n = 0;
        bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("simhost%1").arg(++n)));
        host = std::make_unique<simhost::CallbackHost>(*bus);
        QString error;
        ASSERT_TRUE(host->Start(&error)) << error.toStdString();
        SetOutgoingCallTimeout(5000);
    }
    void TearDown() override
    {
        host.reset();
        if (bus)
            QDBusConnection::disconnectFromBus(bus->name());
    }
    QStringList Lines()
    {
        QStringList out;
        for (const auto& r : host->Records())
            out << r.Line();
        return out;
    }
    Variant NewsCall(IDispatchLike& obj, int id, bool found, int status, int fill, double price)
    {
        DispArgs args{{Variant(id)}, {Variant(found), false}, {Variant(status)}, {Variant(fill)}, {Variant(price)}};
        return obj.Invoke("OnOrderStatusUpdate", args);
    }

    std::unique_ptr<QDBusConnection> bus;
    std::unique_ptr<simhost::CallbackHost> host;
};

TEST_F(OleObjectTest, CreatesCallsByNameAndReleases)
{
    DispatchPtr obj = MakeObject(simhost::kServiceName).object;
    ASSERT_TRUE(obj);
    ASSERT_TRUE(obj);
    EXPECT_EQ(host->LiveObjects(), 1);
    NewsCall(*obj, 5, true, 1, 10, 101.5);
    // Method names are matched without regard to case, as late binding does.
    DispArgs args{{Variant(7)}, {Variant(false), false}, {Variant(4)}, {Variant(0)}, {Variant(0.0)}};
    obj->Invoke("onorderstatusupdate", args);
    // Prices are recorded in their shortest exact form.
    NewsCall(*obj, 8, true, 1, 2, 5000.05);
    NewsCall(*obj, 9, true, 1, 2, 0.1 + 0.2);
    EXPECT_EQ(Lines(), (QStringList{"OnOrderStatusUpdate 5 true 1 10 101.5", "OnOrderStatusUpdate 7 false 4 0 0",
                                    "OnOrderStatusUpdate 8 true 1 2 5000.05",
                                    "OnOrderStatusUpdate 9 true 1 2 0.30000000000000004"}));
    obj.reset();
    EXPECT_TRUE(WaitFor([&] { return host->LiveObjects() == 0; }));
}

// Variant parameters travel as tagged values that keep their type (here Empty vs an array).
TEST_F(OleObjectTest, VariantArgumentsKeepTheirType)
{
    DispatchPtr obj = MakeObject(simhost::kServiceName).object;
    ASSERT_TRUE(obj);
    SafeArray ids = SafeArray::Vector(VarType::Variant, 2);
    ids.Put({0}, Variant(7));
    ids.Put({1}, Variant(9));
    DispArgs args{{Variant(5)}, {Variant(ids)}, {Variant()}};
    obj->Invoke("OnHeartBeatUpdate", args);
    ASSERT_EQ(host->Records().size(), 1);
    const QStringList recorded = host->Records()[0].args;
    ASSERT_EQ(recorded.size(), 3);
    EXPECT_EQ(recorded[0], "5");
    EXPECT_TRUE(recorded[1].contains("7") && recorded[1].contains("9")) << recorded[1].toStdString();
    EXPECT_NE(recorded[1], recorded[2]);
    EXPECT_TRUE(recorded[2].startsWith("(0,")) << recorded[2].toStdString();
}

TEST_F(OleObjectTest, Failures)
{
    const Made nobody = MakeObject("Corvalent.NobodyServesThis");
    EXPECT_TRUE(nobody.done);
    EXPECT_FALSE(nobody.object);
    EXPECT_EQ(nobody.code, REGDB_E_CLASSNOTREG);
    DispatchPtr obj = MakeObject(simhost::kServiceName).object;
    ASSERT_TRUE(obj);
    struct Case { const char* method; std::size_t argc; HRESULT code; };
    for (const Case& c : {Case{"NoSuchNews", 0, DISP_E_UNKNOWNNAME}, Case{"OnOrderStatusUpdate", 2, DISP_E_BADPARAMCOUNT}}) {
        DispArgs args(c.argc, DispArg{Variant(1)});
        try {
            obj->Invoke(c.method, args);
            ADD_FAILURE() << c.method;
        } catch (const OleError& e) {
            EXPECT_EQ(e.Code(), c.code) << c.method;
        }
    }
    // An argument that cannot take the declared type.
    DispArgs bad{{Variant("x")}, {Variant(true)}, {Variant(1)}, {Variant(1)}, {Variant(1.0)}};
    EXPECT_THROW(obj->Invoke("OnOrderStatusUpdate", bad), OleError);
    host->FailWith("OnOrderStatusUpdate", "host says no");
    try {
        NewsCall(*obj, 1, true, 0, 0, 0);
        ADD_FAILURE();
    } catch (const OleError& e) {
        EXPECT_NE(std::string(e.what()).find("host says no"), std::string::npos);
    }
}

// A hung host costs one time-out, and the program keeps handling its messages meanwhile.
TEST_F(OleObjectTest, HungHostTimesOutWhileMessagesFlow)
{
    struct Target : WindowTarget {
        int handled = 0;
        void WndProc(Message&) override { ++handled; }
    } target;
    DispatchPtr obj = MakeObject(simhost::kServiceName).object;
    ASSERT_TRUE(obj);
    host->DelayBy("", -1);
    SetOutgoingCallTimeout(400);
    ASSERT_TRUE(PostMessage(target.Handle(), 4040, 0, 0));
    QElapsedTimer clock;
    clock.start();
    try {
        NewsCall(*obj, 1, true, 0, 0, 0);
        ADD_FAILURE();
    } catch (const OleError& e) {
        EXPECT_EQ(e.Code(), RPC_E_TIMEOUT);
        EXPECT_STREQ(e.what(), "no answer within 0.4 s");
    }
    EXPECT_LT(clock.elapsed(), 4000);
    EXPECT_EQ(target.handled, 1);
}

// A host that leaves the bus inside a call is not a time-out: the failure says what the bus said.
TEST_F(OleObjectTest, AHostThatLeavesInsideACallIsNoTimeOut)
{
    DispatchPtr obj = MakeObject(simhost::kServiceName).object;
    ASSERT_TRUE(obj);
    host->DelayBy("", -1);
    host->OnNews([&](const simhost::NewsRecord&) {
        QTimer::singleShot(0, [&] {
            const QString name = bus->name();
            host.reset();
            bus.reset();
            QDBusConnection::disconnectFromBus(name);
        });
    });
    try {
        NewsCall(*obj, 1, true, 0, 0, 0);
        ADD_FAILURE();
    } catch (const OleError& e) {
        EXPECT_EQ(std::string(e.what()).find("no answer within"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("disconnected"), std::string::npos) << e.what();
    }
}

// While the program waits for the host, calls that reach it are served (the host may call back
// before it answers), and news raised meanwhile is sent after the one being waited for.
TEST_F(OleObjectTest, ServesCallsBackAndKeepsNewsInOrder)
{
    struct Server : QDBusVirtualObject {
        int calls = 0;
        QString introspect(const QString&) const override { return {}; }
        bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override
        {
            ++calls;
            return c.send(m.createReply(42));
        }
    } server;
    QDBusConnection own = QDBusConnection::sessionBus();
    ASSERT_TRUE(own.registerVirtualObject(QStringLiteral("/Server"), &server));
    DispatchPtr obj = MakeObject(simhost::kServiceName).object;
    ASSERT_TRUE(obj);
    host->DelayBy("OnOrderStatusUpdate", 300);
    bool nestedSent = false;
    host->OnNews([&](const simhost::NewsRecord& r) {
        if (r.args.value(0) != QLatin1String("1"))
            return;
        // The host calls the server back while the server waits for this news call's answer.
        QDBusMessage back = QDBusMessage::createMethodCall(own.baseService(), "/Server", "", "Ping");
        bus->asyncCall(back);
        QTimer::singleShot(50, [&] {
            EXPECT_TRUE(InsideOutgoingCall());
            NewsCall(*obj, 2, true, 1, 1, 1);
            nestedSent = true;
        });
    });
    NewsCall(*obj, 1, true, 0, 0, 0);
    EXPECT_TRUE(nestedSent);
    EXPECT_EQ(server.calls, 1);
    EXPECT_TRUE(WaitFor([&] { return host->Records().size() == 2; }));
    EXPECT_EQ(host->Records().value(1).args.value(0), "2");
    own.unregisterObject(QStringLiteral("/Server"));
}

// Making an object waits for nothing: the factory may answer only after the caller's own call has
// returned (a host that serves its factory on the thread that is calling us). The late answer
// gives the object; one that nobody waits for any more is released.
TEST_F(OleObjectTest, CreationWaitsForNothingAndUnwantedObjectsAreReleased)
{
    host->DelayBy("CreateInstance", 300);
    auto made = StartMaking(simhost::kServiceName);
    EXPECT_FALSE(made->done);
    ASSERT_TRUE(WaitFor([&] { return made->done; }));
    ASSERT_TRUE(made->object) << made->code;
    NewsCall(*made->object, 1, true, 0, 0, 0);
    EXPECT_EQ(host->Records().size(), 1);

    auto asker = std::make_unique<QObject>();
    auto orphan = StartMaking(simhost::kServiceName, asker.get());
    ASSERT_TRUE(WaitFor([&] { return host->LiveObjects() == 2; }));
    asker.reset();
    // The answer comes after its asker is gone: the object is released unused.
    EXPECT_TRUE(WaitFor([&] { return host->LiveObjects() == 1; }, 3000));
    EXPECT_FALSE(orphan->done);
}

// An object asked for while another call to the host waits (a slow host) is made, and news sent
// on it reaches the host.
TEST_F(OleObjectTest, CreatesAnObjectWhileAnotherCallWaits)
{
    DispatchPtr first = MakeObject(simhost::kServiceName).object;
    ASSERT_TRUE(first);
    host->DelayBy("OnOrderStatusUpdate", 1500);
    std::shared_ptr<Made> second;
    host->OnNews([&](const simhost::NewsRecord& r) {
        if (r.args.value(0) != QLatin1String("1"))
            return;
        QTimer::singleShot(50, [&] {
            EXPECT_TRUE(InsideOutgoingCall());
            second = StartMaking(simhost::kServiceName);
        });
    });
    NewsCall(*first, 1, true, 0, 0, 0);
    ASSERT_TRUE(second);
    ASSERT_TRUE(WaitFor([&] { return second->done; }));
    ASSERT_TRUE(second->object) << second->code;
    EXPECT_EQ(host->LiveObjects(), 2);
    host->DelayBy("OnOrderStatusUpdate", 0);
    NewsCall(*second->object, 2, true, 1, 1, 1);
    EXPECT_TRUE(WaitFor([&] { return host->Records().size() == 2; }));
    EXPECT_EQ(host->Records().value(1).args.value(0), "2");
}

// A host whose bus library routes a call by its interface (as GDBus does): a call that does not
// name the interface declaring its member is refused with UnknownMethod.
class StrictHost : public QDBusVirtualObject {
public:
    struct Layout {
        QString factory;   // interface of CreateInstance; "" = the factory does not describe itself
        QString news;      // interface of the news
        QString release;   // interface of Release; "" = the object does not declare it
    };
    StrictHost(QString name, Layout layout) : name_(std::move(name)), layout_(std::move(layout)) {}
    ~StrictHost() override
    {
        if (bus_) {
            bus_->unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
            QDBusConnection::disconnectFromBus(bus_->name());
        }
    }
    bool Start()
    {
        static int n = 0;
        bus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("strict%1").arg(++n)));
        return bus_->registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath) &&
               bus_->registerService(name_);
    }
    QString introspect(const QString& path) const override
    {
        auto method = [](const QString& iface, const QString& body) {
            return iface.isEmpty() ? QString()
                                   : QStringLiteral("<interface name=\"%1\">%2</interface>").arg(iface, body);
        };
        if (path == QLatin1String("/Factory"))
            return method(layout_.factory,
                          QStringLiteral("<method name=\"CreateInstance\"><arg type=\"o\" direction=\"out\"/></method>"));
        if (!objects.contains(path))
            return {};
        return method(layout_.news, QStringLiteral("<method name=\"OnOrderStatusUpdate\"><arg type=\"i\"/>"
                                                  "<arg type=\"b\"/><arg type=\"i\"/><arg type=\"i\"/>"
                                                  "<arg type=\"d\"/></method>")) +
               method(layout_.release, QStringLiteral("<method name=\"Release\"/>"));
    }
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override
    {
        if (m.interface().startsWith(QLatin1String("org.freedesktop.DBus.")))
            return false;   // introspection is the bus library's
        calls << m.interface() + QLatin1Char('.') + m.member();
        auto refuse = [&] {
            return c.send(m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                             QStringLiteral("No such interface")));
        };
        if (m.path() == QLatin1String("/Factory")) {
            if (m.member() != QLatin1String("CreateInstance") || m.interface() != Expected(layout_.factory, "IClassFactory"))
                return refuse();
            const QString path = QStringLiteral("/Object/%1").arg(objects.size() + released.size() + 1);
            objects << path;
            return c.send(m.createReply(QVariant::fromValue(QDBusObjectPath(path))));
        }
        if (m.member() == QLatin1String("Release") && m.interface() == Expected(layout_.release, "IUnknown")) {
            released << m.path();
            objects.removeAll(m.path());
            return c.send(m.createReply());
        }
        if (m.member() == QLatin1String("OnOrderStatusUpdate") && m.interface() == layout_.news)
            return c.send(m.createReply());
        return refuse();
    }
    // Where a call must go: the declared interface, or the library's own.
    QString Expected(const QString& declared, const char* role) const
    {
        return declared.isEmpty() ? name_.section(QLatin1Char('.'), 0, 0) + QLatin1Char('.') + QLatin1String(role)
                                  : declared;
    }

    QStringList objects, released, calls;

private:
    QString name_;
    Layout layout_;
    std::unique_ptr<QDBusConnection> bus_;
};

TEST_F(OleObjectTest, EveryCallNamesTheInterfaceTheObjectDeclares)
{
    struct Case {
        const char* name;
        StrictHost::Layout layout;
    } cases[] = {
        {"interfaces of the host's choosing", {"Strict.Maker", "Strict.News", "Strict.Gone"}},
        {"the documented names", {"Strict.IClassFactory", "Strict.ICVDataServerCallback", "Strict.IUnknown"}},
        {"nothing declared for the factory and Release", {"", "Strict.News", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StrictHost strict(QStringLiteral("Strict.Host"), c.layout);
        ASSERT_TRUE(strict.Start());
        Made made = MakeObject("Strict.Host");
        ASSERT_TRUE(made.object) << std::hex << made.code << " " << strict.calls.join(' ').toStdString();
        EXPECT_NO_THROW(NewsCall(*made.object, 1, true, 0, 0, 0)) << strict.calls.join(' ').toStdString();
        made.object.reset();
        EXPECT_TRUE(WaitFor([&] { return strict.released.size() == 1; })) << strict.calls.join(' ').toStdString();
    }
}

// A caller that waits for the host: while nobody owns the name it is told once, and the object is
// made as soon as the name has an owner. A wait whose caller has gone makes nothing.
TEST_F(OleObjectTest, ANameWithoutOwnerIsWaitedFor)
{
    const StrictHost::Layout layout{"Late.IClassFactory", "Late.News", "Late.IUnknown"};
    auto gone = std::make_unique<QObject>();
    int goneWaiting = 0;
    CreateOleObject("Late.Host", gone.get(), [](DispatchPtr, const OleError*) { ADD_FAILURE() << "made for nobody"; },
                    [&] { ++goneWaiting; });
    int waiting = 0;
    auto made = StartMaking("Late.Host", nullptr, [&] { ++waiting; });
    ASSERT_TRUE(WaitFor([&] { return waiting == 1 && goneWaiting == 1; }));
    gone.reset();
    // The waits live through the poll that backs the watch up.
    WaitFor([] { return false; }, 1200);
    EXPECT_FALSE(made->done);

    StrictHost late(QStringLiteral("Late.Host"), layout);
    ASSERT_TRUE(late.Start());
    ASSERT_TRUE(WaitFor([&] { return made->done; }));
    ASSERT_TRUE(made->object) << std::hex << made->code;
    EXPECT_EQ(waiting, 1);
    EXPECT_EQ(late.objects.size(), 1) << late.calls.join(' ').toStdString();
    NewsCall(*made->object, 1, true, 0, 0, 0);
}

// A host that owns the name and, at one call to its factory, either leaves the bus without
// answering (it exits or crashes there) or stays and refuses.
class FactoryFault : public QDBusVirtualObject {
public:
    FactoryFault(QString name, QString member, bool leaves) : name_(std::move(name)), member_(std::move(member)), leaves_(leaves) {}
    ~FactoryFault() override { Leave(); }
    bool Start()
    {
        static int n = 0;
        connection_ = QStringLiteral("fault%1").arg(++n);
        QDBusConnection c = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_);
        return c.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath) && c.registerService(name_);
    }
    void Leave()
    {
        if (connection_.isEmpty())
            return;
        QDBusConnection(connection_).unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(std::exchange(connection_, QString()));
    }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override
    {
        if (m.path() != QLatin1String("/Factory") || m.member() != member_)
            return false;
        if (leaves_)
            QTimer::singleShot(0, this, [this] { Leave(); });
        else
            c.send(m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"), QStringLiteral("no objects today")));
        return true;
    }

private:
    QString name_, member_, connection_;
    bool leaves_;
};

// A host that leaves the bus inside its factory has gone: a caller that waits for the name is told
// that it waits again and gets its object from the name's next owner. A host that stays and
// refuses has failed, as before.
TEST_F(OleObjectTest, AnOwnerThatLeavesInsideItsFactoryIsWaitedPast)
{
    const struct {
        const char* name;
        const char* member;
        bool leaves;
    } cases[] = {
        {"Leave1.Host", "Introspect", true},
        {"Leave2.Host", "CreateInstance", true},
        {"Refuse.Host", "CreateInstance", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.member) + (c.leaves ? " leaves" : " refuses"));
        const QString name = QString::fromLatin1(c.name);
        FactoryFault first(name, QString::fromLatin1(c.member), c.leaves);
        ASSERT_TRUE(first.Start());
        int waiting = 0;
        auto made = StartMaking(c.name, nullptr, [&] { ++waiting; });
        if (!c.leaves) {
            ASSERT_TRUE(WaitFor([&] { return made->done; }));
            EXPECT_FALSE(made->object);
            EXPECT_EQ(made->code, CO_E_SERVER_EXEC_FAILURE);
            EXPECT_EQ(waiting, 0);
            continue;
        }
        ASSERT_TRUE(WaitFor([&] { return waiting == 1; }));
        EXPECT_FALSE(made->done) << std::hex << made->code;
        StrictHost next(name, {name.section('.', 0, 0) + ".IClassFactory", name.section('.', 0, 0) + ".News", ""});
        ASSERT_TRUE(next.Start());
        ASSERT_TRUE(WaitFor([&] { return made->done; }));
        ASSERT_TRUE(made->object) << std::hex << made->code;
        EXPECT_EQ(waiting, 1);
        EXPECT_EQ(next.objects.size(), 1) << next.calls.join(' ').toStdString();
        EXPECT_NO_THROW(NewsCall(*made->object, 1, true, 0, 0, 0));
    }
}

} // namespace
