// The names the updater gives its own entries, and the sweep that removes what earlier runs
// left under them.
//
// Every own name starts with ".qu-" (hidden on Unix) and is recognised by name everywhere:
// numbered ones for a transaction's entries (".qu-p1" a part, ".qu-b1" a backup, ".qu-a1" a
// program set aside), ".qu-s.<name>" for an entry between the two renames of a respelling,
// and the fixed ones (the lock, the commit marker, the list of directories, the status record
// in the staging tree and the temporary name it is written under). The list
// (".qu-dirs" in the installation root) names every directory where an attempt makes own
// names; it stands until they are all gone again, so that a later start can find them.
#ifndef QUILLMOOR_INSTALL_OWN_NAMES_H
#define QUILLMOOR_INSTALL_OWN_NAMES_H

#include "install_sys.h"

#include <QString>
#include <QStringList>

namespace install {

// The kinds of numbered own name: ".qu-" + the letter + a number in base 36.
enum class OwnKind : char {
    Part = 'p',   // a step's new entry before its commit (the old one after an exchange)
    Backup = 'b', // a second name of the old entry, for the undo
    Aside = 'a',  // a running program renamed out of the way (Windows)
    Tree = 't',   // the staging tree, out of the way until it is freed
};

QString ownName(OwnKind kind, quint32 number);
// True for a numbered own name; sets its number.
bool parseOwnName(const QString &name, quint32 *number);

// The lock file that keeps a second updater out of the installation.
QString lockFileName();
// The commit marker: present in the installation while an attempt is in its commit phase.
QString commitMarkerName();
// The list of the directories where an attempt makes names of its own.
QString dirListName();
// The record of failed attempts that an application can read (update_status.h), kept in the
// staging tree while attempts fail, and the name it is written under before it replaces the
// last one.
QString statusFileName();
QString statusTemporaryName();
// The name an entry takes between the two renames of a respelling to `to`.
QString respellViaName(const QString &to);
// The name an entry left between the two renames of a respelling is to take, or nothing.
QString respellingTarget(const QString &name);
// Where a record of ours (the list, say) is written before it is renamed over `name`.
QString newRecordName(const QString &name);

// True for a name the transaction gives its own entries (parts, backups, set-aside programs,
// respellings under way, the marker, the list, the status record), and for a release's seal
// (seal.h), which is never installed; the lock is not one of them.
bool isOwnName(const QString &name);

// Removes the leftover `entry` of an earlier run in `dir`. An entry a killed respelling left
// holds installed or user files: it is never removed, but given back the name it says,
// unless that is taken.
bool clearLeftover(const QString &dir, const sys::Entry &entry);
bool clearLeftoverIn(const sys::DirHandle &dir, const sys::Entry &entry, bool *held = nullptr);

// The list's lines for a directory, by its path relative to the installation root: the path,
// and a line that also says what the directory was ("/<volume>:<index>/<path>"; a path never
// starts with "/", so a reader that does not know these lines passes them by), so that a
// later start can tell that the application moved or replaced it.
QString dirListLine(const QString &relativePath);
QString dirIdentityLine(const QString &relativePath, const sys::FileId &id);

// Removes own names in the directories the list names and, with `everywhere`, in the
// installation root and `alsoIn` too (the updater's own directory, where a replaced program
// that was still running was set aside). A listed directory that is no longer where it was
// took its leftovers with it: then the whole installation is swept (never through a link,
// never into the staging tree). Every directory where something went is synced before the
// list is rewritten, smaller, or removed. Returns the list's lines for the directories that
// still hold names that would not go; `held` says whether another program's hold was among
// the reasons. Needs the lock.
QStringList removeLeftoversListed(const QString &installRoot, const QString &stagingRoot, const QStringList &alsoIn,
                                  bool everywhere, bool *held = nullptr);
void removeLeftovers(const QString &installRoot, const QString &stagingRoot, const QStringList &alsoIn);
// The whole installation swept, as above; true when no own name is left.
bool removeLeftoversEverywhere(const QString &installRoot, const QString &stagingRoot);

} // namespace install

#endif // QUILLMOOR_INSTALL_OWN_NAMES_H
