/*
 * Serves automation objects over the D-Bus session bus in the shape of a class factory plus
 * numbered instances. A factory object at FactoryPath answers CreateInstance: it calls the factory
 * and registers the new object under root_ at a numbered path. A virtual object tree under root_
 * routes each call to its ComObject after checking the caller's user, the interface, the member
 * and the exact argument signature. In parameters are decoded to Variant and out parameters
 * encoded back. Objects belong to the caller's bus name: a service watcher notices callers leaving
 * and releases their objects, at once or after releaseDelayMs_. Each creation and release also
 * moves the process-wide object count. Withdraw, Resume and Refuse let the owner drop the name
 * while it holds factory calls, and later serve or reject them.
 */
#include "platform/ComServer.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <malloc.h>
#include <unistd.h>

#include "platform/ComLifetime.h"
#include "platform/DBusVariant.h"

namespace platform {

// ---- Type information --------------------------------------------------------------------------

namespace {
// Joins the type codes, in declaration order, of the params whose direction matches `out`: params
// (i in, s out, d in) give "id" for in and "s" for out, the form the message signature is compared
// against.
QString Signature(const std::vector<ComParam>& params, bool out)
{
    QString sig;
    for (const ComParam& p : params)
        if (p.out == out)
            sig += QLatin1String(p.type);
    return sig;
}

// Names and types go into XML attribute values, so quotes, ampersands and angle brackets are
// escaped.
QString Escape(const char* text)
{
    return QString::fromUtf8(text).toHtmlEscaped();
}

// Release is offered on every object next to its main interface; HandleObject answers it before
// any method lookup.
const char* kReleaseXml =
    "  <interface name=\"CVOrderServerZAD.IUnknown\">\n"
    "    <method name=\"Release\"/>\n"
    "  </interface>\n";
const char* kFactoryXml =
    "  <interface name=\"CVOrderServerZAD.IClassFactory\">\n"
    "    <method name=\"CreateInstance\">\n"
    "      <arg name=\"Object\" type=\"o\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n";
} // namespace

QString ComMethod::InSignature() const { return Signature(params, false); }
QString ComMethod::OutSignature() const { return Signature(params, true); }

// A linear search by exact member name; with duplicate names the first one wins, and an unknown
// member gives null.
const ComMethod* ComInterface::Find(const QString& member) const
{
    for (const ComMethod& m : methods)
        if (member == QLatin1String(m.name))
            return &m;
    return nullptr;
}

// The dispatch id of each method travels as an annotation, since D-Bus introspection has no field
// for it.
QString InterfaceXml(const ComInterface& iface)
{
    QString xml = QStringLiteral("  <interface name=\"%1\">\n").arg(Escape(iface.name));
    xml += QStringLiteral("    <annotation name=\"CVOrderServerZAD.HelpString\" value=\"%1\"/>\n").arg(Escape(iface.helpString));
    xml += QStringLiteral("    <annotation name=\"CVOrderServerZAD.Guid\" value=\"%1\"/>\n").arg(Escape(iface.guid));
    for (const ComMethod& m : iface.methods) {
        xml += QStringLiteral("    <method name=\"%1\">\n").arg(Escape(m.name));
        for (const ComParam& p : m.params)
            xml += QStringLiteral("      <arg name=\"%1\" type=\"%2\" direction=\"%3\"/>\n")
                       .arg(Escape(p.name), Escape(p.type), p.out ? QStringLiteral("out") : QStringLiteral("in"));
        xml += QStringLiteral("      <annotation name=\"CVOrderServerZAD.DispId\" value=\"%1\"/>\n").arg(m.dispId);
        xml += QStringLiteral("    </method>\n");
    }
    xml += QStringLiteral("  </interface>\n");
    return xml;
}

QString IntrospectionDocument(const std::vector<const ComInterface*>& interfaces, const QStringList& children)
{
    QString xml = QStringLiteral(
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n");
    for (const ComInterface* iface : interfaces)
        xml += InterfaceXml(*iface);
    for (const QString& child : children)
        xml += QStringLiteral("  <node name=\"%1\"/>\n").arg(child);
    xml += QStringLiteral("</node>\n");
    return xml;
}

// ---- Server ------------------------------------------------------------------------------------

namespace {

constexpr const char* kErrorAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kErrorUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
constexpr const char* kErrorUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";

// Introspection, Peer and Properties are the bus library's to answer.
bool IsStandardInterface(const QString& iface)
{
    return iface.startsWith(QLatin1String("org.freedesktop.DBus."));
}

int ReleaseDelayFromEnvironment()
{
    return MillisecondsFromEnvironment("ORDERSERVER_RELEASE_DELAY_MS", 30000);
}

// A message is read whole on the bus library's own thread, whatever its size, before any member
// can refuse it. With glibc's dynamic thresholds the first freed large message raises the trim
// threshold to twice its size, so that thread's heap keeps a free top as large as the largest
// message ever sent (up to 64 MB) for good. Fixed thresholds keep large blocks on the heap, as
// the dynamic ones would, and return a free top beyond 4 MB. Set once, before the first message.
void LimitMemoryKeptAfterLargeMessages()
{
    // call_once makes a second Start, or a Start after Stop, leave the thresholds as they are.
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
    });
}

// Decodes one in parameter of its declared type.
Variant DecodeIn(const ComParam& p, const QVariant& value)
{
    // "i", "d", "b" and "s" convert directly. A NaN or infinite double is refused with
    // E_INVALIDARG. Any other type goes through VariantFromDBus, and its error gets the argument's
    // name put in front.
    const QString type = QLatin1String(p.type);
    if (type == QLatin1String("i"))
        return Variant(static_cast<std::int32_t>(value.toInt()));
    if (type == QLatin1String("d")) {
        double d = value.toDouble();
        if (!std::isfinite(d))
            throw OleError(E_INVALIDARG, std::string("Argument ") + p.name + " is not a finite number");
        return Variant(d);
    }
    if (type == QLatin1String("b"))
        return Variant(value.toBool());
    if (type == QLatin1String("s"))
        return Variant(value.toString().toStdString());
    try {
        return VariantFromDBus(value);
    } catch (const OleError& e) {
        throw OleError(e.Code(), std::string("Argument ") + p.name + ": " + e.what());
    }
}

// Out slots start as a typed zero, so a method that leaves an out parameter unset still answers a
// value of the declared type; unknown types start empty.
Variant InitialOut(const ComParam& p)
{
    const QString type = QLatin1String(p.type);
    if (type == QLatin1String("i"))
        return Variant(std::int32_t{0});
    if (type == QLatin1String("d"))
        return Variant(0.0);
    if (type == QLatin1String("b"))
        return Variant(false);
    if (type == QLatin1String("s"))
        return Variant(std::string());
    return Variant();
}

// Converts each out value to its declared D-Bus type, so the reply body matches OutSignature.
QVariant EncodeOut(const ComParam& p, const Variant& value)
{
    const QString type = QLatin1String(p.type);
    if (type == QLatin1String("i"))
        return QVariant(value.ToInteger());
    if (type == QLatin1String("d"))
        return QVariant(value.ToDouble());
    if (type == QLatin1String("b"))
        return QVariant(value.ToBoolean());
    if (type == QLatin1String("s"))
        return QVariant(QString::fromStdString(value.ToString()));
    return VariantToDBus(value);
}

} // namespace

