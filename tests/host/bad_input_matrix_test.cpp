// Bad input through the bus against the real program: every member of the automation object is
// called with arguments a careless or hostile host could send. Each call must get its stated
// answer (a D-Bus error or a plain refusal), and afterwards the program must still answer for the
// orders and the position it held before, unchanged.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QStringList>

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <limits>

#include "CallbackHost.h"
#include "DataFeedHost.h"
#include "common/OrderRoadE2ESupport.h"
#include "core/CVOrderServerDBUnit.h"
#include "platform/DBusVariant.h"
#include "platform/DateTime.h"
#include "platform/Variant.h"

namespace {

using platform::Variant;

// One bound for every bus call and every wait in this test, 30 seconds, so a program that hangs
// fails the row that caused it instead of blocking the whole run.
constexpr int kDeadlineMs = 30000;
// Rows expect this name when the arguments do not match the member's signature in count or D-Bus
// type, e.g. a plain QString where a (qv) struct is declared.
const QString kInvalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
// Expected for names the interface does not have, including a member spelled in another case.
const QString kUnknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
// The program's own error names: rows expect these when the signature matches but the value inside
// a (qv) is judged bad, such as NaN, infinity, a 10 MiB text or a tag and payload that disagree.
const QString kBadVariant = QStringLiteral("CVOrderServerZAD.Error.HR80070057");   // E_INVALIDARG
// Rows expect this one where a text is needed but a Null or a string array arrives, as for the
// NewOrder symbol or the RequestHistory symbol.
const QString kTypeMismatch = QStringLiteral("CVOrderServerZAD.Error.HR80020005"); // DISP_E_TYPEMISMATCH

// One dimension of a safe-array payload as it travels, the struct (ii): lower bound first, then
// element count.
struct WireBound {
    qint32 lower = 0;
    qint32 count = 0;
};

} // namespace

// The macro has to stand at global scope, which is why the namespace is closed around it; the type
// is registered with D-Bus in SetUpTestSuite.
Q_DECLARE_METATYPE(WireBound)

