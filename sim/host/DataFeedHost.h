#pragma once
// The simulated host's data-server callback members (SnapshotUpdate, DepthUpdate, HistoryUpdate,
// their groups of ten and SnapshotUpdateBulk). Records are not kept one by one (a stream runs to
// millions); the host keeps per symbol the record count and the last record, and per history tag
// the records, rows and whether the end record came. Tests and benchmarks see every record
// through a hook.
#include <QDBusMessage>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include "platform/Variant.h"

namespace simhost {

// One record as it arrived. Kind is "Snapshot", "Depth" or "History".
struct FeedRecord {
    QString method;
    QString kind;
    QString symbol;                 // snapshot and depth records
    std::int32_t tag = 0;           // history records
    std::int32_t rowCount = 0;
    std::int32_t inProgress = 0;
    platform::Variant fieldIds;
    platform::Variant values;
};

struct FeedSymbolStats {
    int records = 0;
    platform::Variant lastFieldIds;
    platform::Variant lastValues;
};

struct FeedHistoryStats {
    int records = 0;
    int rows = 0;
    bool ended = false;
    int afterEnd = 0;   // records that arrived after the end record (a fault of the sender)
    platform::Variant lastFieldIds;
    platform::Variant lastValues;
};

class DataFeedHost {
public:
    static bool IsFeedMethod(const QString& member);
    // The control members (on the host's control object).
    static QString ControlXml();

    // Takes one call. Returns the reply to send now (an error for a malformed call, a failure
    // set up by FailFrom, or an HRESULT set by ResultFor), or nothing to answer as usual.
    std::optional<QDBusMessage> Receive(const QDBusMessage& message);
    // Answers a control call; false when the member is not one of the feed's.
    bool HandleControl(const QDBusMessage& message, QDBusMessage& reply);

    // From the n-th call of `method` counted from now (1 = the next one) every call of it is
    // answered with an error; n <= 0 clears. "" stands for every feed member.
    void FailFrom(const QString& method, int n, const QString& message);
    // Answer `method` with this HRESULT as its `i` reply (0 answers with no value).
    void ResultFor(const QString& method, std::int32_t hresult);

    int Calls(const QString& method = {}) const;
    int Records(const QString& kind = {}) const;
    const QHash<QString, FeedSymbolStats>& Symbols(const QString& kind) const;
    const QHash<std::int32_t, FeedHistoryStats>& History() const { return history_; }
    void Clear();

    // Called for every record in arrival order (on the host's thread).
    void OnRecord(std::function<void(const FeedRecord&)> hook) { hook_ = std::move(hook); }
    // Asked with the records of each well-formed call before they are recorded (on the host's
    // thread): a text refuses the call with that error, and its records are not recorded; an empty
    // one takes it as usual.
    void RefuseCalls(std::function<QString(const std::vector<FeedRecord>&)> judge) { refuse_ = std::move(judge); }

private:
    void Take(const FeedRecord& record);

    QHash<QString, int> calls_;
    QHash<QString, int> records_;
    QHash<QString, FeedSymbolStats> snapshots_, depth_;
    QHash<std::int32_t, FeedHistoryStats> history_;
    struct Failure {
        int countdown = 0;
        QString message;
    };
    QHash<QString, Failure> failures_;
    QHash<QString, std::int32_t> results_;
    std::function<void(const FeedRecord&)> hook_;
    std::function<QString(const std::vector<FeedRecord>&)> refuse_;
};

// Readable, type-tagged text of a value: Integer:5, Double:1.5, String:"ES", Empty,
// Array of Double[0..1](Double:1.5, Double:2).
QString VariantText(const platform::Variant& value);

} // namespace simhost