class ComServer::Factories : public QDBusVirtualObject {
public:
    explicit Factories(ComServer& server) : server_(server) {}
    QString introspect(const QString&) const override { return QString::fromLatin1(kFactoryXml); }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        return server_.HandleFactory(message);
    }

private:
    ComServer& server_;
};

class ComServer::Objects : public QDBusVirtualObject {
public:
    explicit Objects(ComServer& server) : server_(server) {}
    QString introspect(const QString& path) const override
    {
        // Introspecting the root lists each live object as a child node named relative to the
        // root: root "/X" and object "/X/3" give the node "3".
        if (path == server_.root_) {
            QString xml;
            for (const auto& [p, entry] : server_.objects_)
                xml += QStringLiteral("  <node name=\"%1\"/>\n").arg(p.mid(server_.root_.size() + 1));
            return xml;
        }
        // An unknown path below the root introspects as nothing.
        if (server_.objects_.count(path) == 0)
            return {};
        return InterfaceXml(server_.iface_) + QString::fromLatin1(kReleaseXml);
    }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        return server_.HandleObject(message);
    }

private:
    ComServer& server_;
};

// A negative releaseDelayMs means the environment value, 30000 ms by default; zero means a
// departed caller's objects are released at once.
ComServer::ComServer(QString progId, const ComInterface& iface, Factory factory, QDBusConnection bus, int releaseDelayMs)
    : progId_(std::move(progId)),
      iface_(iface),
      factory_(std::move(factory)),
      bus_(std::move(bus)),
      releaseDelayMs_(releaseDelayMs >= 0 ? releaseDelayMs : ReleaseDelayFromEnvironment()),
      factoryObject_(std::make_unique<Factories>(*this)),
      objectTree_(std::make_unique<Objects>(*this))
{
    RegisterDBusVariantType();
    // The instances live below /<class name>: /RoravIdirar/1, /RoravIdirar/2, ...
    root_ = QStringLiteral("/") + progId_.section(QLatin1Char('.'), -1);
}

