/*
 * Measures the offset between local time and the time servers named in NIST.ini, and keeps it for
 * ReferenceNow. TNTPForm forwards every call to a shared TNTPFormState, which the one-shot
 * TkvInitNTPTimeStamp thread also holds, so the thread can finish after the form is gone. A
 * measurement queries each server in turn with a copy of the client and averages the answers.
 * Three locks split the state: Lock serialises whole measurements, dataLock_ guards the client,
 * list and arrays, and offsetLock_ guards the result.
 */
#include "support/NTPFormUnit.h"

#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/Messages.h"
#include "platform/Sntp.h"
#include "support/InternetConnectionSupportUnit.h"

TNTPForm* NTPForm = nullptr;

namespace {

// Bounds the thread's UpdateOffset calls, each of which reloads the list and queries every server
// once.
constexpr int kMaxAttempts = 6;

// Never freed, so the lock and the hook outlive static destruction and a late Log cannot reach a
// destroyed object.
std::mutex& LogHookLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

std::function<void(const std::string&)>& LogHook()
{
    static auto* hook = new std::function<void(const std::string&)>;
    return *hook;
}

// Called under the lock, so once SetNTPLogHook has replaced a hook the old one is never running.
void Log(const std::string& line)
{
    std::lock_guard guard(LogHookLock());
    if (LogHook())
        LogHook()(line);
}

std::string ProgramFolder()
{
    // Without an application object the folder stays empty, and the file is then looked up as
    // "/NIST.ini".
    if (QCoreApplication::instance() == nullptr)
        return {};
    return QCoreApplication::applicationDirPath().toStdString();
}

} // namespace

std::vector<std::string> ParseServerList(const std::string& text)
{
    std::vector<std::string> servers;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size(); // the line break after the last line starts no new line
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Each line keeps the text before its first comma, and empty lines give empty names; for
        // example "s1,x\r\ns2\n" gives "s1" and "s2".
        servers.push_back(line.substr(0, line.find(',')));
        start = end + 1;
    }
    return servers;
}

// Everything the measurement reads and writes. The client, the server list and the arrays are
// used by one measurement at a time (Lock); dataLock_ only lets other threads look at them.
class TNTPFormState {
public:
    TkvTryCriticalSection Lock;
    // Set by the form's destructor and read through ShouldStop between server queries.
    std::atomic<bool> Closed{false};

    bool ClientActive() const
    {
        std::lock_guard guard(dataLock_);
        return clientActive_;
    }
    std::vector<std::string> Servers() const
    {
        std::lock_guard guard(dataLock_);
        return servers_;
    }
    std::vector<bool> Answered() const
    {
        std::lock_guard guard(dataLock_);
        return answered_;
    }
    std::string Folder() const
    {
        std::lock_guard guard(dataLock_);
        return folder_;
    }
    void SetFolder(const std::string& folder)
    {
        std::lock_guard guard(dataLock_);
        folder_ = folder;
    }
    void SetPort(std::uint16_t port)
    {
        std::lock_guard guard(dataLock_);
        client_.Port = port;
    }

    double Offset() const
    {
        std::lock_guard guard(offsetLock_);
        return offset_;
    }
    bool OffsetValid() const
    {
        std::lock_guard guard(offsetLock_);
        return offsetValid_;
    }
    TDateTime ReferenceNow() const
    {
        std::lock_guard guard(offsetLock_);
        // offset_ is in days, the unit of TDateTime, so it adds straight onto dt::Now().
        return offsetValid_ ? dt::Now() + offset_ : dt::Now();
    }

