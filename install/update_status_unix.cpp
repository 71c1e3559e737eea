// The status reader's file operations on POSIX. Paths are bytes; the engine carries a byte
// that is not UTF-8 as the lone surrogate U+DC80..U+DCFF (install_sys.h), and so do these.
#include "update_status_p.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace install::statusfile {

namespace {

// The length of the valid UTF-8 sequence at `s` (with `left` bytes left), or 0.
int utf8Length(const uchar *s, qsizetype left)
{
    static const struct { uchar lowLead, highLead; int length; uint min; } forms[] = {
        { 0xC2, 0xDF, 2, 0x80 }, { 0xE0, 0xEF, 3, 0x800 }, { 0xF0, 0xF4, 4, 0x10000 } };
    if (s[0] < 0x80)
        return 1;
    for (const auto &form : forms) {
        if (s[0] < form.lowLead || s[0] > form.highLead)
            continue;
        if (left < form.length)
            return 0;
        uint code = s[0] & (0x7F >> form.length);
        for (int i = 1; i < form.length; ++i) {
            if ((s[i] & 0xC0) != 0x80)
                return 0;
            code = (code << 6) | (s[i] & 0x3F);
        }
        const bool valid = code >= form.min && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        return valid ? form.length : 0;
    }
    return 0;
}

} // namespace

QByteArray pathBytes(const QString &path)
{
    QByteArray bytes;
    bytes.reserve(path.size());
    for (int i = 0; i < int(path.size()); ++i) {
        const char16_t c = path[i].unicode();
        if (c >= 0xDC80 && c <= 0xDCFF) {
            bytes += char(c - 0xDC00);
        } else if (QChar::isHighSurrogate(c) && i + 1 < path.size() && path[i + 1].isLowSurrogate()) {
            bytes += path.mid(i, 2).toUtf8();
            ++i;
        } else {
            bytes += QString(QChar(c)).toUtf8();
        }
    }
    return bytes;
}

QString pathFromBytes(const QByteArray &bytes)
{
    QString text;
    const auto *s = reinterpret_cast<const uchar *>(bytes.constData());
    for (qsizetype i = 0; i < bytes.size();) {
        const int length = utf8Length(s + i, bytes.size() - i);
        if (length == 0) {
            text += QChar(ushort(0xDC00 + s[i]));
            ++i;
        } else {
            text += QString::fromUtf8(bytes.constData() + i, length);
            i += length;
        }
    }
    return text;
}

bool exists(const QString &path)
{
    struct stat st;
    return ::lstat(pathBytes(path).constData(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

Read readHead(const QString &path, qint64 limit, QByteArray *data)
{
    data->clear();
    // Non-blocking: a FIFO opens at once (and is then refused) instead of waiting for a writer.
    const int fd = ::open(pathBytes(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? Read::Missing : Read::Refused;
    struct stat st;
    bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[1 << 14];
    while (read && data->size() <= limit) {
        const qint64 wanted = std::min<qint64>(qint64(sizeof buffer), limit + 1 - data->size());
        const ssize_t n = ::read(fd, buffer, size_t(wanted));
        if (n < 0 && errno == EINTR)
            continue;
        read = n >= 0;
        if (n <= 0)
            break;
        data->append(buffer, int(n));
    }
    ::close(fd);
    return read ? Read::Done : Read::Refused;
}

} // namespace install::statusfile
