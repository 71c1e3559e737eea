// The file-system layer on Windows: names, directories, removals, the updater's own small
// files and its lock, and what it asks of the process. Paths go to Win32 in their "\\?\"
// form, so that a path longer than MAX_PATH inside the installation works. Making and
// committing parts is in parts_win.cpp.
#include "install_win_p.h"

#include <QDir>

#include <algorithm>
#include <cstring>
#include <memory>

#include <winioctl.h>

namespace install::sys {

std::wstring native(const QString &path)
{
    QString text = QDir::toNativeSeparators(path);
    if (text.startsWith(QLatin1String("\\\\")))
        text = QLatin1String("\\\\?\\UNC\\") + text.mid(2);
    else if (text.size() >= 2 && text[1] == QLatin1Char(':'))
        text = QLatin1String("\\\\?\\") + text;
    return text.toStdWString();
}

DWORD attributesOf(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str());
}

HANDLE openEntry(const std::wstring &path, DWORD access, bool followLinks)
{
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS; // directories too
    if (!followLinks)
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, flags, nullptr);
}

Type typeFromAttributes(DWORD attributes, DWORD reparseTag)
{
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A junction is taken as a link, followed where the release has a directory, as a
        // link to a directory is on POSIX. Every other reparse point (a cloud placeholder, a
        // WSL link, a socket) is a system entry: its data is not ours to copy or remove.
        if (reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == IO_REPARSE_TAG_MOUNT_POINT)
            return Type::Link;
        return Type::Other;
    }
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return Type::Other;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return Type::Dir; // a system directory is only a folder with a customised view
    return (attributes & FILE_ATTRIBUTE_SYSTEM) ? Type::Other : Type::File;
}

Result fromLastError()
{
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Result::Exists
                                                                       : Result::Failed;
}

bool moveFile(const std::wstring &from, const std::wstring &to, DWORD flags)
{
    // Written through: the rename is on disk when the call returns, which is how a commit
    // is made durable here.
    return !injectFault(Op::Rename) && MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH);
}

bool setAttributes(const std::wstring &path, DWORD attributes)
{
    return SetFileAttributesW(path.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
}

bool listPath(const QString &dir, std::vector<Entry> &entries)
{
    if (injectFault(Op::List))
        return false;
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileExW((native(dir) + L"\\*").c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE)
        return false; // even an empty directory lists "." and ".."
    do {
        const wchar_t *name = data.cFileName;
        if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0)))
            continue;
        entries.push_back({QString::fromWCharArray(name),
                           typeFromAttributes(data.dwFileAttributes, data.dwReserved0),
                           (data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0});
    } while (FindNextFileW(find, &data));
    const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(find);
    return complete;
}

namespace {

FileId idOf(const BY_HANDLE_FILE_INFORMATION &info)
{
    return { info.dwVolumeSerialNumber, (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow };
}

// A directory opened without delete sharing: while it is open, neither it nor any directory
// above it can be renamed or removed, so a path through it keeps leading to it.
HANDLE openPinned(const std::wstring &path, DWORD flags)
{
    return CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

} // namespace

QString nameKey(const QString &name)
{
    // One code unit at a time, as NTFS compares names through its upcase table; no
    // linguistic rule (no "ß" to "SS").
    QString key(name.size(), Qt::Uninitialized);
    const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE,
                                reinterpret_cast<LPCWSTR>(name.utf16()), int(name.size()),
                                reinterpret_cast<LPWSTR>(key.data()), int(key.size()), nullptr,
                                nullptr, 0);
    return n == int(name.size()) ? key : name;
}

QString refusedName(const QString &name)
{
    // Naming Files, Paths, and Namespaces (learn.microsoft.com): a path of this name opens
    // the device, whatever the extension; the Win32 layer trims a trailing dot or space, so
    // an ordinary open reaches another file; the characters are those no name may hold.
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return QStringLiteral("a name that ends in a dot or a space, which Windows trims");
    for (const QChar c : name) {
        if (c.unicode() < 32 || QStringLiteral("<>:\"/\\|?*").contains(c))
            return QStringLiteral("a character Windows forbids in names");
    }
    QString base = name.left(name.indexOf(QLatin1Char('.'))).toUpper();
    while (base.endsWith(QLatin1Char(' ')))
        base.chop(1);
    static const QStringList devices = { "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$" };
    const bool numbered = base.size() == 4 && (base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT")))
            && ((base[3] >= QLatin1Char('1') && base[3] <= QLatin1Char('9')) || base[3] == QChar(0xB9)
                || base[3] == QChar(0xB2) || base[3] == QChar(0xB3));
    if (numbered || devices.contains(base))
        return QStringLiteral("a name Windows reserves for a device");
    return QString();
}

bool list(const QString &dir, std::vector<Entry> &entries, FileId *id)
{
    if (id) {
        const HANDLE handle = openEntry(native(dir), FILE_READ_ATTRIBUTES, true);
        BY_HANDLE_FILE_INFORMATION info;
        const bool known = handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info);
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        if (!known)
            return false;
        *id = idOf(info);
    }
    return listPath(dir, entries);
}

bool openDir(const QString &path, DirHandle *dir, const FileId *expected)
{
    if (injectFault(Op::List))
        return false;
    const HANDLE handle = openPinned(native(path), 0);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        || (expected && idOf(info) != *expected)) {
        CloseHandle(handle);
        SetLastError(ERROR_PATH_NOT_FOUND); // not the directory that was listed there
        return false;
    }
    *dir = { qintptr(handle), path, info.dwVolumeSerialNumber };
    return true;
}

