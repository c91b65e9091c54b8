/*
 * Keeps one running copy per lock name. Acquire takes a non-blocking exclusive flock on
 * <name>.lock in the runtime folder, RecordHolder writes the holder's pid and path into that file,
 * and Listen opens <name>.socket beside it. A copy that gets AnotherRunning reads the holder back
 * with HolderText and sends a show request through AskRunningCopyToShow. Listen and RecordHolder
 * need the lock first; Release closes the socket, then the lock.
 */
#include "app/SingleInstanceUnit.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QString>
#include <QThread>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {
// The request a later copy writes; the server only checks that what it reads contains "show".
constexpr char kShowRequest[] = "show\n";
}

std::string DefaultApplicationTitle(const std::string& programPath)
{
    // Takes the part after the last slash, e.g. "/usr/bin/MyTool.sh" -> "MyTool.sh"; a path ending
    // in "/" gives an empty name.
    std::string name = programPath.substr(programPath.find_last_of('/') == std::string::npos
                                              ? 0
                                              : programPath.find_last_of('/') + 1);
    // Cuts at the first dot: "MyTool.sh" -> "MyTool", "a.b.c" -> "a".
    name = name.substr(0, name.find('.'));
    QString title = QString::fromStdString(name);
    // Only the letters after the first are lowered, and the first is kept as it is: "MyTool" ->
    // "Mytool", while "x" stays unchanged.
    if (title.size() > 1)
        title = title.left(1) + title.mid(1).toLower();
    return title.toStdString();
}

std::string InstanceLockName(const std::string& programPath)
{
    return "PREVINST:" + DefaultApplicationTitle(programPath);
}

std::string RuntimeFolder()
{
    // The session's own folder as it is set; only without one does Qt pick a private fallback.
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir)
        return dir;
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
}

TSingleInstance::TSingleInstance(std::string runtimeFolder, std::string lockName)
    : folder_(std::move(runtimeFolder)), name_(std::move(lockName))
{
    // A trailing slash lets LockPath and SocketPath append the name directly; an empty folder
    // stays empty so that Acquire can report it.
    if (!folder_.empty() && folder_.back() != '/')
        folder_ += '/';
}

TSingleInstance::~TSingleInstance()
{
    Release();
}

void TSingleInstance::Release()
{
    // The socket goes before the lock: once the lock is free, the socket file at this path may
    // be the next holder's, and closing the server removes the file.
    if (server_) {
        server_->close();
        server_.reset();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::string TSingleInstance::LockPath() const { return folder_ + name_ + ".lock"; }
std::string TSingleInstance::SocketPath() const { return folder_ + name_ + ".socket"; }

TSingleInstance::TResult TSingleInstance::Acquire()
{
    if (folder_.empty()) {
        error_ = "no runtime folder for the instance lock (XDG_RUNTIME_DIR)";
        return TResult::Failed;
    }
    // When the lock is already held, a second call does not reopen the file, since a second
    // descriptor's flock would conflict with this process's own lock.
    if (fd_ >= 0)
        return TResult::First;
    std::string path = LockPath();
    // O_CLOEXEC keeps child processes from inheriting the descriptor and with it the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_ = "cannot open the instance lock " + path + ": " + std::strerror(errno);
        return TResult::Failed;
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, the AnotherRunning case; errno is
    // saved before close can change it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return TResult::AnotherRunning;
        error_ = "cannot lock " + path + ": " + std::strerror(err);
        return TResult::Failed;
    }
    fd_ = fd;
    return TResult::First;
}

bool TSingleInstance::RecordHolder(long pid, const std::string& programPath)
{
    if (fd_ < 0)
        return false;
    const std::string text = std::to_string(pid) + "\n" + programPath + "\n";
    // Truncating first leaves no tail of a longer earlier record; pid 1234 and "/a/b" give
    // "1234\n/a/b\n" at offset 0.
    if (::ftruncate(fd_, 0) != 0)
        return false;
    return ::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

std::string TSingleInstance::HolderText() const
{
    // Opens its own read-only descriptor, so a copy that does not hold the lock can still read the
    // file; it takes one read of at most 4096 bytes.
    int fd = ::open(LockPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0)
        return {};
    const std::string text(buffer, static_cast<std::size_t>(n));
    const std::size_t end = text.find('\n');
    const std::size_t pathEnd = end == std::string::npos ? std::string::npos : text.find('\n', end + 1);
    // Needs a non-empty all-digit first line and a newline-ended second line: "1234\n/a/b\n" has
    // end 4 and pathEnd 9 and gives "process 1234, /a/b".
    if (end == 0 || end == std::string::npos || pathEnd == std::string::npos ||
        text.find_first_not_of("0123456789") != end)
        return {};
    return "process " + text.substr(0, end) + ", " + text.substr(end + 1, pathEnd - end - 1);
}

bool TSingleInstance::Listen(std::function<void()> onShow)
{
    if (fd_ < 0)
        return false;
    // We hold the lock, so a socket file left here belongs to a copy that is gone.
    QLocalServer::removeServer(QString::fromStdString(SocketPath()));
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(QString::fromStdString(SocketPath())))
        return false;
    // The handler captures this; it is attached to server_, so it goes away when Release resets
    // server_.
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this, onShow] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, onShow] {
                QByteArray request = socket->readAll();
                if (request.contains("show") && onShow)
                    onShow();
                // Each connection serves one read and is then closed; deleteLater on disconnected
                // frees the socket.
                socket->disconnectFromServer();
            });
        }
    });
    return true;
}

bool TSingleInstance::AskRunningCopyToShow(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The running copy may hold the lock a moment before it listens.
    do {
        // The loop runs at least once even with timeoutMs 0; each attempt can wait 500 ms to
        // connect plus 50 ms of sleep, so the total can pass timeoutMs by about that much.
        QLocalSocket socket;
        socket.connectToServer(QString::fromStdString(SocketPath()));
        if (socket.waitForConnected(500)) {
            socket.write(kShowRequest);
            bool sent = socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
            return sent;
        }
        QThread::msleep(50);
    } while (timer.elapsed() < timeoutMs);
    return false;
}
