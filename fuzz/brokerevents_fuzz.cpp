// The broker's events as the controller takes them: each input is a run of calls on the event
// sink (any member, any numbers, texts and variants, arrays of every element type with one or two
// dimensions and any bounds) into one controller that is ready, logged in and streaming, with
// subscribed symbols and a pending history request, so the quote, depth and history paths run.
// Nothing may crash; the inboxes are emptied after each input, so the job pool never runs dry.
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "broker/CVZADEventUnit.h"
#include "core/CVOrderServerDBUnit.h"
#include "core/CVOrderServerFormUnit.h"
#include "core/SettingsFile.h"
#include "host/DataStreamUnit.h"
#include "marketdata/HistoryRequests.h"
#include "platform/Application.h"
#include "platform/Messages.h"
#include "platform/Variant.h"

using platform::SafeArray;
using platform::Variant;
using platform::VarType;

namespace {

constexpr double kToday = 46091.5;   // 10 March 2026, noon
constexpr int kHistoryTag = 7;
// Elements per array dimension: enough for lower bounds and short sizes to matter, few enough
// that one input cannot empty the job pool.
constexpr int kMaxCount = 8;
constexpr int kMaxEvents = 24;

struct Setup {
    QTemporaryDir dir;
    std::shared_ptr<platform::DispatchTable> proxy = std::make_shared<platform::DispatchTable>();
    TCVOrderServerForm* form = nullptr;
    TCVZADEvent* sink = nullptr;
};

Setup* S = nullptr;

double Number(FuzzInput& in)
{
    switch (in.Byte() % 12) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return std::numeric_limits<double>::infinity();
    case 2: return -std::numeric_limits<double>::infinity();
    case 3: return std::numeric_limits<double>::max();
    case 4: return -0.0;
    case 5: return std::numeric_limits<double>::denorm_min();
    case 6: return 1e300;
    case 7: return kToday + in.Take<std::int8_t>() / 4.0;
    case 8: return in.Take<std::int32_t>();
    default: return in.Take<double>();
    }
}

std::int32_t Integer(FuzzInput& in)
{
    switch (in.Byte() % 6) {
    case 0: return std::numeric_limits<std::int32_t>::min();
    case 1: return std::numeric_limits<std::int32_t>::max();
    case 2: return in.Take<std::int8_t>();
    default: return in.Take<std::int32_t>();
    }
}

std::string Text(FuzzInput& in)
{
    switch (in.Byte() % 8) {
    case 0: return "ES";
    case 1: return "es";
    case 2: return "NQ";
    case 3: return "CL";
    case 4: return "";
    default: return in.Bytes(24);
    }
}

std::int32_t LowerBound(FuzzInput& in)
{
    switch (in.Byte() % 6) {
    case 0: return 0;
    case 1: return 1;
    case 2: return std::numeric_limits<std::int32_t>::max() - kMaxCount;
    case 3: return std::numeric_limits<std::int32_t>::min();
    default: return in.Take<std::int8_t>();
    }
}

Variant MakeVariant(FuzzInput& in, int depth);

Variant MakeArray(FuzzInput& in, int depth)
{
    static constexpr VarType types[] = {VarType::Integer, VarType::Double, VarType::String, VarType::Variant,
                                        VarType::Date};
    const VarType type = types[in.Byte() % 5];
    std::vector<platform::ArrayBound> bounds;
    const int dims = in.Byte() % 4 == 0 ? 2 : 1;
    for (int d = 0; d < dims; ++d) {
        const std::int32_t lower = LowerBound(in);
        bounds.push_back({lower, in.Byte() % (kMaxCount + 1)});
    }
    SafeArray a(type, bounds);
    for (std::size_t i = 0; i < a.ElementCount(); ++i) {
        switch (type) {
        case VarType::Integer: a.Integers()[i] = Integer(in); break;
        case VarType::Double:
        case VarType::Date: a.Doubles()[i] = Number(in); break;
        case VarType::String: a.Strings()[i] = Text(in); break;
        default: a.Variants()[i] = MakeVariant(in, depth + 1); break;
        }
    }
    return Variant(std::move(a));
}

Variant MakeVariant(FuzzInput& in, int depth)
{
    switch (in.Byte() % (depth < 2 ? 10 : 7)) {
    case 0: return Variant();
    case 1: return Variant::Null();
    case 2: return Variant(Integer(in));
    case 3: return Variant(Number(in));
    case 4: return Variant(bool(in.Byte() & 1));
    case 5: return Variant(Text(in));
    case 6: return Variant::FromDate(Number(in));
    default: return MakeArray(in, depth);
    }
}

