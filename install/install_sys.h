// The file-system operations the install transaction is built from, with a POSIX body
// (install_unix.cpp, parts_unix.cpp) and a Win32 one (install_win.cpp, parts_win.cpp), and
// the seam where tests make chosen calls fail. Paths are absolute, with "/" (paths.h).
//
// Names are carried as the directory listing gave them: UTF-16 on Windows; bytes on POSIX,
// where a byte that is not part of valid UTF-8 is held as the lone surrogate U+DC80..U+DCFF
// and written back as that same byte, so that every name round-trips exactly.
#ifndef QUILLMOOR_INSTALL_SYS_H
#define QUILLMOOR_INSTALL_SYS_H

#include "paths.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace install::sys {

enum class Type : unsigned char {
    Missing,
    File,
    Dir,
    Link,  // a symbolic link (or a junction), dangling or not; never followed
    Other, // socket, FIFO, device, other reparse points, system files: a system entry
};

struct Entry
{
    QString name;
    Type type;
    bool hidden; // a leading "." on Unix, the hidden attribute on Windows
};

// What a file or directory is, whatever it is called: device and inode on POSIX, volume and
// file index on Windows.
struct FileId
{
    quint64 volume = 0;
    quint64 index = 0;
    bool operator==(const FileId &other) const { return volume == other.volume && index == other.index; }
    bool operator!=(const FileId &other) const { return !(*this == other); }
};

// A directory held open. Names in it are found in that very directory, whatever its path
// comes to lead to meanwhile (a directory swapped for a link); on Windows, where names go
// through the path, the handle keeps that directory and every one above it from being
// renamed or removed while it is held.
struct DirHandle
{
    qintptr handle = -1;
    QString path;        // what it was opened as
    quint64 volume = 0;  // the file system it is on, where openDir() opened it
    bool isOpen() const { return handle != -1; }
};

// Where a directory cannot be opened again (no descriptor left), the undo names its entries
// by the directory's path: undoReplaceIn() and renameToFreeNameIn() take such an unopened
// handle too.
inline DirHandle byPath(const QString &path)
{
    return { -1, path, 0 };
}

enum class Result : unsigned char {
    Ok,
    Exists,      // the new name is taken
    Unsupported, // linking cannot work here (another file system, no hard links): copy instead
    Failed,
};

// How a committed step is undone, and so what lies where. "old" is the installed entry, "new"
// the part's; target, part and backup are the step's three names (the last two the
// updater's own, which the install unit makes; so is the aside name).
//
//   step                       after the commit                after its undo
//   Exchange (Linux: renameat2 target: new, part: old          target: old, part: new
//     RENAME_EXCHANGE)
//   Backup, POSIX (link, then  target: new, backup: old        target: old (the backup
//     rename over)             (a second name), part: -        renamed back), part: -
//   Backup, Windows (hard      target: new, backup: old,       target: old, part: -;
//     link, then MoveFileEx    part: -                         read-only given back for
//     or POSIX-semantics                                       BackupReadOnly
//     rename over)
//   Backup, Windows, the       target: new, backup: old,       target: old, part: -; the
//     running updater.exe      aside: old (the same file,      aside name stays until the
//                              still running)                  program exits (a later start)
//   Backup, Windows without    target: new, backup: old        target: old, part: -
//     hard links (FAT: old     (renamed there), part: -
//     renamed aside first)
//   None: a new name           target: new, part: -            target: -, part: new
//     (rename to a free name)
//   None: a respelling         the entry under the release's   the entry under its old
//                              spelling                        spelling
//
// Once the commit is final, the old entry goes: the part name after an Exchange, the backup
// name after a Backup. "-" means no entry at that name.
enum class Undo : unsigned char {
    None,
    Exchange,
    Backup,
    BackupReadOnly, // Windows: as Backup, and the old file had the read-only attribute
};

// The key an installed name is looked up by: the name itself where names are
// case-sensitive, its upper-case form where they are not (Windows), so that a release that
// changes only the case of a name replaces the installed entry.
QString nameKey(const QString &name);

// Why Windows programs could not use `name` in an ordinary path: reserved for a device
// ("CON", "aux.txt", "COM1.log"), trimmed away (a trailing dot or space) or holding a
// character Windows forbids. Empty for a name that can be used, as every name can on POSIX.
QString refusedName(const QString &name);

