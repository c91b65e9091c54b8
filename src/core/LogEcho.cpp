#include "core/LogEcho.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

struct Echo {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::string> lines;
    std::size_t bytes = 0;
    std::uint64_t dropped = 0;
    bool writing = false;
    bool stop = false;
    bool logLines = false;  // the log's lines are taken, not only the traces
    std::thread writer;
};

// Made once and never freed: a thread that logs late, or a writer blocked in write() at the end of
// the process, may still use it after the echo has stopped.
std::atomic<Echo*> g_echo{nullptr};
std::mutex g_startLock;

void WriteAll(const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // closed or broken: the lines are lost, the program goes on
        done += static_cast<std::size_t>(n);
    }
}

void Run(Echo* echo)
{
    std::unique_lock guard(echo->lock);
    for (;;) {
        echo->wake.wait(guard, [&] { return echo->stop || !echo->lines.empty() || echo->dropped != 0; });
        if (echo->lines.empty() && echo->dropped == 0)
            break;  // stopped with nothing left
        std::deque<std::string> batch;
        batch.swap(echo->lines);
        echo->bytes = 0;
        const std::uint64_t dropped = echo->dropped;
        echo->dropped = 0;
        echo->writing = true;
        guard.unlock();
        std::string text;
        for (const std::string& line : batch)
            text += line;
        if (dropped != 0)
            text += kLogEchoPrefix + std::string("[") + std::to_string(dropped) +
                    " more lines were not written here while standard error was not being read]\n";
        WriteAll(text);
        guard.lock();
        echo->writing = false;
        echo->idle.notify_all();
    }
    echo->idle.notify_all();
}

// The writer, started by the first that needs it.
Echo* Writer()
{
    if (Echo* echo = g_echo.load())
        return echo;
    std::lock_guard start(g_startLock);
    if (Echo* echo = g_echo.load())
        return echo;
    auto* echo = new Echo;
    echo->writer = std::thread(Run, echo);
    g_echo.store(echo);
    return echo;
}

// `text` is one whole line, its end included.
void Queue(Echo* echo, std::string text, bool logLine)
{
    std::lock_guard guard(echo->lock);
    if (echo->stop || (logLine && !echo->logLines))
        return;
    if (echo->bytes + text.size() > kLogEchoBytes) {
        ++echo->dropped;
    } else {
        echo->bytes += text.size();
        echo->lines.push_back(std::move(text));
    }
    echo->wake.notify_one();
}

// One line of output for each line given.
std::string OneLine(const std::string& line)
{
    std::string text = line;
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

} // namespace

void StartLogEcho()
{
    Echo* echo = Writer();
    std::lock_guard guard(echo->lock);
    echo->logLines = true;
}

void StopLogEcho(int timeoutMs)
{
    std::lock_guard start(g_startLock);
    Echo* echo = g_echo.load();
    if (!echo || !echo->writer.joinable())
        return;
    bool drained;
    {
        std::unique_lock guard(echo->lock);
        echo->stop = true;
        echo->wake.notify_all();
        drained = echo->idle.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
            return echo->lines.empty() && echo->dropped == 0 && !echo->writing;
        });
    }
    if (drained)
        echo->writer.join();
    else
        echo->writer.detach();
}

void EchoLogLine(const std::string& line)
{
    if (Echo* echo = g_echo.load())
        Queue(echo, kLogEchoPrefix + OneLine(line) + '\n', true);
}

void EchoStandardErrorLine(const std::string& line)
{
    Queue(Writer(), OneLine(line) + '\n', false);
}