bool openDirIn(const DirHandle &parent, const QString &name, DirHandle *dir, bool *notDir)
{
    *notDir = false;
    if (injectFault(Op::Open))
        return false;
    const QString path = join(parent.path, name);
    // The entry itself: a link or junction is opened as such and never followed.
    const HANDLE handle = openPinned(native(path), FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle == INVALID_HANDLE_VALUE) {
        *notDir = GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
                != FILE_ATTRIBUTE_DIRECTORY) {
        CloseHandle(handle);
        *notDir = true;
        return false;
    }
    *dir = { qintptr(handle), path };
    return true;
}

void closeDir(DirHandle *dir)
{
    if (dir->isOpen())
        CloseHandle(HANDLE(dir->handle));
    dir->handle = -1;
}

bool listDir(const DirHandle &dir, std::vector<Entry> &entries)
{
    return listPath(dir.path, entries);
}

bool removeFileIn(const DirHandle &dir, const QString &name)
{
    return removeFile(join(dir.path, name));
}

bool removeDirIn(const DirHandle &parent, const QString &name, DirHandle *dir)
{
    // Its own handle would refuse the removal. The one above still holds the path, so
    // whatever is at the name now is removed as itself: a link swapped in is not followed.
    closeDir(dir);
    return !injectFault(Op::Remove) && RemoveDirectoryW(native(join(parent.path, name)).c_str());
}

Type typeOf(const QString &path, bool followLinks)
{
    const std::wstring name = native(path);
    if (injectFault(Op::Stat))
        return Type::Missing;
    const HANDLE handle = openEntry(name, FILE_READ_ATTRIBUTES, followLinks);
    if (handle == INVALID_HANDLE_VALUE)
        return attributesOf(name) == INVALID_FILE_ATTRIBUTES ? Type::Missing : Type::Other;
    FILE_ATTRIBUTE_TAG_INFO info{};
    const bool known = GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info);
    CloseHandle(handle);
    return known ? typeFromAttributes(info.FileAttributes, info.ReparseTag) : Type::Other;
}

bool removeFile(const QString &path)
{
    const std::wstring name = native(path);
    const DWORD attributes = attributesOf(name);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
    if (injectFault(Op::Remove))
        return false;
    // A link to a directory is removed as a directory; it is never followed.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return RemoveDirectoryW(name.c_str());
    if (!(attributes & FILE_ATTRIBUTE_READONLY))
        return DeleteFileW(name.c_str());
    // Read-only refuses the delete, and the attribute is shared by every name of the file (a
    // backup is a second name of an installed file): cleared, the name deleted, and given
    // back, all through one handle, so that the file's other names keep it.
    const HANDLE file = CreateFileW(name.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
    if (!basic.FileAttributes)
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    FILE_DISPOSITION_INFO disposition{TRUE};
    const bool deleted = SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)
            && SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    basic.FileAttributes = attributes;
    SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
    CloseHandle(file);
    return deleted;
}

