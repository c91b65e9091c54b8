/*
 * Serves the order server's callbacks on the D-Bus session bus as one virtual object tree.
 * Messages are routed by path. The factory path hands out /Instance/N objects tied to the caller's
 * bus name. The control path lets tests read the recorded news calls and set per-method failures
 * and delays. Instance paths either pass feed methods to feed_ or record the five news methods to
 * memory, file, stdout and hook. Answer applies the failures_ and delays_ tables, with the "" key
 * as the default. Instances end on Release or when their owner leaves the bus.
 */
#include "CallbackHost.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusSignature>
#include <QDBusVariant>
#include <QFile>
#include <QLocale>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

#include "HostInterfaceXml.h"

namespace simhost {
namespace {

// Only these calls on an instance are recorded; other unknown methods are left unhandled.
const char* const kNewsMethods[] = {"OnOrderStatusUpdate", "OnAccountInfoUpdate", "OnAccountListUpdate",
                                    "OnPositionInfoUpdate", "OnHeartBeatUpdate"};

bool IsNewsMethod(const QString& name)
{
    for (const char* m : kNewsMethods)
        if (name == QLatin1String(m))
            return true;
    return false;
}

QString ArgumentTextOf(const QDBusArgument& arg);

// Strings are quoted, variants wrapped in <...>, and paths and signatures shown bare.
QString BasicText(const QVariant& v)
{
    switch (v.metaType().id()) {
    case QMetaType::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::QString:
        return QLatin1Char('"') + v.toString() + QLatin1Char('"');
    case QMetaType::Double:
        // The shortest text that reads back as the same double (5000.05, not 5000.0500000000002).
        return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
    default:
        break;
    }
    if (v.metaType() == QMetaType::fromType<QDBusVariant>())
        return QStringLiteral("<") + ArgumentText(v.value<QDBusVariant>().variant()) + QStringLiteral(">");
    if (v.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return v.value<QDBusObjectPath>().path();
    if (v.metaType() == QMetaType::fromType<QDBusSignature>())
        return v.value<QDBusSignature>().signature();
    return v.toString();
}

// Reading advances the argument, so each element is consumed once, in order. For example, an array
// of 1 and 2 gives "[1, 2]", and a map gives "{"a": 1}".
QString ArgumentTextOf(const QDBusArgument& arg)
{
    QStringList parts;
    switch (arg.currentType()) {
    case QDBusArgument::BasicType:
    case QDBusArgument::VariantType:
        return BasicText(arg.asVariant());
    case QDBusArgument::ArrayType:
        arg.beginArray();
        while (!arg.atEnd())
            parts << ArgumentTextOf(arg);
        arg.endArray();
        return QStringLiteral("[") + parts.join(QStringLiteral(", ")) + QStringLiteral("]");
    case QDBusArgument::StructureType:
        arg.beginStructure();
        while (!arg.atEnd())
            parts << ArgumentTextOf(arg);
        arg.endStructure();
        return QStringLiteral("(") + parts.join(QStringLiteral(", ")) + QStringLiteral(")");
    case QDBusArgument::MapType:
        arg.beginMap();
        while (!arg.atEnd()) {
            arg.beginMapEntry();
            QString k = ArgumentTextOf(arg);
            QString v = ArgumentTextOf(arg);
            arg.endMapEntry();
            parts << k + QStringLiteral(": ") + v;
        }
        arg.endMap();
        return QStringLiteral("{") + parts.join(QStringLiteral(", ")) + QStringLiteral("}");
    default:
        return QStringLiteral("?");
    }
}

// One <interface> element of the host interface file the order server ships.
QString InterfaceOfFile(const char* name)
{
    // Matches the exact two-space-indented opening tag. The closing tag is added back because mid
    // stops before it. An absent interface yields "".
    const QString xml = QString::fromUtf8(HostInterfaceXml);
    const qsizetype from = xml.indexOf(QStringLiteral("  <interface name=\"%1\">").arg(QLatin1String(name)));
    const qsizetype to = xml.indexOf(QStringLiteral("</interface>"), from);
    return from < 0 || to < 0 ? QString() : xml.mid(from, to - from) + QStringLiteral("</interface>\n");
}

// The host's objects as the order server calls them: declared from the shipped file.
QString InstanceXml()
{
    // Built once from the compiled-in file.
    static const QString xml = InterfaceOfFile(kCallbackInterface) + InterfaceOfFile(kReleaseInterface);
    return xml;
}

} // namespace

// Compound D-Bus values come wrapped as QDBusArgument and are walked; everything else is formatted
// directly.
QString ArgumentText(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QDBusArgument>())
        return ArgumentTextOf(value.value<QDBusArgument>());
    return BasicText(value);
}

// For example, "OnHeartBeatUpdate 1 "x"".
QString NewsRecord::Line() const
{
    return method + QLatin1Char(' ') + args.join(QLatin1Char(' '));
}

CallbackHost::CallbackHost(QDBusConnection connection) : connection_(std::move(connection)) {}

CallbackHost::~CallbackHost()
{
    connection_.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
    connection_.unregisterService(QString::fromLatin1(kServiceName));
}

// The object tree is registered before the name is claimed, so a call arriving as soon as the name
// appears finds a handler. The watcher is a child of this object and is deleted with it.
bool CallbackHost::Start(QString* error)
{
    if (!connection_.isConnected()) {
        if (error)
            *error = QStringLiteral("no session bus");
        return false;
    }
    if (!connection_.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath)) {
        if (error)
            *error = connection_.lastError().message();
        return false;
    }
    // Objects held by a client that leaves the bus are released.
    auto* watcher = new QDBusServiceWatcher(this);
    watcher->setConnection(connection_);
    watcher->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this,
                     [this](const QString& name) { OwnerGone(name); });
    watcher_ = watcher;
    if (!connection_.registerService(QString::fromLatin1(kServiceName))) {
        if (error) {
            // A name another process owns is refused without an error of its own: say who owns it.
            const QString name = QString::fromLatin1(kServiceName);
            // Asked only to name the owner in the message.
            const auto pid = connection_.interface()->servicePid(name);
            if (connection_.lastError().isValid())
                *error = connection_.lastError().message();
            else if (pid.isValid())
                *error = QStringLiteral("another process (process id %1) owns that name on this bus; end it first").arg(pid.value());
            else
                *error = QStringLiteral("another process owns that name on this bus; end it first");
        }
        return false;
    }
    return true;
}

