/*
 * Makes host data-server callback objects and carries their calls over D-Bus. Create runs the test
 * factory when one is set; otherwise CreateOnBus opens a private session-bus connection, asks the
 * host's /Factory to CreateInstance, and checks the new object's introspection for the callback
 * interface. The object is then wrapped in BusDataServerCallback. Each update converts its
 * Variants to D-Bus values and blocks for the reply, which CodeOfError turns into an HRESULT.
 * Destroying the wrapper sends Release without waiting and closes the connection.
 */
#include "host/Corvalent_TLB.h"

#include "host/HostCallbackUnit.h"
#include "platform/DBusVariant.h"
#include "platform/OleObject.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>

#include <atomic>
#include <mutex>

using platform::HRESULT;
using platform::OleError;
using platform::Variant;

namespace {

// Create copies the factory out under this lock and calls it after the lock is gone, so a factory
// may itself call SetFactory.
std::mutex g_factoryLock;
CoCVDataServerCallback::Factory* g_factory = nullptr;   // under g_factoryLock; never freed

// Turns an error reply's name into an HRESULT. No-reply and time-out names give RPC_E_TIMEOUT, and
// a missing owner or object gives RPC_E_DISCONNECTED. A name containing ".Error.HR" is looked up
// by its last dot-separated part: for "x.Error.HR.Abc", kErrorPrefix plus "Abc" goes to
// CodeFromErrorName. Every other name gives E_FAIL.
HRESULT CodeOfError(const QDBusMessage& reply)
{
    const QString name = reply.errorName();
    if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        name == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
        name == QLatin1String("org.freedesktop.DBus.Error.TimedOut"))
        return platform::RPC_E_TIMEOUT;
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
        name == QLatin1String("org.freedesktop.DBus.Error.Disconnected") ||
        name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject"))
        return platform::RPC_E_DISCONNECTED;
    if (name.contains(QLatin1String(".Error.HR")))
        return platform::CodeFromErrorName(QLatin1String(platform::kErrorPrefix) + name.section(QLatin1Char('.'), -1));
    return platform::E_FAIL;
}

// A host object on a bus connection of its own: its calls wait only for this connection's
// replies, so one slow host object holds up nobody else.
class BusDataServerCallback : public ICVDataServerCallback {
public:
    // bus_ is built from connectionName_ and picks up the named connection that CreateOnBus
    // opened. connectionName_ is declared before bus_, so it is already set when bus_ is built.
    BusDataServerCallback(QString connectionName, QString service, QString path, QString releaseInterface)
        : connectionName_(std::move(connectionName)),
          bus_(QDBusConnection(connectionName_)),
          service_(std::move(service)),
          path_(std::move(path)),
          releaseInterface_(std::move(releaseInterface))
    {
    }
    // Release goes to the interface the object declares it on, once its introspection is read.
    void SetReleaseInterface(QString iface) { releaseInterface_ = std::move(iface); }

    // The QCoreApplication check keeps the destructor from sending once the application object is
    // gone. disconnectFromBus runs in every case and closes the private connection.
    ~BusDataServerCallback() override
    {
        // The host drops the object; nobody waits for its answer, and leaving the bus releases
        // it in any case.
        if (QCoreApplication::instance() && bus_.isConnected()) {
            QDBusMessage release = QDBusMessage::createMethodCall(service_, path_, releaseInterface_, QStringLiteral("Release"));
            // With auto-start off, the bus will not launch a new host just to receive a Release.
            release.setAutoStartService(false);
            bus_.send(release);
        }
        QDBusConnection::disconnectFromBus(connectionName_);
    }

