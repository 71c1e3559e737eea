// The file-system layer on Windows: the updater's own small files (records, the lock) and the
// files it reads or puts in place whole (a seal, a status), and names as bytes for the seal.
#include "install_win_p.h"

#include <QStringList>

#include <algorithm>

namespace install::sys {

namespace {

// A new file at `path` holding `data`; false (and no file) where any of it failed.
bool writeNewFile(const QString &path, const std::wstring &data)
{
    if (!removeTree(path))
        return false;
    const std::wstring name = native(path);
    if (injectFault(Op::Open))
        return false;
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const DWORD size = DWORD(data.size() * sizeof(wchar_t));
    DWORD written = 0;
    const bool ok = WriteFile(file, data.data(), size, &written, nullptr) && written == size;
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(name.c_str());
        SetLastError(error);
    }
    return ok;
}

} // namespace

bool writeRecord(const QString &path, const QStringList &lines, const QString &temporary)
{
    // UTF-16 as listed, each line ended by a NUL, which no name holds.
    std::wstring data;
    for (const QString &line : lines)
        data += line.toStdWString() + L'\0';
    // With nothing to replace, nothing is lost while it is written.
    if (temporary.isEmpty() || typeOf(path, false) == Type::Missing)
        return writeNewFile(path, data);
    DirHandle dir;
    if (!openDir(parentOf(path), &dir))
        return false;
    const bool written = writeFileIn(dir, nameOf(path), nameOf(temporary),
                                     QByteArray(reinterpret_cast<const char *>(data.data()), int(data.size() * sizeof(wchar_t))));
    const DWORD error = GetLastError();
    closeDir(&dir);
    SetLastError(error);
    return written;
}

bool readRecord(const QString &path, qint64 limit, const std::function<void(const QString &)> &onLine)
{
    const std::wstring name = native(path);
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return true;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(file);
        removeTree(path); // a leftover of another kind
        return true;
    }
    if ((quint64(info.nFileSizeHigh) << 32 | info.nFileSizeLow) > quint64(limit)) {
        CloseHandle(file);
        SetLastError(ERROR_FILE_TOO_LARGE);
        return false;
    }
    // Read as a stream, a line at a time, and up to the limit only; an odd byte at the end of
    // a read waits for the next.
    std::wstring line;
    QByteArray pending;
    char buffer[1 << 16];
    qint64 total = 0;
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        total += read;
        if (total > limit)
            break;
        pending.append(buffer, int(read));
        const int units = int(pending.size() / 2);
        const auto *text = reinterpret_cast<const wchar_t *>(pending.constData());
        for (int i = 0; i < units; ++i) {
            if (text[i] != L'\0') {
                line += text[i];
                continue;
            }
            if (!line.empty())
                onLine(QString::fromStdWString(line));
            line.clear();
        }
        pending.remove(0, units * 2);
    }
    CloseHandle(file);
    if (total > limit) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return false;
    }
    if (!line.empty())
        onLine(QString::fromStdWString(line));
    return true;
}

LockHandle takeLock(const QString &path, bool *heldElsewhere)
{
    *heldElsewhere = false;
    const std::wstring name = native(path);
    for (int tries = 0; tries < 3; ++tries) {
        // Shared with no one, and gone with the last handle: a killed holder's lock goes
        // with its process. A link at the name is opened as itself, never followed.
        const HANDLE file = injectFault(Op::Open)
                ? INVALID_HANDLE_VALUE
                : CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            *heldElsewhere = error == ERROR_SHARING_VIOLATION;
            // A directory or a read-only file at the name is a leftover.
            if (*heldElsewhere || attributesOf(name) == INVALID_FILE_ATTRIBUTES || !removeTree(path)) {
                SetLastError(error);
                return noLock;
            }
            continue;
        }
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileInformationByHandle(file, &info)
            && !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            return LockHandle(file);
        CloseHandle(file); // a link: closing removes it, not what it points to
    }
    return noLock;
}

void releaseLock(LockHandle lock, const QString &path)
{
    Q_UNUSED(path);
    if (lock != noLock)
        CloseHandle(HANDLE(lock));
}

QByteArray nameBytes(const QString &name)
{
    // UTF-8 as the standard has it, except that a lone surrogate, which NTFS names may hold,
    // is written as if it were a character rather than replaced.
    QByteArray bytes;
    bytes.reserve(name.size() + 8);
    const char16_t *text = reinterpret_cast<const char16_t *>(name.utf16());
    const qsizetype size = name.size();
    for (qsizetype i = 0; i < size; ++i) {
        uint code = text[i];
        if (QChar::isHighSurrogate(code) && i + 1 < size && QChar::isLowSurrogate(text[i + 1]))
            code = QChar::surrogateToUcs4(char16_t(code), text[++i]);
        if (code < 0x80) {
            bytes += char(code);
        } else if (code < 0x800) {
            bytes += char(0xC0 | (code >> 6));
            bytes += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            bytes += char(0xE0 | (code >> 12));
            bytes += char(0x80 | ((code >> 6) & 0x3F));
            bytes += char(0x80 | (code & 0x3F));
        } else {
            bytes += char(0xF0 | (code >> 18));
            bytes += char(0x80 | ((code >> 12) & 0x3F));
            bytes += char(0x80 | ((code >> 6) & 0x3F));
            bytes += char(0x80 | (code & 0x3F));
        }
    }
    return bytes;
}