// Replaces any earlier file and appends to an existing one. It returns false when the file cannot
// be opened, and then lines still go to it without effect.
bool CallbackHost::RecordTo(const QString& path)
{
    file_ = std::make_unique<QFile>(path);
    return file_->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
}

// An empty message removes the method's failure.
void CallbackHost::FailWith(const QString& method, const QString& message)
{
    if (message.isEmpty())
        failures_.remove(method);
    else
        failures_.insert(method, message);
}

// 0 removes the delay; a negative delay means Answer never replies.
void CallbackHost::DelayBy(const QString& method, int delayMs)
{
    if (delayMs == 0)
        delays_.remove(method);
    else
        delays_.insert(method, delayMs);
}

// Releasing the hold sends every held answer in arrival order.
void CallbackHost::HoldFactoryAnswers(bool hold)
{
    holdFactory_ = hold;
    if (!hold)
        while (!heldFactoryAnswers_.isEmpty())
            SendHeldFactoryAnswer(0);
}

// Out-of-range indexes are ignored.
void CallbackHost::SendHeldFactoryAnswer(int index)
{
    if (index >= 0 && index < heldFactoryAnswers_.size())
        connection_.send(heldFactoryAnswers_.takeAt(index));
}

// Returns nothing for unknown paths, which therefore look absent.
QString CallbackHost::introspect(const QString& path) const
{
    if (path == QLatin1String(kFactoryPath))
        return InterfaceOfFile(kFactoryInterface);
    if (path == QLatin1String(kControlPath))
        return QStringLiteral(
                   "  <interface name=\"%1\">\n"
                   "    <method name=\"Records\"><arg type=\"as\" direction=\"out\"/></method>\n"
                   "    <method name=\"Count\"><arg name=\"Method\" type=\"s\" direction=\"in\"/>"
                   "<arg type=\"i\" direction=\"out\"/></method>\n"
                   "    <method name=\"Clear\"/>\n"
                   "    <method name=\"FailWith\"><arg name=\"Method\" type=\"s\" direction=\"in\"/>"
                   "<arg name=\"Message\" type=\"s\" direction=\"in\"/></method>\n"
                   "    <method name=\"DelayBy\"><arg name=\"Method\" type=\"s\" direction=\"in\"/>"
                   "<arg name=\"Milliseconds\" type=\"i\" direction=\"in\"/></method>\n"
                   "    <method name=\"LiveObjects\"><arg type=\"i\" direction=\"out\"/></method>\n")
                   .arg(QLatin1String(kControlInterface)) +
            DataFeedHost::ControlXml() + QStringLiteral("  </interface>\n");
    if (objects_.contains(path))
        return InstanceXml();
    return {};
}

// Returning false tells the connection the message was not handled.
bool CallbackHost::handleMessage(const QDBusMessage& message, const QDBusConnection&)
{
    const QString path = message.path();
    if (path == QLatin1String(kFactoryPath))
        return HandleFactory(message);
    if (path == QLatin1String(kControlPath))
        return HandleControl(message);
    if (objects_.contains(path))
        return HandleInstance(message);
    return false;
}