    bool LoadServers()
    {
        std::lock_guard guard(dataLock_);
        if (folder_.empty())
            folder_ = ProgramFolder();
        // Each load replaces the list, so later attempts query every server once.
        servers_.clear();
        QFile file(QString::fromStdString(folder_) + QStringLiteral("/NIST.ini"));
        QByteArray text;
        if (file.open(QIODevice::ReadOnly))
            text = file.readAll();
        servers_ = ParseServerList(text.toStdString());
        // The arrays are resized to the new list; MeasureActive writes back only when the sizes
        // still match, so results for an older list are discarded.
        sendTicks_.assign(servers_.size(), 0);
        answered_.assign(servers_.size(), false);
        // A missing or unreadable file gives an empty list and false, so Activate then leaves the
        // client off.
        return !servers_.empty();
    }

    void Activate()
    {
        // ClientActive and LoadServers take dataLock_ themselves, and std::mutex is not recursive,
        // so it is taken for the switch-on only after they return.
        if (ClientActive() || !LoadServers())
            return;
        std::lock_guard guard(dataLock_);
        client_.SetActive(true);
        clientActive_ = true;
    }

    void Deactivate()
    {
        std::lock_guard guard(dataLock_);
        client_.SetActive(false);
        clientActive_ = false;
    }

    TDateTime Measure()
    {
        bool activated = false;
        // Switches the client on only for this call and off again afterwards, so an already active
        // client is left as found; returns 0 when no list could be loaded.
        if (!ClientActive()) {
            Activate();
            if (!ClientActive())
                return 0;
            activated = true;
        }
        const TDateTime result = MeasureActive();
        if (activated)
            Deactivate();
        return result;
    }

    TDateTime MeasureLocked()
    {
        // A second caller during a measurement gets 0 at once instead of waiting; 0 also means no
        // server answered.
        if (!Lock.TryEnter())
            return 0;
        TDateTime result = 0;
        try {
            result = Measure();
        } catch (...) {
            result = 0;
        }
        Lock.Leave();
        return result;
    }

    void UpdateOffset()
    {
        Activate();
        const TDateTime measured = MeasureLocked();
        if (measured != 0) {
            // Positive when the servers are ahead of local time; being 1 s ahead gives about
            // 1/86400 day, logged as +1.000 s.
            const double offset = measured - dt::Now();
            {
                std::lock_guard guard(offsetLock_);
                offset_ = offset;
                offsetValid_ = true;
            }
            char line[96];
            std::snprintf(line, sizeof line, "Internet reference time: offset %+.3f s", offset * dt::SecsPerDay);
            Log(line);
        }
        // Runs even when nothing was measured, so the client is off after every UpdateOffset.
        Deactivate();
    }

    bool ShouldStop() const { return platform::Terminating() || Closed.load(); }

private:
    TDateTime MeasureActive()
    {
        // Works on copies of the list and the client, so dataLock_ is not held during the network
        // queries and the state stays readable meanwhile.
        std::vector<std::string> servers = Servers();
        platform::SntpClient client;
        {
            std::lock_guard guard(dataLock_);
            client = client_;
        }
        int answers = 0;
        double sum = 0;
        std::vector<std::uint64_t> ticks(servers.size(), 0);
        std::vector<bool> answered(servers.size(), false);
        for (std::size_t i = 0; i < servers.size(); ++i) {
            ticks[i] = platform::GetTickCount64();
            client.Host = servers[i];
            TDateTime answer = 0;
            try {
                answer = client.DateTime();
            } catch (...) {
                answer = 0;
            }
            if (answer != 0) {
                ++answers;
                sum += answer;
                answered[i] = true;
            }
            std::this_thread::yield();
            // Checked after each server, so shutdown or a closed form ends the loop within one
            // query.
            if (ShouldStop())
                break;
        }
        {
            std::lock_guard guard(dataLock_);
            if (sendTicks_.size() == ticks.size()) {
                sendTicks_ = ticks;
                answered_ = answered;
            }
        }
        if (ShouldStop() || answers == 0)
            return 0;
        // Bring every answer forward to the end of the measurement.
        const std::uint64_t now = platform::GetTickCount64();
        std::int64_t elapsed = 0;
        for (std::size_t i = 0; i < servers.size(); ++i)
            if (answered[i])
                elapsed += static_cast<std::int64_t>(now - ticks[i]);
        // Each answer is a server time from when its query was sent, so adding the summed ages (ms
        // converted to days) before dividing moves the mean to now: answers T1 and T2, sent 300 ms
        // and 100 ms ago, give (T1 + T2 + 400/86400000) / 2.
        return (static_cast<double>(static_cast<std::int32_t>(elapsed)) / 1000.0 / 86400.0 + sum) / answers;
    }

