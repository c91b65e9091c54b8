#include "platform/OleObject.h"

#include "platform/DBusVariant.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QXmlStreamReader>

#include <atomic>
#include <functional>
#include <cctype>
#include <cstdio>
#include <map>
#include <vector>


namespace platform {
namespace {

constexpr const char* kFactoryPath = "/Factory";
constexpr const char* kCreateMethod = "CreateInstance";
constexpr const char* kReleaseMethod = "Release";

std::atomic<int> g_timeoutMs{5000};
WaitingOleObjectFactory g_factory;   // main thread only
int g_waitDepth = 0;   // main thread only

std::string Lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool OnMainThread()
{
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Turns an argument into the type the object declares for it.
QVariant ToWireArgument(const Variant& value, const QString& type)
{
    if (type == QLatin1String("i"))
        return QVariant(value.ToInteger());
    if (type == QLatin1String("d"))
        return QVariant(value.ToDouble());
    if (type == QLatin1String("b"))
        return QVariant(value.ToBoolean());
    if (type == QLatin1String("s"))
        return QVariant(QString::fromStdString(value.ToString()));
    if (type == QLatin1String(kVariantSignature))
        return VariantToDBus(value);
    throw OleError(DISP_E_TYPEMISMATCH, "Argument type " + type.toStdString() + " is not supported");
}

Variant FromWireArgument(const QVariant& value, const QString& type)
{
    if (type == QLatin1String(kVariantSignature))
        return VariantFromDBus(value);
    switch (value.metaType().id()) {
    case QMetaType::Int: return Variant(std::int32_t(value.toInt()));
    case QMetaType::Double: return Variant(value.toDouble());
    case QMetaType::Bool: return Variant(value.toBool());
    case QMetaType::QString: return Variant(value.toString().toStdString());
    default: return {};
    }
}

// An automation failure on the other side travels with its HRESULT in the error name.
HRESULT DecodeErrorCode(const QDBusMessage& reply, HRESULT fallback)
{
    return reply.errorName().startsWith(QLatin1String(kErrorPrefix)) ? CodeFromErrorName(reply.errorName()) : fallback;
}

HRESULT CodeOfError(const QDBusMessage& reply, HRESULT fallback)
{
    const QString name = reply.errorName();
    if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        name == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
        name == QLatin1String("org.freedesktop.DBus.Error.TimedOut"))
        return RPC_E_TIMEOUT;
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
        name == QLatin1String("org.freedesktop.DBus.Error.Disconnected"))
        return fallback == DISP_E_EXCEPTION ? RPC_E_DISCONNECTED : fallback;
    return DecodeErrorCode(reply, fallback);
}

// The failure an error answer stands for. A time-out is told in our words: libdbus's own text
// lists every cause but the one. The bus's NoReply for a program that left without answering
// comes from the bus; the one for a time-out is made by our own end and names no sender.
OleError FailureOf(const QDBusMessage& reply, int timeoutMs)
{
    const HRESULT code = CodeOfError(reply, DISP_E_EXCEPTION);
    if (code == RPC_E_TIMEOUT && reply.service().isEmpty()) {
        char text[48];
        std::snprintf(text, sizeof text, "no answer within %g s", timeoutMs / 1000.0);
        return OleError(code, text);
    }
    return OleError(code, reply.errorMessage().toStdString());
}

void WhenAnswered(const QDBusPendingCall& pending, std::function<void(const QDBusMessage&)> handle);

// Sends a call and, on the main thread, waits for its answer while the event loop keeps running.
// `answered` is false when the call went out without waiting (a wait is already under way); the
// failure of its answer, when it comes, goes to `late` (if any).
QDBusMessage CallWithTimeout(const QDBusConnection& connection, const QDBusMessage& call, int timeoutMs,
                             bool& answered, const LateFailure* late)
{
    answered = true;
    QDBusConnection bus = connection;
    if (!OnMainThread())
        return bus.call(call, QDBus::Block, timeoutMs);
    QDBusPendingCall pending = bus.asyncCall(call, timeoutMs);
    if (g_waitDepth > 0) {
        // The call keeps its place on the connection after the one being waited for, and has a
        // time-out of its own.
        answered = false;
        if (late && *late)
            WhenAnswered(pending, [late = *late, timeoutMs](const QDBusMessage& reply) {
                if (reply.type() != QDBusMessage::ReplyMessage)
                    late(FailureOf(reply, timeoutMs));
            });
        return {};
    }
    if (!pending.isFinished()) {
        QDBusPendingCallWatcher watcher(pending);
        QEventLoop loop;
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
        guard.start(timeoutMs + 1000);
        ++g_waitDepth;
        loop.exec();
        --g_waitDepth;
        // Our own time-out, named as one (no sender).
        if (!watcher.isFinished())
            return call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Timeout"), QString());
    }
    return pending.reply();
}

// Runs `handle` with the answer once it is there, from the event loop, without waiting for it.
void WhenAnswered(const QDBusPendingCall& pending, std::function<void(const QDBusMessage&)> handle)
{
    auto* watcher = new QDBusPendingCallWatcher(pending);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, handle = std::move(handle)] {
        watcher->deleteLater();
        handle(watcher->reply());
    });
}

