// The transaction's phases after the stage (stage.cpp): the sync, the commit and its undo, the
// finish and the freeing of the old release's files. The order of calls and what lies on
// disk between them is what the transaction promises; each change of the disk says so.
#include "transaction.h"

#include "install_p.h"
#include "own_names.h"
#include "parallel.h"
#include "paths.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace install {

namespace {

using sys::Result;
using sys::Type;

// How long the finish waits for an old file that someone still holds, and how often it
// tries again meanwhile.
constexpr int heldFileWaitMs = 2000;
constexpr int heldFileRetryMs = 100;

} // namespace

Transaction::Transaction(const QString &stagingRoot, const QString &installRoot)
    : m_staging(stagingRoot), m_install(installRoot)
{
}

Transaction::~Transaction()
{
    if (m_finished)
        freeOldFiles(false);
    else
        rollBack();
}

bool Transaction::install()
{
    if (stage() && sync() && commit() && finish())
        return true;
    rollBack();
    return false;
}

bool Transaction::run()
{
    if (!install())
        return false;
    unshareStaging();
    freeOldFiles(false);
    return true;
}

// ---- names and paths

quint32 Transaction::freshNumber()
{
    return m_nextNumber.fetch_add(1, std::memory_order_relaxed);
}

QString Transaction::sourcePath(const Item &item) const
{
    return join(m_sources[size_t(item.source)].path, item.name);
}

// A step's part, or an entry's own name inside a new directory.
QString Transaction::madeName(const Item &item) const
{
    return hasPart(item) ? ownName(OwnKind::Part, item.own) : item.name;
}

QString Transaction::madePath(const Item &item) const
{
    return join(m_dirs[size_t(item.dir)].path, madeName(item));
}

QString Transaction::installedPath(const Item &item) const
{
    return join(m_dirs[size_t(item.dir)].installedAs, item.name);
}

QString Transaction::oldEntryName(const Item &item) const
{
    return ownName(item.undo == sys::Undo::Exchange ? OwnKind::Part : OwnKind::Backup, item.own);
}

QString Transaction::respelledPath(const Item &item) const
{
    return join(m_dirs[size_t(item.dir)].installedAs, m_spellings[item.spelling]);
}

// Where a respelling that takes two renames leaves the entry between them.
QString Transaction::respellViaPath(const Item &item) const
{
    return join(m_dirs[size_t(item.dir)].installedAs, respellViaName(m_spellings[item.spelling]));
}

QStringList Transaction::parts() const
{
    QStringList paths;
    for (const Item &item : m_items) {
        if (hasPart(item))
            paths << madePath(item);
    }
    return paths;
}

bool Transaction::fail(const QString &phase, const QString &path, int error)
{
    return fail(phase, path, sys::errorText(error));
}

bool Transaction::fail(const QString &phase, const QString &path, const QString &reason)
{
    if (m_failure.phase.isEmpty())
        m_failure = { phase, path, reason };
    return false;
}

// ---- sync

// Makes the names in every directory `all` picks durable, many at a time (each mostly waits
// for the disk); false with the first failure recorded.
bool Transaction::syncDirs(bool all, const QString &phase, const std::vector<bool> &except)
{
    FirstFailure failure;
    inParallel(m_dirs.size(), waitingDirs, [&](size_t first, size_t end) {
        for (size_t i = first; i < end; ++i) {
            if ((!all && m_dirs[i].isNew) || (i < except.size() && except[i]))
                continue;
            DirCursor cursor;
            const sys::DirHandle *dir = openDir(cursor, int(i));
            if (!dir || !sys::syncDir(*dir))
                failure.record(i, m_dirs[i].path, sys::lastErrorCode());
        }
    });
    return !failure.any() || fail(phase, failure.path(), failure.error());
}