// Every entry of `dir` except "." and "..", in the file system's order, and what the
// directory is. False when the directory cannot be read: an unreadable directory is never
// mistaken for an empty one.
bool list(const QString &dir, std::vector<Entry> &entries, FileId *id = nullptr);

// Opens the directory at `path`, following links; with `expected`, only when it is that
// directory (false otherwise, as for a directory that cannot be opened).
bool openDir(const QString &path, DirHandle *dir, const FileId *expected = nullptr);
// Opens the directory `name` in `parent`, never through a link. False when it cannot be
// opened; `notDir` then says whether that is because the entry is something else (a file, a
// link, nothing at all).
bool openDirIn(const DirHandle &parent, const QString &name, DirHandle *dir, bool *notDir);
void closeDir(DirHandle *dir);
// What the open directory is (device and inode, volume and file index).
bool dirId(const DirHandle &dir, FileId *id);
// Every entry of the open directory, as list() gives them.
bool listDir(const DirHandle &dir, std::vector<Entry> &entries);
// Removes the file or link `name` in `dir`; a link is removed, never what it points to. True
// when nothing is there any more.
bool removeFileIn(const DirHandle &dir, const QString &name);
// Removes the directory `dir`, opened as `name` in `parent`, if it is empty; closes it.
bool removeDirIn(const DirHandle &parent, const QString &name, DirHandle *dir);

// The entry at `path`; with `followLinks` what a link points to.
Type typeOf(const QString &path, bool followLinks);

// The transaction's work on names in open directories: `from` is a staged directory, `to`
// and `dir` the directory a part is made in. On POSIX these are the *at calls on the
// directories' descriptors; on Windows the names go through the paths the handles pin.

// A staged file checked before it is linked or copied: a regular file that can be read
// (false otherwise, which fails the attempt). A copy opens it never through a link and
// never waiting on a FIFO.
struct StagedFile
{
    QString path;
    quint64 volume = 0;    // the file system it is on
    bool linkable = false; // its only name: a link to it reaches nothing else
};
bool openStagedFile(const DirHandle &from, const QString &name, StagedFile *file);
// A part for the staged file: a second name of it (Unsupported where the file system or the
// file does not allow one: copy instead), or a new file with its data and, as far as
// permitted, its mode, owner, times and extended attributes, written in the kernel where it
// can (its data has begun to go to the disk).
Result linkStagedFile(const StagedFile &file, const DirHandle &from, const QString &name, const DirHandle &to,
                      const QString &part);
// What a copy hands the data it copies to, piece by piece; false stops it.
using DataSink = std::function<bool(const char *, size_t)>;
Result copyStagedFile(const StagedFile &file, const DirHandle &from, const QString &name, const DirHandle &to,
                      const QString &part, const DataSink *sink = nullptr);
// A new link in `to` holding the same text as the link `name` in `from`.
Result copyLinkIn(const DirHandle &from, const QString &name, const DirHandle &to, const QString &part);
Result makeDirIn(const DirHandle &dir, const QString &name);

// Makes the file `name` in `dir`, data and metadata, durable, and nothing else.
bool syncFileIn(const DirHandle &dir, const QString &name);
// Makes the names in `dir` durable (Windows: every name change is written through already).
bool syncDir(const DirHandle &dir);

// Whether a file a program runs from can lose one of its names meanwhile: on POSIX it can,
// on Windows a file mapped as a program or library refuses to be deleted by any name.
bool runningFilesLoseNames();

// A call refused between two file systems (a kernel copy, a hard link) is not tried again
// for that pair until this is called: at the start of each transaction.
void forgetRefusals();

// How the parts made in a directory are made durable before the commit.
enum class Durability : unsigned char {
    // Each part synced on its own (syncFileIn): its data, its metadata and a flush of the
    // device's cache, a part at a time. Wherever nothing better is known to hold.
    PerFile,
    // Each part's write-back waited for (waitForDataIn), then a change made in the
    // installation's root (the commit marker) and the directories synced: the first such sync
    // commits the file system's journal, whose flush makes every write completed before it
    // durable, and with it all metadata. ext4 with a journal inside it, data=ordered or
    // data=writeback and write barriers (the default), in the installation root's file
    // system only (install/README.md argues it).
    OneCommit,
};
// How parts in `dir` are made durable, for a transaction whose root is `root`.
Durability durabilityOf(const DirHandle &dir, const DirHandle &root);
// Waits until the data of the file `name` in `dir` is written to the device (not yet out of
// its cache); a link has none.
bool waitForDataIn(const DirHandle &dir, const QString &name);

