// The transaction that puts a staged release over an installation. The attempt (install.cpp)
// runs it; its tests and the copy benchmark drive its phases one by one, and only they
// include this header besides the engine.
//
// After any failed attempt the installation is entirely the old release, after a successful
// one entirely the new:
//
//   stage   the staged tree is walked and every decision taken (leftovers of earlier runs in
//           the directories walked are removed); the directories where the attempt makes
//           names of its own are listed (dirListName()); then every staged file gets a part
//           beside its target (a hard link to the staged file where the file system allows,
//           a copy otherwise), and a directory the installation lacks is staged whole under
//           a part name (stage.cpp)
//   sync    the parts' data and names are made durable; every target checked (on Windows:
//           that no one holds it), then the commit marker (commitMarkerName()) made, which
//           stands until the finish
//   commit  each part replaces its target in one rename that keeps the old entry for the
//           undo (steps on up to four threads, respellings after them, in list order); each
//           step records how it was committed (its Undo), and a failure undoes exactly that,
//           in reverse list order
//   finish  the new names are made durable and the marker goes; the old entries stay under
//           names of the updater's own. Then the staging tree goes out of the way in one
//           rename (moveStagingAside), or where it cannot, the staged names of linked files
//           are removed (unshareStaging: nothing left in it shares data with the
//           installation) and it is removed where it is
//   free    the old entries and the staging tree set aside go, and once that is durable, the
//           list
//
// What lies at the target (the installed name), the part and the backup after each kind of
// commit and after its undo is the table at sys::Undo (install_sys.h).
#ifndef QUILLMOOR_INSTALL_TRANSACTION_H
#define QUILLMOOR_INSTALL_TRANSACTION_H

#include "install.h"
#include "install_sys.h"
#include "seal.h"

#include <QHash>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace install {

// Opens the directories a run of work goes through, one at a time (most runs stay in one),
// each with the identity the walk listed there where one is given: a directory swapped for
// another, or for a link, since then is not used.
class DirCursor
{
public:
    DirCursor() = default;
    ~DirCursor() { sys::closeDir(&m_dir); }
    DirCursor(const DirCursor &) = delete;
    DirCursor &operator=(const DirCursor &) = delete;

    // The directory `index`, at `path`: nullptr when it cannot be opened, or is not `id`.
    const sys::DirHandle *at(int index, const QString &path, const sys::FileId *id);

private:
    sys::DirHandle m_dir;
    int m_index = -1;
    bool m_valid = false;
};

class Transaction
{
public:
    Transaction(const QString &stagingRoot, const QString &installRoot);
    // An attempt that did not commit is rolled back; old entries of one that did are freed.
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    // Each phase returns false on failure, after which only rollBack() makes sense.
    bool stage();
    bool sync();
    bool commit();
    bool finish();
    // After the finish, the staging tree out of the way in one rename: under an own name in
    // the installation root, freed with the old files. False (and nothing done) where the
    // specified removal would keep something in it (a hidden or system entry) or it cannot
    // be renamed there; it is then unshared and removed where it is.
    bool moveStagingAside();
    // After the finish: the staged names of linked files removed, so that nothing left in the
    // staging tree shares data with an installed file.
    void unshareStaging();
    // Removes the old entries the commit kept, which are no longer part of the installation,
    // and the staging tree set aside; `inBackground` at the system's idle I/O priority (the
    // main application runs by then).
    void freeOldFiles(bool inBackground);
    // Undoes the commits made so far, in reverse list order, and removes every part, backup
    // and directory of this attempt.
    void rollBack();

    // Every phase up to the finish; where one fails, the rest are skipped and the attempt
    // rolled back: the installation is then as it was.
    bool install();
    // install(), the staging tree unshared, and the old files freed at once.
    bool run();

    // Why the attempt failed; empty when it did not.
    const Failure &failure() const { return m_failure; }
    // The steps rollBack() could not undo, each with its reason.
    const std::vector<Failure> &undoFailures() const { return m_undoFailures; }
    // For tests: the parts, in the order they are committed.
    QStringList parts() const;

    // The updater's own directory: a release's seal may not remove it, nor anything above it.
    void setOwnDir(const QString &ownDir) { m_ownDir = ownDir; }
    // The version the staged release's seal names, once staged; empty without one.
    QString releaseVersion() const;

private:
    // Respell gives an installed entry the release's spelling of its name (Windows: a name
    // whose case alone changed), after the steps inside that entry. Remove sets an installed
    // entry the release drops aside under its backup name, freed with the old files.
    enum class Kind : unsigned char { File, Link, Dir, Respell, Remove };

    // Where an item is. A step's item is made under its part name and committed by one
    // rename; an item inside a new directory is made under its own name there, and appears
    // with that directory's commit (it stays Made).
    enum class State : unsigned char {
        Planned,    // decided; nothing of it on disk (a respelling is Made at once: it makes nothing)
        Made,       // the part holds the new entry
        Committed,  // the target holds the new entry; the old one is where `undo` says
        Undone,     // the target holds the old entry again; the part name holds the new
                    // entry after the undo of an Exchange or of a new name, nothing otherwise
        UndoFailed, // as Committed: the undo was refused; the next start installs again
        Freed,      // committed, and the old entry removed
    };

    // A directory the attempt makes names in.
    struct Dir
    {
        QString path;        // where it is now (a new directory: inside its part)
        QString installedAs; // where it is once committed
        sys::FileId id;      // what the walk listed there (an installed directory)
        bool isNew;
    };

    // A staged directory, and what the walk listed there.
    struct Source
    {
        QString path;
        sys::FileId id;
    };

