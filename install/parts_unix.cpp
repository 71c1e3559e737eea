// The file-system layer on POSIX systems: parts made beside their targets (linked or
// copied, with what cp -a keeps), made durable, and committed and undone by renames in one
// open directory.
#include "install_unix_p.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/sendfile.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#endif
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace install::sys {

namespace {

enum class Swap { Done, Unsupported, Failed };

// Swaps two names in one step where the file system can (relative to `dir`).
Swap exchange(int dir, const QByteArray &a, const QByteArray &b)
{
#ifdef RENAME_EXCHANGE
    if (SYS_CALL(Op::Rename, ::renameat2(dir, a.constData(), dir, b.constData(), RENAME_EXCHANGE)) == 0)
        return Swap::Done;
    return errno == EINVAL || errno == ENOSYS || errno == ENOTSUP ? Swap::Unsupported : Swap::Failed;
#else
    Q_UNUSED(dir);
    Q_UNUSED(a);
    Q_UNUSED(b);
    return Swap::Unsupported;
#endif
}

// Pairs of file systems (source device, target device) between which a call is refused:
// one refusal is enough to go another way for the rest of the run.
class RefusedPairs
{
public:
    bool contains(dev_t from, dev_t to)
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        return std::find(m_pairs.begin(), m_pairs.end(), std::make_pair(from, to)) != m_pairs.end();
    }
    void add(dev_t from, dev_t to)
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        m_pairs.emplace_back(from, to);
    }
    void clear()
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        m_pairs.clear();
    }

private:
    std::mutex m_lock;
    std::vector<std::pair<dev_t, dev_t>> m_pairs;
};

// copy_file_range between them: sendfile instead.
RefusedPairs refusedCopies;
// linkat between them (EXDEV): a copy instead.
RefusedPairs refusedLinks;

// Copies the rest of `in` (on device `from`) to `out` (on `to`), in the kernel where it can.
// Copies the rest of `in` to `out` through this process, handing each piece to `sink` on
// its way: one read serves the copy and whoever checks the data.
bool copyDataThrough(int in, int out, const DataSink &sink)
{
    constexpr size_t bufferSize = 1 << 18;
    static thread_local std::unique_ptr<char[]> buffer(new char[bufferSize]);
    for (;;) {
        const ssize_t n = SYS_CALL(Op::Copy, ::read(in, buffer.get(), bufferSize));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        if (!sink(buffer.get(), size_t(n))) {
            errno = ECANCELED;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t written = SYS_CALL(Op::Copy, ::write(out, buffer.get() + done, size_t(n - done)));
            if (written <= 0)
                return false;
            done += written;
        }
    }
}

bool copyData(int in, dev_t from, int out, dev_t to)
{
#ifdef __linux__
    bool kernelCopy = !refusedCopies.contains(from, to);
    for (;;) {
        const ssize_t n = SYS_CALL(Op::Copy, kernelCopy
                ? ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0)
                : ::sendfile(out, in, nullptr, 1 << 30));
        if (n > 0)
            continue;
        if (n == 0)
            return true;
        // copy_file_range refuses some pairs of file systems; sendfile takes any.
        if (!kernelCopy || (errno != EXDEV && errno != EINVAL && errno != ENOSYS
                            && errno != EOPNOTSUPP))
            return false;
        refusedCopies.add(from, to);
        kernelCopy = false;
    }
#else
    Q_UNUSED(from);
    Q_UNUSED(to);
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = SYS_CALL(Op::Copy, ::read(in, buffer, sizeof buffer));
        if (n <= 0)
            return n == 0;
        for (ssize_t done = 0; done < n;) {
            const ssize_t written = SYS_CALL(Op::Copy, ::write(out, buffer + done, size_t(n - done)));
            if (written <= 0)
                return false;
            done += written;
        }
    }
#endif
}

// Extended attributes (ACLs, security labels, capabilities), where both file systems have
// them; one the target cannot take is left out, as cp -a does.
void copyAttributes(int in, int out)
{
#ifdef __linux__
    const ssize_t size = ::flistxattr(in, nullptr, 0);
    if (size <= 0)
        return;
    QByteArray names(size, Qt::Uninitialized);
    const ssize_t listed = ::flistxattr(in, names.data(), size_t(size));
    QByteArray value;
    for (ssize_t at = 0; at < listed; at += ssize_t(std::strlen(names.constData() + at)) + 1) {
        const char *name = names.constData() + at;
        const ssize_t length = ::fgetxattr(in, name, nullptr, 0);
        if (length < 0)
            continue;
        value.resize(length);
        const ssize_t read = ::fgetxattr(in, name, value.data(), size_t(length));
        if (read >= 0)
            ::fsetxattr(out, name, value.constData(), size_t(read), 0);
    }
#else
    Q_UNUSED(in);
    Q_UNUSED(out);
#endif
}