struct MethodInfo {
    QString name;          // as the object spells it
    QString interface;
    std::vector<QString> inNames, inTypes;
    std::vector<QString> outNames, outTypes;
};

// Reads the methods of the object's own interfaces from its introspection data.
std::map<std::string, MethodInfo> ParseMethods(const QString& xml)
{
    std::map<std::string, MethodInfo> methods;
    QXmlStreamReader reader(xml);
    QString interface;
    MethodInfo current;
    bool inMethod = false;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            const auto attrs = reader.attributes();
            if (reader.name() == QLatin1String("interface")) {
                interface = attrs.value(QLatin1String("name")).toString();
            } else if (reader.name() == QLatin1String("method") &&
                       !interface.startsWith(QLatin1String("org.freedesktop.DBus."))) {
                current = MethodInfo{attrs.value(QLatin1String("name")).toString(), interface, {}, {}, {}, {}};
                inMethod = true;
            } else if (reader.name() == QLatin1String("arg") && inMethod) {
                const QString dir = attrs.value(QLatin1String("direction")).toString();
                const QString name = attrs.value(QLatin1String("name")).toString();
                const QString type = attrs.value(QLatin1String("type")).toString();
                if (dir == QLatin1String("out")) {
                    current.outNames.push_back(name);
                    current.outTypes.push_back(type);
                } else {
                    current.inNames.push_back(name);
                    current.inTypes.push_back(type);
                }
            }
        } else if (reader.isEndElement() && reader.name() == QLatin1String("method") && inMethod) {
            methods.emplace(Lower(current.name.toStdString()), current);
            inMethod = false;
        }
    }
    return methods;
}

// One object of another program, called by method name over the bus.
class BusObject : public IDispatchLike {
public:
    // `releaseInterface`: where Release goes when the object does not declare it.
    BusObject(QDBusConnection bus, QString service, QString path, std::map<std::string, MethodInfo> methods,
              QString releaseInterface)
        : bus_(std::move(bus)), service_(std::move(service)), path_(std::move(path)), methods_(std::move(methods)),
          releaseInterface_(std::move(releaseInterface))
    {
        auto it = methods_.find(Lower(kReleaseMethod));
        if (it != methods_.end())
            releaseInterface_ = it->second.interface;
    }

    ~BusObject() override
    {
        // Let the serving program drop the object; nobody waits for its answer.
        if (QCoreApplication::instance() && bus_.isConnected()) {
            QDBusMessage release = QDBusMessage::createMethodCall(service_, path_, releaseInterface_,
                                                                  QLatin1String(kReleaseMethod));
            release.setAutoStartService(false);
            bus_.asyncCall(release, 1000);
        }
    }