    // One staged entry.
    struct Item
    {
        QString name;
        int source = -1;      // the staged directory holding it (m_sources)
        int dir = -1;         // the directory it is made in (m_dirs)
        quint32 own = 0;      // a step's number, which its part and backup names carry
        int spelling = -1;    // a respelling's new spelling (m_spellings)
        Kind kind = Kind::File;
        State state = State::Planned;
        sys::Undo undo = sys::Undo::None; // how the commit replaced the target
        bool replaces = false;   // a step whose target exists
        bool tree = false;       // a removal of a directory with all it holds
        bool linked = false;     // a file made as a second name of the staged file
        bool sourceFailed = false; // the staged entry could not be read
        int sealed = -1;         // its line in the seal (Seal::entries), where there is one
        int error = 0;           // why it could not be made
    };

    // An item whose directory is an installed one (not one this attempt makes): it is
    // committed on its own, a respelling by its renames and everything else by its part's.
    bool inInstalledDir(const Item &item) const { return !m_dirs[size_t(item.dir)].isNew; }
    // An item made under a part name of its own and committed by renaming that.
    bool hasPart(const Item &item) const
    {
        return inInstalledDir(item) && item.kind != Kind::Respell && item.kind != Kind::Remove;
    }
    // A step committed by one rename in its directory, on the commit's threads: a part put in
    // place, or an entry the release removes set aside.
    bool isStep(const Item &item) const { return hasPart(item) || item.kind == Kind::Remove; }

    // stage.cpp: the walk and the making of parts.
    // The staged release's seal, where there is one: read, and its removes checked.
    bool loadSeal();
    // The seal's line for the staged entry `name` in m_sources[source]: its index, or -1 when
    // there is none (the attempt then fails); marks it seen.
    int sealedLine(int source, const QString &name, const sys::Entry &entry);
    // Every line of the seal was staged.
    bool allSealedStaged();
    // Whether the made part (or a link's text) is what the seal says; the reason where not.
    QString checkAgainstSeal(const Item &item, qint64 size, const QByteArray &sha256, bool changed) const;
    bool planDir(int source, int dir);
    bool planEntry(const sys::Entry &entry, int source, int dir, const sys::Entry &installed);
    bool planDirectory(const QString &stagedName, const sys::Entry &installed, int source, int dir);
    void addRespell(int dir, const QString &from, const QString &to);
    // The installed entries at `paths` (relative to the installation) become removals; a path
    // that names nothing installed is passed by.
    bool planRemovals(const QStringList &paths);
    int addDir(const QString &path, const QString &installedAs, bool isNew);
    bool removeLeftoversIn(const QString &dir, const std::vector<sys::Entry> &entries);
    // Lists the installed directories the attempt makes own names in (and, with
    // `withNewDirs`, the new ones too) and those earlier runs left names in.
    bool writeDirList(bool withNewDirs);
    bool syncListed();
    bool makeDirectories();
    bool makeFiles();
    void makeFile(Item &item, const sys::DirHandle &from, const sys::DirHandle &to);

    const sys::DirHandle *openDir(DirCursor &cursor, int index) const;
    const sys::DirHandle *openSource(DirCursor &cursor, int index) const;
    // Makes the names durable in the directories `all` picks (new ones too, or installed ones
    // only), but those `except` marks.
    bool syncDirs(bool all, const QString &phase, const std::vector<bool> &except = {});
    bool checkTargets();
    bool commitStep(Item &item, const sys::DirHandle &dir);
    bool undoStep(Item &item, const sys::DirHandle &dir);
    bool undoRespelling(Item &item);
    bool freeOldEntry(Item &item, const sys::DirHandle &dir);
    void freeStagingAside();
    bool replaceWithOwnCopy(const QString &installed);

    QString sourcePath(const Item &item) const;
    QString madeName(const Item &item) const;
    QString madePath(const Item &item) const;
    QString installedPath(const Item &item) const;
    // Where a committed step's old entry lies, in its directory: the part name after an
    // exchange, the backup name after a backup.
    QString oldEntryName(const Item &item) const;
    QString respelledPath(const Item &item) const;
    QString respellViaPath(const Item &item) const;
    quint32 freshNumber();
    bool fail(const QString &phase, const QString &path, int error);
    bool fail(const QString &phase, const QString &path, const QString &reason);

    QString m_staging;
    QString m_install;
    std::vector<Source> m_sources;
    std::vector<Dir> m_dirs;
    std::vector<Item> m_items;
    QStringList m_spellings; // the release's spelling of each respelled entry
    QStringList m_carried;   // list lines of earlier runs whose leftovers are still there
    QString m_ownDir;
    std::unique_ptr<Seal> m_seal;   // the staged release's seal, where there is one
    QHash<QString, int> m_sealed;   // its lines by the key of their path
    std::vector<bool> m_sealSeen;   // which of them the walk found
    // A part that was made, and yet fails the attempt: it differs from the seal, or could not
    // be read for the check.
    struct LateFailure
    {
        size_t item;
        QString phase;
        QString reason;
    };
    std::mutex m_verifyLock;
    std::vector<LateFailure> m_verifyFailures;
    std::atomic<quint32> m_nextNumber{0};
    bool m_leftovers = false; // some own name could not be removed: the list stays
    bool m_finished = false;  // the commit is durable: no rollBack() any more
    bool m_freed = false;
    bool m_unshared = false;
    bool m_stagingKeeps = false; // the staging tree holds what its removal keeps
    QString m_stagingAside;      // the name it was set aside under, in the root
    Failure m_failure;
    std::vector<Failure> m_undoFailures;
};

} // namespace install

#endif // QUILLMOOR_INSTALL_TRANSACTION_H