// A column of history data: mostly a proper array of the rows, sometimes anything else.
Variant Column(FuzzInput& in, std::int32_t rows)
{
    if (in.Byte() % 4 == 0)
        return MakeVariant(in, 0);
    static constexpr VarType types[] = {VarType::Double, VarType::Date, VarType::Integer, VarType::Variant};
    const VarType type = types[in.Byte() % 4];
    // One row more, as many, or one fewer; now and then indexed from 1.
    const std::int64_t wanted = std::int64_t(rows) + in.Take<std::int8_t>() % 2;
    const auto count = static_cast<std::int32_t>(std::clamp<std::int64_t>(wanted, 0, kMaxCount * 2));
    SafeArray a = SafeArray::Vector(type, count, in.Byte() % 8 == 0 ? 1 : 0);
    for (std::size_t i = 0; i < a.ElementCount(); ++i) {
        switch (type) {
        case VarType::Integer: a.Integers()[i] = Integer(in); break;
        case VarType::Variant: a.Variants()[i] = MakeVariant(in, 1); break;
        default: a.Doubles()[i] = Number(in); break;
        }
    }
    return Variant(std::move(a));
}

std::int32_t Rows(FuzzInput& in)
{
    const std::uint8_t b = in.Byte();
    return b < 200 ? b % (kMaxCount * 2 + 1) : Integer(in);
}

// One event; true when it may have changed the order or position tables.
bool Event(FuzzInput& in, TCVZADEvent& e)
{
    const int member = in.Byte() % 13;
    switch (member) {
    case 0: e.OnStatusUpdate(Integer(in)); break;
    case 1: {
        const std::string s = Text(in);
        e.OnPriceUpdate(s, Number(in), Integer(in), Number(in), Integer(in), Number(in), Number(in), Integer(in),
                        Number(in), Number(in), Number(in), Integer(in), Integer(in), Number(in));
        break;
    }
    case 2: {
        const std::int32_t code = Integer(in);
        e.OnError(code, Text(in));
        break;
    }
    case 3: {
        const std::string s = Text(in);
        const double size = Number(in);
        const std::int32_t month = Integer(in), year = Integer(in), mult = Integer(in);
        const double tick = Number(in);
        const std::string exch = Text(in);
        e.OnSpecUpdate(s, size, month, year, mult, tick, exch, Text(in));
        break;
    }
    case 4: {
        const std::string s = Text(in);
        e.OnTickUpdate(s, Number(in), Integer(in), Number(in), Integer(in), Number(in), Number(in), Integer(in),
                       Integer(in));
        break;
    }
    case 5: {
        const std::string s = Text(in);
        const Variant ap = MakeVariant(in, 0), as = MakeVariant(in, 0), bp = MakeVariant(in, 0),
                      bs = MakeVariant(in, 0);
        e.OnDepthUpdate(s, ap, as, bp, bs);
        break;
    }
    case 6: {
        const std::string s = Text(in);
        const std::int32_t n = Rows(in);
        const Variant d = Column(in, n), o = Column(in, n), h = Column(in, n), l = Column(in, n), c = Column(in, n),
                      v = Column(in, n), oi = Column(in, n);
        e.OnDailyDataUpdate(s, d, o, h, l, c, v, oi, n);
        break;
    }
    case 7: {
        const std::string s = Text(in);
        const std::int32_t n = Rows(in);
        const Variant d = Column(in, n), o = Column(in, n), h = Column(in, n), l = Column(in, n), c = Column(in, n),
                      v = Column(in, n);
        e.OnMinuteDataUpdate(s, d, o, h, l, c, v, n);
        break;
    }
    case 8: {
        const std::string s = Text(in);
        const std::int32_t n = Rows(in);
        const Variant d = Column(in, n), p = Column(in, n), v = Column(in, n), t = MakeVariant(in, 0);
        e.OnTickDataUpdate(s, d, p, v, t, n);
        break;
    }
    case 9: {
        // Broker ids 1001 and 1002 name the host orders; others make external records.
        const std::uint8_t b = in.Byte();
        const std::int32_t id = b < 128 ? 1000 + b % 4 : Integer(in);
        const std::string acct = Text(in), sym = Text(in);
        const std::int32_t type = Integer(in), mod = Integer(in), size = Integer(in);
        const double price = Number(in);
        const std::int32_t tif = Integer(in), status = Integer(in), filled = Integer(in);
        e.OnOrderStatusUpdate(id, acct, sym, type, mod, size, price, tif, status, filled, Number(in));
        break;
    }
    case 10: {
        const std::uint8_t b = in.Byte();
        const std::int32_t oldId = b < 128 ? b % 4 : Integer(in);
        e.OnOrderIDAssigned(oldId, in.Byte() < 128 ? 1000 + in.Byte() % 4 : Integer(in));
        break;
    }
    case 11: {
        const Variant acct = MakeVariant(in, 1);
        const std::string sym = Text(in);
        const double cost = Number(in);
        e.OnPositionStatusUpdate(acct, sym, cost, Integer(in));
        break;
    }
    default: {
        const Variant sym = MakeVariant(in, 1);
        const double t = Number(in), p = Number(in);
        const std::int32_t size = Integer(in);
        e.OnStreamUpdate(sym, t, p, size, Integer(in));
        break;
    }
    }
    return member >= 9 && member <= 11;
}

