// The file-system layer on POSIX systems: names, directories, removals, the updater's own
// small files and its lock, and what it asks of the process. Making and committing parts is
// in parts_unix.cpp.
#include "install_unix_p.h"

#ifndef __linux__
#include <QCoreApplication>
#endif

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace install::sys {

namespace {

bool isContinuation(uchar byte)
{
    return (byte & 0xC0) == 0x80;
}

// The length of the valid UTF-8 sequence at `s` (with `left` bytes left), or 0.
int utf8Length(const uchar *s, qsizetype left)
{
    const uchar lead = s[0];
    int length;
    uint min;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (left < length)
        return 0;
    uint code = lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        if (!isContinuation(s[i]))
            return 0;
        code = (code << 6) | (s[i] & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// Opens an entry of the updater's own for `flags` without blocking on a FIFO or following a
// link; anything but a regular file there is a leftover, removed, and the open tried again.
int openOwnFile(const QByteArray &path, int flags)
{
    for (int tries = 0; tries < 3; ++tries) {
        const int fd = SYS_CALL(Op::Open, ::open(path.constData(),
                                                 flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        struct stat st;
        if (fd >= 0) {
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
                return fd;
            ::close(fd);
        } else {
            const int error = errno;
            if (error == ENOENT || ::lstat(path.constData(), &st) != 0 || S_ISREG(st.st_mode)) {
                errno = error;
                return -1; // nothing there to read, or a real failure
            }
        }
        if (!removeTree(decodeName(path.constData(), path.size())))
            return -1;
    }
    return -1;
}

} // namespace

QString decodeName(const char *name, qsizetype size)
{
    const auto *bytes = reinterpret_cast<const uchar *>(name);
    qsizetype ascii = 0;
    while (ascii < size && bytes[ascii] < 0x80)
        ++ascii;
    if (ascii == size)
        return QString::fromLatin1(name, size);
    QString text = QString::fromLatin1(name, ascii);
    for (qsizetype i = ascii; i < size;) {
        const int length = utf8Length(bytes + i, size - i);
        if (length == 0) {
            text += QChar(ushort(0xDC00 + bytes[i])); // a byte that is no character
            ++i;
        } else {
            text += QString::fromUtf8(name + i, length);
            i += length;
        }
    }
    return text;
}

QByteArray native(const QString &path)
{
    QByteArray bytes;
    bytes.reserve(path.size() + 8);
    const char16_t *text = reinterpret_cast<const char16_t *>(path.utf16());
    const qsizetype size = path.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = text[i];
        if (c < 0x80) {
            bytes += char(c);
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            bytes += char(c - 0xDC00); // a byte held as it was listed
        } else if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(text[i + 1])) {
            bytes += QString(reinterpret_cast<const QChar *>(text + i), 2).toUtf8();
            ++i;
        } else {
            bytes += QString(QChar(c)).toUtf8();
        }
    }
    return bytes;
}

QString nameKey(const QString &name)
{
    return name; // names are case-sensitive
}

QString refusedName(const QString &name)
{
    Q_UNUSED(name); // any byte but "/" and NUL, which no listing gives
    return QString();
}

bool list(const QString &dir, std::vector<Entry> &entries, FileId *id)
{
    DirHandle handle;
    if (!openDir(dir, &handle))
        return false;
    struct stat st;
    bool listed = true;
    if (id) {
        listed = ::fstat(int(handle.handle), &st) == 0;
        *id = { quint64(st.st_dev), quint64(st.st_ino) };
    }
    listed = listed && listDir(handle, entries);
    ErrnoKeeper keep;
    closeDir(&handle);
    return listed;
}

bool openDir(const QString &path, DirHandle *dir, const FileId *expected)
{
    const int fd = SYS_CALL(Op::List, ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || (expected && FileId { quint64(st.st_dev), quint64(st.st_ino) } != *expected)) {
        ::close(fd);
        errno = ESTALE; // not the directory that was listed there
        return false;
    }
    *dir = { fd, path, quint64(st.st_dev) };
    return true;
}

bool openDirIn(const DirHandle &parent, const QString &name, DirHandle *dir, bool *notDir)
{
    const int fd = SYS_CALL(Op::Open, ::openat(int(parent.handle), native(name).constData(),
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    *notDir = fd < 0 && (errno == ENOTDIR || errno == ELOOP || errno == ENOENT);
    if (fd < 0)
        return false;
    *dir = { fd, parent.path + QLatin1Char('/') + name };
    return true;
}

void closeDir(DirHandle *dir)
{
    if (dir->isOpen())
        ::close(int(dir->handle));
    dir->handle = -1;
}

bool listDir(const DirHandle &dir, std::vector<Entry> &entries)
{
    // The stream takes a descriptor of its own, read from the start.
    const int fd = ::dup(int(dir.handle));
    DIR *stream = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!stream) {
        ErrnoKeeper keep;
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::rewinddir(stream);
    errno = 0;
    while (const dirent *d = ::readdir(stream)) {
        const char *name = d->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        Type type;
        switch (d->d_type) {
        case DT_REG: type = Type::File; break;
        case DT_DIR: type = Type::Dir; break;
        case DT_LNK: type = Type::Link; break;
        case DT_UNKNOWN: {
            struct stat st;
            if (SYS_CALL(Op::Stat, ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW)) != 0) {
                ErrnoKeeper keep;
                ::closedir(stream);
                return false;
            }
            type = typeFromMode(st.st_mode);
            break;
        }
        default: type = Type::Other; break;
        }
        entries.push_back({decodeName(name, qsizetype(std::strlen(name))), type, name[0] == '.'});
        errno = 0;
    }
    const bool complete = errno == 0;
    ErrnoKeeper keep;
    ::closedir(stream);
    return complete;
}

bool removeFileIn(const DirHandle &dir, const QString &name)
{
    return SYS_CALL(Op::Remove, ::unlinkat(int(dir.handle), native(name).constData(), 0)) == 0
            || errno == ENOENT;
}

bool removeDirIn(const DirHandle &parent, const QString &name, DirHandle *dir)
{
    closeDir(dir);
    return SYS_CALL(Op::Remove, ::unlinkat(int(parent.handle), native(name).constData(), AT_REMOVEDIR)) == 0;
}

Type typeOf(const QString &path, bool followLinks)
{
    struct stat st;
    const QByteArray name = native(path);
    const int rc = SYS_CALL(Op::Stat, followLinks ? ::stat(name.constData(), &st)
                                                  : ::lstat(name.constData(), &st));
    return rc == 0 ? typeFromMode(st.st_mode) : Type::Missing;
}

bool removeFile(const QString &path)
{
    return SYS_CALL(Op::Remove, ::unlink(native(path).constData())) == 0 || errno == ENOENT;
}

namespace {

// A new file at `path` holding `data`; false (and no file) where any of it failed.
bool writeNewFile(const QString &path, const QByteArray &data)
{
    const QByteArray name = native(path);
    if (!removeTree(path))
        return false;
    const int fd = SYS_CALL(Op::Open, ::open(name.constData(),
                                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd < 0)
        return false;
    bool written = true;
    for (qsizetype done = 0; written && done < data.size();) {
        const ssize_t n = SYS_CALL(Op::Copy, ::write(fd, data.constData() + done, size_t(data.size() - done)));
        written = n > 0;
        done += n;
    }
    written = ::close(fd) == 0 && written;
    if (!written) {
        ErrnoKeeper keep;
        ::unlink(name.constData());
    }
    return written;
}

} // namespace

bool writeRecord(const QString &path, const QStringList &lines, const QString &temporary)
{
    // Names may hold any byte but NUL, so NUL ends each line.
    QByteArray data;
    for (const QString &line : lines)
        data += native(line) + '\0';
    // With nothing to replace, nothing is lost while it is written.
    if (temporary.isEmpty() || typeOf(path, false) == Type::Missing)
        return writeNewFile(path, data);
    DirHandle dir;
    if (!openDir(parentOf(path), &dir))
        return false;
    const bool written = writeFileIn(dir, nameOf(path), nameOf(temporary), data);
    ErrnoKeeper keep;
    closeDir(&dir);
    return written;
}

bool readRecord(const QString &path, qint64 limit, const std::function<void(const QString &)> &onLine)
{
    const int fd = openOwnFile(native(path), O_RDONLY);
    if (fd < 0)
        return true;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > limit) {
        ::close(fd);
        errno = EFBIG;
        return false;
    }
    // Read as a stream, a line at a time, and up to the limit only, whatever the file grows
    // to meanwhile: the part of a line that a read cut off waits in `line`.
    QByteArray line;
    char buffer[1 << 16];
    qint64 total = 0;
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        total += n;
        if (total > limit)
            break;
        for (const char *at = buffer, *end = buffer + n; at < end;) {
            const char *nul = static_cast<const char *>(std::memchr(at, '\0', size_t(end - at)));
            if (!nul) {
                line.append(at, end - at);
                break;
            }
            line.append(at, nul - at);
            if (!line.isEmpty())
                onLine(decodeName(line.constData(), line.size()));
            line.clear();
            at = nul + 1;
        }
    }
    ::close(fd);
    if (total > limit) {
        errno = EFBIG;
        return false;
    }
    if (!line.isEmpty())
        onLine(decodeName(line.constData(), line.size()));
    return true;
}

LockHandle takeLock(const QString &path, bool *heldElsewhere)
{
    *heldElsewhere = false;
    const QByteArray name = native(path);
    for (int tries = 0; tries < 3; ++tries) {
        const int fd = openOwnFile(name, O_RDWR | O_CREAT);
        if (fd < 0)
            return noLock;
        if (SYS_CALL(Op::Open, ::flock(fd, LOCK_EX | LOCK_NB)) != 0) {
            *heldElsewhere = errno == EWOULDBLOCK;
            ErrnoKeeper keep;
            // Not held, yet not lockable: no one needs this file. One who opened it meanwhile
            // finds its name gone and makes a new one.
            if (!*heldElsewhere)
                ::unlink(name.constData());
            ::close(fd);
            return noLock;
        }
        // The holder before us removes the file as it lets go: the lock counts only while
        // the name still leads to the file locked.
        struct stat locked, named;
        if (::fstat(fd, &locked) == 0 && ::lstat(name.constData(), &named) == 0
            && locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
    *heldElsewhere = true; // taken and let go under our hands each time
    return noLock;
}

void releaseLock(LockHandle lock, const QString &path)
{
    if (lock == noLock)
        return;
    ::unlink(native(path).constData());
    ::close(int(lock));
}

bool ownExecutable(QString *path)
{
#ifdef __linux__
    // The kernel's own record of the file this process runs, byte for byte; Qt's answer is
    // decoded, and a name that is not UTF-8 would come back as another path.
    QByteArray name(PATH_MAX, Qt::Uninitialized);
    const ssize_t n = ::readlink("/proc/self/exe", name.data(), size_t(name.size()));
    if (n <= 0 || n >= name.size() || name[0] != '/') {
        if (n >= name.size())
            errno = ENAMETOOLONG;
        return false;
    }
    *path = decodeName(name.constData(), n);
#else
    *path = QCoreApplication::applicationFilePath();
    if (path->isEmpty()) {
        errno = ENOENT;
        return false;
    }
#endif
    return true;
}

QString launchName(const QString &path)
{
    return path; // the shell layer takes a name's bytes as the layer carries them
}

bool enterDirectory(const QString &dir)
{
    return ::chdir(native(dir).constData()) == 0;
}

bool lowerIoPriority()
{
#ifdef __linux__
    // ioprio_set(IOPRIO_WHO_PROCESS, this thread, IOPRIO_CLASS_IDLE): glibc has no wrapper.
    constexpr int whoProcess = 1, classIdle = 3, classShift = 13;
    return ::syscall(SYS_ioprio_set, whoProcess, 0, classIdle << classShift) == 0;
#else
    return false;
#endif
}

QByteArray forOutput(const QString &path)
{
    return native(path);
}

bool isInUse(int code)
{
    return code == EBUSY || code == ETXTBSY;
}

bool isNotFound(int code)
{
    return code == ENOENT;
}

bool isAccessDenied(int code)
{
    return code == EACCES || code == EPERM;
}

int lastErrorCode()
{
    return errno;
}

QString errorText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}


QByteArray nameBytes(const QString &name)
{
    return native(name);
}

QString nameFromBytes(const QByteArray &bytes)
{
    return decodeName(bytes.constData(), bytes.size());
}

bool dirId(const DirHandle &dir, FileId *id)
{
    struct stat st;
    if (SYS_CALL(Op::Stat, ::fstat(int(dir.handle), &st)) != 0)
        return false;
    *id = { quint64(st.st_dev), quint64(st.st_ino) };
    return true;
}

bool readFileIn(const DirHandle &dir, const QString &name, const std::function<bool(const char *, size_t)> &sink,
                qint64 *size, bool *changed)
{
    *size = 0;
    *changed = false;
    const int fd = SYS_CALL(Op::Open, ::openat(int(dir.handle), native(name).constData(),
                                               O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd < 0)
        return false;
    struct stat before, after;
    bool read = ::fstat(fd, &before) == 0;
    if (read && !S_ISREG(before.st_mode)) {
        errno = EINVAL; // never a FIFO or a device
        read = false;
    }
    // One buffer per thread for its whole life: a buffer this size allocated per file would
    // be mapped and zeroed anew for each of a release's many small files.
    constexpr size_t bufferSize = 1 << 18;
    static thread_local std::unique_ptr<char[]> buffer(new char[bufferSize]);
#ifdef __linux__
    if (read && before.st_size > off_t(bufferSize))
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    // Read up to the size it had: a file that grew meanwhile shows in its size afterwards,
    // so the read that would find its end is not needed (a release is mostly small files,
    // and that is a call per file).
    while (read && *size < before.st_size) {
        const ssize_t n = SYS_CALL(Op::Copy, ::read(fd, buffer.get(), bufferSize));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            read = n == 0;
            break; // cut short: told below
        }
        *size += n;
        if (!sink(buffer.get(), size_t(n))) {
            errno = ECANCELED;
            read = false;
        }
    }
    // A writer meanwhile shows in the size or the modification time; a file read whole must
    // also have been exactly as long as it was at the start.
    if (read && (::fstat(fd, &after) != 0 || after.st_size != before.st_size || *size != before.st_size
                 || after.st_mtim.tv_sec != before.st_mtim.tv_sec
                 || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)) {
        *changed = true;
        errno = EAGAIN;
        read = false;
    }
    ErrnoKeeper keep;
    ::close(fd);
    return read;
}

bool readLinkIn(const DirHandle &dir, const QString &name, QString *target)
{
    QByteArray text(PATH_MAX, Qt::Uninitialized);
    const ssize_t n = SYS_CALL(Op::Stat, ::readlinkat(int(dir.handle), native(name).constData(), text.data(),
                                                      size_t(text.size())));
    if (n < 0 || n >= text.size()) {
        if (n >= text.size())
            errno = ENAMETOOLONG;
        return false;
    }
    *target = decodeName(text.constData(), n);
    return true;
}

bool writeFileIn(const DirHandle &dir, const QString &name, const QString &temporary, const QByteArray &data)
{
    const int at = int(dir.handle);
    const QByteArray temp = native(temporary);
    int fd = -1;
    for (int tries = 0; fd < 0; ++tries) {
        fd = SYS_CALL(Op::Open, ::openat(at, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         0644));
        // A leftover of a killed writer, of whatever kind: ours to remove, never to follow.
        if (fd < 0 && (errno != EEXIST || tries > 0
                       || !removeTreeIn(dir, temporary, [](const Entry &) { return false; }, false)))
            return false;
    }
    bool written = true;
    for (qsizetype done = 0; written && done < data.size();) {
        const ssize_t n = SYS_CALL(Op::Copy, ::write(fd, data.constData() + done, size_t(data.size() - done)));
        written = n > 0 || (n < 0 && errno == EINTR);
        done += std::max<ssize_t>(n, 0);
    }
    written = written && SYS_CALL(Op::Sync, ::fsync(fd)) == 0;
    written = ::close(fd) == 0 && written;
    // A directory at the name is a leftover of another kind: removed, and the rename tried again.
    const auto rename = [&] { return SYS_CALL(Op::Rename, ::renameat(at, temp.constData(), at, native(name).constData())) == 0; };
    written = written
            && (rename()
                || ((errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)
                    && removeTreeIn(dir, name, [](const Entry &) { return false; }, false) && rename()));
    if (!written) {
        ErrnoKeeper keep;
        ::unlinkat(at, temp.constData(), 0);
        return false;
    }
    return syncDir(dir);
}

} // namespace install::sys