namespace {

// Writes a bound as the struct (ii) with lower before count; the order must match the reader below
// and the a(ii) that ArrayPayload declares.
QDBusArgument& operator<<(QDBusArgument& arg, const WireBound& b)
{
    arg.beginStructure();
    arg << b.lower << b.count;
    arg.endStructure();
    return arg;
}
// qDBusRegisterMetaType needs both directions, so the reader mirrors the writer even though the
// test only sends bounds.
const QDBusArgument& operator>>(const QDBusArgument& arg, WireBound& b)
{
    arg.beginStructure();
    arg >> b.lower >> b.count;
    arg.endStructure();
    return arg;
}

// ---- Argument builders ---------------------------------------------------------------------------

QVariant V(const Variant& v) { return platform::VariantToDBus(v); }
// S wraps a text; Null and Empty are the two no-value Variants, which rows expect to be treated
// differently, e.g. a Null NewOrder symbol is refused while an Empty one goes on to the broker.
QVariant S(const char* text) { return V(Variant(text)); }
QVariant Null() { return V(Variant::Null()); }
QVariant Empty() { return V(Variant()); }

// A (qv) with any tag and payload, well-formed or not.
QVariant Tagged(quint16 tag, const QVariant& payload)
{
    // The struct is built by hand so the tag and the payload need not agree: Tagged(3,
    // QString("ESZ5")) pairs a tag with a text payload and must be refused.
    QDBusArgument a;
    a.beginStructure();
    a << tag << QDBusVariant(payload);
    a.endStructure();
    return QVariant::fromValue(a);
}

// A safe-array payload (a(ii)X) with the bounds and elements as given, matching or not.
template <class Elements>
QVariant ArrayPayload(const QList<WireBound>& bounds, const Elements& elements)
{
    // Nothing here checks the elements against the bounds, so rows can send a bound of {0,5} with
    // two ints, three dimensions with one element, or a count of INT_MAX.
    QDBusArgument a;
    a.beginStructure();
    a << bounds << elements;
    a.endStructure();
    return QVariant::fromValue(a);
}

// A well-formed two-element string array whose bound {0,2} matches its two texts; rows pass it
// where one text is expected.
QVariant StringArray() { return Tagged(0x2008, ArrayPayload({{0, 2}}, QStringList{"ESZ5", "NQZ5"})); }
// Date payloads are plain doubles of days, so NaN, infinity and 1e9 days can each be sent with the
// same tag.
QVariant Date(double days) { return Tagged(7, days); }
QVariant DateNaN() { return Tagged(7, std::numeric_limits<double>::quiet_NaN()); }
QVariant DateInf() { return Tagged(7, std::numeric_limits<double>::infinity()); }

// Built once on first use and kept for the suite: 10 * 1024 * 1024 = 10,485,760 characters.
const QString& Huge()
{
    static const QString text(10 * 1024 * 1024, QLatin1Char('A'));
    return text;
}
// Each call converts the shared text again, so every row that uses it builds its own 10 MiB
// Variant only when its args are made.
QVariant HugeVariant() { return V(Variant(Huge().toStdString())); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A valid order in the simulator's account under the given host id, with one field replaced.
QList<QVariant> Order(int refId, int slot = -1, QVariant value = {})
{
    // Starts from a valid order in which slot 9 is the host id (the refusal check below reads it
    // there), slot 0 the symbol and slot 10 the account.
    QList<QVariant> args = OrderRoadE2E::OrderArgs("ESZ5", 0, 0, 1, 0.0, refId);
    // A slot of -1 leaves the order as it is; the default value is an invalid QVariant and is used
    // only when a slot is given.
    if (slot >= 0)
        args[slot] = value;
    return args;
}
// The list order is symbol, exp, type, exch while the helper takes type second, so
// Position(S("ESZ5"), 1.0) puts the double at index 2, the type.
QList<QVariant> Position(QVariant symbol, QVariant type = 1, QVariant exp = S(""), QVariant exch = S(""))
{
    return {symbol, exp, type, exch};
}

// ---- Expectations --------------------------------------------------------------------------------

class Matrix;
using Reply = QList<QVariant>;

// A row's expectation: a non-empty error means an error reply is expected and signature and check
// are not looked at.
struct Outcome {
    QString error;                                    // the D-Bus error name, or empty for a reply
    QString signature;                                // the reply's signature
    std::function<bool(const Reply&)> check;          // on the reply's values
    std::function<bool(Matrix&)> then;                // what must follow (waited for)
    bool moves = false;                               // a valid call that may move the position
    const char* says = "";
};

// Only an error name; no follow-up is waited for, and moves stays false so the position must not
// change.
Outcome Refused(const QString& error) { return {error, {}, {}, {}, false, "refused"}; }
// An empty signature means the reply carries no values; then is waited for, and moves lets the
// position change for orders expected to fill.
Outcome Done(std::function<bool(Matrix&)> then = {}, bool moves = false) { return {{}, "", {}, std::move(then), moves, "done"}; }
Outcome Answers(const char* signature, std::function<bool(const Reply&)> check) { return {{}, signature, std::move(check), {}, false, "answers"}; }
// The last reply value (Value) is false.
Outcome NotFound(const char* signature)
{
    // The reply's last value is a found flag; the check passes when there is a reply and that flag
    // is false, e.g. "iidb" ending in false.
    return Answers(signature, [](const Reply& r) { return !r.isEmpty() && !r.back().toBool(); });
}

// Symbol2LCSymbolEx's answer: price factor and text.
Outcome Maps(double factor, QString text)
{
    // Both values must match exactly: the factor as a double and the Variant's text after
    // decoding, so Maps(1.0, "") passes only for a factor of 1.0 and an empty text.
    return Answers("d(qv)", [=](const Reply& r) {
        return r.size() == 2 && r[0].toDouble() == factor &&
               QString::fromStdString(platform::VariantFromDBus(r[1]).ToString()) == text;
    });
}

// ---- The program under test ----------------------------------------------------------------------

constexpr int kFilledA = 11, kFilledB = 12, kWorking = 13;
// The three orders placed before the rows; their status and details are read again after every row
// and must not change.
constexpr int kKnownOrders[] = {kFilledA, kFilledB, kWorking};

// A value sent or received, as text: Variants as the simulated host writes them, hand-made
// (qv) structs by their signature.
QString Text(const QVariant& v, bool received = true)
{
    // A value built by V() may come back as a Variant or as a QDBusArgument; both are shown the
    // way the simulated host writes them.
    if (v.metaType() == QMetaType::fromType<Variant>())
        return simhost::VariantText(v.value<Variant>());
    if (v.metaType() == QMetaType::fromType<QDBusArgument>()) {
        // A struct made by hand on the sending side may be malformed on purpose, so for sent
        // values only its signature is shown and nothing is decoded.
        const QDBusArgument arg = v.value<QDBusArgument>();
        if (!received)
            return QStringLiteral("raw ") + arg.currentSignature();
        // A received struct is decoded, and if decoding throws its signature is shown instead, so
        // a bad reply still gives a readable failure.
        try {
            return simhost::VariantText(platform::VariantFromDBus(v));
        } catch (const std::exception&) {
            return QStringLiteral("raw ") + arg.currentSignature();
        }
    }
    // Other values show their type name and at most 40 characters, which keeps the 10 MiB text out
    // of labels.
    return QString::fromLatin1(v.typeName()) + QLatin1Char(':') + v.toString().left(40);
}
QString Text(const QDBusMessage& m)
{
    // Errors show the name and the first 200 characters of the message; replies show the signature
    // and each value.
    if (m.type() != QDBusMessage::ReplyMessage)
        return m.errorName() + QLatin1Char(' ') + m.errorMessage().left(200);
    QStringList parts;
    for (const QVariant& v : m.arguments())
        parts << Text(v);
    return m.signature() + QLatin1Char(' ') + parts.join(QLatin1Char(' '));
}

class Matrix : public ::testing::Test {
protected:
    // Types are registered before any row marshals a WireBound; the program is started once for
    // the whole suite and shared, so state left by one row is seen by the next.
    static void SetUpTestSuite()
    {
        qDBusRegisterMetaType<WireBound>();
        qDBusRegisterMetaType<QList<WireBound>>();
        road_ = new OrderRoadE2E("walk 0\n");
    }
    static void TearDownTestSuite()
    {
        // Deleting the road ends the program started in SetUpTestSuite.
        delete road_;
        road_ = nullptr;
    }

public:
    OrderRoadE2E& Road() { return *road_; }
    // Every member call goes through the road to the program's object with the common deadline.
    QDBusMessage Invoke(const QString& member, const QList<QVariant>& args = {})
    {
        return road_->Invoke(member, args, kDeadlineMs);
    }
    simhost::CallbackHost& Host() { return road_->Host(); }

    // What the host can learn of the known orders and the position, as text to compare.
    QStringList Orders()
    {
        QStringList out;
        for (int refId : kKnownOrders) {
            // Two lines per known order, status and details with an item index of 0; any change in
            // their text between rows fails the comparison after the row.
            out << QStringLiteral("%1 status %2").arg(refId).arg(Text(Invoke("GetOrderStatus", {refId})));
            out << QStringLiteral("%1 details %2").arg(refId).arg(Text(Invoke("GetOrderDetails", {refId, 0})));
        }
        return out;
    }
    // The position as the host sees it for ESZ5 with the default type, expiry and exchange.
    QString PositionText() { return Text(Invoke("GetPositionInfo", Position(S("ESZ5")))); }

    int StatusOf(int refId)
    {
        const QDBusMessage r = Invoke("GetOrderStatus", {refId});
        // GetOrderStatus answers "iidb"; the b at index 3 says whether the order was found, and an
        // unfound order gives -1, which is what Absent tests.
        return r.arguments().value(3).toBool() ? r.arguments()[0].toInt() : -1;
    }
    bool Filled(int refId) { return StatusOf(refId) == OrderStatus::Filled; }
    bool Rejected(int refId)
    {
        const int s = StatusOf(refId);
        // Any of the three rejected statuses counts, since a refusal may come from the program or
        // from the broker.
        return s == OrderStatus::Rejected || s == OrderStatus::BrokerRejected || s == OrderStatus::Rejected7;
    }
    bool Absent(int refId) { return StatusOf(refId) == -1; }
    // Waits until the simulated feed has a history record under this tag and marks it ended; the
    // tag is the last RequestHistory argument, e.g. 707.
    bool HistoryEnded(int tag)
    {
        return AutomationTestBus::WaitFor([&] {
            const auto& h = Host().Feed().History();
            return h.contains(tag) && h[tag].ended;
        }, kDeadlineMs);
    }

    static OrderRoadE2E* road_;
};
// Null until SetUpTestSuite runs, and null again after the suite tears down.
OrderRoadE2E* Matrix::road_ = nullptr;

// Arguments are made by a function so each row's values, above all the 10 MiB texts, exist only
// while that row runs.
struct Row {
    const char* member;
    std::function<QList<QVariant>()> args;
    Outcome expect;
};

// ---- Bus calls the client library cannot make: invalid UTF-8 on the wire -------------------------

// A little-endian D-Bus message written by hand, so a string may carry any bytes.
class RawMessage {
public:
    // Appends zero bytes until the length is a multiple of n; alignment is counted from the
    // buffer's start, which is why the header fields rely on starting at an 8-aligned offset.
    void Pad(int n) { while (body_.size() % n) body_.append('\0'); }
    void U8(quint8 v) { body_.append(char(v)); }
    // The value's bytes are copied in machine order after 2-byte alignment; the header declares
    // the message little-endian.
    void U16(quint16 v) { Pad(2); body_.append(reinterpret_cast<const char*>(&v), 2); }
    void U32(quint32 v) { Pad(4); body_.append(reinterpret_cast<const char*>(&v), 4); }
    // A D-Bus string: 4-aligned u32 length, the bytes, then a NUL not counted in the length; the
    // bytes are not checked, so invalid UTF-8 can be written.
    void Str(const QByteArray& s) { U32(quint32(s.size())); body_.append(s); body_.append('\0'); }
    // A signature takes a one-byte length and no alignment, unlike a string.
    void Sig(const QByteArray& s) { U8(quint8(s.size())); body_.append(s); body_.append('\0'); }
    QByteArray& Bytes() { return body_; }

    // A method call message with the body given (signature `sig`).
    static QByteArray Call(quint32 serial, const QByteArray& dest, const QByteArray& path, const QByteArray& iface,
                           const QByteArray& member, const QByteArray& sig, const QByteArray& body)
    {
        // The header fields are an array of (yv) structs, built in a buffer of their own so its
        // size can be written before it.
        RawMessage fields;
        // Each field is 8-aligned: code byte, the variant's one-letter signature, then the value,
        // written as a signature for "g" and as a string otherwise.
        auto field = [&](quint8 code, const char* type, const QByteArray& value) {
            fields.Pad(8);
            fields.U8(code);
            fields.Sig(type);
            type[0] == 'g' ? fields.Sig(value) : fields.Str(value);
        };
        // Field offsets count from the message start: the fixed part is 16 bytes, 8-aligned.
        field(1, "o", path);
        // Field codes follow the D-Bus specification: 1 path, 2 interface, 3 member, 6
        // destination, 8 body signature.
        field(2, "s", iface);
        field(3, "s", member);
        field(6, "s", dest);
        // The signature field is left out for an empty body, as for Hello.
        if (!sig.isEmpty())
            field(8, "g", sig);
        RawMessage m;
        // 'l' for little-endian, then message type 1 (method call), no flags, protocol version 1.
        m.U8('l');
        m.U8(1);
        m.U8(0);
        m.U8(1);
        // Body length, serial, then the byte length of the field array; together with the four
        // bytes above this is 16 bytes.
        m.U32(quint32(body.size()));
        m.U32(serial);
        m.U32(quint32(fields.Bytes().size()));
        // The fixed part is already 16 bytes, so this pad adds nothing; the pad after the fields
        // makes the body start on an 8-byte boundary as D-Bus requires.
        m.Pad(8);
        m.Bytes().append(fields.Bytes());
        m.Pad(8);
        m.Bytes().append(body);
        return m.Bytes();
    }

private:
    QByteArray body_;
};

// A bus connection on a bare socket: authenticated, registered, and read by hand.
class RawBusClient {
public:
    explicit RawBusClient(const QString& address)
    {
        // Takes the text after "path=" or "abstract=" up to the next comma; an address has one or
        // the other.
        const QString path = address.section(QLatin1String("path="), 1).section(QLatin1Char(','), 0, 0);
        const QString abstract = address.section(QLatin1String("abstract="), 1).section(QLatin1Char(','), 0, 0);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The length counts the family, the name and one byte more: the closing NUL for a path,
        // the leading zero byte for an abstract name.
        socklen_t len = sizeof(sa.sun_family);
        if (!path.isEmpty()) {
            const QByteArray p = path.toLocal8Bit();
            // The copy is clipped to keep room for the final NUL that the zeroed sa already holds.
            memcpy(sa.sun_path, p.constData(), std::min<size_t>(p.size(), sizeof(sa.sun_path) - 1));
            len += socklen_t(p.size() + 1);
        } else {
            const QByteArray p = abstract.toLocal8Bit();
            // sun_path[0] stays zero from sa{}, which marks the name as abstract on Linux; the
            // name follows it.
            memcpy(sa.sun_path + 1, p.constData(), std::min<size_t>(p.size(), sizeof(sa.sun_path) - 2));
            len += socklen_t(p.size() + 1);
        }
        // On a failed socket or connect Ok() stays false, which the test asserts before sending.
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0)
            return;
        // EXTERNAL auth sends the uid as decimal text, hex-encoded: uid 1000 becomes "31303030".
        const QByteArray uid = QByteArray::number(::getuid()).toHex();
        // The D-Bus auth protocol requires one NUL byte before the first command.
        Send(QByteArray(1, '\0') + "AUTH EXTERNAL " + uid + "\r\n");
        if (!ReadUntil("\r\n").startsWith("OK"))
            return;
        // After BEGIN the first message must be Hello, with serial 1; later calls here use serials
        // 2 and 3.
        Send("BEGIN\r\n");
        Send(RawMessage::Call(1, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", {}, {}));
        ok_ = !ReadUntil(":").isEmpty();  // the reply names our unique name
    }
    ~RawBusClient()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool Ok() const { return ok_; }
    // Once a send fails open_ stays false; MSG_NOSIGNAL makes a closed peer an error return rather
    // than a SIGPIPE that would end the test process.
    void Send(const QByteArray& bytes) { open_ = open_ && ::send(fd_, bytes.constData(), bytes.size(), MSG_NOSIGNAL) == bytes.size(); }
    // Reads until `marker` was seen, the bus closed the connection or the time ran out.
    QByteArray ReadUntil(const QByteArray& marker, int timeoutMs = kDeadlineMs)
    {
        QByteArray got;
        // Each round polls with the whole timeout, so a peer that keeps sending can stretch the
        // read past timeoutMs.
        while (open_ && !got.contains(marker)) {
            pollfd p{fd_, POLLIN, 0};
            // A poll timeout or error ends the read but leaves open_ as it was; only recv
            // returning 0 or less marks the connection closed.
            if (::poll(&p, 1, timeoutMs) <= 0)
                break;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                open_ = false;
            else
                got.append(buffer, int(n));
        }
        return got;
    }
    bool Open() const { return open_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    // Starts true so Send works during the handshake before anything has been read.
    bool open_ = true;
};

// Symbol2LCSymbolEx with a String Variant whose bytes are sent as they are.
QByteArray MapCall(quint32 serial, const QString& object, const QByteArray& symbol)
{
    // The body is one (qv) struct: a u16 tag, 8 here as the String Variant this call carries, then
    // the variant's signature "s" and the raw bytes.
    RawMessage body;
    body.U16(8);
    body.Sig("s");
    body.Str(symbol);
    return RawMessage::Call(serial, "CVOrderServerZAD.RoravIdirar", object.toLatin1(), "CVOrderServerZAD.IOrderServer",
                            "Symbol2LCSymbolEx", "(qv)", body.Bytes());
}

// ---- The test ------------------------------------------------------------------------------------

TEST_F(Matrix, EveryMemberRefusesBadInputAndTheOrdersStayAsTheyWere)
{
    // The road reports start-up problems as text; an empty text means the program is running under
    // the bus.
    ASSERT_TRUE(road_->Error().isEmpty()) << road_->Error().toStdString();

    // Two filled buys make a position of 3; a limit buy far below the market keeps working.
    ASSERT_EQ(Invoke("StartOrderProcessing").type(), QDBusMessage::ReplyMessage);
    // Waits until the program has made exactly one object on the simulated host before anything
    // depends on it.
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return Host().LiveObjects() == 1; }, kDeadlineMs));
    ASSERT_EQ(Invoke("GetAllPositionSpec").type(), QDBusMessage::ReplyMessage);
    // Refs 11 and 12 buy 2 and 1 at market, giving the position of 3 checked below; ref 13 is a
    // limit at 1.0.
    ASSERT_EQ(Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, 2, 0.0, kFilledA)).type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, 1, 0.0, kFilledB)).type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 1, 1, 1.0, kWorking)).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
        return StatusOf(kFilledA) == OrderStatus::Filled && StatusOf(kFilledB) == OrderStatus::Filled &&
               StatusOf(kWorking) == OrderStatus::Open;
    }, kDeadlineMs)) << Orders().join('\n').toStdString();
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
        const QDBusMessage r = Invoke("GetPositionSize", Position(S("ESZ5")));
        return r.arguments().value(1).toBool() && r.arguments()[0].toInt() == 3;
    }, kDeadlineMs)) << PositionText().toStdString();
    // Details answer once the start-up gate is open.
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
        // Details answer "(qv)(qv)(qv)(qv)iiiiidiidb", 14 values; the b at index 13 is the found
        // flag.
        return Invoke("GetOrderDetails", {kWorking, 0}).arguments().value(13).toBool();
    }, kDeadlineMs));
    // A subscription and running streaming let the symbol rows below act on live state.
    ASSERT_EQ(Invoke("AddSymbol", {S("ESZ5")}).type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(Invoke("StartStreaming").type(), QDBusMessage::ReplyMessage);

    // Rows run in order against the same program, so each one must leave orders and position as
    // the checks after it expect.
    const Row rows[] = {
        // Connected
        {"Connected", [] { return QList<QVariant>{1}; }, Refused(kInvalidArgs)},
        {"Connected", [] { return QList<QVariant>{S("x")}; }, Refused(kInvalidArgs)},
        // NewOrder: the signature, then each kind of bad value under a host id of its own
        {"NewOrder", [] { auto a = Order(901); a.removeLast(); return a; }, Refused(kInvalidArgs)},
        {"NewOrder", [] { auto a = Order(902); a << 1; return a; }, Refused(kInvalidArgs)},
        {"NewOrder", [] { return QList<QVariant>{}; }, Refused(kInvalidArgs)},
        {"NewOrder", [] { return Order(903, 0, QString("ESZ5")); }, Refused(kInvalidArgs)},
        {"NewOrder", [] { return Order(904, 0, QVariant::fromValue(QDBusVariant(QString("ESZ5")))); }, Refused(kInvalidArgs)},
        {"NewOrder", [] { return Order(905, 7, 1.0); }, Refused(kInvalidArgs)},
        {"NewOrder", [] { return Order(906, 8, 1); }, Refused(kInvalidArgs)},
        {"NewOrder", [] { return Order(907, 9, qint64(907)); }, Refused(kInvalidArgs)},
        {"NewOrder", [] { return Order(908, 9, uint(908)); }, Refused(kInvalidArgs)},
        {"NewOrder", [] { return Order(909, 2, QVariant::fromValue(QList<int>{1})); }, Refused(kInvalidArgs)},
        {"NewOrder", [] { return Order(910, 8, kNaN); }, Refused(kBadVariant)},
        {"NewOrder", [] { return Order(911, 8, kInf); }, Refused(kBadVariant)},
        {"NewOrder", [] { return Order(912, 8, -kInf); }, Refused(kBadVariant)},
        {"NewOrder", [] { return Order(913, 0, Null()); }, Refused(kTypeMismatch)},
        {"NewOrder", [] { return Order(914, 10, Null()); }, Refused(kTypeMismatch)},
        {"NewOrder", [] { return Order(915, 0, StringArray()); }, Refused(kTypeMismatch)},
        {"NewOrder", [] { return Order(916, 0, Tagged(3, QString("ESZ5"))); }, Refused(kBadVariant)},
        {"NewOrder", [] { return Order(917, 0, Tagged(99, 0)); }, Refused(kBadVariant)},
        {"NewOrder", [] { return Order(918, 0, Tagged(8, 5)); }, Refused(kBadVariant)},
        {"NewOrder", [] { return Order(919, 10, DateNaN()); }, Refused(kBadVariant)},
        {"NewOrder", [] { return Order(920, 10, DateInf()); }, Refused(kBadVariant)},
        {"NewOrder", [] { return Order(921, 1, Date(1e9)); }, Refused(kBadVariant)},
        {"NewOrder", [] { return Order(922, 0, Tagged(0x2003, ArrayPayload({{0, 5}}, QList<int>{1, 2}))); }, Refused(kBadVariant)},
        {"NewOrder", [] { return Order(923, 0, Tagged(0x2003, ArrayPayload({{0, 1}, {0, 1}, {0, 1}}, QList<int>{1}))); }, Refused(kBadVariant)},
        {"NewOrder", [] { return Order(924, 0, Tagged(0x200B, ArrayPayload({{0, 1}}, QList<bool>{true}))); }, Refused(kBadVariant)},
        {"NewOrder", [] { return Order(925, 0, Tagged(0x2003, ArrayPayload({{0, INT_MAX}, {0, 2}}, QList<int>{1, 2}))); }, Refused(kBadVariant)},
        // Codes and values the program does not judge go to the broker, which refuses or fills them
        {"NewOrder", [] { return Order(926, 0, Empty()); }, Done([](Matrix& m) { return m.Rejected(926); })},
        {"NewOrder", [] { return Order(927, 4, 99); }, Done([](Matrix& m) { return m.Rejected(927); })},
        {"NewOrder", [] { return Order(928, 4, INT_MIN); }, Done([](Matrix& m) { return m.Rejected(928); })},
        {"NewOrder", [] { return Order(929, 6, 99); }, Done([](Matrix& m) { return m.Rejected(929); })},
        {"NewOrder", [] { return Order(930, 5, INT_MAX); }, Done([](Matrix& m) { return m.Filled(930); }, true)},
        {"NewOrder", [] { return Order(931, 2, 99); }, Done([](Matrix& m) { return m.Filled(931); }, true)},
        {"NewOrder", [] { return Order(932, 7, 0); }, Done([](Matrix& m) { return m.Rejected(932); })},
        {"NewOrder", [] { return Order(933, 7, -5); }, Done([](Matrix& m) { return m.Rejected(933); })},
        {"NewOrder", [] { return Order(934, 7, INT_MIN); }, Done([](Matrix& m) { return m.Rejected(934); })},
        {"NewOrder", [] { return Order(935, 7, INT_MAX); }, Done([](Matrix& m) { return m.Rejected(935); })},
        {"NewOrder", [] { auto a = Order(936, 6, 1); a[8] = 1e308; return a; }, Done([](Matrix& m) { return m.Filled(936); }, true)},
        {"NewOrder", [] { auto a = Order(937, 6, 1); a[8] = -1.0; return a; }, Done([](Matrix& m) { return m.Rejected(937); })},
        {"NewOrder", [] { return Order(938, 0, HugeVariant()); }, Refused(kBadVariant)},
        {"NewOrder", [] { return Order(941, 10, HugeVariant()); }, Refused(kBadVariant)},
        {"NewOrder", [] { return Order(939, 0, S("NOSUCH")); }, Done([](Matrix& m) { return m.Filled(939); })},
        {"NewOrder", [] { return Order(940, 10, S("NO-SUCH-ACCOUNT")); }, Done([](Matrix& m) { return m.Filled(940); })},
        // CancelOrder: nothing that names no order touches the working one
        {"CancelOrder", [] { return QList<QVariant>{S("13")}; }, Refused(kInvalidArgs)},
        {"CancelOrder", [] { return QList<QVariant>{13.0}; }, Refused(kInvalidArgs)},
        {"CancelOrder", [] { return QList<QVariant>{kWorking, 1}; }, Refused(kInvalidArgs)},
        {"CancelOrder", [] { return QList<QVariant>{QVariant::fromValue(QList<int>{kWorking})}; }, Refused(kInvalidArgs)},
        {"CancelOrder", [] { return QList<QVariant>{0}; }, Done()},
        {"CancelOrder", [] { return QList<QVariant>{-kWorking}; }, Done()},
        {"CancelOrder", [] { return QList<QVariant>{INT_MIN}; }, Done()},
        {"CancelOrder", [] { return QList<QVariant>{INT_MAX}; }, Done()},
        {"CancelOrder", [] { return QList<QVariant>{kFilledA}; }, Done()},
        // GetOrderStatus
        {"GetOrderStatus", [] { return QList<QVariant>{}; }, Refused(kInvalidArgs)},
        {"GetOrderStatus", [] { return QList<QVariant>{S("11")}; }, Refused(kInvalidArgs)},
        {"GetOrderStatus", [] { return QList<QVariant>{11.0}; }, Refused(kInvalidArgs)},
        {"GetOrderStatus", [] { return QList<QVariant>{true}; }, Refused(kInvalidArgs)},
        {"GetOrderStatus", [] { return QList<QVariant>{0}; }, NotFound("iidb")},
        {"GetOrderStatus", [] { return QList<QVariant>{-11}; }, NotFound("iidb")},
        {"GetOrderStatus", [] { return QList<QVariant>{INT_MIN}; }, NotFound("iidb")},
        {"GetOrderStatus", [] { return QList<QVariant>{INT_MAX}; }, NotFound("iidb")},
        // GetPositionSize / GetPositionInfo: no part of a bad query finds the position
        {"GetPositionSize", [] { return Position(S("ESZ5")).mid(0, 3); }, Refused(kInvalidArgs)},
        {"GetPositionSize", [] { return Position(S("ESZ5"), 1.0); }, Refused(kInvalidArgs)},
        {"GetPositionSize", [] { return Position(Null()); }, NotFound("ib")},
        {"GetPositionSize", [] { return Position(Empty()); }, NotFound("ib")},
        {"GetPositionSize", [] { return Position(StringArray()); }, NotFound("ib")},
        {"GetPositionSize", [] { return Position(HugeVariant()); }, Refused(kBadVariant)},
        {"GetPositionSize", [] { return Position(V(Variant(std::int32_t(5)))); }, NotFound("ib")},
        {"GetPositionSize", [] { return Position(S("ESZ5"), INT_MIN); }, NotFound("ib")},
        {"GetPositionSize", [] { return Position(S("ESZ5"), INT_MAX); }, NotFound("ib")},
        {"GetPositionSize", [] { return Position(S("ESZ5"), 1, Null()); }, Answers("ib", [](const Reply& r) { return r.value(1).toBool(); })},
        {"GetPositionSize", [] { return Position(S("ESZ5"), 1, S(""), S("CME")); }, NotFound("ib")},
        {"GetPositionSize", [] { return Position(Tagged(5, QString("x"))); }, Refused(kBadVariant)},
        {"GetPositionInfo", [] { return Position(S("ESZ5")) << 1; }, Refused(kInvalidArgs)},
        {"GetPositionInfo", [] { return Position(Null()); }, NotFound("idb")},
        {"GetPositionInfo", [] { return Position(StringArray()); }, NotFound("idb")},
        {"GetPositionInfo", [] { return Position(HugeVariant(), INT_MIN, HugeVariant(), HugeVariant()); }, Refused(kBadVariant)},
        {"GetPositionInfo", [] { return Position(S("ESZ5"), 1, DateNaN()); }, Refused(kBadVariant)},
        {"GetPositionInfo", [] { return Position(S("ESZ5"), 1, S(""), Tagged(0x2008, ArrayPayload({{0, 3}}, QStringList{"a"}))); }, Refused(kBadVariant)},
        // Members without arguments take none
        {"GetAllPositionSpec", [] { return QList<QVariant>{Empty()}; }, Refused(kInvalidArgs)},
        {"GetAccountInfo", [] { return QList<QVariant>{Empty()}; }, Refused(kInvalidArgs)},
        {"StopStreaming", [] { return QList<QVariant>{1}; }, Refused(kInvalidArgs)},
        {"StartStreaming", [] { return QList<QVariant>{true}; }, Refused(kInvalidArgs)},
        {"StartOrderProcessing", [] { return QList<QVariant>{S("")}; }, Refused(kInvalidArgs)},
        {"StopOrderProcessing", [] { return QList<QVariant>{0}; }, Refused(kInvalidArgs)},
        // AddSymbol / DeleteSymbol / AddDepthSymbol / DeleteDepthSymbol: texts only, the rest ignored
        {"AddSymbol", [] { return QList<QVariant>{QString("ESZ5")}; }, Refused(kInvalidArgs)},
        {"AddSymbol", [] { return QList<QVariant>{S("ESZ5"), S("NQZ5")}; }, Refused(kInvalidArgs)},
        {"AddSymbol", [] { return QList<QVariant>{Null()}; }, Done()},
        {"AddSymbol", [] { return QList<QVariant>{Empty()}; }, Done()},
        {"AddSymbol", [] { return QList<QVariant>{StringArray()}; }, Done()},
        {"AddSymbol", [] { return QList<QVariant>{Tagged(11, 1)}; }, Refused(kBadVariant)},
        {"AddSymbol", [] { return QList<QVariant>{HugeVariant()}; }, Refused(kBadVariant)},
        {"DeleteSymbol", [] { return QList<QVariant>{HugeVariant()}; }, Refused(kBadVariant)},
        {"DeleteSymbol", [] { return QList<QVariant>{Null()}; }, Done()},
        {"DeleteSymbol", [] { return QList<QVariant>{StringArray()}; }, Done()},
        {"DeleteSymbol", [] { return QList<QVariant>{S("NEVER-ADDED")}; }, Done()},
        {"DeleteSymbol", [] { return QList<QVariant>{1}; }, Refused(kInvalidArgs)},
        {"AddDepthSymbol", [] { return QList<QVariant>{}; }, Refused(kInvalidArgs)},
        {"AddDepthSymbol", [] { return QList<QVariant>{Null()}; }, Done()},
        {"AddDepthSymbol", [] { return QList<QVariant>{StringArray()}; }, Done()},
        {"AddDepthSymbol", [] { return QList<QVariant>{Tagged(0x2005, ArrayPayload(QList<WireBound>{}, QList<double>{}))}; }, Refused(kBadVariant)},
        {"DeleteDepthSymbol", [] { return QList<QVariant>{Null()}; }, Done()},
        {"DeleteDepthSymbol", [] { return QList<QVariant>{S("NEVER-ADDED")}; }, Done()},
        {"DeleteDepthSymbol", [] { return QList<QVariant>{QVariant::fromValue(QList<int>{1})}; }, Refused(kInvalidArgs)},
        // Symbol2LCSymbolEx: anything without a text maps to nothing
        {"Symbol2LCSymbolEx", [] { return QList<QVariant>{QString("ESZ5")}; }, Refused(kInvalidArgs)},
        {"Symbol2LCSymbolEx", [] { return QList<QVariant>{Null()}; }, Maps(1.0, "")},
        {"Symbol2LCSymbolEx", [] { return QList<QVariant>{Empty()}; }, Maps(1.0, "")},
        {"Symbol2LCSymbolEx", [] { return QList<QVariant>{StringArray()}; }, Maps(1.0, "")},
        {"Symbol2LCSymbolEx", [] { return QList<QVariant>{S("Z")}; }, Maps(1.0, "Z")},
        {"Symbol2LCSymbolEx", [] { return QList<QVariant>{HugeVariant()}; }, Refused(kBadVariant)},
        {"Symbol2LCSymbolEx", [] { return QList<QVariant>{Date(kNaN)}; }, Refused(kBadVariant)},
        {"Symbol2LCSymbolEx", [] { return QList<QVariant>{Tagged(8, QVariant::fromValue(QList<int>{1}))}; }, Refused(kBadVariant)},
        // RequestHistory: a bad date or kind still ends the request for the host
        {"RequestHistory", [] { return QList<QVariant>{S("ESZ5"), 0, 45000.0}; }, Refused(kInvalidArgs)},
        {"RequestHistory", [] { return QList<QVariant>{S("ESZ5"), 0, Date(45000.0), 701}; }, Refused(kInvalidArgs)},
        {"RequestHistory", [] { return QList<QVariant>{S("ESZ5"), 0, 45000, 702}; }, Refused(kInvalidArgs)},
        {"RequestHistory", [] { return QList<QVariant>{Null(), 0, 45000.0, 703}; }, Refused(kTypeMismatch)},
        {"RequestHistory", [] { return QList<QVariant>{StringArray(), 0, 45000.0, 704}; }, Refused(kTypeMismatch)},
        {"RequestHistory", [] { return QList<QVariant>{S("ESZ5"), 0, kNaN, 705}; }, Refused(kBadVariant)},
        {"RequestHistory", [] { return QList<QVariant>{S("ESZ5"), 0, kInf, 706}; }, Refused(kBadVariant)},
        {"RequestHistory", [] { return QList<QVariant>{S("ESZ5"), 0, 1e300, 707}; }, Done([](Matrix& m) { return m.HistoryEnded(707); })},
        {"RequestHistory", [] { return QList<QVariant>{S("ESZ5"), 0, -1e300, 708}; }, Done([](Matrix& m) { return m.HistoryEnded(708); })},
        {"RequestHistory", [] { return QList<QVariant>{S("ESZ5"), 99, dt::Now(), 709}; }, Done([](Matrix& m) { return m.HistoryEnded(709); })},
        {"RequestHistory", [] { return QList<QVariant>{S("ESZ5"), INT_MIN, dt::Now(), 710}; }, Done([](Matrix& m) { return m.HistoryEnded(710); })},
        {"RequestHistory", [] { return QList<QVariant>{S(""), 0, dt::Now(), 711}; }, Done([](Matrix& m) { return m.HistoryEnded(711); })},
        {"RequestHistory", [] { return QList<QVariant>{HugeVariant(), 3, dt::Now(), 712}; }, Refused(kBadVariant)},
        {"RequestHistory", [] { return QList<QVariant>{S("ESZ5"), 1, dt::Now(), INT_MIN}; }, Done([](Matrix& m) { return m.HistoryEnded(INT_MIN); })},
        // CancelRequest
        {"CancelRequest", [] { return QList<QVariant>{S("1")}; }, Refused(kInvalidArgs)},
        {"CancelRequest", [] { return QList<QVariant>{}; }, Refused(kInvalidArgs)},
        {"CancelRequest", [] { return QList<QVariant>{INT_MIN}; }, Done()},
        {"CancelRequest", [] { return QList<QVariant>{INT_MAX}; }, Done()},
        // HeartBeat
        {"HeartBeat", [] { return QList<QVariant>{S("5")}; }, Refused(kInvalidArgs)},
        {"HeartBeat", [] { return QList<QVariant>{5, 6}; }, Refused(kInvalidArgs)},
        {"HeartBeat", [] { return QList<QVariant>{INT_MIN}; }, Done()},
        {"HeartBeat", [] { return QList<QVariant>{INT_MAX}; }, Done()},
        // GetOrderDetails: bad ids find nothing and take nothing over
        {"GetOrderDetails", [] { return QList<QVariant>{kFilledA}; }, Refused(kInvalidArgs)},
        {"GetOrderDetails", [] { return QList<QVariant>{kFilledA, 0.0}; }, Refused(kInvalidArgs)},
        {"GetOrderDetails", [] { return QList<QVariant>{S("11"), 0}; }, Refused(kInvalidArgs)},
        {"GetOrderDetails", [] { return QList<QVariant>{INT_MIN, 0}; }, NotFound("(qv)(qv)(qv)(qv)iiiiidiidb")},
        {"GetOrderDetails", [] { return QList<QVariant>{INT_MAX, 0}; }, NotFound("(qv)(qv)(qv)(qv)iiiiidiidb")},
        {"GetOrderDetails", [] { return QList<QVariant>{-kFilledA, 0}; }, NotFound("(qv)(qv)(qv)(qv)iiiiidiidb")},
        {"GetOrderDetails", [] { return QList<QVariant>{kFilledA, -1}; }, NotFound("(qv)(qv)(qv)(qv)iiiiidiidb")},
        {"GetOrderDetails", [] { return QList<QVariant>{kFilledA, INT_MIN}; }, NotFound("(qv)(qv)(qv)(qv)iiiiidiidb")},
        {"GetOrderDetails", [] { return QList<QVariant>{900001, kFilledB}; }, NotFound("(qv)(qv)(qv)(qv)iiiiidiidb")},
        {"GetOrderDetails", [] { return QList<QVariant>{INT_MAX, INT_MAX}; }, NotFound("(qv)(qv)(qv)(qv)iiiiidiidb")},
        {"GetOrderDetails", [] { return QList<QVariant>{-1, 5000}; }, NotFound("(qv)(qv)(qv)(qv)iiiiidiidb")},
        // Names that are no member
        {"NoSuchMember", [] { return QList<QVariant>{}; }, Refused(kUnknownMethod)},
        {"connected", [] { return QList<QVariant>{}; }, Refused(kUnknownMethod)},
        // Host ids that are no id: last, as the orders they make answer to them from then on
        {"NewOrder", [] { return Order(-1); }, Done([](Matrix& m) { return m.Filled(-1); }, true)},
        {"NewOrder", [] { return Order(0); }, Done([](Matrix& m) { return m.Filled(0); }, true)},
        {"NewOrder", [] { return Order(INT_MIN); }, Done([](Matrix& m) { return m.Filled(INT_MIN); }, true)},
    };

    // Snapshots taken after setup and before any row; rows marked as moving replace the position
    // snapshot, the orders one never changes.
    QStringList orders = Orders();
    QString position = PositionText();
    ASSERT_TRUE(Invoke("Connected").arguments().value(0).toBool());
    for (const Row& row : rows) {
        // Arguments are made only now, one row at a time.
        const QList<QVariant> args = row.args();
        QStringList argText;
        for (const QVariant& a : args)
            argText << Text(a, false).left(60);
        const std::string label = std::string(row.member) + "(" + argText.join(", ").toStdString() + ") " + row.expect.says +
                                  " " + row.expect.error.toStdString();
        SCOPED_TRACE(label);
        const QDBusMessage r = Invoke(row.member, args);
        if (!row.expect.error.isEmpty()) {
            EXPECT_EQ(r.type(), QDBusMessage::ErrorMessage) << Text(r).toStdString();
            EXPECT_EQ(r.errorName(), row.expect.error) << r.errorMessage().left(300).toStdString();
            // A refused order leaves no record behind.
            if (QLatin1String(row.member) == QLatin1String("NewOrder") && args.size() > 9 &&
                args[9].metaType().id() == QMetaType::Int) {
                EXPECT_TRUE(Absent(args[9].toInt()));
            }
        } else {
            // An ASSERT so a wrong reply type stops before reading values that are not there.
            ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << Text(r).toStdString();
            EXPECT_EQ(r.signature(), row.expect.signature);
            if (row.expect.check) {
                EXPECT_TRUE(row.expect.check(r.arguments())) << Text(r).left(300).toStdString();
            }
        }
        if (row.expect.then) {
            // Follow-ups such as a broker fill or rejection arrive later, so they are polled up to
            // the deadline.
            EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return row.expect.then(*this); }, kDeadlineMs));
        }

        // A crash stops the test at the row that caused it.
        ASSERT_EQ(Road().Program().state(), QProcess::Running);
        EXPECT_TRUE(Invoke("Connected").arguments().value(0).toBool());
        EXPECT_EQ(Orders(), orders);
        // A row that may fill, e.g. NewOrder with INT_MAX in slot 5, takes a new position
        // snapshot; every other row must leave the position exactly as it was.
        if (row.expect.moves)
            position = PositionText();
        else
            EXPECT_EQ(PositionText(), position);
    }

    // The object has no properties: Connected is a member, and cannot be read or written as one.
    const QString path = Road().ObjectPath();
    // Properties calls on the object's path; each of Get, Set and GetAll must fail with
    // UnknownInterface and leave Connected answering true.
    for (const auto& [member, args] : std::initializer_list<std::pair<const char*, QList<QVariant>>>{
             {"Get", {QString("CVOrderServerZAD.IOrderServer"), QString("Connected")}},
             {"Set", {QString("CVOrderServerZAD.IOrderServer"), QString("Connected"), QVariant::fromValue(QDBusVariant(false))}},
             {"GetAll", {QString("CVOrderServerZAD.IOrderServer")}}}) {
        SCOPED_TRACE(member);
        // Built as a plain message so the Properties interface can be named, and sent on the
        // road's client connection.
        QDBusMessage m = QDBusMessage::createMethodCall("CVOrderServerZAD.RoravIdirar", path,
                                                        "org.freedesktop.DBus.Properties", member);
        m.setArguments(args);
        const QDBusMessage r = Road().Bus().Call(Road().Bus().Client(), m, kDeadlineMs);
        EXPECT_EQ(r.errorName(), "org.freedesktop.DBus.Error.UnknownInterface") << Text(r).toStdString();
        EXPECT_TRUE(Invoke("Connected").arguments().value(0).toBool());
    }

    // Invalid UTF-8 inside a String Variant: the bus refuses the message and drops its sender;
    // the program never sees it. A well-formed call on such a connection is answered first.
    {
        // A second connection on a bare socket, so a string with any bytes can reach the bus.
        RawBusClient raw(Road().Bus().Address());
        ASSERT_TRUE(raw.Ok());
        raw.Send(MapCall(2, path, "ESZ5"));
        // The well-formed call is answered first; the test only looks for that marker text in the
        // reply bytes.
        EXPECT_TRUE(raw.ReadUntil("ES25Z").contains("ES25Z"));
        // The explicit length of 6 keeps the 0xff and 0xfe bytes exactly as they are in the
        // string.
        raw.Send(MapCall(3, path, QByteArray("ES\xff\xfeZ5", 6)));
        // The marker never comes, so the read ends only when the bus closes the connection or the
        // deadline passes.
        raw.ReadUntil("never said");
        EXPECT_FALSE(raw.Open()) << "the bus kept a connection that sent invalid UTF-8";
    }

    // After the properties calls and the raw connection, the known orders, the position and the
    // working order are still as before and the program still runs.
    EXPECT_EQ(Orders(), orders);
    EXPECT_EQ(PositionText(), position);
    EXPECT_EQ(StatusOf(kWorking), OrderStatus::Open);
    EXPECT_EQ(Road().Program().state(), QProcess::Running);
}

} // namespace