// What the commit installs must be on the disk first, and only that: each part's data (its
// write-back began as it was made) and the names in every directory the attempt made names
// in. Other programs' unwritten data is not waited for. Where the file system's journal
// commit flushes the device (sys::Durability::OneCommit), the parts' write-back is waited
// for and then one commit, forced by the directories' syncs after the marker is made, makes
// them all durable; elsewhere each part is synced on its own.
bool Transaction::sync()
{
    std::vector<sys::Durability> durability(m_dirs.size(), sys::Durability::PerFile);
    {
        DirCursor root, cursor;
        const sys::DirHandle *top = openDir(root, 0);
        for (size_t i = 0; top && i < m_dirs.size(); ++i) {
            if (const sys::DirHandle *dir = openDir(cursor, int(i)))
                durability[i] = sys::durabilityOf(*dir, *top);
        }
    }
    FirstFailure failure;
    inParallel(m_items.size(), waiting, [&](size_t first, size_t end) {
        DirCursor made;
        for (size_t i = first; i < end; ++i) {
            const Item &item = m_items[i];
            if (item.kind != Kind::File) // a link has no data, a directory's names come below
                continue;
            const sys::DirHandle *dir = openDir(made, item.dir);
            const bool durable = dir
                    && (durability[size_t(item.dir)] == sys::Durability::OneCommit
                                ? sys::waitForDataIn(*dir, madeName(item))
                                : sys::syncFileIn(*dir, madeName(item)));
            if (!durable)
                failure.record(i, madePath(item), sys::lastErrorCode());
        }
    });
    if (failure.any()) {
        // A linked part is the staged file itself: one that cannot be read is found by the
        // open this sync makes anyway, and reported as the stage's, as a copy's would be.
        const Item &item = m_items[failure.item()];
        if (item.linked && sys::isAccessDenied(failure.error()))
            return fail(QStringLiteral("stage"), sourcePath(item), failure.error());
        return fail(QStringLiteral("sync"), failure.path(), failure.error());
    }
    // Every target free before the marker appears: nothing changes while a file is held.
    if (!checkTargets())
        return false;
    // The marker is a change made after every part's write-back: the directories' syncs
    // below cannot find the journal with nothing to commit.
    const QString marker = join(m_install, commitMarkerName());
    if (!sys::writeRecord(marker, {}))
        return fail(QStringLiteral("sync"), marker, sys::lastErrorCode());
    // On disk now, for good: every part, and (since the stage) the list of where they are.
    return syncDirs(true, QStringLiteral("sync"));
}

// ---- commit

// Every entry the commit will replace or rename must be free first: a file in use found
// part-way through would mean committing and undoing every step before it, once a second.
bool Transaction::checkTargets()
{
    for (const Item &item : m_items) {
        const QString target = installedPath(item);
        QString reason;
        if ((item.kind == Kind::Respell || (isStep(item) && item.replaces)) && !sys::canReplace(target, &reason))
            return fail(QStringLiteral("commit"), target, reason);
    }
    return true;
}

// Each step has a target of its own, so steps are committed on several threads; a
// respelling follows everything inside its entry, so respellings come last, in list order.
// Where a step fails, the others stop, and the caller undoes whatever was committed.
bool Transaction::commit()
{
    sys::allowRenameRetries();
    // On disk now: the marker; every part Made. From here on a killed run leaves some steps
    // Committed, which the next start completes by installing again.
    FirstFailure failure;
    inParallel(m_items.size(), computing(), [&](size_t first, size_t end) {
        DirCursor installed;
        for (size_t i = first; i < end && !failure.any(); ++i) {
            Item &item = m_items[i];
            if (!isStep(item))
                continue;
            const sys::DirHandle *dir = openDir(installed, item.dir);
            if (!dir || !commitStep(item, *dir))
                failure.record(i, installedPath(item), sys::lastErrorCode());
        }
    });
    if (failure.any())
        return fail(QStringLiteral("commit"), failure.path(), failure.error());
    for (Item &item : m_items) {
        if (item.kind != Kind::Respell)
            continue;
        if (!sys::respell(installedPath(item), respelledPath(item), respellViaPath(item)))
            return fail(QStringLiteral("commit"), installedPath(item), sys::lastErrorCode());
        // On disk now: the entry under the release's spelling.
        item.state = State::Committed;
    }
    return true;
}