    Variant Invoke(std::string_view name, DispArgs& args) override { return Call(name, args, nullptr); }
    Variant InvokeTellingLateFailure(std::string_view name, DispArgs& args, LateFailure late) override
    {
        return Call(name, args, &late);
    }

private:
    Variant Call(std::string_view name, DispArgs& args, const LateFailure* late)
    {
        auto it = methods_.find(Lower(name));
        if (it == methods_.end())
            throw OleError(DISP_E_UNKNOWNNAME, "Unknown name: " + std::string(name));
        const MethodInfo& method = it->second;
        if (args.size() != method.inTypes.size())
            throw OleError(DISP_E_BADPARAMCOUNT, "Wrong number of arguments for " + std::string(name));
        QDBusMessage call = QDBusMessage::createMethodCall(service_, path_, method.interface, method.name);
        call.setAutoStartService(false);
        QList<QVariant> wire;
        for (std::size_t i = 0; i < args.size(); ++i)
            wire << ToWireArgument(args[i].value, method.inTypes[i]);
        call.setArguments(wire);

        bool answered = false;
        const int timeoutMs = OutgoingCallTimeout();
        const QDBusMessage reply = CallWithTimeout(bus_, call, timeoutMs, answered, late);
        if (!answered)
            return {};
        if (reply.type() != QDBusMessage::ReplyMessage)
            throw FailureOf(reply, timeoutMs);
        // Reply values named like an argument are that argument's new value (by reference);
        // the first other one is the result.
        Variant result;
        bool haveResult = false;
        const QList<QVariant> values = reply.arguments();
        for (int i = 0; i < values.size(); ++i) {
            const QString outName = std::size_t(i) < method.outNames.size() ? method.outNames[i] : QString();
            const QString outType = std::size_t(i) < method.outTypes.size() ? method.outTypes[i] : QString();
            Variant value = FromWireArgument(values[i], outType);
            bool matched = false;
            for (std::size_t a = 0; a < method.inNames.size() && !outName.isEmpty(); ++a)
                if (method.inNames[a] == outName && args[a].byRef) {
                    args[a].value = value;
                    matched = true;
                }
            if (!matched && !haveResult) {
                result = value;
                haveResult = true;
            }
        }
        return result;
    }

    QDBusConnection bus_;
    QString service_;
    QString path_;
    std::map<std::string, MethodInfo> methods_;
    QString releaseInterface_;
};