    HRESULT SnapshotUpdate(const Variant& Symbol, const Variant& FieldIds, const Variant& Values) override
    {
        return Call("SnapshotUpdate", {Wire(Symbol), Wire(FieldIds), Wire(Values)});
    }
    HRESULT HistoryUpdate(std::int32_t Tag, const Variant& FieldIds, const Variant& Values, std::int32_t RowCount,
                          std::int32_t InProgress) override
    {
        return Call("HistoryUpdate", {QVariant(Tag), Wire(FieldIds), Wire(Values), QVariant(RowCount), QVariant(InProgress)});
    }
    HRESULT DepthUpdate(const Variant& Symbol, const Variant& FieldIds, const Variant& Values) override
    {
        return Call("DepthUpdate", {Wire(Symbol), Wire(FieldIds), Wire(Values)});
    }
    // The 30 Variants go out flat and in array order, as Symbol, FieldIds, Values for each record
    // in turn.
    HRESULT SnapshotUpdate10(const std::array<Variant, 30>& Args) override { return Call("SnapshotUpdate10", Thirty(Args)); }
    HRESULT DepthUpdate10(const std::array<Variant, 30>& Args) override { return Call("DepthUpdate10", Thirty(Args)); }
    HRESULT HistoryUpdate10(const std::array<THistoryUpdateArgs, 10>& Args) override
    {
        QList<QVariant> wire;
        // There are 10 records of 5 values each, so 50 arguments, in the order Tag, FieldIds,
        // Values, RowCount, InProgress.
        wire.reserve(50);
        for (const THistoryUpdateArgs& a : Args)
            wire << QVariant(a.Tag) << Wire(a.FieldIds) << Wire(a.Values) << QVariant(a.RowCount)
                 << QVariant(a.InProgress);
        return Call("HistoryUpdate10", wire);
    }
    HRESULT SnapshotUpdateBulk(const Variant& Rows) override { return Call("SnapshotUpdateBulk", {Wire(Rows)}); }
    // service_ holds the creating process's unique bus name whenever the factory reply carried
    // one, so objects of one process report the same peer.
    std::string Peer() const override { return service_.toStdString(); }

private:
    static QVariant Wire(const Variant& v) { return platform::VariantToDBus(v); }
    static QList<QVariant> Thirty(const std::array<Variant, 30>& args)
    {
        QList<QVariant> wire;
        wire.reserve(30);
        for (const Variant& v : args)
            wire << Wire(v);
        return wire;
    }

    // An error reply or a time-out raises; a reply is the method's HRESULT (`i`), or nothing
    // for S_OK. Any other reply is not this interface's and counts as a failure.
    HRESULT Call(const char* member, const QList<QVariant>& args)
    {
        // With auto-start off, a host that has gone away fails the call with RPC_E_DISCONNECTED
        // instead of being started again mid-feed.
        QDBusMessage call = QDBusMessage::createMethodCall(service_, path_, QLatin1String(DataServerCallbackInterface),
                                                           QLatin1String(member));
        call.setAutoStartService(false);
        call.setArguments(args);
        // QDBus::Block waits without running the event loop, and OutgoingCallTimeout bounds how
        // long the calling thread is held.
        const QDBusMessage reply = bus_.call(call, QDBus::Block, platform::OutgoingCallTimeout());
        if (reply.type() != QDBusMessage::ReplyMessage)
            throw OleError(CodeOfError(reply), std::string(member) + ": " + reply.errorMessage().toStdString());
        const QString signature = reply.signature();
        if (signature.isEmpty())
            return platform::S_OK;
        // A reply carrying "i" and 1 returns 1. A reply with signature "s" throws E_UNEXPECTED.
        if (signature == QLatin1String("i"))
            return reply.arguments().first().toInt();
        throw OleError(platform::E_UNEXPECTED,
                       std::string(member) + " answered with the signature " + signature.toStdString());
    }

    QString connectionName_;
    QDBusConnection bus_;
    QString service_;
    QString path_;
    QString releaseInterface_;
};

