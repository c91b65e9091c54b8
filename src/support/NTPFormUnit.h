#pragma once
// The internet reference time: an offset between local time and the time servers listed in
// "NIST.ini", measured once in the background shortly after start-up.
//
// TNTPForm is the hidden holder of the SNTP client and the offset. Its measurement state lives
// in a shared object that the one-shot thread co-owns, so a thread still running when the form
// goes never reaches freed memory; it stops at its next check instead.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "support/ThreadSupportUnit.h"

class TNTPFormState;

class TNTPForm {
public:
    TNTPForm();  // FormCreate
    ~TNTPForm(); // FormDestroy
    TNTPForm(const TNTPForm&) = delete;
    TNTPForm& operator=(const TNTPForm&) = delete;

    // Local now, plus the measured offset once there is one.
    TDateTime ReferenceNow() const;
    // Starts the one-shot measuring thread (at most six attempts). The form keeps no reference
    // to it; the result is only for callers that want to wait for it.
    std::shared_ptr<TkvThread> InitNTPTimeStamp();

    void Activate();
    void Deactivate();
    bool LoadServers();
    TDateTime Measure();
    TDateTime MeasureLocked();
    void UpdateOffset();

    bool ClientActive() const;
    std::vector<std::string> Servers() const;
    std::vector<bool> Answered() const;
    std::string Folder() const;
    // The folder of "NIST.ini"; empty means the program's folder, taken at the next load.
    void SetFolder(const std::string& folder);
    double Offset() const; // days
    bool OffsetValid() const;
    // The servers' port, 123; other values are for tests on loopback.
    void SetPort(std::uint16_t port);

private:
    std::shared_ptr<TNTPFormState> state_;
};

// The one-shot thread: waits at its gate, then, when the machine is online, makes up to six
// attempts until one yields an offset.
class TkvInitNTPTimeStamp : public TkvThread {
public:
    explicit TkvInitNTPTimeStamp(std::shared_ptr<TNTPFormState> state);

protected:
    void Execute() override;

private:
    std::shared_ptr<TNTPFormState> state_;
};

// The server names of a "NIST.ini" text: one per line (LF or CR LF), each cut at its first comma.
std::vector<std::string> ParseServerList(const std::string& text);

// The process's one instance, made by the program block after the controller window.
extern TNTPForm* NTPForm;
void CreateNTPForm();
void FreeNTPForm();

// Where the measured offset is reported (the controller's log); called on the measuring thread.
// After SetNTPLogHook returns, the previous hook is not running and is never called again.
void SetNTPLogHook(std::function<void(const std::string&)> hook);