bool NoOwner(const QDBusMessage& reply)
{
    return reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

// One creation on the bus: the factory's introspection (which interface serves CreateInstance;
// this call also lets the bus start the serving program), CreateInstance, then the new object's
// introspection. Shared by the answers still to come, so a creation nobody waits for any more
// still releases the object it gets.
struct Creation : std::enable_shared_from_this<Creation> {
    QDBusConnection bus;
    std::string progId;
    ObjectMade finish;
    ObjectWaiting waiting;
    QPointer<QObject> context;
    bool guarded = false;
    QPointer<QObject> waiter;   // holds the watcher and the poll of the name, when the caller waits
    bool nameWait = false;      // waiting for the name to get an owner
    bool appeared = false;      // the name got an owner while a call was on its way
    bool told = false;          // `waiting` has been called for the present wait
    QString asked;              // the connection that answered the factory's introspection

    Creation(QDBusConnection b, std::string id, ObjectMade f, ObjectWaiting w, QObject* ctx)
        : bus(std::move(b)), progId(std::move(id)), finish(std::move(f)), waiting(std::move(w)), context(ctx),
          guarded(ctx != nullptr)
    {
    }

    bool Wanted() const { return !guarded || context; }
    QString Name() const { return QString::fromStdString(progId); }

    void Fail(HRESULT code, const std::string& message)
    {
        EndWait();
        const OleError failure(code, message);
        finish(nullptr, &failure);
    }

    void EndWait()
    {
        if (waiter)
            waiter->deleteLater();
        waiter = nullptr;
    }

    // Watches for the name before the first call, so an owner that comes between the bus's
    // "no owner" and the start of the wait is not missed; a slow poll backs the watch up. The
    // watch keeps the creation alive while it waits; it goes with the context or at the end.
    void Start()
    {
        if (waiting) {
            auto* w = new QObject(guarded ? context.data() : nullptr);
            auto* watcher = new QDBusServiceWatcher(Name(), bus, QDBusServiceWatcher::WatchForRegistration, w);
            std::shared_ptr<Creation> self = shared_from_this();
            QObject::connect(watcher, &QDBusServiceWatcher::serviceRegistered, w, [self] { self->NameAppeared(); });
            auto* poll = new QTimer(w);
            QObject::connect(poll, &QTimer::timeout, w, [self] {
                if (!self->nameWait)
                    return;
                std::weak_ptr<Creation> weak = self;
                WhenAnswered(self->bus.interface()->asyncCall(QStringLiteral("NameHasOwner"), self->Name()),
                             [weak](const QDBusMessage& reply) {
                                 auto c = weak.lock();
                                 if (c && reply.type() == QDBusMessage::ReplyMessage &&
                                     !reply.arguments().isEmpty() && reply.arguments().first().toBool())
                                     c->NameAppeared();
                             });
            });
            poll->start(1000);
            waiter = w;
        }
        AskFactory();
    }

    void NameAppeared()
    {
        if (!waiter)
            return;
        if (!nameWait) {
            appeared = true;
            return;
        }
        nameWait = false;
        AskFactory();
    }

    // The name has no owner: wait for one, or fail when the caller does not wait.
    void NobodyServes(const QDBusMessage& reply)
    {
        if (!waiting || !waiter || !Wanted()) {
            Fail(REGDB_E_CLASSNOTREG, "Cannot create " + progId + ": " + reply.errorMessage().toStdString());
            return;
        }
        asked.clear();
        if (std::exchange(appeared, false)) {
            AskFactory();
            return;
        }
        nameWait = true;
        if (!std::exchange(told, true))
            waiting();
    }

    // A call of the creation got no answer. The host that had it may have left the bus inside
    // it (exited or crashed in its factory): that is a host that has gone, and a caller that
    // waits for the name waits for its next owner. A host still on the bus has failed. Unique
    // names are never reused, so the connection that answered the introspection tells; before
    // that answer only a name without owner shows that the host has gone.
    void Unanswered(const QDBusMessage& reply, const QString& owner)
    {
        const HRESULT code = CodeOfError(reply, CO_E_SERVER_EXEC_FAILURE);
        const std::string message = "Cannot create " + progId + ": " + reply.errorMessage().toStdString();
        if (!waiting || !waiter || !Wanted())
            return Fail(code, message);
        std::shared_ptr<Creation> self = shared_from_this();
        WhenAnswered(bus.interface()->asyncCall(QStringLiteral("NameHasOwner"), owner.isEmpty() ? Name() : owner),
                     [self, code, message, reply](const QDBusMessage& owned) {
                         if (owned.type() != QDBusMessage::ReplyMessage || owned.arguments().isEmpty() ||
                             owned.arguments().first().toBool())
                             return self->Fail(code, message);
                         self->told = false;   // a wait of its own
                         self->NobodyServes(reply);
                     });
    }

    void AskFactory()
    {
        appeared = false;
        QDBusMessage introspect = QDBusMessage::createMethodCall(
            Name(), QLatin1String(kFactoryPath), QStringLiteral("org.freedesktop.DBus.Introspectable"),
            QStringLiteral("Introspect"));
        std::shared_ptr<Creation> self = shared_from_this();
        WhenAnswered(bus.asyncCall(introspect, ObjectCreationTimeoutMs), [self](const QDBusMessage& info) {
            if (info.type() != QDBusMessage::ReplyMessage) {
                if (NoOwner(info))
                    return self->NobodyServes(info);
                if (CodeOfError(info, S_OK) == RPC_E_TIMEOUT)
                    return self->Unanswered(info, QString());
                if (info.errorName().startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn")))
                    return self->Fail(CO_E_SERVER_EXEC_FAILURE,
                                      "Cannot create " + self->progId + ": " + info.errorMessage().toStdString());
            }
            // Whoever answered, also with an error, is the connection that will have CreateInstance.
            if (info.service().startsWith(QLatin1Char(':')))
                self->asked = info.service();
            // A factory that does not describe itself is called on the library's factory interface.
            std::string iface;
            if (info.type() == QDBusMessage::ReplyMessage && !info.arguments().isEmpty())
                iface = DeclaredInterface(info.arguments().first().toString().toStdString(), kCreateMethod);
            if (iface.empty())
                iface = LibraryInterface(self->progId, FactoryRole);
            self->Create(QString::fromStdString(iface));
        });
    }

    void Create(const QString& iface)
    {
        QDBusMessage create = QDBusMessage::createMethodCall(Name(), QLatin1String(kFactoryPath), iface,
                                                             QLatin1String(kCreateMethod));
        std::shared_ptr<Creation> self = shared_from_this();
        WhenAnswered(bus.asyncCall(create, ObjectCreationTimeoutMs), [self](const QDBusMessage& reply) {
            const std::string& progId = self->progId;
            if (reply.type() != QDBusMessage::ReplyMessage) {
                if (NoOwner(reply))
                    return self->NobodyServes(reply);
                if (CodeOfError(reply, S_OK) == RPC_E_TIMEOUT)
                    return self->Unanswered(reply, self->asked);
                self->Fail(CodeOfError(reply, CO_E_SERVER_EXEC_FAILURE),
                           "Cannot create " + progId + ": " + reply.errorMessage().toStdString());
                return;
            }
            self->EndWait();
            if (reply.arguments().isEmpty() || !reply.arguments().first().canConvert<QDBusObjectPath>()) {
                self->Fail(CO_E_SERVER_EXEC_FAILURE, "The class factory of " + progId + " answered no object");
                return;
            }
            const QString path = reply.arguments().first().value<QDBusObjectPath>().path();
            // The object lives in the process that made it: it is called there (its unique bus
            // name), so once that process is gone the calls fail instead of reaching an object of
            // a successor.
            const QString owner = reply.service().isEmpty() ? self->Name() : reply.service();
            self->Describe(owner, path);
        });
    }

    // The object's methods and argument types, as IDispatch would read them from type information.
    void Describe(const QString& owner, const QString& path)
    {
        QDBusMessage introspect = QDBusMessage::createMethodCall(
            owner, path, QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
        introspect.setAutoStartService(false);
        std::shared_ptr<Creation> self = shared_from_this();
        WhenAnswered(bus.asyncCall(introspect, ObjectCreationTimeoutMs), [self, owner, path](const QDBusMessage& info) {
            const QString release = QString::fromStdString(LibraryInterface(self->progId, ReleaseRole));
            if (info.type() != QDBusMessage::ReplyMessage || info.arguments().isEmpty()) {
                BusObject unusable(self->bus, owner, path, {}, release);   // released again on the way out
                self->Fail(CO_E_SERVER_EXEC_FAILURE, "The object of " + self->progId + " does not describe itself");
                return;
            }
            self->finish(std::make_shared<BusObject>(self->bus, owner, path,
                                                     ParseMethods(info.arguments().first().toString()), release),
                         nullptr);
        });
    }
};

} // namespace

std::string DeclaredInterface(const std::string& introspectionXml, std::string_view member)
{
    const auto methods = ParseMethods(QString::fromStdString(introspectionXml));
    auto it = methods.find(Lower(member));
    return it == methods.end() ? std::string() : it->second.interface.toStdString();
}

std::string LibraryInterface(const std::string& progId, std::string_view role)
{
    return progId.substr(0, progId.find('.')) + "." + std::string(role);
}

void SetOutgoingCallTimeout(int milliseconds) { g_timeoutMs = milliseconds > 0 ? milliseconds : 1; }
int OutgoingCallTimeout() { return g_timeoutMs; }
bool InsideOutgoingCall() { return g_waitDepth > 0; }

void SetOleObjectFactory(OleObjectFactory factory)
{
    if (!factory) {
        g_factory = nullptr;
        return;
    }
    g_factory = [factory = std::move(factory)](const std::string& progId, ObjectMade done, ObjectWaiting) {
        factory(progId, std::move(done));
    };
}
void SetOleObjectFactory(WaitingOleObjectFactory factory) { g_factory = std::move(factory); }
void SetOleObjectFactory(std::nullptr_t) { g_factory = nullptr; }

void CreateOleObject(const std::string& progId, QObject* context, ObjectMade done, ObjectWaiting waiting)
{
    // Whoever asked may be gone when the answer comes; the object is then released unused.
    ObjectMade finish = [guarded = context != nullptr, alive = QPointer<QObject>(context),
                         done = std::move(done)](DispatchPtr object, const OleError* failure) {
        if (!guarded || alive)
            done(std::move(object), failure);
    };
    if (g_factory) {
        g_factory(progId, std::move(finish), std::move(waiting));
        return;
    }
    static const bool registered = (RegisterDBusVariantType(), true);
    (void)registered;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QTimer::singleShot(0, [finish] {
            const OleError failure(CO_E_SERVER_EXEC_FAILURE, "No session bus");
            finish(nullptr, &failure);
        });
        return;
    }
    auto creation = std::make_shared<Creation>(bus, progId, std::move(finish), std::move(waiting), context);
    creation->Start();
}

} // namespace platform
