// The status reader's file operations on Windows: Win32 only, paths in their "\\?\" form so
// that an installation deeper than MAX_PATH is read too.
#include "update_status_p.h"

#include <QDir>

#include <string>

#include <windows.h>

namespace install::statusfile {

namespace {

std::wstring native(const QString &path)
{
    // "\\?\" paths are taken as they are, so "." and ".." must be gone first.
    QString text = QDir::toNativeSeparators(QDir::cleanPath(QDir::fromNativeSeparators(path)));
    if (text.startsWith(QLatin1String("\\\\")))
        text = QLatin1String("\\\\?\\UNC\\") + text.mid(2);
    else if (text.size() >= 2 && text[1] == QLatin1Char(':'))
        text = QLatin1String("\\\\?\\") + text;
    return text.toStdWString();
}

} // namespace

QByteArray pathBytes(const QString &path)
{
    return path.toUtf8();
}

QString pathFromBytes(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes);
}

bool exists(const QString &path)
{
    if (GetFileAttributesW(native(path).c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

Read readHead(const QString &path, qint64 limit, QByteArray *data)
{
    data->clear();
    // Shared with everyone, so that the updater can replace or remove the file meanwhile; a
    // link at the name is opened as itself, and refused below.
    const HANDLE file = CreateFileW(native(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Read::Missing : Read::Refused;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const DWORD notFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    bool read = GetFileInformationByHandle(file, &info) && !(info.dwFileAttributes & notFile);
    char buffer[1 << 14];
    while (read && data->size() <= limit) {
        DWORD n = 0;
        const DWORD wanted = DWORD(qMin(qint64(sizeof buffer), limit + 1 - data->size()));
        read = ReadFile(file, buffer, wanted, &n, nullptr);
        if (!read || n == 0)
            break;
        data->append(buffer, int(n));
    }
    CloseHandle(file);
    return read ? Read::Done : Read::Refused;
}

} // namespace install::statusfile