bool ownExecutable(QString *path)
{
    std::wstring name(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, &name[0], DWORD(name.size()));
    if (n == 0 || n >= name.size())
        return false;
    name.resize(n);
    // The loader keeps the name it was given, which may be a short one (the shell starts
    // programs by their short path where the long one is too long for it): the long form is
    // the installation's own.
    std::wstring longName(32768, L'\0');
    n = GetLongPathNameW(name.c_str(), &longName[0], DWORD(longName.size()));
    if (n > 0 && n < longName.size())
        name.assign(longName.data(), n);
    QString text = QString::fromStdWString(name);
    if (text.startsWith(QLatin1String("\\\\?\\UNC\\")))
        text = QLatin1String("\\\\") + text.mid(8);
    else if (text.startsWith(QLatin1String("\\\\?\\")))
        text = text.mid(4);
    *path = QDir::fromNativeSeparators(text);
    return true;
}

namespace {

// The short (8.3) form of `path` in ordinary Win32 form, or nothing where the volume has none.
std::wstring shortForm(const QString &path)
{
    std::wstring shortName(32768, L'\0');
    const DWORD n = GetShortPathNameW(native(path).c_str(), &shortName[0], DWORD(shortName.size()));
    shortName.resize(n < shortName.size() ? n : 0);
    if (shortName.rfind(L"\\\\?\\UNC\\", 0) == 0)
        shortName.replace(0, 8, L"\\\\");
    else if (shortName.rfind(L"\\\\?\\", 0) == 0)
        shortName.erase(0, 4);
    return shortName;
}

} // namespace

QString launchName(const QString &path)
{
    // The shell, and the programs it starts, take a path shorter than MAX_PATH (its
    // terminating null included).
    const QString name = QDir::toNativeSeparators(path);
    if (name.size() < MAX_PATH)
        return name;
    const std::wstring shortName = shortForm(path);
    return shortName.size() < MAX_PATH ? QString::fromStdWString(shortName) : QString();
}

bool enterDirectory(const QString &dir)
{
    // A program cannot be started in a working directory longer than MAX_PATH, nor can most
    // programs work in one: a long path is entered by its short form, where the volume has
    // one.
    std::wstring path = QDir::toNativeSeparators(dir).toStdWString();
    if (path.size() + 2 >= MAX_PATH) {
        const std::wstring shortName = shortForm(dir);
        if (shortName.empty() || shortName.size() + 2 >= MAX_PATH) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE); // no short form, or still too long
            return false;
        }
        path = shortName;
    }
    return SetCurrentDirectoryW(path.c_str());
}

bool lowerIoPriority()
{
    return SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
}

QByteArray forOutput(const QString &path)
{
    // UTF-8 as the ANSI code page (a system setting) maps everything and takes no flag.
    const DWORD flags = GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const auto text = reinterpret_cast<const wchar_t *>(path.utf16());
    const int size = WideCharToMultiByte(CP_ACP, flags, text, int(path.size()), nullptr, 0,
                                         nullptr, nullptr);
    QByteArray bytes(size, Qt::Uninitialized);
    WideCharToMultiByte(CP_ACP, flags, text, int(path.size()), bytes.data(), size, nullptr, nullptr);
    return bytes;
}

bool isInUse(int code)
{
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

bool isNotFound(int code)
{
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool isAccessDenied(int code)
{
    return code == ERROR_ACCESS_DENIED;
}

int lastErrorCode()
{
    return int(GetLastError());
}

QString errorText(int code)
{
    wchar_t *text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                                | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, DWORD(code), 0, reinterpret_cast<wchar_t *>(&text), 0,
                                        nullptr);
    QString message = length ? QString::fromWCharArray(text, int(length)).trimmed()
                             : QStringLiteral("error %1").arg(code);
    LocalFree(text);
    return message;
}

bool dirId(const DirHandle &dir, FileId *id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (injectFault(Op::Stat) || !GetFileInformationByHandle(HANDLE(dir.handle), &info))
        return false;
    *id = idOf(info);
    return true;
}

} // namespace install::sys
