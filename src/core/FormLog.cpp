// The in-memory log: lines without time stamps, oldest first. Only the newest kLogLines are kept,
// each cut to kLogLineBytes, so that a fault that repeats for days, or a broker's error texts of
// any length, cannot fill memory; the Log page drops the oldest rows with them.
#include "core/CVOrderServerFormUnit.h"

#include <QListView>
#include <QTabWidget>

#include <cstdio>

#include "core/LogEcho.h"
#include "core/LogGridUnit.h"

void TCVOrderServerForm::AddLogLine(const std::string& text)
{
    AddLogLines({text});
}

void TCVOrderServerForm::AddLogLines(std::initializer_list<std::string> texts)
{
    std::vector<std::string> lines;
    for (const std::string& text : texts) {
        lines.push_back(LogLineText(text));
        EchoLogLine(lines.back());
    }
    {
        std::lock_guard lock(LogLock);
        for (std::string& line : lines) {
            Log.push_back(std::move(line));
            if (Log.size() > kLogLines) {
                Log.pop_front();
                ++LogFirst;
            }
        }
    }
    platform::PostMessage(Handle(), WM_SRV_REFRESHLOG, 0, 0);
}

void TCVOrderServerForm::HandleError(const std::string& text)
{
    AddLogLine(text);
}

void TCVOrderServerForm::RefreshLog()
{
    std::uint64_t first;
    std::size_t count;
    {
        std::lock_guard lock(LogLock);
        first = LogFirst;
        count = Log.size();
    }
    if (logModel_)
        logModel_->SetLines(first, static_cast<int>(count));
    if (Memo_Log && PageControl1 && PageControl1->currentWidget() == TabSheet_Log)
        Memo_Log->viewport()->update();
}

std::vector<std::string> TCVOrderServerForm::LogLines()
{
    std::lock_guard lock(LogLock);
    return {Log.begin(), Log.end()};
}

void AddLogLine(const std::string& text)
{
    if (CVOrderServerForm) {
        CVOrderServerForm->AddLogLine(text);
        return;
    }
    std::fprintf(stderr, "%s\n", text.c_str());
}
