#pragma once
// The CPU time a process has used so far, from /proc.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <QtGlobal>

// utime + stime of a process in seconds.
inline double CpuSeconds(qint64 pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream in(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; in >> field; ++i) {
        if (i == 14)
            utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}
