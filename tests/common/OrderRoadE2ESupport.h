#pragma once
// The whole order road on a private bus: the simulated host served in this process, the real
// program (a private copy with the simulated broker and a complete, auto-connecting profile) as
// a child, and one automation object of it to call.
#include <QDBusMessage>
#include <QList>
#include <QProcess>
#include <QString>
#include <QVariant>

#include <memory>

#include "common/AutomationTestBus.h"

namespace simhost {
class CallbackHost;
}

class OrderRoadE2E {
public:
    // `simScript`: control commands for the simulated broker, one a line.
    explicit OrderRoadE2E(const QString& simScript = {});
    ~OrderRoadE2E();

    // Empty when everything runs and the program is logged in; else what went wrong.
    const QString& Error() const { return error_; }
    simhost::CallbackHost& Host() { return *host_; }
    AutomationTestBus& Bus() { return *bus_; }
    QProcess& Program() { return *program_; }
    const QString& ObjectPath() const { return object_; }

    // A member of the automation object, waited for while this process keeps serving.
    QDBusMessage Invoke(const QString& member, const QList<QVariant>& args = {}, int timeoutMs = 30000);
    // The message of a call of the member, for callers that send without waiting.
    QDBusMessage CallOf(const QString& member, const QList<QVariant>& args = {}) const;
    // How many external records (orders the program holds as placed elsewhere) carry a broker id
    // from firstBrokerId on, count of them: each is found by taking it over with GetOrderDetails
    // under a new host id from 1,000,000 up, so call it once the run is over. The simulated broker
    // numbers its orders from 500001 in the order they were submitted.
    int ExternalRecordsAmong(int firstBrokerId, int count, int timeoutMs = 120000);
    static constexpr int kFirstSimBrokerId = 500001;
    // Control commands for the simulated broker while the program runs (appended to its script,
    // one a line); waits until the broker has applied them and answers the last one's answer
    // ("error: ..." when they were not applied in time).
    QString Sim(const QString& commands, int timeoutMs = 15000);
    // The simulated host leaves the bus (its connection closes, its name and objects with it), and
    // comes back on a new connection with no objects and nothing recorded. Host() is then the new one.
    void DropHost();
    bool RestoreHost(QString* error = nullptr);

    // NewOrder's arguments: symbol, a buy or sell, market (0) or limit (1), size, price, host id.
    static QList<QVariant> OrderArgs(const char* symbol, int type, int modifier, int size, double price, int refId);

private:
    void Fail(const QString& why) { if (error_.isEmpty()) error_ = why; }

    std::unique_ptr<AutomationTestBus> bus_;
    std::unique_ptr<simhost::CallbackHost> host_;
    std::unique_ptr<QProcess> program_;
    QString object_;
    QString error_;
    QString scriptPath_;
    long scriptLines_ = 0;
};
