/*
 * Receives the data-server callback calls, checks each against a fixed table of member names and
 * D-Bus signatures, and unpacks its arguments into FeedRecords. Receive counts the call, applies
 * any failure set up by FailFrom, lets the refuse_ judge veto the whole batch, then passes each
 * record to Take, which folds it into per-kind counts, per-symbol or per-tag statistics and the
 * hook. A reply value set by ResultFor is returned last. HandleControl exposes these counters and
 * setters to the control object, and VariantText renders stored values for its answers.
 */
#include "DataFeedHost.h"

#include "platform/DBusVariant.h"

#include <QDBusArgument>

namespace simhost {
namespace {

using platform::Variant;
using platform::VarType;

// A callback member: kind selects the tally and statistics table its records go to; a null
// signature means the signature is derived by ExpectedSignature.
struct Member {
    const char* name;
    const char* kind;
    const char* signature;
};

// The entries with a null signature are the groups of ten, whose signatures repeat the single
// member's signature ten times.
const Member kMembers[] = {
    {"SnapshotUpdate", "Snapshot", "(qv)(qv)(qv)"},
    {"HistoryUpdate", "History", "i(qv)(qv)ii"},
    {"DepthUpdate", "Depth", "(qv)(qv)(qv)"},
    {"SnapshotUpdate10", "Snapshot", nullptr},
    {"DepthUpdate10", "Depth", nullptr},
    {"HistoryUpdate10", "History", nullptr},
    {"SnapshotUpdateBulk", "Snapshot", "(qv)"},
};

// Linear search by exact name; nullptr for an unknown member, which Receive answers with
// UnknownMethod.
const Member* Find(const QString& name)
{
    for (const Member& m : kMembers)
        if (name == QLatin1String(m.name))
            return &m;
    return nullptr;
}

QString Repeat(const char* part, int times)
{
    QString out;
    for (int i = 0; i < times; ++i)
        out += QLatin1String(part);
    return out;
}

// HistoryUpdate10 gives "i(qv)(qv)ii" ten times, which is 50 arguments; SnapshotUpdate10 and
// DepthUpdate10 give "(qv)" thirty times, which is ten symbol, field-id and value triples.
QString ExpectedSignature(const Member& m)
{
    if (m.signature)
        return QLatin1String(m.signature);
    return QLatin1String(m.kind) == QLatin1String("History") ? Repeat("i(qv)(qv)ii", 10) : Repeat("(qv)", 30);
}

// Throws OleError E_INVALIDARG for a non-String or array symbol; Receive catches it and answers
// InvalidArgs with the text.
QString SymbolOf(const Variant& v)
{
    if (v.Type() != VarType::String || v.IsArray())
        throw platform::OleError(platform::E_INVALIDARG, "the symbol must be a String");
    return QString::fromStdString(v.AsStringRaw());
}

} // namespace

bool DataFeedHost::IsFeedMethod(const QString& member)
{
    return Find(member) != nullptr;
}

QString DataFeedHost::ControlXml()
{
    return QStringLiteral(
        "    <method name=\"FeedCalls\"><arg name=\"Method\" type=\"s\" direction=\"in\"/>"
        "<arg type=\"i\" direction=\"out\"/></method>\n"
        "    <method name=\"FeedRecords\"><arg name=\"Kind\" type=\"s\" direction=\"in\"/>"
        "<arg type=\"i\" direction=\"out\"/></method>\n"
        "    <method name=\"FeedSymbols\"><arg name=\"Kind\" type=\"s\" direction=\"in\"/>"
        "<arg type=\"as\" direction=\"out\"/></method>\n"
        "    <method name=\"FeedSymbol\"><arg name=\"Kind\" type=\"s\" direction=\"in\"/>"
        "<arg name=\"Symbol\" type=\"s\" direction=\"in\"/><arg name=\"Records\" type=\"i\" direction=\"out\"/>"
        "<arg name=\"FieldIds\" type=\"s\" direction=\"out\"/><arg name=\"Values\" type=\"s\" direction=\"out\"/></method>\n"
        "    <method name=\"FeedHistory\"><arg name=\"Tag\" type=\"i\" direction=\"in\"/>"
        "<arg name=\"Records\" type=\"i\" direction=\"out\"/><arg name=\"Rows\" type=\"i\" direction=\"out\"/>"
        "<arg name=\"Ended\" type=\"b\" direction=\"out\"/></method>\n"
        "    <method name=\"FeedClear\"/>\n"
        "    <method name=\"FeedFailFrom\"><arg name=\"Method\" type=\"s\" direction=\"in\"/>"
        "<arg name=\"Call\" type=\"i\" direction=\"in\"/><arg name=\"Message\" type=\"s\" direction=\"in\"/></method>\n"
        "    <method name=\"FeedResult\"><arg name=\"Method\" type=\"s\" direction=\"in\"/>"
        "<arg name=\"HResult\" type=\"i\" direction=\"in\"/></method>\n");
}

std::optional<QDBusMessage> DataFeedHost::Receive(const QDBusMessage& message)
{
    const Member* member = Find(message.member());
    if (!member)
        return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), message.member());
    const QString name = QLatin1String(member->name);
    const QString expected = ExpectedSignature(*member);
    // The whole signature must match, so a call with the wrong number or types of arguments is
    // refused before any argument is read; this keeps the fixed-stride indexing below within args.
    if (message.signature() != expected)
        return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                        QStringLiteral("%1 takes %2, got %3").arg(name, expected, message.signature()));
    // Counted only after the signature matched, so calls that a failure, a bad argument or refuse_
    // turns away still count in Calls while none of their records do.
    ++calls_[name];
    // A failure set up for this member (or for every member) answers before anything is recorded.
    for (const QString& key : {name, QString()}) {
        auto it = failures_.find(key);
        // FailFrom("DepthUpdate", 2, m) lets the next call through (countdown 1 to... 1 becomes 1
        // then 0) and fails the second and every later call, since the countdown then stays at 0.
        if (it != failures_.end() && --it->countdown <= 0) {
            it->countdown = 0;
            return message.createErrorReply(QStringLiteral("Corvalent.Error.Failed"), it->message);
        }
    }
    const QVariantList args = message.arguments();
    const QString kind = QLatin1String(member->kind);
    std::vector<FeedRecord> records;
    try {
        // One (qv) argument holding an n by 3 array; the flat cells are read with the first index
        // varying fastest: symbols at i, field ids at i+n, values at i+2n. For n = 2, cells 0 and
        // 1 are symbols, 2 and 3 field ids, 4 and 5 values.
        if (name == QLatin1String("SnapshotUpdateBulk")) {
            const Variant rows = platform::VariantFromDBus(args[0]);
            if (!rows.IsArray() || rows.Array().Dimensions() != 2 || rows.Array().Bound(2).count != 3 ||
                rows.Array().ElementType() != VarType::Variant)
                throw platform::OleError(platform::E_INVALIDARG, "Rows must be a 2-D array of Variant, n by 3");
            const platform::SafeArray& a = rows.Array();
            const auto n = static_cast<std::size_t>(a.Bound(1).count);
            const auto& cells = a.Variants();
            records.reserve(n);
            for (std::size_t i = 0; i < n; ++i)
                records.push_back(FeedRecord{name, kind, SymbolOf(cells[i]), 0, 0, 0, cells[i + n], cells[i + 2 * n]});
        } else if (kind == QLatin1String("History")) {
            // Five arguments per record: tag, field ids, values, row count, in-progress flag. The
            // i+4 bound stops after the last full group: one for HistoryUpdate, ten for
            // HistoryUpdate10.
            for (int i = 0; i + 4 < args.size(); i += 5)
                records.push_back(FeedRecord{name, kind, {}, args[i].toInt(), args[i + 3].toInt(), args[i + 4].toInt(),
                                             platform::VariantFromDBus(args[i + 1]),
                                             platform::VariantFromDBus(args[i + 2])});
        } else {
            // Triples of symbol, field ids and values, one for a single update and ten for a
            // group.
            for (int i = 0; i + 2 < args.size(); i += 3)
                records.push_back(FeedRecord{name, kind, SymbolOf(platform::VariantFromDBus(args[i])), 0, 0, 0,
                                             platform::VariantFromDBus(args[i + 1]),
                                             platform::VariantFromDBus(args[i + 2])});
        }
    } catch (const std::exception& e) {
        // Records are gathered locally and taken only after this block, so one bad argument drops
        // the whole call, including the records parsed before it.
        return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                        QString::fromStdString(e.what()));
    }
    // The judge sees every record of the call together, so a call is recorded entirely or not at
    // all.
    if (refuse_) {
        const QString why = refuse_(records);
        if (!why.isEmpty())
            return message.createErrorReply(QStringLiteral("Corvalent.Error.Failed"), why);
    }
    for (const FeedRecord& r : records)
        Take(r);
    // A result set for this member wins over one set for every member; with neither, nullopt
    // leaves the usual answer to the caller.
    auto result = results_.find(name);
    if (result == results_.end())
        result = results_.find(QString());
    if (result != results_.end())
        return message.createReply(QVariant(*result));
    return std::nullopt;
}

