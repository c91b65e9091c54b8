#pragma once
// One running copy per program name and user. The first copy holds an advisory lock on a file in
// the user's runtime folder (the lock goes with the process however it ends) and listens on a
// local socket beside it; a later copy finds the lock taken and asks the first, through the
// socket, to show its window.
#include <functional>
#include <memory>
#include <string>

class QLocalServer;

// The program's default title: the file name after the last "/", cut at its first ".", with every
// letter after the first in lower case ("/opt/x/CVOrderServerZAD" -> "Cvorderserverzad").
std::string DefaultApplicationTitle(const std::string& programPath);
// "PREVINST:" followed by the default title.
std::string InstanceLockName(const std::string& programPath);
// The user's runtime folder: $XDG_RUNTIME_DIR when set, else Qt's private fallback; empty when none.
std::string RuntimeFolder();

class TSingleInstance {
public:
    enum class TResult { First, AnotherRunning, Failed };

    TSingleInstance(std::string runtimeFolder, std::string lockName);
    ~TSingleInstance();

    // Takes the lock. Failed (with ErrorText) when the lock file cannot be made or locked.
    TResult Acquire();
    const std::string& ErrorText() const { return error_; }

    // Which copy holds the lock: the first copy writes its process id and program path into the
    // lock file as it takes it, and a later copy reads them back ("process 1234,
    // /path/CVOrderServerZAD"); empty when the file names none.
    bool RecordHolder(long pid, const std::string& programPath);
    std::string HolderText() const;

    // The first copy: serve show requests; onShow runs on the main thread for each.
    bool Listen(std::function<void()> onShow);
    // The first copy lets go while it still runs: it stops listening and releases the lock, so
    // that a copy started from now on is the first. Acquire may take it back.
    void Release();
    // A later copy: ask the running one to show itself, waiting up to timeoutMs for it to listen.
    bool AskRunningCopyToShow(int timeoutMs);

    std::string LockPath() const;
    std::string SocketPath() const;

private:
    std::string folder_;
    std::string name_;
    std::string error_;
    int fd_ = -1;
    std::unique_ptr<QLocalServer> server_;
};