// The object is recorded and its caller watched before the answer is sent, so held, delayed or
// never-sent answers still leave a live object. Held answers ignore delays. Numbers only grow, so
// a path is never reused.
bool CallbackHost::HandleFactory(const QDBusMessage& message)
{
    if (message.member() != QLatin1String("CreateInstance"))
        return false;
    const QString path = QStringLiteral("/Instance/%1").arg(nextObject_++);
    objects_.insert(path, message.service());
    if (watcher_)
        static_cast<QDBusServiceWatcher*>(watcher_)->addWatchedService(message.service());
    const QDBusMessage reply = message.createReply(QVariant::fromValue(QDBusObjectPath(path)));
    if (holdFactory_) {
        heldFactoryAnswers_.append(reply);
        return true;
    }
    // A slow or hung factory is asked for by name only ("" stands for the news methods).
    const int delay = delays_.value(QStringLiteral("CreateInstance"), 0);
    if (delay < 0)
        return true;
    if (delay > 0) {
        QDBusConnection connection = connection_;
        // The reply and a copy of the connection are captured by value; the timer is tied to this
        // host.
        QTimer::singleShot(delay, this, [connection, reply]() mutable { connection.send(reply); });
        return true;
    }
    connection_.send(reply);
    return true;
}

// Release removes the object and always succeeds. News calls are recorded before the answer is
// decided, so a failed or unanswered call still appears in Records.
bool CallbackHost::HandleInstance(const QDBusMessage& message)
{
    const QString method = message.member();
    if (method == QLatin1String("Release")) {
        objects_.remove(message.path());
        connection_.send(message.createReply());
        return true;
    }
    if (DataFeedHost::IsFeedMethod(method)) {
        if (auto reply = feed_.Receive(message))
            connection_.send(*reply);
        else
            Answer(message, method);
        return true;
    }
    if (!IsNewsMethod(method))
        return false;
    NewsRecord record{method, {}, message.path()};
    for (const QVariant& arg : message.arguments())
        record.args << ArgumentText(arg);
    records_.append(record);
    const QString line = record.Line();
    if (file_) {
        file_->write(line.toUtf8() + '\n');
        file_->flush();
    }
    if (echo_) {
        std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
        std::fflush(stdout);
    }
    if (hook_)
        hook_(record);
    Answer(message, method);
    return true;
}

// pick tries the exact method, then the "" entry, then the fallback. For example, with failures_
// {"": "down"} and delays_ {"OnHeartBeatUpdate": 200}, a heartbeat gets the error reply after 200
// ms.
void CallbackHost::Answer(const QDBusMessage& message, const QString& method)
{
    auto pick = [&](const auto& table, auto fallback) {
        auto it = table.find(method);
        if (it != table.end())
            return *it;
        it = table.find(QString());
        return it != table.end() ? *it : fallback;
    };
    const QString failure = pick(failures_, QString());
    const int delay = pick(delays_, 0);
    QDBusMessage reply = failure.isEmpty()
        ? message.createReply()
        : message.createErrorReply(QStringLiteral("Corvalent.Error.Failed"), failure);
    if (delay < 0)
        return;                               // a hung host never answers
    if (delay == 0) {
        connection_.send(reply);
        return;
    }
    QDBusConnection connection = connection_;
    QTimer::singleShot(delay, this, [connection, reply]() mutable { connection.send(reply); });
}

// A known name with the wrong argument count falls through to feed_, and then is unhandled. Count
// with "" counts every record.
bool CallbackHost::HandleControl(const QDBusMessage& message)
{
    const QString m = message.member();
    const QVariantList a = message.arguments();
    QDBusMessage reply;
    if (m == QLatin1String("Records")) {
        QStringList lines;
        for (const NewsRecord& r : records_)
            lines << r.Line();
        reply = message.createReply(lines);
    } else if (m == QLatin1String("Count") && a.size() == 1) {
        const QString method = a[0].toString();
        int n = 0;
        for (const NewsRecord& r : records_)
            n += method.isEmpty() || r.method == method;
        reply = message.createReply(n);
    } else if (m == QLatin1String("Clear")) {
        Clear();
        reply = message.createReply();
    } else if (m == QLatin1String("FailWith") && a.size() == 2) {
        FailWith(a[0].toString(), a[1].toString());
        reply = message.createReply();
    } else if (m == QLatin1String("DelayBy") && a.size() == 2) {
        DelayBy(a[0].toString(), a[1].toInt());
        reply = message.createReply();
    } else if (m == QLatin1String("LiveObjects")) {
        reply = message.createReply(LiveObjects());
    } else if (feed_.HandleControl(message, reply)) {
    } else {
        return false;
    }
    connection_.send(reply);
    return true;
}

// Drops every object the departed bus name created, then stops watching that name.
void CallbackHost::OwnerGone(const QString& owner)
{
    for (auto it = objects_.begin(); it != objects_.end();)
        it = it.value() == owner ? objects_.erase(it) : std::next(it);
    if (watcher_)
        static_cast<QDBusServiceWatcher*>(watcher_)->removeWatchedService(owner);
}

} // namespace simhost