    mutable std::mutex dataLock_;
    bool clientActive_ = false;
    platform::SntpClient client_;
    std::vector<std::string> servers_;
    std::vector<std::uint64_t> sendTicks_;
    std::vector<bool> answered_;
    std::string folder_;

    // Guards only the result, so ReferenceNow never waits on dataLock_.
    mutable std::mutex offsetLock_;
    double offset_ = 0;
    bool offsetValid_ = false;
};

// ---------------------------------------------------------------------------------------------

TNTPForm::TNTPForm() : state_(std::make_shared<TNTPFormState>()) {}

TNTPForm::~TNTPForm()
{
    // A running thread keeps the state alive and stops at its next check; the client is
    // closed by whoever drops the state last.
    state_->Closed = true;
}

TDateTime TNTPForm::ReferenceNow() const { return state_->ReferenceNow(); }

std::shared_ptr<TkvThread> TNTPForm::InitNTPTimeStamp()
{
    return TkvThread::Start<TkvInitNTPTimeStamp>(state_);
}

void TNTPForm::Activate() { state_->Activate(); }
void TNTPForm::Deactivate() { state_->Deactivate(); }
bool TNTPForm::LoadServers() { return state_->LoadServers(); }
TDateTime TNTPForm::Measure() { return state_->Measure(); }
TDateTime TNTPForm::MeasureLocked() { return state_->MeasureLocked(); }
void TNTPForm::UpdateOffset() { state_->UpdateOffset(); }
bool TNTPForm::ClientActive() const { return state_->ClientActive(); }
std::vector<std::string> TNTPForm::Servers() const { return state_->Servers(); }
std::vector<bool> TNTPForm::Answered() const { return state_->Answered(); }
std::string TNTPForm::Folder() const { return state_->Folder(); }
void TNTPForm::SetFolder(const std::string& folder) { state_->SetFolder(folder); }
double TNTPForm::Offset() const { return state_->Offset(); }
bool TNTPForm::OffsetValid() const { return state_->OffsetValid(); }
void TNTPForm::SetPort(std::uint16_t port) { state_->SetPort(port); }

// ---------------------------------------------------------------------------------------------

TkvInitNTPTimeStamp::TkvInitNTPTimeStamp(std::shared_ptr<TNTPFormState> state) : state_(std::move(state)) {}

void TkvInitNTPTimeStamp::Execute()
{
    WaitAtGate();
    try {
        // When offline at start no attempt is made, and the reference time stays the local time.
        if (!IsInternetConnected())
            return;
        for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
            // A stop request to the thread or a closed form ends the attempts; an attempt that
            // found no offset leaves OffsetValid false, and the loop tries again.
            if (ShouldStop() || state_->ShouldStop())
                break;
            state_->UpdateOffset();
            if (state_->OffsetValid())
                break;
        }
    } catch (...) {
        // Any failure ends the attempts; the reference time stays the local time.
    }
}

// ---------------------------------------------------------------------------------------------

void CreateNTPForm()
{
    // A second call keeps the first instance.
    if (NTPForm == nullptr)
        NTPForm = new TNTPForm;
}

void FreeNTPForm()
{
    delete NTPForm;
    // Nulled after the delete, so a later CreateNTPForm makes a new form.
    NTPForm = nullptr;
}

void SetNTPLogHook(std::function<void(const std::string&)> hook)
{
    // Swapped under the same lock that Log holds while calling, so this waits for any running hook
    // call to finish.
    std::lock_guard guard(LogHookLock());
    LogHook() = std::move(hook);
}
