// The file-system layer on Windows: parts made beside their targets (hard links or copies),
// flushed, and committed and undone by renames that Windows writes through (tried again for
// a moment where a holder refuses them: holders_win.cpp), with its rules for read-only files,
// running programs and names that differ only in case.
#include "install_win_p.h"

#include <QDir>

#include <algorithm>
#include <cstring>

#include <winioctl.h>

namespace install::sys {

namespace {

// The symbolic-link part of the reparse data (the DDK's REPARSE_DATA_BUFFER).
struct SymlinkReparseData
{
    ULONG tag;
    USHORT dataLength;
    USHORT reserved;
    USHORT substituteNameOffset;
    USHORT substituteNameLength;
    USHORT printNameOffset;
    USHORT printNameLength;
    ULONG flags;
    WCHAR pathBuffer[1];
};

// The junction part of the reparse data: as a symbolic link's, without the flags.
struct JunctionReparseData
{
    ULONG tag;
    USHORT dataLength;
    USHORT reserved;
    USHORT substituteNameOffset;
    USHORT substituteNameLength;
    USHORT printNameOffset;
    USHORT printNameLength;
    WCHAR pathBuffer[1];
};

// How long the renames of one commit, or of its undo, may wait in all for holders that let go
// within moments: an indexer, a backup program or a virus scanner reading the file. Set by
// allowRenameRetries(); shared by every thread of the commit, so that however many files are
// held, the attempt is delayed by this much at most.

bool flush(const std::wstring &path)
{
    const DWORD attributes = attributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return true; // no data of its own; names are made durable by the renames
    if (injectFault(Op::Sync))
        return false;
    // A read-only file cannot be opened for writing, which a flush needs; the attribute
    // comes back at once.
    const bool readOnly = attributes & FILE_ATTRIBUTE_READONLY;
    if (readOnly)
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    const HANDLE file = openEntry(path, GENERIC_WRITE, false);
    const bool flushed = file != INVALID_HANDLE_VALUE && FlushFileBuffers(file);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    if (readOnly)
        SetFileAttributesW(path.c_str(), attributes);
    return flushed;
}

bool checkStagedFile(const QString &path, bool *linkable)
{
    // Opened for reading as a copy would be: a file another process holds without sharing
    // reads fails the attempt, as an unreadable file does.
    if (injectFault(Op::Stat))
        return false;
    const HANDLE file = openEntry(native(path), GENERIC_READ, false);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    // Attributes belong to the file, not the name: a read-only staged file is copied, so
    // that its staged name can be removed without touching the installed file.
    *linkable = known && info.nNumberOfLinks == 1
            && !(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
    return known;
}

Result hardLink(const QString &existing, const QString &newPath)
{
    if (!injectFault(Op::Link) && CreateHardLinkW(native(newPath).c_str(), native(existing).c_str(), nullptr))
        return Result::Ok;
    // Volumes without hard links answer with many codes (FAT, network redirectors with
    // ERROR_INVALID_PARAMETER, too many links, no permission): whatever the reason, a copy
    // does the same job.
    return fromLastError() == Result::Exists ? Result::Exists : Result::Unsupported;
}

// A junction with the same reparse data (the same absolute target): an empty directory
// made a mount point.
Result copyJunction(const std::wstring &to, void *reparseData, DWORD size)
{
    if (!CreateDirectoryW(to.c_str(), nullptr))
        return fromLastError();
    const HANDLE dir = openEntry(to, GENERIC_WRITE, false);
    DWORD unused = 0;
    const bool made = dir != INVALID_HANDLE_VALUE
            && DeviceIoControl(dir, FSCTL_SET_REPARSE_POINT, reparseData, size, nullptr, 0,
                               &unused, nullptr);
    if (dir != INVALID_HANDLE_VALUE)
        CloseHandle(dir);
    if (!made)
        RemoveDirectoryW(to.c_str());
    return made ? Result::Ok : Result::Failed;
}

Result copyLink(const QString &from, const QString &to)
{
    const std::wstring source = native(from);
    const HANDLE link = openEntry(source, FILE_READ_ATTRIBUTES, false);
    if (link == INVALID_HANDLE_VALUE)
        return Result::Failed;
    union {
        SymlinkReparseData reparse;
        char bytes[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
    } buffer;
    DWORD size = 0;
    const bool read = DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, &buffer,
                                      sizeof buffer, &size, nullptr);
    CloseHandle(link);
    if (read && buffer.reparse.tag == IO_REPARSE_TAG_MOUNT_POINT)
        return copyJunction(native(to), &buffer, size);
    if (!read || buffer.reparse.tag != IO_REPARSE_TAG_SYMLINK)
        return Result::Failed;
    const SymlinkReparseData &data = buffer.reparse;
    std::wstring text(data.pathBuffer + data.printNameOffset / sizeof(WCHAR),
                      data.printNameLength / sizeof(WCHAR));
    if (text.empty()) {
        text.assign(data.pathBuffer + data.substituteNameOffset / sizeof(WCHAR),
                    data.substituteNameLength / sizeof(WCHAR));
        if (text.rfind(L"\\??\\", 0) == 0)
            text.erase(0, 4);
    }
    DWORD flags = (attributesOf(source) & FILE_ATTRIBUTE_DIRECTORY) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    const std::wstring target = native(to);
    if (injectFault(Op::Link))
        return fromLastError();
    // Without elevation links can be made only in developer mode, and only with this flag,
    // which older versions of Windows refuse.
    if (CreateSymbolicLinkW(target.c_str(), text.c_str(),
                            flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)
        || CreateSymbolicLinkW(target.c_str(), text.c_str(), flags))
        return Result::Ok;
    return fromLastError();
}

Result makeDir(const QString &path)
{
    if (injectFault(Op::MakeDir))
        return fromLastError();
    return CreateDirectoryW(native(path).c_str(), nullptr) ? Result::Ok : fromLastError();
}

// Without hard links (FAT) the old file is renamed to the backup name and the part put in
// its place: for a moment the target has no file.
Result replaceByRenamingAside(const std::wstring &from, const std::wstring &to,
                              const std::wstring &kept)
{
    if (!renameWhileHeld([&] { return moveFile(to, kept, 0); }))
        return fromLastError();
    if (!renameWhileHeld([&] { return moveFile(from, to, 0); })) {
        const DWORD error = GetLastError();
        moveFile(kept, to, 0);
        SetLastError(error);
        return Result::Failed;
    }
    return Result::Ok;
}

// The running updater's own executable cannot be replaced, but it can be renamed: it goes
// under a name of its own (`aside`, removed once it is free, by this run or a later one)
// and the part takes its place.
bool setOwnExecutableAside(const std::wstring &from, const std::wstring &to, const std::wstring &aside)
{
    if (!moveFile(to, aside, 0))
        return false;
    if (moveFile(from, to, 0))
        return true;
    moveFile(aside, to, 0);
    return false;
}

// FileRenameInfoEx and its flags, which older headers lack.
constexpr auto fileRenameInfoEx = FILE_INFO_BY_HANDLE_CLASS(22);

constexpr DWORD renameReplaceIfExists = 0x1;

constexpr DWORD renamePosixSemantics = 0x2;

// A rename over `to` that succeeds even while another process holds the old file with delete
// sharing: POSIX semantics, which Windows 10 1709 and later offer on NTFS (the holder keeps
// the old file). Opened for write-through, as MOVEFILE_WRITE_THROUGH opens it. False where
// the system or the volume does not offer it.
bool renameOverHeld(const std::wstring &from, const std::wstring &to)
{
    const HANDLE file = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_WRITE_THROUGH,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // The name in the kernel's form: "\??\" where Win32 has "\\?\".
    std::wstring name = to;
    name.replace(0, 4, L"\\??\\");
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto *info = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
    const DWORD flags = renameReplaceIfExists | renamePosixSemantics;
    std::memcpy(info, &flags, sizeof flags); // the Flags member of the union
    info->RootDirectory = nullptr;
    info->FileNameLength = DWORD(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.data(), info->FileNameLength);
    const bool renamed = SetFileInformationByHandle(file, fileRenameInfoEx, info, DWORD(buffer.size()));
    const DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return renamed;
}

// The old file keeps a second name (`kept`) for the undo; then the part is renamed over the
// target. A holder that came after the check may refuse the ordinary rename; the POSIX one
// goes past it where it exists. One that takes part in no sharing (an open for attributes
// only, as indexers and virus scanners make) is invisible to the check and refuses the
// ordinary rename too: where the POSIX one cannot go past it, the rename is tried again for
// the moment such a holder lasts. The read-only attribute belongs to the file, so both names
// lose it while Windows would refuse the rename, and the backup name goes before it is given
// back.
Result replaceKeepingLink(const std::wstring &from, const std::wstring &to,
                          const std::wstring &kept, const std::wstring &aside, DWORD attributes)
{
    const bool readOnly = attributes & FILE_ATTRIBUTE_READONLY;
    if (readOnly)
        setAttributes(to, attributes & ~FILE_ATTRIBUTE_READONLY);
    const bool replaced = renameWhileHeld([&] {
        if (moveFile(from, to, MOVEFILE_REPLACE_EXISTING))
            return true;
        const DWORD error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
            return false;
        if (isOwnExecutable(to) ? setOwnExecutableAside(from, to, aside) : renameOverHeld(from, to))
            return true;
        SetLastError(error);
        return false;
    });
    if (replaced)
        return Result::Ok;
    const DWORD error = GetLastError();
    DeleteFileW(kept.c_str());
    if (readOnly)
        setAttributes(to, attributes);
    SetLastError(error);
    return Result::Failed;
}

// Puts `part` in place of `target`, keeping the old file under `backup` (replaceIn()).
Result replacePaths(const QString &part, const QString &target, const QString &backup, const QString &aside,
                    Undo *undo)
{
    const std::wstring from = native(part);
    const std::wstring to = native(target);
    const std::wstring kept = native(backup);
    const DWORD attributes = attributesOf(to);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return Result::Failed;
    Result result;
    if (CreateHardLinkW(kept.c_str(), to.c_str(), nullptr))
        result = replaceKeepingLink(from, to, kept, native(aside), attributes);
    else if (fromLastError() == Result::Exists)
        return Result::Exists;
    else
        result = replaceByRenamingAside(from, to, kept);
    if (result == Result::Ok)
        *undo = (attributes & FILE_ATTRIBUTE_READONLY) ? Undo::BackupReadOnly : Undo::Backup;
    return result;
}

} // namespace

Result copyFile(const QString &from, const QString &to)
{
    const std::wstring target = native(to);
    // Data, attributes and times; never over an existing name.
    if (!injectFault(Op::Copy) && CopyFileExW(native(from).c_str(), target.c_str(), nullptr, nullptr, nullptr,
                    COPY_FILE_FAIL_IF_EXISTS))
        return Result::Ok;
    const Result result = fromLastError();
    if (result != Result::Exists)
        removeFile(to);
    return result;
}

bool respell(const QString &from, const QString &to, const QString &via)
{
    const std::wstring source = native(from);
    const std::wstring target = native(to);
    if (!renameWhileHeld([&] { return moveFile(source, target, 0); }))
        return false;
    // Windows renames an entry to another case of its name in one step. A file system that
    // ignores such a rename (Wine's on a Unix volume) gets two, through `via`, a name of the
    // updater's own that says what the entry is to be called: a kill between the two leaves
    // it there, and the next start gives it its name back.
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileW(target.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    FindClose(find);
    const QString name = to.mid(to.lastIndexOf(QLatin1Char('/')) + 1);
    if (QString::fromWCharArray(data.cFileName) == name)
        return true;
    const std::wstring between = native(via);
    if (!moveFile(target, between, 0))
        return false;
    if (moveFile(between, target, 0))
        return true;
    moveFile(between, source, 0);
    return false;
}

bool renameToFreeName(const QString &from, const QString &to)
{
    return moveFile(native(from), native(to), 0);
}

bool openStagedFile(const DirHandle &from, const QString &name, StagedFile *file)
{
    // The name goes by path here; the directory's handle pins it.
    file->path = join(from.path, name);
    return checkStagedFile(file->path, &file->linkable);
}

Result linkStagedFile(const StagedFile &file, const DirHandle &from, const QString &name, const DirHandle &to,
                      const QString &part)
{
    Q_UNUSED(from);
    Q_UNUSED(name);
    return file.linkable ? hardLink(file.path, join(to.path, part)) : Result::Unsupported;
}

Result copyStagedFile(const StagedFile &file, const DirHandle &from, const QString &name, const DirHandle &to,
                      const QString &part, const DataSink *sink)
{
    Q_UNUSED(from);
    Q_UNUSED(name);
    const Result copied = copyFile(file.path, join(to.path, part));
    if (copied != Result::Ok || !sink)
        return copied;
    // CopyFileExW keeps what Windows keeps of a file; the check reads the copy back, from the
    // cache that the copy just filled.
    qint64 size = 0;
    bool changed = false;
    if (readFileIn(to, part, *sink, &size, &changed))
        return Result::Ok;
    const DWORD error = GetLastError();
    removeFile(join(to.path, part));
    SetLastError(error);
    return Result::Failed;
}

Result copyLinkIn(const DirHandle &from, const QString &name, const DirHandle &to, const QString &part)
{
    return copyLink(join(from.path, name), join(to.path, part));
}

bool readLinkIn(const DirHandle &dir, const QString &name, QString *target)
{
    if (injectFault(Op::Stat))
        return false;
    const HANDLE link = openEntry(native(join(dir.path, name)), FILE_READ_ATTRIBUTES, false);
    if (link == INVALID_HANDLE_VALUE)
        return false;
    union {
        SymlinkReparseData symlink;
        JunctionReparseData junction;
        char bytes[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
    } buffer;
    DWORD size = 0;
    const bool read = DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, &buffer, sizeof buffer, &size,
                                      nullptr);
    const DWORD error = GetLastError();
    CloseHandle(link);
    if (!read) {
        SetLastError(error);
        return false;
    }
    const WCHAR *names;
    USHORT printOffset, printLength, substituteOffset, substituteLength;
    if (buffer.symlink.tag == IO_REPARSE_TAG_SYMLINK) {
        names = buffer.symlink.pathBuffer;
        printOffset = buffer.symlink.printNameOffset, printLength = buffer.symlink.printNameLength;
        substituteOffset = buffer.symlink.substituteNameOffset;
        substituteLength = buffer.symlink.substituteNameLength;
    } else if (buffer.junction.tag == IO_REPARSE_TAG_MOUNT_POINT) {
        names = buffer.junction.pathBuffer;
        printOffset = buffer.junction.printNameOffset, printLength = buffer.junction.printNameLength;
        substituteOffset = buffer.junction.substituteNameOffset;
        substituteLength = buffer.junction.substituteNameLength;
    } else {
        SetLastError(ERROR_NOT_A_REPARSE_POINT);
        return false;
    }
    // The offsets come from the file system; none may reach past what it returned.
    const size_t header = size_t(reinterpret_cast<const char *>(names) - buffer.bytes);
    const size_t room = size > header ? size - header : 0;
    if (size_t(printOffset) + printLength > room || size_t(substituteOffset) + substituteLength > room) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    std::wstring text(names + printOffset / sizeof(WCHAR), printLength / sizeof(WCHAR));
    if (text.empty()) {
        text.assign(names + substituteOffset / sizeof(WCHAR), substituteLength / sizeof(WCHAR));
        if (text.rfind(L"\\??\\", 0) == 0)
            text.erase(0, 4);
    }
    *target = QString::fromStdWString(text);
    return true;
}

Result makeDirIn(const DirHandle &dir, const QString &name)
{
    return makeDir(join(dir.path, name));
}

bool syncFileIn(const DirHandle &dir, const QString &name)
{
    return flush(native(join(dir.path, name)));
}

bool runningFilesLoseNames()
{
    return false;
}

void forgetRefusals()
{
    // Nothing is remembered here: a hard link refused is copied, file by file.
}

Durability durabilityOf(const DirHandle &dir, const DirHandle &root)
{
    // FlushFileBuffers is the one documented way to make a file's data durable here.
    Q_UNUSED(dir);
    Q_UNUSED(root);
    return Durability::PerFile;
}

bool waitForDataIn(const DirHandle &dir, const QString &name)
{
    return syncFileIn(dir, name);
}

bool syncDir(const DirHandle &dir)
{
    // Every name was made by a call that is written through, or is synced with its file.
    Q_UNUSED(dir);
    return true;
}

Result replaceIn(const DirHandle &dir, const QString &part, const QString &target, const QString &backup,
                 const QString &aside, Undo *undo)
{
    return replacePaths(join(dir.path, part), join(dir.path, target), join(dir.path, backup),
                   join(dir.path, aside), undo);
}

bool undoReplaceIn(const DirHandle &dir, Undo undo, const QString &part, const QString &target, const QString &backup)
{
    Q_UNUSED(part); // every replace keeps the old file under the backup name here
    if (undo == Undo::None)
        return true;
    const std::wstring to = native(join(dir.path, target));
    // The new file may be read-only (as staged); Windows refuses to rename over it then.
    const DWORD attributes = attributesOf(to);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        setAttributes(to, attributes & ~FILE_ATTRIBUTE_READONLY);
    const std::wstring from = native(join(dir.path, backup));
    if (!renameWhileHeld([&] { return moveFile(from, to, MOVEFILE_REPLACE_EXISTING); })) {
        const DWORD error = GetLastError();
        if (attributes != INVALID_FILE_ATTRIBUTES)
            setAttributes(to, attributes);
        SetLastError(error);
        return false;
    }
    if (undo == Undo::BackupReadOnly)
        setAttributes(to, attributesOf(to) | FILE_ATTRIBUTE_READONLY);
    return true;
}

bool renameToFreeNameIn(const DirHandle &dir, const QString &from, const QString &to)
{
    const std::wstring source = native(join(dir.path, from)), target = native(join(dir.path, to));
    return renameWhileHeld([&] { return moveFile(source, target, 0); });
}

} // namespace install::sys
