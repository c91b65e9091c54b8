// The log's copy on standard error never holds up the thread that logs: with standard error a
// pipe that nobody reads, logging goes on, and once the pipe is read every line is there or
// counted as not written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/LogEcho.h"

TEST(LogEcho, AStandardErrorNobodyReadsHoldsUpNoLoggerAndLosesNoLineUncounted)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const int savedErr = ::dup(STDERR_FILENO);
    ASSERT_GE(savedErr, 0);
    ASSERT_GE(::dup2(pipeFds[1], STDERR_FILENO), 0);
    ::close(pipeFds[1]);

    // Three times what may wait: the pipe fills at once and the writer blocks in it.
    const std::string filler(997, 'x');
    const int lines = static_cast<int>(3 * kLogEchoBytes / 1000);
    StartLogEcho();
    for (int i = 0; i < lines; ++i)
        EchoLogLine(std::to_string(1000 + i).substr(1) + filler);  // returns while nothing is read

    // Now read it all, while the echo stops (it writes what waits first).
    std::string out;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
    });
    StopLogEcho(20000);
    ::dup2(savedErr, STDERR_FILENO);  // the last writer of the pipe goes: the reader sees its end
    ::close(savedErr);
    reader.join();
    ::close(pipeFds[0]);

    const std::string prefix = kLogEchoPrefix;
    int written = 0;
    long notWritten = 0;
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a line cut short";
        const std::string line = out.substr(at, end - at);
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line.substr(0, 80);
        const std::string text = line.substr(prefix.size());
        if (text.front() == '[')
            notWritten += std::stol(text.substr(1));
        else
            ++written;
        at = end + 1;
    }
    EXPECT_GT(notWritten, 0);
    EXPECT_EQ(written + notWritten, lines);
    // The first lines are written in their order.
    EXPECT_EQ(out.substr(prefix.size(), 3), "000");
}