// What cp -a keeps of a copied file: owner and group where permitted, the mode (without
// set-user-ID or set-group-ID where the owner or group could not be kept: a copy must never
// become someone else's privileged program), extended attributes, and the times. The order
// matters: a change of owner clears those bits and file capabilities.
bool copyMetadata(int in, int out, const struct stat &from, const struct stat &made)
{
    mode_t mode = from.st_mode & 07777;
    if (made.st_uid != from.st_uid || made.st_gid != from.st_gid) {
        struct stat owned;
        if (::fchown(out, from.st_uid, from.st_gid) != 0)
            ::fchown(out, uid_t(-1), from.st_gid); // the group alone, where it is one of ours
        if (::fstat(out, &owned) != 0)
            return false;
        if (owned.st_uid != from.st_uid || owned.st_gid != from.st_gid)
            mode &= ~mode_t(S_ISUID | S_ISGID);
    }
    if (SYS_CALL(Op::Copy, ::fchmod(out, mode)) != 0)
        return false;
    copyAttributes(in, out);
    const decltype(from.st_atim) times[2] = { from.st_atim, from.st_mtim };
    ::futimens(out, times);
    return true;
}

// A new file at `to` in `dir` with the data and metadata of the open file `in`; the data
// through `sink` where one is given.
Result copyInto(int in, int dir, const QByteArray &to, const DataSink *sink)
{
    struct stat st;
    if (::fstat(in, &st) != 0)
        return Result::Failed;
    // Always a new file: nothing that appeared at this name is ever written through.
    const int out = SYS_CALL(Op::Open, ::openat(dir, to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out < 0)
        return fromErrno();
    struct stat made;
    bool copied = ::fstat(out, &made) == 0
            && (sink ? copyDataThrough(in, out, *sink) : copyData(in, st.st_dev, out, made.st_dev))
            && copyMetadata(in, out, st, made);
#ifdef __linux__
    // Start writing the data back now, while the next files are copied, so that the sync
    // before the commit finds little left to write.
    if (copied)
        ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    copied = ::close(out) == 0 && copied;
    if (!copied) {
        ErrnoKeeper keep;
        ::unlinkat(dir, to.constData(), 0); // a copy cut short must not outlive the failure
    }
    return copied ? Result::Ok : Result::Failed;
}

// A new file at `to` in `toDir` with the data and metadata of the regular file `from` in
// `fromDir`.
Result copyAt(int fromDir, const QByteArray &from, int toDir, const QByteArray &to, const DataSink *sink = nullptr)
{
    const int in = SYS_CALL(Op::Open, ::openat(fromDir, from.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (in < 0)
        return Result::Failed;
    struct stat st;
    Result result = Result::Failed;
    if (::fstat(in, &st) != 0)
        ;
    else if (!S_ISREG(st.st_mode))
        errno = EINVAL; // never a FIFO or a device
    else
        result = copyInto(in, toDir, to, sink);
    ErrnoKeeper keep;
    ::close(in);
    return result;
}

Result replaceAt(int dir, const QByteArray &from, const QByteArray &to, const QByteArray &kept, Undo *undo)
{
    // Swapping the two names replaces the target atomically and keeps the old file under
    // the part's name, all in one call.
    switch (exchange(dir, from, to)) {
    case Swap::Done:
        *undo = Undo::Exchange;
        return Result::Ok;
    case Swap::Failed:
        return Result::Failed;
    case Swap::Unsupported:
        break;
    }
    // Without a swap: keep the old file under a second name, then rename over the target.
    if (SYS_CALL(Op::Link, ::linkat(dir, to.constData(), dir, kept.constData(), 0)) != 0)
        return fromErrno();
    if (SYS_CALL(Op::Rename, ::renameat(dir, from.constData(), dir, to.constData())) != 0) {
        ErrnoKeeper keep;
        ::unlinkat(dir, kept.constData(), 0);
        return Result::Failed;
    }
    *undo = Undo::Backup;
    return Result::Ok;
}

// A directory that could not be opened stands for its path (DirHandle): its names are then
// given whole.
int atDescriptor(const DirHandle &dir)
{
    return dir.isOpen() ? int(dir.handle) : AT_FDCWD;
}

QByteArray atName(const DirHandle &dir, const QString &name)
{
    return native(dir.isOpen() ? name : join(dir.path, name));
}

bool renameToFreeNameAt(int fromDir, const QByteArray &from, int toDir, const QByteArray &to)
{
#ifdef RENAME_NOREPLACE
    if (SYS_CALL(Op::Rename, ::renameat2(fromDir, from.constData(), toDir, to.constData(), RENAME_NOREPLACE)) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
#endif
    // The name was free when the release was staged, and the lock keeps other updaters out.
    return SYS_CALL(Op::Rename, ::renameat(fromDir, from.constData(), toDir, to.constData())) == 0;
}

} // namespace

bool openStagedFile(const DirHandle &from, const QString &name, StagedFile *file)
{
    // Looked at, not opened: a link needs no descriptor, and a copy opens it (never through
    // a link, never waiting on a FIFO put there since). Whether it can be read is answered
    // by that open, or for a link by the sync's open of the part, which is the same file.
    const QByteArray staged = native(name);
    struct stat st;
    if (SYS_CALL(Op::Stat, ::fstatat(int(from.handle), staged.constData(), &st, AT_SYMLINK_NOFOLLOW)) != 0)
        return false;
    file->volume = quint64(st.st_dev);
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL; // a FIFO or a device where the staged file was
        return false;
    }
    // A file with another name (inside the staging tree or outside it) is copied: a link
    // would let whatever holds that name change the installed file.
    file->linkable = st.st_nlink == 1;
    return true;
}

Result linkStagedFile(const StagedFile &file, const DirHandle &from, const QString &name, const DirHandle &to,
                      const QString &part)
{
    // The staged data goes to the disk with the part's sync before the commit.
    if (!file.linkable || refusedLinks.contains(dev_t(file.volume), dev_t(to.volume)))
        return Result::Unsupported;
    if (SYS_CALL(Op::Link, ::linkat(int(from.handle), native(name).constData(), int(to.handle),
                                    native(part).constData(), 0)) == 0)
        return Result::Ok;
    switch (errno) {
    case EXDEV: // another file system: so for every file of this pair, this run
        if (to.volume != 0)
            refusedLinks.add(dev_t(file.volume), dev_t(to.volume));
        return Result::Unsupported;
    case EPERM:  // no hard links here, or the kernel protects this file from them
    case EMLINK: // too many names already
    case ENOTSUP:
        return Result::Unsupported;
    default:
        return fromErrno();
    }
}

Result copyStagedFile(const StagedFile &file, const DirHandle &from, const QString &name, const DirHandle &to,
                      const QString &part, const DataSink *sink)
{
    Q_UNUSED(file);
    return copyAt(int(from.handle), native(name), int(to.handle), native(part), sink);
}

Result copyFile(const QString &from, const QString &to)
{
    return copyAt(AT_FDCWD, native(from), AT_FDCWD, native(to));
}

Result copyLinkIn(const DirHandle &from, const QString &name, const DirHandle &to, const QString &part)
{
    QByteArray text(PATH_MAX, Qt::Uninitialized);
    const ssize_t n = SYS_CALL(Op::Stat, ::readlinkat(int(from.handle), native(name).constData(), text.data(),
                                                      size_t(text.size())));
    if (n < 0 || n >= text.size())
        return Result::Failed;
    text.truncate(int(n));
    if (SYS_CALL(Op::Link, ::symlinkat(text.constData(), int(to.handle), native(part).constData())) == 0)
        return Result::Ok;
    return fromErrno();
}

Result makeDirIn(const DirHandle &dir, const QString &name)
{
    return SYS_CALL(Op::MakeDir, ::mkdirat(int(dir.handle), native(name).constData(), 0777)) == 0 ? Result::Ok
                                                                                                 : fromErrno();
}

bool syncFileIn(const DirHandle &dir, const QString &name)
{
    const int fd = SYS_CALL(Op::Open, ::openat(int(dir.handle), native(name).constData(),
                                               O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd < 0)
        return errno == ELOOP; // a link has no data of its own
    // fsync, not fdatasync: a copy's mode, owner and times and a link's count of names must
    // last as well as its data. After a stage that made every part first, one journal commit
    // covers all their metadata; each call then waits for little but the file's data.
    const bool synced = SYS_CALL(Op::Sync, ::fsync(fd)) == 0;
    ErrnoKeeper keep;
    ::close(fd);
    return synced;
}

bool syncDir(const DirHandle &dir)
{
    return SYS_CALL(Op::Sync, ::fsync(int(dir.handle))) == 0;
}

namespace {

#ifdef __linux__
constexpr unsigned long ext4Magic = 0xEF53; // statfs(2): EXT4_SUPER_MAGIC, shared with ext2 and ext3

// Whether the ext4 file system on the block device `device` commits its journal with a flush
// of the device's write cache, so that one commit makes durable every write completed before
// it. Read from what the kernel publishes: /proc/fs/jbd2/<device>-8 exists for a journal
// inside the file system (inode 8; an external journal flushes the data device on its own
// terms), and /proc/fs/ext4/<device>/options lists every option in force, defaults included.
bool commitsWithFlush(dev_t device)
{
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device), minor(device));
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = 0;
    const char *slash = std::strrchr(target, '/');
    const std::string name = slash ? slash + 1 : target;
    if (::access(("/proc/fs/jbd2/" + name + "-8").c_str(), F_OK) != 0)
        return false;
    FILE *file = std::fopen(("/proc/fs/ext4/" + name + "/options").c_str(), "re");
    if (!file)
        return false;
    bool barrier = false, dataOrdered = false;
    char line[256];
    while (std::fgets(line, sizeof line, file)) {
        line[std::strcspn(line, "\n")] = 0;
        barrier = barrier || std::strcmp(line, "barrier") == 0;
        dataOrdered = dataOrdered || std::strcmp(line, "data=ordered") == 0
                || std::strcmp(line, "data=writeback") == 0;
    }
    std::fclose(file);
    return barrier && dataOrdered;
}
#endif

} // namespace

bool runningFilesLoseNames()
{
    return true;
}

void forgetRefusals()
{
    refusedCopies.clear();
    refusedLinks.clear();
}

Durability durabilityOf(const DirHandle &dir, const DirHandle &root)
{
#ifdef __linux__
    // One commit covers only the file system where the transaction makes a change after the
    // parts' write-back (the commit marker, in the installation's root): anywhere else, and on
    // anything not known to behave so, each part is synced on its own.
    struct stat here, top;
    struct statfs fs;
    if (::fstat(int(dir.handle), &here) != 0 || ::fstat(int(root.handle), &top) != 0 || here.st_dev != top.st_dev
        || ::fstatfs(int(dir.handle), &fs) != 0 || (unsigned long)(fs.f_type) != ext4Magic)
        return Durability::PerFile;
    static std::mutex lock;
    static std::vector<std::pair<dev_t, bool>> known;
    const std::lock_guard<std::mutex> guard(lock);
    const auto found = std::find_if(known.begin(), known.end(), [&](const auto &entry) { return entry.first == here.st_dev; });
    const bool oneCommit = found != known.end() ? found->second : commitsWithFlush(here.st_dev);
    if (found == known.end())
        known.emplace_back(here.st_dev, oneCommit);
    return oneCommit ? Durability::OneCommit : Durability::PerFile;
#else
    Q_UNUSED(dir);
    Q_UNUSED(root);
    return Durability::PerFile;
#endif
}

bool waitForDataIn(const DirHandle &dir, const QString &name)
{
#ifdef __linux__
    const int fd = SYS_CALL(Op::Open, ::openat(int(dir.handle), native(name).constData(),
                                               O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd < 0)
        return errno == ELOOP; // a link has no data of its own
    // sync_file_range(2): writes the file's dirty pages and waits until the device has them;
    // it flushes no cache and writes no metadata (the journal commit that follows does both).
    const bool written = SYS_CALL(Op::Sync, ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE
                                                                          | SYNC_FILE_RANGE_WAIT_AFTER)) == 0;
    ErrnoKeeper keep;
    ::close(fd);
    return written;
#else
    return syncFileIn(dir, name);
#endif
}

Result replaceIn(const DirHandle &dir, const QString &part, const QString &target, const QString &backup,
                 const QString &aside, Undo *undo)
{
    Q_UNUSED(aside);
    return replaceAt(int(dir.handle), native(part), native(target), native(backup), undo);
}

bool undoReplaceIn(const DirHandle &dir, Undo undo, const QString &part, const QString &target, const QString &backup)
{
    const int fd = atDescriptor(dir);
    switch (undo) {
    case Undo::Exchange:
        // Swapped once in this attempt, so the file system can swap them back.
        return exchange(fd, atName(dir, part), atName(dir, target)) == Swap::Done;
    case Undo::Backup:
    case Undo::BackupReadOnly:
        return SYS_CALL(Op::Rename, ::renameat(fd, atName(dir, backup).constData(), fd,
                                               atName(dir, target).constData())) == 0;
    case Undo::None:
        break;
    }
    return true;
}

bool canReplace(const QString &target, QString *reason)
{
    // A rename replaces a file whoever holds it or runs it; they keep the old one.
    Q_UNUSED(target);
    Q_UNUSED(reason);
    return true;
}

void allowRenameRetries()
{
}

bool respell(const QString &from, const QString &to, const QString &via)
{
    Q_UNUSED(via); // names are case-sensitive: one rename does it
    return SYS_CALL(Op::Rename, ::rename(native(from).constData(), native(to).constData())) == 0;
}

bool renameToFreeName(const QString &from, const QString &to)
{
    return renameToFreeNameAt(AT_FDCWD, native(from), AT_FDCWD, native(to));
}

bool renameToFreeNameIn(const DirHandle &dir, const QString &from, const QString &to)
{
    return renameToFreeNameAt(atDescriptor(dir), atName(dir, from), atDescriptor(dir), atName(dir, to));
}

} // namespace install::sys