// Host orders: one the broker has not numbered yet (proxy id 1) and one it has (broker id 1001).
void FreshTables(TCVOrderServerForm& form)
{
    form.CreateTables();
    {
        std::lock_guard lock(form.ExternalOrdersLock);
        form.ExternalOrders.clear();
        form.ExternalIndex.clear();
    }
    form.PendingCancels.clear();
    for (int i = 1; i <= 2; ++i) {
        auto order = std::make_unique<TCVOrderServerItem>();
        order->Symbol = "ES";
        order->Account = "ACC1";
        order->OrderRefId = i;
        order->OrderSize = 2;
        order->ProxyOrderId = std::to_string(i);
        order->BrokerOrderId = i == 2 ? "1001" : "";
        const int position = form.Orders->Add(std::move(order));
        form.Orders->IndexProxyIdAt(position);
        form.Orders->IndexBrokerIdAt(position);
    }
}

// A pending request of this kind for "ES" today, as the dispatcher leaves it after asking the proxy.
void PendingHistory(TCVOrderServerForm& form, std::int32_t kind)
{
    if (!form.HistoryPending.empty() && form.HistoryPending.front()->Kind == kind)
        return;
    form.CancelRequest(kHistoryTag);
    form.RequestHistory("ES", kind, kToday, kHistoryTag);
    form.DispatchHistory();
    if (form.HistoryPending.empty()) {
        std::fprintf(stderr, "brokerevents_fuzz: no pending history request\n");
        std::abort();
    }
}

void Drain(TCorvalentCallbackObject* inbox)
{
    TDataStreamList jobs;
    inbox->TakeFor(0, jobs);
    for (TDataStreamJob* job : jobs)
        DisposeJob(job);
}

} // namespace

// The font library keeps caches it never frees, made when the window first lays out text.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig\n";
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Never destroyed: the controller outlives every input and the process ends without tearing down.
    static int appArgc = *argc;
    new platform::Application(appArgc, *argv);
    // Jobs go back to the pool on the host feed's dispose thread, so an input's allocations and
    // frees never pair up and libFuzzer would scan the whole heap after each one. Leaks are still
    // looked for when the process ends. (libFuzzer reads its flags after this function.)
    static std::vector<char*> args(*argv, *argv + *argc);
    static char noLeakScan[] = "-detect_leaks=0";
    args.push_back(noLeakScan);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    S = new Setup;
    settingsfile::SetProgramFile(S->dir.path().toStdString() + "/CVOrderServerZAD");
    InitHostFeedUnit();
    InitHistoryRequestUnit();
    // Window messages the controller posts to itself are dropped: nothing here delivers them.
    platform::SetPostHook([](platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM) { return true; });
    for (const char* m : {"SubscribeContract", "UnsubscribeContract", "Subscribe", "SubscribeDepth", "UnsubscribeDepth",
                          "RequestData", "CancelOrder"})
        S->proxy->Add(m, [](platform::DispArgs&) { return Variant(); });

    auto* form = S->form = new TCVOrderServerForm;
    CVOrderServerForm = form;
    form->HistoryLocalClock = [] { return TDateTime(kToday); };
    form->HistoryTickClock = [] { return std::uint32_t(5000); };
    form->BrokerProxy = Variant(platform::DispatchPtr(S->proxy));
    form->Ready = true;
    form->LoggedIn = true;
    form->AddSymbol(Variant("ES"));
    form->AddSymbol(Variant("CL"));
    form->AddDepthSymbol(Variant("NQ"));
    // Streaming as the host's stream leaves it, without delivery threads: the inboxes are read here.
    form->Streaming = true;
    SnapshotInbox->Reset();
    DepthInbox->Reset();
    HistoryInbox->Reset();
    // Twice, so the grids' one-time set-up is behind us before the first input.
    FreshTables(*form);
    FreshTables(*form);
    S->sink = new TCVZADEvent(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput in(data, size);
    TCVOrderServerForm& form = *S->form;
    static constexpr std::int32_t kinds[] = {historykind::Daily, historykind::Minute, historykind::Tick};
    PendingHistory(form, kinds[in.Byte() % 3]);
    bool tablesTouched = false;
    for (int n = 0; n < kMaxEvents && !in.Empty(); ++n) {
        tablesTouched |= Event(in, *S->sink);
    }
    // The status events may have logged the controller out; the next input starts logged in.
    form.LoggedIn = true;
    form.Streaming = true;
    Drain(SnapshotInbox);
    Drain(DepthInbox);
    Drain(HistoryInbox);
    if (tablesTouched)
        FreshTables(form);
    // Failed events are logged; the log is not what is tested and would only grow.
    {
        std::lock_guard lock(form.LogLock);
        form.Log.clear();
    }
    return 0;
}
