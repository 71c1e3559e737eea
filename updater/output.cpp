// Writes to standard output and standard error that never wait for the reader. A launcher
// that captures the updater's output but reads it only once the updater has exited would
// otherwise hold the update up as soon as the pipe between them is full.
//
// POSIX: a pipe is written through a description of the updater's own, opened non-blocking
// (/proc/self/fd), so that the descriptor it shares with the caller, and with whatever else
// the caller started, keeps its flags; a socket with MSG_DONTWAIT; anything else (a file, a
// terminal, a pipe where the reopening fails) after poll() says it takes data now, at most
// PIPE_BUF bytes at a time. Windows: an anonymous pipe offers no write that does not wait, so
// a thread of its own does the waiting; a disk file is written at once.
#include "output.h"

#include <QString>

#include <algorithm>
#include <mutex>

#ifdef Q_OS_WIN
#include <condition_variable>
#include <system_error>
#include <thread>

#include <windows.h>
#else
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace output {

namespace {

// More than any caller reads back: past it, what comes is dropped whole rather than kept.
constexpr int pendingLimit = 1 << 20;

#ifndef Q_OS_WIN

class Channel
{
public:
    explicit Channel(int fd)
        : m_fd(fd)
    {
        probe();
    }

    bool isPresent() const { return ::fcntl(m_fd, F_GETFD) != -1; }

    void write(const QByteArray &bytes)
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        if (m_kind == Kind::None)
            return;
        flush();
        if (m_pending.size() + bytes.size() > pendingLimit)
            return;
        m_pending += bytes;
        flush();
    }

    // What can go without waiting, as the program exits.
    void flushAtExit()
    {
        const std::unique_lock<std::mutex> guard(m_lock, std::try_to_lock);
        if (guard.owns_lock() && m_kind != Kind::None)
            flush();
    }

private:
    enum class Kind { None, Pipe, Socket, Other };

    void probe()
    {
        struct stat info;
        if (::fstat(m_fd, &info) != 0) {
            m_kind = Kind::None;
            return;
        }
        if (S_ISSOCK(info.st_mode)) {
            m_kind = Kind::Socket;
            return;
        }
        m_kind = S_ISFIFO(info.st_mode) ? Kind::Pipe : Kind::Other;
        if (m_kind != Kind::Pipe)
            return;
        // Close-on-exec: the main application started later must not keep the caller's pipe
        // open through a descriptor the caller never gave it.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_fd);
        const int own = ::open(self.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        struct stat ownInfo;
        if (own >= 0 && ::fstat(own, &ownInfo) == 0 && ownInfo.st_dev == info.st_dev && ownInfo.st_ino == info.st_ino)
            m_own = own;
        else if (own >= 0)
            ::close(own);
    }

    // One write that does not wait: the number of bytes taken, or -1 with errno (EAGAIN when
    // the stream has no room now).
    ssize_t writeSome(const char *data, size_t size)
    {
        if (m_own >= 0)
            return ::write(m_own, data, size);
        if (m_kind == Kind::Socket)
            return ::send(m_fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        pollfd ready = { m_fd, POLLOUT, 0 };
        const int polled = ::poll(&ready, 1, 0);
        if (polled < 0)
            return -1;
        if (polled == 0) {
            errno = EAGAIN;
            return -1;
        }
        // POLLOUT promises room for PIPE_BUF bytes; an error or a hang-up shows in the write.
        return ::write(m_fd, data, std::min<size_t>(size, PIPE_BUF));
    }

    void flush()
    {
        while (!m_pending.isEmpty()) {
            const ssize_t written = writeSome(m_pending.constData(), size_t(m_pending.size()));
            if (written > 0) {
                m_pending.remove(0, int(written));
                continue;
            }
            if (written < 0 && errno == EINTR)
                continue;
            if (written == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
                return; // later, when there is room
            // A reader that went away, a full disk: this output is lost.
            m_pending.clear();
            if (errno == EPIPE || errno == EBADF)
                m_kind = Kind::None;
            return;
        }
    }

    const int m_fd;
    int m_own = -1;
    Kind m_kind = Kind::None;
    QByteArray m_pending;
    std::mutex m_lock;
};

Channel *channel(Stream stream)
{
    // Never destroyed: a write may come from anywhere until the very end. Made by
    // claimStreams() as the program starts.
    static Channel *const out = new Channel(STDOUT_FILENO);
    static Channel *const err = new Channel(STDERR_FILENO);
    static const bool flushesAtExit = std::atexit([] {
        out->flushAtExit();
        err->flushAtExit();
    }) == 0;
    Q_UNUSED(flushesAtExit);
    return stream == Stream::Out ? out : err;
}

#else

class Channel
{
public:
    Channel(DWORD which, bool text)
        : m_handle(GetStdHandle(which)), m_text(text)
    {
        if (m_handle == nullptr || m_handle == INVALID_HANDLE_VALUE)
            return;
        m_type = GetFileType(m_handle);
        DWORD mode = 0;
        m_console = m_type == FILE_TYPE_CHAR && GetConsoleMode(m_handle, &mode);
    }

    // A GUI program started from the desktop has no standard handles; one started with
    // redirected output has a pipe, a file or a character device (a console, NUL).
    bool isPresent() const
    {
        return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE && m_type != FILE_TYPE_UNKNOWN;
    }

    void write(const QByteArray &bytes)
    {
        if (!isPresent() || bytes.isEmpty())
            return;
        std::unique_lock<std::mutex> guard(m_lock);
        if (m_type == FILE_TYPE_DISK) {
            // A file is never full of unread data: written at once (a full disk drops it).
            writeAll(bytes);
            return;
        }
        // A pipe, and a console (which stops while its user selects text), can make any
        // write wait: the thread waits, never the update.
        if (m_broken || m_pending.size() + bytes.size() > pendingLimit || !startWriter())
            return;
        m_pending += bytes;
        guard.unlock();
        m_ready.notify_one();
    }

private:
    bool startWriter()
    {
        if (m_writerStarted)
            return true;
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error &) {
            return false; // no thread: the output is dropped, never waited for
        }
        m_writerStarted = true;
        return true;
    }

    // The writer: takes what is pending, in order, and waits for the reader as long as it
    // takes. It is never joined; the process ends it when it exits.
    void run()
    {
        for (;;) {
            QByteArray bytes;
            {
                std::unique_lock<std::mutex> guard(m_lock);
                m_ready.wait(guard, [this] { return !m_pending.isEmpty(); });
                bytes.swap(m_pending);
            }
            if (!writeAll(bytes)) {
                // The reader has gone: nothing more can reach it.
                const std::lock_guard<std::mutex> guard(m_lock);
                m_broken = true;
                m_pending.clear();
                return;
            }
        }
    }

    bool writeAll(const QByteArray &bytes)
    {
        if (m_console && m_text) {
            // A console shows text, whatever its code page: given as UTF-16.
            const std::wstring text = QString::fromUtf8(bytes).toStdWString();
            DWORD written = 0;
            return WriteConsoleW(m_handle, text.data(), DWORD(text.size()), &written, nullptr);
        }
        for (int done = 0; done < bytes.size();) {
            DWORD written = 0;
            if (!WriteFile(m_handle, bytes.constData() + done, DWORD(bytes.size() - done), &written, nullptr))
                return false;
            done += int(written);
        }
        return true;
    }

    const HANDLE m_handle;
    const bool m_text;
    DWORD m_type = FILE_TYPE_UNKNOWN;
    bool m_console = false;
    bool m_writerStarted = false;
    bool m_broken = false;
    QByteArray m_pending;
    std::mutex m_lock;
    std::condition_variable m_ready;
};

Channel *channel(Stream stream)
{
    // Never destroyed: the writer thread may use it until the process ends.
    static Channel *const out = new Channel(STD_OUTPUT_HANDLE, false);
    static Channel *const err = new Channel(STD_ERROR_HANDLE, true);
    return stream == Stream::Out ? out : err;
}

#endif

} // namespace

void claimStreams()
{
#ifndef Q_OS_WIN
    // In order: each open takes the lowest free number, the one just found closed.
    for (const int fd : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO }) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            ::open("/dev/null", O_RDWR);
    }
#endif
    channel(Stream::Out);
    channel(Stream::Err);
}

void write(Stream stream, const QByteArray &bytes)
{
    channel(stream)->write(bytes);
}

bool isPresent(Stream stream)
{
    return channel(stream)->isPresent();
}

} // namespace output