ICVDataServerCallbackPtr CreateOnBus()
{
    platform::RegisterDBusVariantType();
    static std::atomic<int> serial{0};
    // serial makes each connection name unique: the first call uses "cvdataserver-feed-1", the
    // next "cvdataserver-feed-2".
    const QString name = QStringLiteral("cvdataserver-feed-%1").arg(++serial);
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    if (!bus.isConnected()) {
        // Qt keeps the name registered even when the connection fails, so it is released before
        // throwing.
        QDBusConnection::disconnectFromBus(name);
        throw OleError(platform::CO_E_SERVER_EXEC_FAILURE, "No session bus");
    }
    const QString service = QLatin1String(HostCallbackProgId);
    // fail closes the connection before raising. It is used only until the wrapper exists; after
    // that, the wrapper's destructor closes the connection.
    auto fail = [&](HRESULT code, const std::string& text) {
        QDBusConnection::disconnectFromBus(name);
        throw OleError(code, text);
    };
    // The bus starts the host when a service file names it; that may take a while. The factory's
    // introspection tells the interface of CreateInstance (a host library may route calls by it).
    const int factoryTimeoutMs = std::max(platform::OutgoingCallTimeout(), 10000);
    QDBusMessage describe = QDBusMessage::createMethodCall(
        service, QStringLiteral("/Factory"), QStringLiteral("org.freedesktop.DBus.Introspectable"),
        QStringLiteral("Introspect"));
    // Auto-start stays on for this first call, so the bus may launch the host here.
    const QDBusMessage factory = bus.call(describe, QDBus::Block, factoryTimeoutMs);
    std::string factoryInterface;
    if (factory.type() == QDBusMessage::ReplyMessage && !factory.arguments().isEmpty())
        factoryInterface = platform::DeclaredInterface(factory.arguments().first().toString().toStdString(),
                                                       "CreateInstance");
    // If introspection failed or names no CreateInstance, the interface comes from the library's
    // table instead.
    if (factoryInterface.empty())
        factoryInterface = platform::LibraryInterface(HostCallbackProgId, platform::FactoryRole);
    QDBusMessage create = QDBusMessage::createMethodCall(service, QStringLiteral("/Factory"),
                                                         QString::fromStdString(factoryInterface),
                                                         QStringLiteral("CreateInstance"));
    // When the introspection already failed with ServiceUnknown or a time-out, that reply stands
    // in for CreateInstance's. This avoids a second wait of up to factoryTimeoutMs and keeps the
    // error mapping below.
    const QDBusMessage reply = factory.type() == QDBusMessage::ErrorMessage &&
            (factory.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
             CodeOfError(factory) == platform::RPC_E_TIMEOUT)
        ? factory
        : bus.call(create, QDBus::Block, factoryTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        // ServiceUnknown becomes REGDB_E_CLASSNOTREG, a time-out stays RPC_E_TIMEOUT, and
        // everything else becomes CO_E_SERVER_EXEC_FAILURE.
        const HRESULT code = reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
            ? platform::REGDB_E_CLASSNOTREG
            : CodeOfError(reply) == platform::RPC_E_TIMEOUT ? platform::RPC_E_TIMEOUT : platform::CO_E_SERVER_EXEC_FAILURE;
        fail(code, "Cannot create " + service.toStdString() + ": " + reply.errorMessage().toStdString());
    }
    // A reply is accepted only if its first argument can convert to an object path.
    if (reply.arguments().isEmpty() || !reply.arguments().first().canConvert<QDBusObjectPath>())
        fail(platform::CO_E_SERVER_EXEC_FAILURE, "The class factory of " + service.toStdString() + " answered no object");
    const QString path = reply.arguments().first().value<QDBusObjectPath>().path();
    // The object lives in the process that made it: it is called there (its unique bus name), so
    // once that process is gone the calls fail instead of reaching an object of a successor.
    const QString owner = reply.service().isEmpty() ? service : reply.service();
    // From here the object exists: the callback object releases it on every way out.
    auto object = std::make_shared<BusDataServerCallback>(
        name, owner, path, QString::fromStdString(platform::LibraryInterface(HostCallbackProgId, platform::ReleaseRole)));
    // The interface query: the object must say that it offers the data-server interface.
    QDBusMessage introspect = QDBusMessage::createMethodCall(
        owner, path, QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    introspect.setAutoStartService(false);
    const QDBusMessage info = bus.call(introspect, QDBus::Block, platform::OutgoingCallTimeout());
    // When introspection fails, xml is empty and the check below throws E_NOINTERFACE. The wrapper
    // is then destroyed, which releases the object.
    const QString xml = info.type() == QDBusMessage::ReplyMessage && !info.arguments().isEmpty()
        ? info.arguments().first().toString()
        : QString();
    const std::string releaseInterface = platform::DeclaredInterface(xml.toStdString(), "Release");
    if (!releaseInterface.empty())
        object->SetReleaseInterface(QString::fromStdString(releaseInterface));
    // This is a text search of the introspection XML: the interface element and a
    // "SnapshotUpdateBulk" member must both appear.
    if (!xml.contains(QStringLiteral("<interface name=\"%1\"").arg(QLatin1String(DataServerCallbackInterface))) ||
        !xml.contains(QLatin1String("\"SnapshotUpdateBulk\"")))
        throw OleError(platform::E_NOINTERFACE, "Interface not supported: " + std::string(DataServerCallbackInterface));
    return object;
}

} // namespace

namespace CoCVDataServerCallback {

ICVDataServerCallbackPtr Create()
{
    Factory factory;
    {
        std::lock_guard lock(g_factoryLock);
        if (g_factory && *g_factory)
            factory = *g_factory;
    }
    // An unset factory, or an empty function stored by SetFactory, falls through to the bus.
    return factory ? factory() : CreateOnBus();
}

void SetFactory(Factory factory)
{
    std::lock_guard lock(g_factoryLock);
    // The holder is allocated on first use. Storing nullptr keeps it, and Create then treats the
    // empty function as unset.
    if (!g_factory)
        g_factory = new Factory;
    *g_factory = std::move(factory);
}

} // namespace CoCVDataServerCallback
