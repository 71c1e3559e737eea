// The transaction's first phase: a sealed release's seal read, the staged tree walked and
// every decision taken (each entry checked against the seal, the removes planned), then the
// parts made beside their targets (linked or copied, a sealed file hashed as it is read), on
// every core.
#include "transaction.h"

#include "own_names.h"
#include "parallel.h"
#include "paths.h"
#include "sha256.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>

namespace install {

using sys::Result;
using sys::Type;

bool Transaction::stage()
{
    sys::forgetRefusals(); // what this run learns about the file systems is its own
    // The roots may be links (a staging tree on another disk).
    for (const QString &root : { m_staging, m_install }) {
        const Type type = sys::typeOf(root, true);
        if (type == Type::Missing)
            return fail(QStringLiteral("stage"), root, sys::lastErrorCode());
        if (type != Type::Dir)
            return fail(QStringLiteral("stage"), root, QStringLiteral("not a directory"));
    }
    // What earlier runs left where they could not remove it stays listed.
    m_carried = removeLeftoversListed(m_install, m_staging, {}, false);
    m_leftovers = !m_carried.isEmpty();
    m_sources.push_back({ m_staging, {} });
    addDir(m_install, m_install, false);
    // First every decision (a sealed release checked against its seal, name by name), then
    // the list of where own names will be, on disk before any of them is (a power cut must
    // not leave names of ours that no list points to), then the names, each staged file
    // checked against its seal as it is linked or copied.
    if (!loadSeal() || !planDir(0, 0) || !allSealedStaged()
        || !planRemovals(m_seal ? m_seal->removes : QStringList()))
        return false;
    return writeDirList(false) && syncListed() && makeDirectories() && makeFiles();
}

namespace {

// No seal of a release comes near this: a line per entry of the release.
constexpr qint64 sealLimit = qint64(256) << 20;

// Why a seal may not remove `path` from this installation: the staging tree, or the
// updater's own directory, anything above it, or the updater in it.
QString refusedHere(const QString &path, const QString &staging, const QString &ownDir, const QString &program)
{
    const QString key = sys::nameKey(path);
    const auto isOrHolds = [&key](const QString &relative) {
        const QString other = sys::nameKey(relative);
        return key == other || other.startsWith(key + QLatin1Char('/'));
    };
    if (isOrHolds(staging) || key.startsWith(sys::nameKey(staging) + QLatin1Char('/')))
        return QStringLiteral("the staging tree");
    if (!ownDir.isEmpty() && isOrHolds(ownDir))
        return QStringLiteral("the updater's own directory");
    if (!program.isEmpty() && key == sys::nameKey(program))
        return QStringLiteral("the updater itself");
    return QString();
}

} // namespace

bool Transaction::loadSeal()
{
    const QString path = join(m_staging, sealFileName());
    sys::DirHandle dir;
    if (!sys::openDir(m_staging, &dir))
        return fail(QStringLiteral("verify"), m_staging, sys::lastErrorCode());
    QByteArray text;
    // Room for it at once: a seal of a large release is megabytes, and growing into it
    // would hold up to twice that at the moment it is parsed. Only a hint: where Qt cannot
    // name the path, the text grows as it is read.
    text.reserve(int(std::min(QFileInfo(path).size(), sealLimit)));
    qint64 size = 0;
    bool changed = false;
    const bool read = sys::readFileIn(dir, sealFileName(), [&text](const char *data, size_t n) {
        if (text.size() + qint64(n) > sealLimit)
            return false;
        text.append(data, int(n));
        return true;
    }, &size, &changed);
    const int error = sys::lastErrorCode();
    sys::closeDir(&dir);
    // Only a seal that is not there makes a release unsealed; one that cannot be read (or a
    // directory, a FIFO at its name) fails the attempt.
    if (!read && !changed && size == 0 && sys::isNotFound(error))
        return true;
    if (!read) {
        return fail(QStringLiteral("verify"), path,
                    size >= sealLimit ? QStringLiteral("larger than any seal")
                            : changed ? QStringLiteral("changed while it was read") : sys::errorText(error));
    }
    auto seal = std::make_unique<Seal>();
    QString problem;
    if (!parseSeal(text, seal.get(), &problem))
        return fail(QStringLiteral("verify"), path, QStringLiteral("damaged seal: ") + problem);
    text = QByteArray(); // read: its memory is the index's now
    QString ownDir, program;
    if (!m_ownDir.isEmpty() && sys::ownExecutable(&program)) {
        ownDir = relativeTo(m_install, m_ownDir);
        program = ownDir + QLatin1Char('/') + nameOf(program);
    }
    for (const QString &remove : seal->removes) {
        QString refused = refusedRemovePath(remove);
        if (refused.isEmpty())
            refused = refusedHere(remove, relativeTo(m_install, m_staging), ownDir, program);
        if (!refused.isEmpty()) {
            return fail(QStringLiteral("verify"), path,
                        QStringLiteral("damaged seal: it removes ") + remove + QStringLiteral(": ") + refused);
        }
    }
    m_sealed.reserve(int(seal->entries.size()));
    for (size_t i = 0; i < seal->entries.size(); ++i)
        m_sealed.insert(sys::nameKey(seal->entries[i].path), int(i));
    m_sealSeen.assign(seal->entries.size(), false);
    m_seal = std::move(seal);
    return true;
}

int Transaction::sealedLine(int source, const QString &name, const sys::Entry &entry)
{
    const QString dir = relativeTo(m_staging, m_sources[size_t(source)].path);
    const QString path = dir == QLatin1String(".") ? name : dir + QLatin1Char('/') + name;
    const int line = m_sealed.value(sys::nameKey(path), -1);
    const SealedEntry::Kind kind = entry.type == Type::Dir ? SealedEntry::Kind::Dir
            : entry.type == Type::Link                     ? SealedEntry::Kind::Link
                                                           : SealedEntry::Kind::File;
    const QString staged = join(m_sources[size_t(source)].path, name);
    if (line < 0) {
        fail(QStringLiteral("verify"), staged, QStringLiteral("not in the release's seal"));
        return -1;
    }
    if (m_seal->entries[size_t(line)].kind != kind) {
        fail(QStringLiteral("verify"), staged, QStringLiteral("sealed as another kind of entry"));
        return -1;
    }
    m_sealSeen[size_t(line)] = true;
    return line;
}

bool Transaction::allSealedStaged()
{
    for (size_t i = 0; i < m_sealSeen.size(); ++i) {
        if (!m_sealSeen[i]) {
            return fail(QStringLiteral("verify"), join(m_staging, m_seal->entries[i].path),
                        QStringLiteral("in the release's seal, not staged"));
        }
    }
    return true;
}

QString Transaction::checkAgainstSeal(const Item &item, qint64 size, const QByteArray &sha256, bool changed) const
{
    const SealedEntry &sealed = m_seal->entries[size_t(item.sealed)];
    if (changed)
        return QStringLiteral("changed while it was read");
    if (size != sealed.size)
        return QStringLiteral("differs from its seal: %1 bytes, sealed %2").arg(size).arg(sealed.size);
    if (sha256 != sealed.sha256)
        return QStringLiteral("differs from its seal: another SHA-256");
    return QString();
}

QString Transaction::releaseVersion() const
{
    return m_seal ? m_seal->version : QString();
}

bool Transaction::syncListed()
{
    DirCursor root;
    const sys::DirHandle *dir = openDir(root, 0);
    if (!dir || !sys::syncFileIn(*dir, dirListName()) || !sys::syncDir(*dir))
        return fail(QStringLiteral("stage"), join(m_install, dirListName()), sys::lastErrorCode());
    return true;
}

int Transaction::addDir(const QString &path, const QString &installedAs, bool isNew)
{
    m_dirs.push_back({ path, installedAs, {}, isNew });
    return int(m_dirs.size()) - 1;
}

// Plans the entries of the staged directory m_sources[source] for the directory m_dirs[dir].
bool Transaction::planDir(int source, int dir)
{
    const QString sourceDir = m_sources[size_t(source)].path;
    const Dir target = m_dirs[size_t(dir)];
    std::vector<sys::Entry> staged;
    if (!sys::list(sourceDir, staged, &m_sources[size_t(source)].id))
        return fail(QStringLiteral("stage"), sourceDir, sys::lastErrorCode());

    // Installed entries by their key: the name, or where names ignore case (Windows) its
    // case-folded form, so that a release that changes only the case of a name replaces the
    // installed entry and gives it the release's spelling.
    QHash<QString, sys::Entry> installed;
    if (!target.isNew) {
        std::vector<sys::Entry> present;
        if (!sys::list(target.path, present, &m_dirs[size_t(dir)].id))
            return fail(QStringLiteral("stage"), target.path, sys::lastErrorCode());
        if (removeLeftoversIn(target.path, present)) {
            present.clear();
            if (!sys::list(target.path, present, &m_dirs[size_t(dir)].id))
                return fail(QStringLiteral("stage"), target.path, sys::lastErrorCode());
        }
        installed.reserve(int(present.size()));
        for (sys::Entry &entry : present) {
            if (!isOwnName(entry.name))
                installed.insert(sys::nameKey(entry.name), std::move(entry));
        }
    }
    QSet<QString> stagedKeys; // a case-sensitive staging tree may spell one name twice
    for (const sys::Entry &entry : staged) {
        // Hidden and system entries are not part of the release; nor is anything named like
        // the updater's own entries (hidden on Unix anyway, and removed as a leftover). The
        // staging tree's removal keeps the first two, except the updater's own records at its
        // top, which go with it.
        if (entry.hidden || entry.type == Type::Other || isOwnName(entry.name)) {
            if ((entry.hidden || entry.type == Type::Other) && !(source == 0 && isOwnName(entry.name)))
                m_stagingKeeps = true;
            continue;
        }
        const QString refused = sys::refusedName(entry.name);
        if (!refused.isEmpty())
            return fail(QStringLiteral("stage"), join(sourceDir, entry.name), refused);
        const QString key = sys::nameKey(entry.name);
        if (stagedKeys.contains(key))
            return fail(QStringLiteral("stage"), join(sourceDir, entry.name),
                        QStringLiteral("another entry of the release differs only in case"));
        stagedKeys.insert(key);
        const int sealed = m_seal ? sealedLine(source, entry.name, entry) : -1;
        if (m_seal && sealed < 0)
            return false;
        const sys::Entry current = installed.value(key, sys::Entry { entry.name, Type::Missing, false });
        const size_t made = m_items.size();
        if (!planEntry(entry, source, dir, current))
            return false;
        if (entry.type != Type::Dir && m_items.size() > made)
            m_items[made].sealed = sealed;
        if (current.name != entry.name)
            addRespell(dir, current.name, entry.name);
    }
    return true;
}

// The installed entry `from` takes the release's spelling `to` once everything inside it
// is committed.
void Transaction::addRespell(int dir, const QString &from, const QString &to)
{
    Item item;
    item.name = from;
    item.dir = dir;
    item.kind = Kind::Respell;
    item.state = State::Made; // nothing to make
    item.spelling = int(m_spellings.size());
    m_spellings << to;
    m_items.push_back(std::move(item));
}

bool Transaction::planRemovals(const QStringList &paths)
{
    // Each path once; one inside a directory that goes whole goes with it.
    QSet<QString> removed;
    QStringList sorted = paths;
    sorted.sort();
    QHash<QString, int> installedDirs;
    for (size_t i = 0; i < m_dirs.size(); ++i) {
        if (!m_dirs[i].isNew)
            installedDirs.insert(m_dirs[i].installedAs, int(i));
    }
    QHash<int, QHash<QString, sys::Entry>> listed; // each parent's entries by key, listed once
    for (const QString &path : sorted) {
        bool inside = false;
        for (int slash = int(path.indexOf(QLatin1Char('/'))); slash > 0 && !inside;
             slash = int(path.indexOf(QLatin1Char('/'), slash + 1)))
            inside = removed.contains(path.left(slash));
        if (inside || removed.contains(path))
            continue;
        removed.insert(path);
        const int slash = int(path.lastIndexOf(QLatin1Char('/')));
        const QString parent = slash < 0 ? m_install : join(m_install, path.left(slash));
        int dir = installedDirs.value(parent, -1);
        const bool walked = dir >= 0;
        if (!walked) {
            sys::DirHandle handle;
            sys::FileId id;
            const bool isDir = sys::typeOf(parent, true) == Type::Dir && sys::openDir(parent, &handle)
                    && sys::dirId(handle, &id);
            sys::closeDir(&handle);
            if (!isDir)
                continue; // nothing installed there
            dir = addDir(parent, parent, false);
            m_dirs[size_t(dir)].id = id;
            installedDirs.insert(parent, dir);
        }
        if (!listed.contains(dir)) {
            std::vector<sys::Entry> entries;
            if (!sys::list(parent, entries))
                return fail(QStringLiteral("stage"), parent, sys::lastErrorCode());
            // A directory the walk did not pass: what earlier runs left there goes first, and
            // its numbers are not used again meanwhile.
            if (!walked && removeLeftoversIn(parent, entries)) {
                entries.clear();
                if (!sys::list(parent, entries))
                    return fail(QStringLiteral("stage"), parent, sys::lastErrorCode());
            }
            QHash<QString, sys::Entry> &byKey = listed[dir];
            for (sys::Entry &entry : entries)
                byKey.insert(sys::nameKey(entry.name), std::move(entry));
        }
        // Found by its key, so that it keeps its installed spelling through an undo.
        const sys::Entry installed = listed[dir].value(sys::nameKey(path.mid(slash + 1)),
                                                       sys::Entry { QString(), Type::Missing, false });
        if (installed.type == Type::Missing || isOwnName(installed.name))
            continue; // a remove line that names nothing installed is no error
        Item item;
        item.name = installed.name;
        item.dir = dir;
        item.kind = Kind::Remove;
        item.state = State::Made; // nothing to make
        item.replaces = true;
        item.tree = installed.type == Type::Dir;
        item.own = freshNumber();
        m_items.push_back(std::move(item));
    }
    return true;
}

// Removes what a killed attempt left in `dir`: never complete, never installed as such.
// What cannot go yet (a file still in use on Windows) goes in a later run; until then its
// number is not used again. True when an entry was given back its name (the listing is
// then out of date).
bool Transaction::removeLeftoversIn(const QString &dir, const std::vector<sys::Entry> &entries)
{
    bool renamed = false;
    for (const sys::Entry &entry : entries) {
        quint32 number = 0;
        const bool respelled = !respellingTarget(entry.name).isEmpty();
        if (!respelled && !parseOwnName(entry.name, &number))
            continue;
        if (clearLeftover(dir, entry)) {
            renamed = renamed || respelled;
            continue;
        }
        m_leftovers = true;
        if (number >= m_nextNumber.load())
            m_nextNumber.store(number + 1);
    }
    return renamed;
}

// `installed` is the entry the installation has under that name (of type Missing if none).
// A file takes the installed spelling until its respelling: names ignore case where they can
// differ, so the staged file is found by it too.
bool Transaction::planEntry(const sys::Entry &entry, int source, int dir, const sys::Entry &installed)
{
    if (entry.type == Type::Dir)
        return planDirectory(entry.name, installed, source, dir);
    if (installed.type == Type::Dir)
        return fail(QStringLiteral("stage"), join(m_dirs[size_t(dir)].installedAs, installed.name),
                    QStringLiteral("a directory is where the release has a file"));
    Item item;
    item.name = installed.name;
    item.source = source;
    item.dir = dir;
    item.kind = entry.type == Type::Link ? Kind::Link : Kind::File;
    item.replaces = installed.type != Type::Missing;
    if (inInstalledDir(item))
        item.own = freshNumber();
    m_items.push_back(std::move(item));
    return true;
}

bool Transaction::planDirectory(const QString &stagedName, const sys::Entry &installed, int source, int dir)
{
    const Dir parent = m_dirs[size_t(dir)];
    const int stagedDir = int(m_sources.size());
    m_sources.push_back({ join(m_sources[size_t(source)].path, stagedName), {} });
    const QString name = installed.name;
    const QString target = join(parent.path, name);
    if (!parent.isNew) {
        // An installed directory, or a link the installation holds to one: the release goes
        // into it (an administrator may have moved a directory to another disk).
        if (installed.type == Type::Dir
            || (installed.type == Type::Link && sys::typeOf(target, true) == Type::Dir))
            return planDir(stagedDir, addDir(target, target, false));
        if (installed.type != Type::Missing)
            return fail(QStringLiteral("stage"), target,
                        QStringLiteral("a file is where the release has a directory"));
    }
    // A directory the installation lacks: made under a part name and filled there, it
    // appears whole with one rename; inside it, everything has its own name at once.
    Item item;
    item.name = name;
    item.source = source;
    item.dir = dir;
    item.kind = Kind::Dir;
    if (inInstalledDir(item))
        item.own = freshNumber();
    const QString made = madePath(item);
    m_items.push_back(std::move(item));
    return planDir(stagedDir, addDir(made, join(parent.installedAs, name), true));
}

bool Transaction::writeDirList(bool withNewDirs)
{
    QStringList lines = m_carried;
    QSet<QString> listed(m_carried.begin(), m_carried.end());
    for (const Dir &dir : m_dirs) {
        if (dir.isNew && !withNewDirs)
            continue;
        const QString path = relativeTo(m_install, dir.installedAs);
        if (listed.contains(path))
            continue;
        listed.insert(path);
        lines << dirListLine(path);
        // A new directory is the attempt's own: the application has had no chance to move it.
        if (!dir.isNew)
            lines << dirIdentityLine(path, dir.id);
    }
    const QString list = join(m_install, dirListName());
    return sys::writeRecord(list, lines, join(m_install, newRecordName(dirListName())))
            || fail(QStringLiteral("stage"), list, sys::lastErrorCode());
}

bool Transaction::makeDirectories()
{
    // In list order, which has every directory before what it holds.
    DirCursor cursor;
    for (Item &item : m_items) {
        if (item.kind != Kind::Dir)
            continue;
        // Every own name was freed or skipped by the walk, so a taken one is a failure.
        const sys::DirHandle *parent = openDir(cursor, item.dir);
        if (!parent || sys::makeDirIn(*parent, madeName(item)) != Result::Ok)
            return fail(QStringLiteral("stage"), madePath(item), sys::lastErrorCode());
        // On disk now: the new directory, empty, at its part name (or inside a new one).
        item.state = State::Made;
    }
    return true;
}

// The files' links and copies, most of the work, run on every core (several directories at
// a time, one thread per run of files, each run mostly in one directory).
bool Transaction::makeFiles()
{
    // A sealed release's files are hashed as they are made, and a release's large files lie
    // side by side: a file at a time per thread, so that they spread over the threads.
    Sharing sharing = computing();
    if (m_seal)
        sharing.run = 1;
    inParallel(m_items.size(), sharing, [this](size_t first, size_t end) {
        DirCursor sources, made;
        for (size_t i = first; i < end; ++i) {
            Item &item = m_items[i];
            if (item.kind != Kind::File && item.kind != Kind::Link)
                continue;
            const sys::DirHandle *from = openSource(sources, item.source);
            const sys::DirHandle *to = from ? openDir(made, item.dir) : nullptr;
            if (from && to) {
                makeFile(item, *from, *to);
            } else {
                item.sourceFailed = !from;
                item.error = sys::lastErrorCode();
            }
        }
    });
    for (const Item &item : m_items) {
        if (item.state != State::Made)
            return fail(QStringLiteral("stage"), item.sourceFailed ? sourcePath(item) : madePath(item),
                        item.error);
    }
    if (!m_verifyFailures.empty()) {
        const auto first = std::min_element(m_verifyFailures.begin(), m_verifyFailures.end(),
                                             [](const LateFailure &a, const LateFailure &b) { return a.item < b.item; });
        return fail(first->phase, sourcePath(m_items[first->item]), first->reason);
    }
    // Checked: only the version and the removes are needed from here on.
    if (m_seal) {
        m_seal->entries = {};
        m_sealed = {};
        m_sealSeen = {};
    }
    return true;
}

// A hard link to the staged file where that works, a copy otherwise, or for a staged link a
// link with the same text.
void Transaction::makeFile(Item &item, const sys::DirHandle &from, const sys::DirHandle &to)
{
    const QString made = madeName(item);
    bool sealed = item.sealed >= 0;
    QString differs;
    Result result;
    if (item.kind == Kind::Link) {
        QString text;
        if (sealed && (!sys::readLinkIn(from, item.name, &text) || text != m_seal->entries[size_t(item.sealed)].target))
            differs = QStringLiteral("differs from its seal: another link text");
        result = sys::copyLinkIn(from, item.name, to, made);
    } else {
        sys::StagedFile file;
        // A sealed file's bytes are hashed as they are read once: from the part a link made
        // (the staged file itself), or on their way through a copy.
        Sha256 hash;
        qint64 size = 0;
        bool changed = false;
        const sys::DataSink sink = [&hash, &size](const char *data, size_t n) {
            size += qint64(n);
            return hash.add(data, n);
        };
        if (!sys::openStagedFile(from, item.name, &file)) {
            result = Result::Failed;
            item.sourceFailed = true;
        } else {
            result = sys::linkStagedFile(file, from, item.name, to, made);
            item.linked = result == Result::Ok;
            if (result == Result::Unsupported)
                result = sys::copyStagedFile(file, from, item.name, to, made, sealed ? &sink : nullptr);
            else if (result == Result::Ok && sealed) {
                // The part is made: whatever the read finds, it stays Made, so that a failed
                // attempt removes it.
                qint64 read = 0;
                if (!sys::readFileIn(to, made, sink, &read, &changed) && !changed) {
                    const std::lock_guard<std::mutex> guard(m_verifyLock);
                    m_verifyFailures.push_back({ size_t(&item - m_items.data()), QStringLiteral("stage"),
                                                 sys::errorText(sys::lastErrorCode()) });
                    sealed = false;
                }
            }
        }
        if (result != Result::Ok)
            item.error = sys::lastErrorCode();
        else if (sealed)
            differs = checkAgainstSeal(item, size, hash.finish(), changed);
    }
    if (!differs.isEmpty()) {
        const std::lock_guard<std::mutex> guard(m_verifyLock);
        m_verifyFailures.push_back({ size_t(&item - m_items.data()), QStringLiteral("verify"), differs });
    }
    // On disk now, where it worked: the new entry at its part name (a second name of the
    // staged file where linked), its data on the way to the disk; where it failed, nothing.
    if (result == Result::Ok)
        item.state = State::Made;
    else if (item.error == 0)
        item.error = sys::lastErrorCode();
}

// ---- the directories the work goes through

const sys::DirHandle *DirCursor::at(int index, const QString &path, const sys::FileId *id)
{
    if (index != m_index) {
        sys::closeDir(&m_dir);
        m_index = index;
        m_valid = sys::openDir(path, &m_dir, id);
    }
    return m_valid ? &m_dir : nullptr;
}

const sys::DirHandle *Transaction::openDir(DirCursor &cursor, int index) const
{
    const Dir &dir = m_dirs[size_t(index)];
    return cursor.at(index, dir.path, dir.isNew ? nullptr : &dir.id); // a new one is ours alone
}

const sys::DirHandle *Transaction::openSource(DirCursor &cursor, int index) const
{
    const Source &source = m_sources[size_t(index)];
    return cursor.at(index, source.path, &source.id);
}

} // namespace install
