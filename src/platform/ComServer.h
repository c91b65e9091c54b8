#pragma once
// The automation server on the session bus. A class is served under its program id as a bus
// name: a class factory at /Factory makes objects (CreateInstance -> object path), each object
// answers its dispatch interface and Release(). Everything a client holds is released when it
// leaves the bus. Calls arrive on the main thread, one at a time. docs/wire.md is the contract.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Variant.h"

class QDBusServiceWatcher;

namespace platform {

// ---- Type information --------------------------------------------------------------------------

// A parameter: its D-Bus type ("i", "d", "b", "s" or "(qv)") and direction.
struct ComParam {
    const char* name;
    const char* type;
    bool out = false;
};

struct ComMethod {
    const char* name;
    int dispId;
    std::vector<ComParam> params;

    QString InSignature() const;
    QString OutSignature() const;
};

struct ComInterface {
    const char* name;       // D-Bus interface name, e.g. CVOrderServerZAD.IOrderServer
    const char* helpString;
    const char* guid;
    std::vector<ComMethod> methods;  // in virtual-table order

    const ComMethod* Find(const QString& member) const;
};

// The interface as D-Bus introspection XML (one <interface> element).
QString InterfaceXml(const ComInterface& iface);
// A whole introspection document with the given interfaces.
QString IntrospectionDocument(const std::vector<const ComInterface*>& interfaces, const QStringList& children = {});

// ---- Objects -------------------------------------------------------------------------------------

// An automation object behind an interface. `args` holds every parameter of the method in its
// declared order: in parameters as sent (Integer, Double, Boolean, String or the Variant itself),
// out parameters preset (0, 0.0, false, Empty) for the method to write. Raise to fail the call.
class ComObject {
public:
    virtual ~ComObject() = default;
    virtual void Call(const ComMethod& method, std::vector<Variant>& args) = 0;
};

// The bus side of the program's automation classes.
class ComServer : public QObject {
public:
    using Factory = std::function<std::unique_ptr<ComObject>()>;

    // `releaseDelayMs`: how long the objects of a client that left the bus stay alive before
    // they are released (a negative value reads ORDERSERVER_RELEASE_DELAY_MS, default 30000).
    ComServer(QString progId, const ComInterface& iface, Factory factory, QDBusConnection bus, int releaseDelayMs = -1);
    ~ComServer() override;

    // Exports the factory and the objects and claims the bus name. False with a message on failure.
    bool Start(std::string* error = nullptr);
    // Releases the bus name and every object (without counting them down).
    void Stop();
    // Gives up the bus name while the program runs on, so that a call from now on makes the bus
    // start a new copy. A CreateInstance the bus delivered before the name went is held, not
    // answered, until `decide` runs, which is once all of them have come in (the bus answers the
    // release after them): it is told whether there was one and answers with Resume or Refuse.
    void Withdraw(std::function<void(bool asked)> decide);
    // After Withdraw: claims the name again and answers the held calls; false when the name
    // cannot be claimed, and the held calls are refused.
    bool Resume();
    // After Withdraw: answers the held calls with an error.
    void Refuse();

    QString FactoryPath() const { return QStringLiteral("/Factory"); }
    int LiveObjects() const { return static_cast<int>(objects_.size()); }

    // Direct use without a bus (tests, and this process's own callers).
    QString CreateInstance(const QString& owner);
    bool Release(const QString& path);

    // Whether a peer runs as the same user as this program (cached per unique name).
    bool PeerAllowed(const QString& sender);

private:
    class Factories;
    class Objects;
    struct Entry {
        QString owner;
        std::unique_ptr<ComObject> object;
    };

    bool HandleFactory(const class QDBusMessage& message);
    void AnswerCreateInstance(const class QDBusMessage& message);
    bool HandleObject(const class QDBusMessage& message);
    // Watches a peer for leaving the bus, also when it left before the watch began.
    void Watch(const QString& name);
    void OwnerLeft(const QString& name);
    void ReleaseOrphans(const QString& owner);

    QString progId_;
    const ComInterface& iface_;
    Factory factory_;
    QDBusConnection bus_;
    int releaseDelayMs_;
    QString root_;
    std::unique_ptr<Factories> factoryObject_;
    std::unique_ptr<Objects> objectTree_;
    QDBusServiceWatcher* watcher_ = nullptr;
    std::map<QString, Entry> objects_;
    std::map<QString, bool> peers_;
    unsigned next_ = 1;
    bool started_ = false;
    bool named_ = false;
    bool withdrawing_ = false;
    std::vector<QDBusMessage> held_;
};

} // namespace platform