ComServer::~ComServer()
{
    Stop();
}

bool ComServer::Start(std::string* error)
{
    // On failure the reason is reported and Stop undoes whatever was already exported; before
    // started_ is set, Stop does nothing.
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        Stop();
        return false;
    };
    if (started_)
        return true;
    LimitMemoryKeptAfterLargeMessages();
    if (!bus_.isConnected())
        return fail("No session bus: " + bus_.lastError().message().toStdString());
    // Set before the exports so that a failure below unregisters the parts already registered.
    started_ = true;
    if (!bus_.registerVirtualObject(FactoryPath(), factoryObject_.get()))
        return fail("Cannot export the class factory at " + FactoryPath().toStdString());
    if (!bus_.registerVirtualObject(root_, objectTree_.get(), QDBusConnection::SubPath))
        return fail("Cannot export the objects under " + root_.toStdString());
    // The watcher exists before the name is claimed, so callers watched from the first factory
    // call are reported when their name goes away.
    watcher_ = new QDBusServiceWatcher(this);
    watcher_->setConnection(bus_);
    watcher_->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &ComServer::OwnerLeft);
    // With no queueing and no replacement, a name another process owns fails at once instead of
    // waiting; only ServiceRegistered counts as success.
    auto reply = bus_.interface()->registerService(progId_, QDBusConnectionInterface::DontQueueService,
                                                   QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered)
        return fail("Cannot claim the bus name " + progId_.toStdString() + ": " +
                    (reply.isValid() ? std::string("it is taken") : reply.error().message().toStdString()));
    named_ = true;
    return true;
}

// Drops the bus name without blocking. While withdrawing_ is set, HandleFactory keeps
// CreateInstance calls in held_. Resume claims the name back and answers them; Refuse rejects
// them.
void ComServer::Withdraw(std::function<void(bool asked)> decide)
{
    // Ignored before Start and during a withdrawal already under way, so `decide` is called once
    // per withdrawal.
    if (!started_ || withdrawing_)
        return;
    withdrawing_ = true;
    named_ = false;
    // Asynchronous, so that the calls delivered before the bus's answer are handled (held) first:
    // the answer reaches this thread after them.
    auto* release = new QDBusPendingCallWatcher(
        bus_.interface()->asyncCall(QStringLiteral("ReleaseName"), progId_), this);
    connect(release, &QDBusPendingCallWatcher::finished, this,
            [this, decide = std::move(decide)](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                // `asked` is true when at least one CreateInstance arrived before the bus
                // confirmed the release.
                decide(!held_.empty());
            });
}

bool ComServer::Resume()
{
    // Outside a withdrawal this changes nothing and only reports whether the name is held.
    if (!withdrawing_)
        return named_;
    auto reply = bus_.interface()->registerService(progId_, QDBusConnectionInterface::DontQueueService,
                                                   QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        // If the name cannot be claimed back, the held calls are rejected; withdrawing_ stays set,
        // so later factory calls are held again.
        Refuse();
        return false;
    }
    named_ = true;
    withdrawing_ = false;
    // held_ is emptied before answering, and withdrawing_ is already clear, so no call can be held
    // twice.
    std::vector<QDBusMessage> held;
    held.swap(held_);
    for (const QDBusMessage& message : held)
        AnswerCreateInstance(message);
    return true;
}

void ComServer::Refuse()
{
    std::vector<QDBusMessage> held;
    held.swap(held_);
    for (const QDBusMessage& message : held)
        bus_.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NoServer"),
                                           QStringLiteral("The order server is ending; ask again to start a new one")));
}

