#pragma once
// The simulated host's callback service: "Corvalent.CVDataServerCallback" on the session bus,
// with a class factory that makes callback objects. Every news call that reaches one of its
// objects is recorded (in memory, optionally to a file and to stdout) and can be answered with
// an error or after a delay on demand, through a small control object on the same name.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "DataFeedHost.h"

class QFile;

namespace simhost {

inline constexpr const char* kServiceName = "Corvalent.CVDataServerCallback";
inline constexpr const char* kCallbackInterface = "Corvalent.ICVDataServerCallback";
inline constexpr const char* kControlInterface = "Corvalent.SimHostControl";
inline constexpr const char* kControlPath = "/Control";
// The class factory, laid out like the order server's own, and the interfaces of the host
// interface file that the order server ships.
inline constexpr const char* kFactoryPath = "/Factory";
inline constexpr const char* kFactoryInterface = "Corvalent.IClassFactory";
inline constexpr const char* kReleaseInterface = "Corvalent.IUnknown";

// One recorded news call: the method and its arguments in readable form.
struct NewsRecord {
    QString method;
    QStringList args;
    QString object;   // the path of the object called (not part of Line)
    QString Line() const;
};

class CallbackHost : public QDBusVirtualObject {
public:
    explicit CallbackHost(QDBusConnection connection);
    ~CallbackHost() override;

    // Registers the objects and claims the bus name. False with a message when either fails.
    bool Start(QString* error = nullptr);
    // Also appends each record as one line to this file.
    bool RecordTo(const QString& path);
    void SetEcho(bool echo) { echo_ = echo; }

    // Answer calls of `method` ("" = every news method) with a D-Bus error carrying `message`
    // ("" clears), or reply after `delayMs` (negative = never reply: a hung host). "CreateInstance"
    // delays the class factory's answer (the object exists from the call on).
    void FailWith(const QString& method, const QString& message);
    void DelayBy(const QString& method, int delayMs);
    // While on, the class factory's answers are kept (the objects exist from the call on) until
    // SendHeldFactoryAnswer sends one, in any order; turning it off sends the rest in order.
    void HoldFactoryAnswers(bool hold);
    int HeldFactoryAnswers() const { return int(heldFactoryAnswers_.size()); }
    void SendHeldFactoryAnswer(int index);

    QList<NewsRecord> Records() const { return records_; }
    void Clear() { records_.clear(); }
    int LiveObjects() const { return int(objects_.size()); }
    // Called for every news call after it is recorded (tests and the benchmark hook in here).
    void OnNews(std::function<void(const NewsRecord&)> hook) { hook_ = std::move(hook); }

    // The data-server members (quotes, depth, history) and what they received.
    DataFeedHost& Feed() { return feed_; }

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    bool HandleFactory(const QDBusMessage& message);
    bool HandleInstance(const QDBusMessage& message);
    bool HandleControl(const QDBusMessage& message);
    void Answer(const QDBusMessage& message, const QString& method);
    void OwnerGone(const QString& owner);

    QDBusConnection connection_;
    QList<NewsRecord> records_;
    QHash<QString, QString> failures_;
    QHash<QString, int> delays_;
    bool holdFactory_ = false;
    QList<QDBusMessage> heldFactoryAnswers_;
    QHash<QString, QString> objects_;   // object path -> owner (unique bus name)
    int nextObject_ = 1;
    bool echo_ = false;
    std::unique_ptr<QFile> file_;
    std::function<void(const NewsRecord&)> hook_;
    QObject* watcher_ = nullptr;
    DataFeedHost feed_;
};

// Readable text of one D-Bus argument as it arrived (basic values, variants, arrays, structs).
QString ArgumentText(const QVariant& value);

} // namespace simhost