QString nameFromBytes(const QByteArray &bytes)
{
    // The inverse of nameBytes() and nothing more: each name has one spelling as bytes, so a
    // surrogate pair written as two halves, an overlong form or a stray byte names nothing.
    QString name;
    name.reserve(bytes.size());
    const auto *s = reinterpret_cast<const uchar *>(bytes.constData());
    const qsizetype size = bytes.size();
    bool afterHigh = false; // the last unit was a lone high surrogate written on its own
    for (qsizetype i = 0; i < size;) {
        const uchar lead = s[i];
        int length;
        uint code, min;
        if (lead < 0x80) {
            length = 1, code = lead, min = 0;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, code = lead & 0x1F, min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, code = lead & 0x0F, min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, code = lead & 0x07, min = 0x10000;
        } else {
            return QString();
        }
        if (size - i < length)
            return QString();
        for (int k = 1; k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return QString();
            code = (code << 6) | (s[i + k] & 0x3F);
        }
        if (code < min || code > 0x10FFFF)
            return QString();
        if (afterHigh && QChar::isLowSurrogate(code))
            return QString(); // a pair has its four-byte form
        afterHigh = QChar::isHighSurrogate(code);
        if (QChar::requiresSurrogates(code)) {
            name += QChar(QChar::highSurrogate(code));
            name += QChar(QChar::lowSurrogate(code));
        } else {
            name += QChar(char16_t(code));
        }
        i += length;
    }
    if (name.isNull())
        name = QLatin1String(""); // empty, yet a name's bytes
    return name;
}

bool readFileIn(const DirHandle &dir, const QString &name, const std::function<bool(const char *, size_t)> &sink,
                qint64 *size, bool *changed)
{
    *size = 0;
    *changed = false;
    if (injectFault(Op::Open))
        return false;
    // Shared for reading only: no one writes the file while it is read, and a file someone
    // holds open for writing is refused rather than read half-written.
    const HANDLE file = CreateFileW(native(join(dir.path, name)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION before, after;
    bool read = GetFileInformationByHandle(file, &before);
    if (read && (before.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        SetLastError(ERROR_INVALID_FUNCTION); // no regular file
        read = false;
    }
    constexpr DWORD bufferSize = 1 << 18;
    static thread_local std::unique_ptr<char[]> buffer(new char[bufferSize]);
    while (read) {
        DWORD n = 0;
        if (injectFault(Op::Copy) || !ReadFile(file, buffer.get(), bufferSize, &n, nullptr)) {
            read = false;
            break;
        }
        if (n == 0)
            break;
        *size += n;
        if (!sink(buffer.get(), n)) {
            SetLastError(ERROR_OPERATION_ABORTED);
            read = false;
        }
    }
    const qint64 sizeBefore = qint64(quint64(before.nFileSizeHigh) << 32 | before.nFileSizeLow);
    if (read && (!GetFileInformationByHandle(file, &after) || *size != sizeBefore
                 || after.nFileSizeHigh != before.nFileSizeHigh || after.nFileSizeLow != before.nFileSizeLow
                 || CompareFileTime(&after.ftLastWriteTime, &before.ftLastWriteTime) != 0)) {
        *changed = true;
        SetLastError(ERROR_LOCK_VIOLATION);
        read = false;
    }
    const DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return read;
}

bool writeFileIn(const DirHandle &dir, const QString &name, const QString &temporary, const QByteArray &data)
{
    const std::wstring temp = native(join(dir.path, temporary));
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int tries = 0; file == INVALID_HANDLE_VALUE; ++tries) {
        file = injectFault(Op::Open)
                ? INVALID_HANDLE_VALUE
                : CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        // A leftover of a killed writer, of whatever kind: ours to remove, never to follow.
        if (file == INVALID_HANDLE_VALUE
            && (fromLastError() != Result::Exists || tries > 0
                || !removeTreeIn(dir, temporary, [](const Entry &) { return false; }, false)))
            return false;
    }
    bool written = true;
    for (qsizetype done = 0; written && done < data.size();) {
        const DWORD piece = DWORD(std::min<qsizetype>(data.size() - done, 1 << 30));
        DWORD n = 0;
        written = !injectFault(Op::Copy) && WriteFile(file, data.constData() + done, piece, &n, nullptr) && n > 0;
        done += n;
    }
    written = written && !injectFault(Op::Sync) && FlushFileBuffers(file);
    DWORD error = written ? 0 : GetLastError();
    CloseHandle(file);
    // Written through: the new name is on disk when the call returns. A directory or a
    // read-only file at the name is a leftover, removed, and the rename tried again.
    const std::wstring target = native(join(dir.path, name));
    const auto isLeftover = [&target] {
        const DWORD attributes = attributesOf(target);
        return attributes != INVALID_FILE_ATTRIBUTES
                && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT));
    };
    if (written && !moveFile(temp, target, MOVEFILE_REPLACE_EXISTING)
        && !(isLeftover() && removeTreeIn(dir, name, [](const Entry &) { return false; }, false)
             && moveFile(temp, target, MOVEFILE_REPLACE_EXISTING))) {
        written = false;
        error = GetLastError();
    }
    if (!written) {
        DeleteFileW(temp.c_str());
        SetLastError(error);
    }
    return written;
}

} // namespace install::sys