// The commit of one step, in its directory; undoStep() mirrors it.
bool Transaction::commitStep(Item &item, const sys::DirHandle &dir)
{
    const QString part = madeName(item);
    bool committed;
    if (item.kind == Kind::Remove) {
        committed = sys::renameToFreeNameIn(dir, item.name, ownName(OwnKind::Backup, item.own));
        item.undo = sys::Undo::Backup;
    } else if (item.replaces) {
        committed = sys::replaceIn(dir, part, item.name, ownName(OwnKind::Backup, item.own),
                                   ownName(OwnKind::Aside, item.own), &item.undo)
                == Result::Ok;
    } else {
        committed = sys::renameToFreeNameIn(dir, part, item.name);
    }
    // On disk now, where it worked: the target holds the new entry, the old one lies where
    // item.undo says (the table at sys::Undo; oldEntryName()); where it failed, nothing
    // changed.
    if (committed)
        item.state = State::Committed;
    return committed;
}

// ---- undo

// Undoes one committed step exactly as its commit made it, in the same open directory:
// the old entry back at the target, from where oldEntryName() says it lies (an exchange
// swapped back, a backup renamed back, a removed entry back from its backup name); a new
// name back under its part name.
bool Transaction::undoStep(Item &item, const sys::DirHandle &dir)
{
    bool undone;
    if (item.kind == Kind::Remove)
        undone = sys::renameToFreeNameIn(dir, oldEntryName(item), item.name);
    else if (item.replaces)
        undone = sys::undoReplaceIn(dir, item.undo, madeName(item), item.name, ownName(OwnKind::Backup, item.own));
    else
        undone = sys::renameToFreeNameIn(dir, item.name, madeName(item));
    // On disk now, where it worked: the target holds the old entry again (or nothing, for a
    // new name), the part name the new entry after an exchange or a new name. Where it did
    // not: as after the commit; the next attempt removes the part or backup that holds the
    // old entry and installs the new one again.
    item.state = undone ? State::Undone : State::UndoFailed;
    return undone;
}

// A respelling is undone by the renames that made it, backwards.
bool Transaction::undoRespelling(Item &item)
{
    const bool undone = sys::respell(respelledPath(item), installedPath(item), respellViaPath(item));
    // On disk now, where it worked: the entry under its old spelling.
    item.state = undone ? State::Undone : State::UndoFailed;
    return undone;
}

void Transaction::rollBack()
{
    if (m_finished)
        return;
    // In reverse list order: a respelling comes after the steps inside its entry.
    sys::allowRenameRetries();
    DirCursor installed;
    for (auto item = m_items.rbegin(); item != m_items.rend(); ++item) {
        if (item->state != State::Committed)
            continue;
        bool undone;
        if (item->kind == Kind::Respell) {
            undone = undoRespelling(*item);
        } else {
            // A step must not stay committed for want of a descriptor: where its directory
            // cannot be opened again, its names go by the path.
            const sys::DirHandle *dir = openDir(installed, item->dir);
            undone = undoStep(*item, dir ? *dir : sys::byPath(m_dirs[size_t(item->dir)].path));
        }
        if (!undone)
            m_undoFailures.push_back({ QStringLiteral("undo"), installedPath(*item), sys::errorText(sys::lastErrorCode()) });
    }
    bool clean = !m_leftovers;
    for (const Item &item : m_items) {
        switch (item.state) {
        case State::Planned:
            break; // nothing on disk
        case State::Made:
        case State::Undone:
            // A respelling has no part: its entry is the installed one. An entry inside a new
            // directory goes with that directory's part.
            if (hasPart(item))
                clean = (item.kind == Kind::Dir ? sys::removeTree(madePath(item)) : sys::removeFile(madePath(item)))
                        && clean;
            break;
        case State::Committed: // undone above: not reached
        case State::UndoFailed:
        case State::Freed:
            clean = false; // the list keeps the names the next start must see to
            break;
        }
    }
    clean = sys::removeFile(join(m_install, commitMarkerName())) && clean;
    // On disk now: the old release, with no part, backup or marker of this attempt where
    // `clean`; otherwise what is left is listed for the next start.
    if (clean)
        sys::removeFile(join(m_install, dirListName()));
    else if (!m_dirs.empty())
        writeDirList(true);
    m_items.clear();
    m_dirs.clear();
    m_sources.clear();
    m_spellings.clear();
    m_finished = true;
    m_freed = true;
}

// ---- finish

bool Transaction::finish()
{
    // The new names must be on disk before anything old goes: from here on the attempt is
    // never rolled back.
    if (!syncDirs(false, QStringLiteral("finish")))
        return false;
    m_finished = true;
    if (!sys::removeFile(join(m_install, commitMarkerName())))
        m_leftovers = true;
    // On disk now: every step Committed for good, no marker; the old entries under part or
    // backup names, listed in ".qu-dirs".
    return true;
}