// A new file with the data of `from` and, as far as permitted, its mode, owner, times and
// extended attributes (a staged file's copy, by paths).
Result copyFile(const QString &from, const QString &to);

// Puts the entry `part` in place of the existing `target`, both in `dir`, in one step,
// keeping the old entry for an undo (under `backup` when the two cannot be swapped); `undo`
// says how, and so where the old entry lies (the table at Undo). Exists when `backup` is
// taken. The running updater's own executable, which Windows will not replace, is renamed to
// `aside`.
Result replaceIn(const DirHandle &dir, const QString &part, const QString &target, const QString &backup,
                 const QString &aside, Undo *undo);
// Undoes exactly what replaceIn() did with these names, as `undo` says: the old entry back at
// `target`.
bool undoReplaceIn(const DirHandle &dir, Undo undo, const QString &part, const QString &target,
                   const QString &backup);
// Renames `from` to the free name `to` in one open directory; fails rather than replace
// anything there.
bool renameToFreeNameIn(const DirHandle &dir, const QString &from, const QString &to);

// True when the entry `target`, which the commit will replace or rename, can be: no other
// process has it open (on Windows a replacing rename fails even against a holder that shares
// delete access, and a directory cannot be renamed while anything inside it is open), and
// none runs it as a program or library (except the updater's own executable, which
// replaceIn() sets aside). Checked for every target before the commit starts, so that a file
// in use fails the attempt before anything changes. Where it cannot be, `reason` says why:
// "in use by Quillmoor.exe (pid 4242)", the programs that hold it as Windows lists them
// (several joined with ", "), or "in use by another program" where it cannot tell.
bool canReplace(const QString &target, QString *reason);
// From now on the renames of replaceIn(), undoReplaceIn(), renameToFreeNameIn() and
// respell() that another program refuses for a moment (on Windows: access denied or a
// sharing violation) are tried again, for up to 2 seconds in all, before they fail. Called as
// a commit and as its undo begin. POSIX renames are refused by no holder: nothing to do.
void allowRenameRetries();
// Gives the entry `from` the name `to`, which differs from it only in case. Where the file
// system ignores a rename to another case of a name, it takes two, through `via`.
bool respell(const QString &from, const QString &to, const QString &via);
// Renames `from` to the free name `to`; fails rather than replace anything there.
bool renameToFreeName(const QString &from, const QString &to);

// Removes a file or a link (never what it points to).
bool removeFile(const QString &path);
// Removes a whole tree, hidden entries included, links as links; each directory through the
// handle of the one above, so nothing swapped in during the removal leads it elsewhere.
bool removeTree(const QString &path);
// Where a removal stopped: the first entry that would not go and the system's error, or a
// directory left because it holds what `keep` chose to keep.
struct RemovalStop
{
    QString path;
    int error = 0;
    bool kept = false;
};
// The same for the entry `name` of `parent`, keeping what `keep` chooses (with every
// directory above it); with `stopAtFailure` the removal of a directory stops at its first
// entry that will not go. `stop`, where given, says where it stopped first. Both are built
// on the operations above (install_tree.cpp).
bool removeTreeIn(const DirHandle &parent, const QString &name, bool (*keep)(const Entry &), bool stopAtFailure,
                  RemovalStop *stop = nullptr);
// The same for a path: the directory above it is opened by its path.
bool removeTreeAt(const QString &path, bool (*keep)(const Entry &), bool stopAtFailure,
                  RemovalStop *stop = nullptr);

// A small file of the updater's own holding `lines`, made anew: whatever was at `path` (a
// leftover of any kind) is removed, and nothing is written through a link. With `temporary`
// (another own name in the same directory) a record that stands at `path` is replaced in one
// step: the new one is written and synced there first and then renamed over it, so that the
// old record stands until the new one is whole.
bool writeRecord(const QString &path, const QStringList &lines, const QString &temporary = QString());
// The lines of such a file, one call of `onLine` each, read as a stream; none when it is
// missing, not a regular file or unreadable. False when it is larger than `limit` bytes (and
// then not read): no record of ours is that large.
bool readRecord(const QString &path, qint64 limit, const std::function<void(const QString &)> &onLine);