// Snapshot and depth records are kept per symbol in separate tables; history records are kept per
// tag, adding row counts and marking the end on inProgress 0. The hook runs after the statistics
// are updated.
void DataFeedHost::Take(const FeedRecord& r)
{
    ++records_[r.kind];
    if (r.kind == QLatin1String("History")) {
        FeedHistoryStats& h = history_[r.tag];
        ++h.records;
        h.rows += r.rowCount;
        // Checked before ended is set, so the end record itself is not counted: for tag 7
        // receiving inProgress 1, then 0, then 1 again, records is 3 and afterEnd is 1.
        if (h.ended)
            ++h.afterEnd;
        if (r.inProgress == 0)
            h.ended = true;
        h.lastFieldIds = r.fieldIds;
        h.lastValues = r.values;
    } else {
        // Any kind other than "Depth" goes to the snapshot table.
        FeedSymbolStats& s = (r.kind == QLatin1String("Depth") ? depth_ : snapshots_)[r.symbol];
        ++s.records;
        s.lastFieldIds = r.fieldIds;
        s.lastValues = r.values;
    }
    if (hook_)
        hook_(r);
}

// Each control member is matched on name and argument count; a known name with the wrong count
// returns false, just like an unknown member.
bool DataFeedHost::HandleControl(const QDBusMessage& message, QDBusMessage& reply)
{
    const QString m = message.member();
    const QVariantList a = message.arguments();
    if (m == QLatin1String("FeedCalls") && a.size() == 1) {
        reply = message.createReply(Calls(a[0].toString()));
    } else if (m == QLatin1String("FeedRecords") && a.size() == 1) {
        reply = message.createReply(Records(a[0].toString()));
    } else if (m == QLatin1String("FeedSymbols") && a.size() == 1) {
        // Sorted so the reply does not depend on hash order.
        QStringList names = Symbols(a[0].toString()).keys();
        names.sort();
        reply = message.createReply(names);
    } else if (m == QLatin1String("FeedSymbol") && a.size() == 2) {
        const auto& table = Symbols(a[0].toString());
        // An unseen symbol yields default stats, so the reply carries 0 records and the text of
        // default Variants.
        const FeedSymbolStats s = table.value(a[1].toString());
        reply = message.createReply(QVariantList{s.records, VariantText(s.lastFieldIds), VariantText(s.lastValues)});
    } else if (m == QLatin1String("FeedHistory") && a.size() == 1) {
        // An unseen tag answers 0, 0, false; afterEnd is not reported here.
        const FeedHistoryStats h = history_.value(a[0].toInt());
        reply = message.createReply(QVariantList{h.records, h.rows, h.ended});
    } else if (m == QLatin1String("FeedClear")) {
        Clear();
        reply = message.createReply();
    } else if (m == QLatin1String("FeedFailFrom") && a.size() == 3) {
        FailFrom(a[0].toString(), a[1].toInt(), a[2].toString());
        reply = message.createReply();
    } else if (m == QLatin1String("FeedResult") && a.size() == 2) {
        ResultFor(a[0].toString(), a[1].toInt());
        reply = message.createReply();
    } else {
        return false;
    }
    return true;
}