void ComServer::Stop()
{
    if (!started_)
        return;
    // Cleared first, so a second Stop, from the destructor or from Start's failure path, returns
    // at once.
    started_ = false;
    // On a lost bus nothing can be sent or unregistered; only the local state below is dropped.
    if (bus_.isConnected()) {
        Refuse();
        // A synchronous call: every reply sent before it is on its way when it returns.
        if (named_)
            bus_.interface()->unregisterService(progId_);
        named_ = false;
        bus_.unregisterObject(FactoryPath());
        bus_.unregisterObject(root_, QDBusConnection::UnregisterTree);
    }
    delete watcher_;
    watcher_ = nullptr;
    // Clearing objects_ destroys the remaining objects here without going through Release or the
    // process-wide count.
    objects_.clear();
}

QString ComServer::CreateInstance(const QString& owner)
{
    // Paths are numbered from next_, which only grows, so a path is never given to a second object
    // while the server lives.
    QString path = root_ + QLatin1Char('/') + QString::number(next_++);
    // factory_() runs before the map entry is made, so a throwing factory leaves objects_, the
    // watch and the count untouched; AnswerCreateInstance then sends the error.
    objects_[path] = Entry{owner, factory_()};
    Watch(owner);
    ComObjectCreated();
    return path;
}

bool ComServer::Release(const QString& path)
{
    // An unknown path returns false and leaves the count alone.
    auto it = objects_.find(path);
    if (it == objects_.end())
        return false;
    // The object goes first, the count after: the last release may end the program.
    std::unique_ptr<ComObject> object = std::move(it->second.object);
    objects_.erase(it);
    object.reset();
    ComObjectReleased();
    return true;
}

bool ComServer::PeerAllowed(const QString& sender)
{
    if (sender.isEmpty())
        return true;  // a peer-to-peer connection has no bus in between
    auto it = peers_.find(sender);
    if (it != peers_.end())
        return it->second;
    // A caller is allowed only when the bus reports its Unix user id and that id equals this
    // process's; a failed lookup denies. The verdict is cached per name until OwnerLeft drops it.
    auto uid = bus_.interface()->serviceUid(sender);
    bool allowed = uid.isValid() && uid.value() == static_cast<uint>(::getuid());
    peers_[sender] = allowed;
    Watch(sender);
    return allowed;
}

void ComServer::Watch(const QString& name)
{
    // Each name is watched once; an empty name (a peer-to-peer connection) is never watched.
    if (!watcher_ || name.isEmpty() || watcher_->watchedServices().contains(name))
        return;
    watcher_->addWatchedService(name);
    // The watch only begins once the bus has taken its match rule, so a peer that leaves before
    // that is never reported, and its objects would live for ever. The bus handles this
    // connection's requests in order: asking now shows whether the peer was gone by then.
    QDBusPendingCallWatcher* check =
        new QDBusPendingCallWatcher(bus_.interface()->asyncCall(QStringLiteral("NameHasOwner"), name), this);
    connect(check, &QDBusPendingCallWatcher::finished, this, [this, name](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        QDBusPendingReply<bool> owned = *call;
        // OwnerLeft runs only while the name is still watched; if the unregistration signal
        // already handled it, the name is gone from the list and this does nothing.
        if (owned.isValid() && !owned.value() && watcher_ && watcher_->watchedServices().contains(name))
            OwnerLeft(name);
    });
}

bool ComServer::HandleFactory(const QDBusMessage& message)
{
    // Returning false leaves the bus library to answer signals, replies and its own standard
    // interfaces.
    if (message.type() != QDBusMessage::MethodCallMessage || IsStandardInterface(message.interface()))
        return false;
    // The user check comes before the member check, so another user gets AccessDenied for any call
    // to the factory.
    if (!PeerAllowed(message.service())) {
        bus_.send(message.createErrorReply(QLatin1String(kErrorAccessDenied), QStringLiteral("Only the user who runs the order server may use it")));
        return true;
    }
    const QString iface = message.interface();
    // Another member, or a foreign interface, returns false for the library to answer; an empty
    // interface is accepted.
    if (message.member() != QLatin1String("CreateInstance") ||
        (!iface.isEmpty() && iface != QLatin1String("CVOrderServerZAD.IClassFactory")))
        return false;
    if (!message.signature().isEmpty()) {
        bus_.send(message.createErrorReply(QLatin1String(kErrorInvalidArgs), QStringLiteral("CreateInstance takes no arguments")));
        return true;
    }
    if (withdrawing_)
        held_.push_back(message);
    else
        AnswerCreateInstance(message);
    return true;
}