// The lock that keeps a second updater out of an installation: a file that only a living
// holder keeps locked, so a killed holder's lock is free again, whatever the file holds.
// An entry of another kind at `path` is a leftover and is removed. Never blocks; sets
// `heldElsewhere` when another process holds the lock.
using LockHandle = qintptr;
constexpr LockHandle noLock = -1;
LockHandle takeLock(const QString &path, bool *heldElsewhere);
void releaseLock(LockHandle lock, const QString &path);

// The running program's own file, exactly as the system names it (Linux: the bytes of
// /proc/self/exe; Windows: GetModuleFileNameW's whole answer, long paths included), with
// "/" for separators. False when the system cannot tell.
bool ownExecutable(QString *path);
// How the shell is to be given the program at `path`: the path with native separators; on
// Windows, where that is MAX_PATH or longer, its short form; empty where neither fits.
QString launchName(const QString &path);
// Makes `dir` the working directory (on Windows by its short form where the path is too
// long for a working directory).
bool enterDirectory(const QString &dir);
// Puts the calling thread's file-system work behind everyone else's: Linux's idle I/O class,
// Windows' background mode. True when it did.
bool lowerIoPriority();
// The path as standard output carries it: its bytes on POSIX; on Windows the ANSI code page,
// with "?" for a character it lacks rather than a look-alike that names another path.
QByteArray forOutput(const QString &path);

// True for an error that says another program has the entry open (and may soon let go).
bool isInUse(int code);
// True for an error that says there is no such entry.
bool isNotFound(int code);
// True for an error that says the caller may not do that to the entry.
bool isAccessDenied(int code);

// The error of the last failed operation of this thread (errno, or GetLastError on
// Windows), and the system's text for such an error.
int lastErrorCode();
QString errorText(int code);

// A name (or a link's text) as bytes, for a file that carries names from one system to
// another: on POSIX the name's own bytes; on Windows its UTF-16 as UTF-8, a lone surrogate in
// its three-byte form, so that every name round-trips.
QByteArray nameBytes(const QString &name);
// The name such bytes stand for; a null string where they name nothing here (Windows: bytes
// that are not UTF-8 in that sense, or a surrogate pair written as two halves).
QString nameFromBytes(const QByteArray &bytes);

// Reads the regular file `name` in `dir` once, from start to end, never through a link and
// never waiting on a FIFO, handing its data to `sink` piece by piece; `size` is what was
// read. False when it cannot be opened or read, is no regular file, `sink` says false, or it
// changed while it was read (`changed` then true: its size or modification time moved).
bool readFileIn(const DirHandle &dir, const QString &name, const std::function<bool(const char *, size_t)> &sink,
                qint64 *size, bool *changed);
// The text of the link `name` in `dir` (Windows: a symbolic link's or a junction's target
// as it prints), never what it points to.
bool readLinkIn(const DirHandle &dir, const QString &name, QString *target);
// Puts a file holding `data` at `name` in `dir` in one step: written under the caller's own
// name `temporary` (whatever is there removed first, never written through), made durable,
// renamed over `name` (a leftover of another kind there removed first), and the directory
// synced. A reader finds the old file or the whole new one; `temporary` is gone.
bool writeFileIn(const DirHandle &dir, const QString &name, const QString &temporary, const QByteArray &data);

// Test builds (QUILLMOOR_FAULT_INJECTION) let a test fail chosen calls: each system call
// the layer makes asks first, and a call that is to fail sets the error and returns failure
// without running. Elsewhere the question compiles away.
enum class Op : unsigned char {
    List,
    Stat,
    Open,
    Link,
    Copy,
    MakeDir,
    Sync,
    Rename,
    Remove,
    Thread, // a helper thread started
    Count
};
#ifdef QUILLMOOR_FAULT_INJECTION
bool injectFault(Op op); // defined by the test
#else
constexpr bool injectFault(Op)
{
    return false;
}
#endif

} // namespace install::sys

#endif // QUILLMOOR_INSTALL_SYS_H