// An empty message becomes "simulated failure"; inserting replaces any earlier entry for the
// method and restarts its countdown.
void DataFeedHost::FailFrom(const QString& method, int n, const QString& message)
{
    if (n <= 0)
        failures_.remove(method);
    else
        failures_.insert(method, Failure{n, message.isEmpty() ? QStringLiteral("simulated failure") : message});
}

// Zero removes the entry, so the method falls back to the "" entry, if any, or to the usual
// answer.
void DataFeedHost::ResultFor(const QString& method, std::int32_t hresult)
{
    if (hresult == 0)
        results_.remove(method);
    else
        results_.insert(method, hresult);
}

// An empty method sums the counts of every member.
int DataFeedHost::Calls(const QString& method) const
{
    if (!method.isEmpty())
        return calls_.value(method);
    int n = 0;
    for (int c : calls_)
        n += c;
    return n;
}

int DataFeedHost::Records(const QString& kind) const
{
    if (!kind.isEmpty())
        return records_.value(kind);
    int n = 0;
    for (int c : records_)
        n += c;
    return n;
}

// Any kind but "Depth", including "" and "History", gives the snapshot table.
const QHash<QString, FeedSymbolStats>& DataFeedHost::Symbols(const QString& kind) const
{
    return kind == QLatin1String("Depth") ? depth_ : snapshots_;
}