bool Transaction::moveStagingAside()
{
    if (m_stagingKeeps)
        return false;
    // Where a running program's file cannot lose a name (Windows), the staged names of linked
    // files go now, before the main application runs from them.
    if (!sys::runningFilesLoseNames())
        unshareStaging();
    const quint32 number = freshNumber();
    DirCursor root;
    const sys::DirHandle *dir = openDir(root, 0);
    if (!dir || relativeTo(m_install, parentOf(m_staging)) != QLatin1String(".")
        || !sys::renameToFreeNameIn(*dir, nameOf(m_staging), ownName(OwnKind::Tree, number)))
        return false; // on another file system, say: removed where it is
    // On disk (once the root's names are): the staging tree under an own name in the root,
    // which every start sweeps; its linked names still share data with installed files until
    // it is freed.
    m_stagingAside = ownName(OwnKind::Tree, number);
    return true;
}

// A linked file is one file with two names, one installed, one staged: the staged one goes,
// so that nothing left in the staging tree (its removal can stop part-way) reaches the
// installation. Where it cannot go, the installed file becomes a copy of its own. Through
// the directories as the walk listed them: one swapped for a link meanwhile (the staging tree
// may be writable by others) leads nowhere.
void Transaction::unshareStaging()
{
    if (!m_finished || m_unshared)
        return;
    m_unshared = true;
    std::vector<size_t> kept;
    std::mutex keptLock;
    inParallel(m_items.size(), waiting, [&](size_t first, size_t end) {
        DirCursor staged;
        for (size_t i = first; i < end; ++i) {
            const Item &item = m_items[i];
            if (!item.linked)
                continue;
            const sys::DirHandle *handle = openSource(staged, item.source);
            if (!handle || !sys::removeFileIn(*handle, item.name)) {
                const std::lock_guard<std::mutex> guard(keptLock);
                kept.push_back(i);
            }
        }
    });
    for (const size_t i : kept) {
        if (!replaceWithOwnCopy(installedPath(m_items[i])))
            m_leftovers = true; // its part, if one is left; the file itself stays shared
    }
}

bool Transaction::replaceWithOwnCopy(const QString &installed)
{
    Item copy;
    copy.own = freshNumber();
    copy.replaces = true;
    const QString part = ownName(OwnKind::Part, copy.own), name = nameOf(installed);
    sys::DirHandle dir;
    if (!sys::openDir(parentOf(installed), &dir))
        return false;
    bool copied = sys::copyFile(installed, join(parentOf(installed), part)) == Result::Ok;
    copied = copied && sys::syncFileIn(dir, part)
            && sys::replaceIn(dir, part, name, ownName(OwnKind::Backup, copy.own), ownName(OwnKind::Aside, copy.own),
                              &copy.undo)
                    == Result::Ok;
    // On disk now, where it worked: the installed name holds the copy; the shared file lies
    // where oldEntryName() says, and goes. Where it did not, the part goes.
    if (!sys::removeFileIn(dir, copied ? oldEntryName(copy) : part))
        m_leftovers = true;
    sys::closeDir(&dir);
    return copied;
}

// ---- free

// The staging tree set aside before the launch goes last, a branch per thread; what will
// not go stays under its own name in the root, which the next start sweeps.
void Transaction::freeStagingAside()
{
    if (m_stagingAside.isEmpty())
        return;
    sys::DirHandle root, tree;
    bool notDir = false;
    if (!sys::openDir(m_install, &root))
        return;
    if (sys::openDirIn(root, m_stagingAside, &tree, &notDir)) {
        std::vector<sys::Entry> entries;
        sys::listDir(tree, entries);
        inParallel(entries.size(), waitingDirs, [&](size_t first, size_t end) {
            static thread_local bool lowered = false;
            if (!lowered)
                lowered = sys::lowerIoPriority();
            for (size_t i = first; i < end; ++i)
                sys::removeTreeIn(tree, entries[i].name, [](const sys::Entry &) { return false; }, false);
        });
        sys::closeDir(&tree);
    }
    sys::RemovalStop stop;
    if (!sys::removeTreeIn(root, m_stagingAside, [](const sys::Entry &) { return false; }, false, &stop))
        reportRemovalStop(stop);
    sys::closeDir(&root);
}