void ComServer::AnswerCreateInstance(const QDBusMessage& message)
{
    try {
        // The caller's bus name becomes the owner, so the object is released when that name leaves
        // the bus.
        const QString path = CreateInstance(message.service());
        bus_.send(message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
    } catch (...) {
        // Any exception becomes an error reply whose name and text come from the exception's code
        // and message.
        bus_.send(message.createErrorReply(ErrorNameForCode(ExceptionCode(std::current_exception())),
                                           QString::fromStdString(ExceptionText(std::current_exception()))));
    }
}

bool ComServer::HandleObject(const QDBusMessage& message)
{
    if (message.type() != QDBusMessage::MethodCallMessage || IsStandardInterface(message.interface()))
        return false;
    const QString path = message.path();
    const QString member = message.member();
    const QString iface = message.interface();
    if (!PeerAllowed(message.service())) {
        bus_.send(message.createErrorReply(QLatin1String(kErrorAccessDenied), QStringLiteral("Only the user who runs the order server may use it")));
        return true;
    }
    auto it = objects_.find(path);
    if (it == objects_.end()) {
        if (path == root_)
            return false;  // the folder node itself: only introspection
        bus_.send(message.createErrorReply(QLatin1String(kErrorUnknownObject), QStringLiteral("No object at ") + path));
        return true;
    }
    // Release is accepted with no interface or with the IUnknown interface; unknown paths were
    // already answered above.
    if (member == QLatin1String("Release") && (iface.isEmpty() || iface == QLatin1String("CVOrderServerZAD.IUnknown"))) {
        // Answer first: the last release of a program the bus started ends it.
        bus_.send(message.createReply());
        Release(path);
        return true;
    }
    // Methods are looked up only when the interface is empty or names the served interface.
    const ComMethod* method = (iface.isEmpty() || iface == QLatin1String(iface_.name)) ? iface_.Find(member) : nullptr;
    if (!method) {
        bus_.send(message.createErrorReply(QLatin1String(kErrorUnknownMethod),
                                           QStringLiteral("No method %1 in %2").arg(member, QLatin1String(iface_.name))));
        return true;
    }
    const QString expected = method->InSignature();
    // Only an exact signature match gets through, so `in` has exactly one entry per in parameter
    // and in[next++] stays in range.
    if (message.signature() != expected) {
        bus_.send(message.createErrorReply(QLatin1String(kErrorInvalidArgs),
                                           QStringLiteral("%1 takes (%2), got (%3)").arg(member, expected, message.signature())));
        return true;
    }
    QDBusMessage reply;
    try {
        std::vector<Variant> args;
        args.reserve(method->params.size());
        const QList<QVariant> in = message.arguments();
        int next = 0;
        // args follows the declared order, with out slots pre-filled: params (i in, s out) and
        // body (7) give args [7, ""].
        for (const ComParam& p : method->params)
            args.push_back(p.out ? InitialOut(p) : DecodeIn(p, in[next++]));
        it->second.object->Call(*method, args);
        QList<QVariant> out;
        // Out values go into the reply in declaration order, the order OutSignature lists.
        for (std::size_t i = 0; i < method->params.size(); ++i)
            if (method->params[i].out)
                out << EncodeOut(method->params[i], args[i]);
        reply = message.createReply(out);
    } catch (...) {
        reply = message.createErrorReply(ErrorNameForCode(ExceptionCode(std::current_exception())),
                                         QString::fromStdString(ExceptionText(std::current_exception())));
    }
    // A single send serves both the success reply and the error reply.
    bus_.send(reply);
    return true;
}

// Forgets the caller's cached verdict and watch, then releases the objects it owned, either at
// once or after releaseDelayMs_.
void ComServer::OwnerLeft(const QString& name)
{
    peers_.erase(name);
    if (watcher_)
        watcher_->removeWatchedService(name);
    bool holds = false;
    for (const auto& [path, entry] : objects_)
        holds = holds || entry.owner == name;
    if (!holds)
        return;
    if (releaseDelayMs_ == 0)
        ReleaseOrphans(name);
    else
        QTimer::singleShot(releaseDelayMs_, this, [this, name] { ReleaseOrphans(name); });
}

void ComServer::ReleaseOrphans(const QString& owner)
{
    // Paths are gathered first because Release erases from objects_, which would invalidate a live
    // iteration.
    std::vector<QString> paths;
    for (const auto& [path, entry] : objects_)
        if (entry.owner == owner)
            paths.push_back(path);
    for (const QString& path : paths)
        Release(path);
}

} // namespace platform