// Only counts and statistics are reset; failures, results, the hook and the judge stay set.
void DataFeedHost::Clear()
{
    calls_.clear();
    records_.clear();
    snapshots_.clear();
    depth_.clear();
    history_.clear();
}

// An array prints its element type, each dimension's lower..upper bound and every element in flat
// order, recursively through VariantText.
QString VariantText(const Variant& value)
{
    if (value.IsArray()) {
        const platform::SafeArray& a = value.Array();
        QStringList bounds, items;
        for (const platform::ArrayBound& b : a.Bounds())
            bounds << QStringLiteral("%1..%2").arg(b.lower).arg(b.upper());
        for (std::size_t i = 0; i < a.ElementCount(); ++i)
            items << VariantText(a.GetFlat(i));
        return QStringLiteral("Array of %1[%2](%3)")
            .arg(QString::fromStdString(platform::VarTypeName(a.ElementType())), bounds.join(QLatin1Char(',')),
                 items.join(QStringLiteral(", ")));
    }
    const QString type = QString::fromStdString(platform::VarTypeName(value.Type()));
    switch (value.Type()) {
    case VarType::Empty:
    case VarType::Null:
        return type;
    case VarType::Integer:
        return type + QLatin1Char(':') + QString::number(value.AsIntegerRaw());
    case VarType::Double:
    case VarType::Date:
        // Seventeen significant digits give the exact double; a Date is shown as its double value.
        return type + QLatin1Char(':') + QString::number(value.AsDoubleRaw(), 'g', 17);
    case VarType::Boolean:
        return type + QLatin1Char(':') + (value.AsBooleanRaw() ? QStringLiteral("true") : QStringLiteral("false"));
    case VarType::String:
        return type + QStringLiteral(":\"") + QString::fromStdString(value.AsStringRaw()) + QLatin1Char('"');
    default:
        return type;
    }
}

} // namespace simhost