bool Transaction::freeOldEntry(Item &item, const sys::DirHandle &dir)
{
    const bool gone = item.tree
            ? sys::removeTreeIn(dir, oldEntryName(item), [](const sys::Entry &) { return false; }, false)
            : sys::removeFileIn(dir, oldEntryName(item));
    if (!gone)
        return false;
    item.state = State::Freed;
    return true;
}

void Transaction::freeOldFiles(bool inBackground)
{
    if (!m_finished || m_freed)
        return;
    m_freed = true;
    std::vector<size_t> held;  // old entries another program still holds
    std::vector<std::pair<size_t, int>> kept; // old entries that would not go, and why
    std::vector<size_t> moved; // old entries whose directory is no longer where it was
    std::mutex heldLock;
    // Through the directories as the walk listed them, each old entry where its Undo says.
    // Freeing a file's blocks is most of this, and most of that is waiting for the disk: many
    // removals at a time.
    inParallel(m_items.size(), waiting, [&](size_t first, size_t end) {
        static thread_local bool lowered = false;
        if (inBackground && !lowered)
            lowered = sys::lowerIoPriority();
        DirCursor installed;
        for (size_t i = first; i < end; ++i) {
            Item &item = m_items[i];
            if (item.state != State::Committed || item.undo == sys::Undo::None)
                continue;
            const sys::DirHandle *dir = openDir(installed, item.dir);
            if (dir && freeOldEntry(item, *dir))
                continue;
            const int error = sys::lastErrorCode();
            const std::lock_guard<std::mutex> guard(heldLock);
            if (!dir)
                moved.push_back(i);
            else if (sys::isInUse(error))
                held.push_back(i);
            else
                kept.emplace_back(i, error);
        }
    });
    // An old file someone still holds (a reader about to let go, a virus scanner) is waited
    // for a moment, so that no backup outlives a finished update; past that, the next start
    // removes it.
    std::sort(held.begin(), held.end());
    for (int waited = 0; !held.empty() && waited < heldFileWaitMs; waited += heldFileRetryMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(heldFileRetryMs));
        DirCursor installed;
        held.erase(std::remove_if(held.begin(), held.end(),
                                  [&](size_t i) {
                                      const sys::DirHandle *dir = openDir(installed, m_items[i].dir);
                                      return dir && freeOldEntry(m_items[i], *dir);
                                  }),
                   held.end());
    }
    // The application, running by now, may have moved a directory (a migration at its start):
    // the old entries went with it, somewhere in the installation, where the sweep finds
    // them (and syncs what it removed).
    std::vector<bool> movedDirs(m_dirs.size());
    for (const size_t i : moved)
        movedDirs[size_t(m_items[i].dir)] = true;
    if (!moved.empty() && !removeLeftoversEverywhere(m_install, m_staging))
        m_leftovers = true;
    for (const size_t i : held)
        kept.emplace_back(i, -1);
    for (const auto &[i, error] : kept) {
        m_leftovers = true;
        report({ QStringLiteral("cleanup"), join(m_dirs[size_t(m_items[i].dir)].path, oldEntryName(m_items[i])),
                 (error == -1 ? QStringLiteral("in use by another program") : sys::errorText(error))
                         + QStringLiteral("; the next start removes it") });
    }
    freeStagingAside();
    // The list goes once those removals are on disk too: a power cut must not leave old data
    // under own names that no list points to. Where some would not go, it stays and names
    // every directory, so that a later run removes them.
    if (m_leftovers) {
        writeDirList(true);
        // One more sweep of every directory listed (a leftover of an earlier run, a part a
        // holder kept through an undo), and for a moment more where something stays, as for
        // old files: what still stays is listed for the next start.
        bool held = false;
        for (int waited = 0; !removeLeftoversListed(m_install, m_staging, {}, false, &held).isEmpty() && held
             && waited < heldFileWaitMs;
             waited += heldFileRetryMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(heldFileRetryMs));
    } else if (syncDirs(false, QStringLiteral("finish"), movedDirs)) {
        sys::removeFile(join(m_install, dirListName()));
    }
}

} // namespace install
