// The updater's own names and the sweep of what earlier runs left under them.
#include "own_names.h"

#include "install_p.h"
#include "seal.h"
#include "paths.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace install {

namespace {

using sys::Type;

const char ownPrefix[] = ".qu-";
const char commitMarker[] = ".qu-commit";
const char respellPrefix[] = ".qu-s.";
const char newRecordPrefix[] = ".qu-n.";
const char dirList[] = ".qu-dirs";
const char lockFile[] = ".qu-lock";
const char sealFile[] = ".qu-release";
const char statusFile[] = ".qu-status";
const char statusTemporary[] = ".qu-status-new";
constexpr int ownKindAt = int(sizeof ownPrefix) - 1;

// The list's line for the installation root itself.
const char rootLine[] = ".";

// No list of ours comes near this: a line per directory of a release.
constexpr qint64 dirListLimit = 16 << 20;

bool isOwnNameOrLock(const QString &name)
{
    return isOwnName(name) || name == QLatin1String(lockFile);
}

// A line of the list names a directory below the installation root, or the root itself
// ("."); anything else there is not ours to follow, nor is a path through a name of our own
// (a part or backup holding a link, say).
bool isSafeRelativePath(const QString &path)
{
    if (path == QLatin1String(rootLine))
        return true;
    // Absolute (a root, a drive, a share) or with Windows' separator: not ours.
    if (path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\'))
        || (path.size() >= 2 && path[1] == QLatin1Char(':')))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    return std::none_of(parts.begin(), parts.end(), [](const QString &part) {
        return part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")
                || isOwnNameOrLock(part);
    });
}

} // namespace

QString ownName(OwnKind kind, quint32 number)
{
    return QLatin1String(ownPrefix) + QLatin1Char(char(kind)) + QString::number(number, 36);
}

bool parseOwnName(const QString &name, quint32 *number)
{
    if (name.size() < ownKindAt + 2 || name.size() > ownKindAt + 8
        || !name.startsWith(QLatin1String(ownPrefix)))
        return false;
    const char16_t kind = name[ownKindAt].unicode();
    if (kind != char16_t(OwnKind::Part) && kind != char16_t(OwnKind::Backup) && kind != char16_t(OwnKind::Aside)
        && kind != char16_t(OwnKind::Tree))
        return false;
    quint32 value = 0;
    for (int i = ownKindAt + 1; i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        if (c >= u'0' && c <= u'9')
            value = value * 36 + (c - u'0');
        else if (c >= u'a' && c <= u'z')
            value = value * 36 + (c - u'a' + 10);
        else
            return false;
    }
    *number = value;
    return true;
}

QString lockFileName()
{
    return QLatin1String(lockFile);
}

QString sealFileName()
{
    return QLatin1String(sealFile);
}

QString commitMarkerName()
{
    return QLatin1String(commitMarker);
}

QString dirListName()
{
    return QLatin1String(dirList);
}

QString statusFileName()
{
    return QLatin1String(statusFile);
}

QString statusTemporaryName()
{
    return QLatin1String(statusTemporary);
}

QString respellViaName(const QString &to)
{
    return QLatin1String(respellPrefix) + to;
}

QString respellingTarget(const QString &name)
{
    return name.startsWith(QLatin1String(respellPrefix)) ? name.mid(int(sizeof respellPrefix) - 1) : QString();
}

QString newRecordName(const QString &name)
{
    return QLatin1String(newRecordPrefix) + name;
}

bool isOwnName(const QString &name)
{
    quint32 number;
    return name == QLatin1String(commitMarker) || name == QLatin1String(dirList) || name == QLatin1String(sealFile)
            || parseOwnName(name, &number) || !respellingTarget(name).isEmpty()
            || name == QLatin1String(statusFile) || name == QLatin1String(statusTemporary)
            || name.startsWith(QLatin1String(newRecordPrefix));
}

bool clearLeftoverIn(const sys::DirHandle &dir, const sys::Entry &entry, bool *held)
{
    const QString respelled = respellingTarget(entry.name);
    sys::RemovalStop stop;
    if (!respelled.isEmpty()) {
        if (sys::renameToFreeNameIn(dir, entry.name, respelled))
            return true;
        stop = { join(dir.path, entry.name), sys::lastErrorCode(), false };
    } else if (entry.type != Type::Dir) {
        if (sys::removeFileIn(dir, entry.name))
            return true;
        stop = { join(dir.path, entry.name), sys::lastErrorCode(), false };
    } else if (sys::removeTreeIn(dir, entry.name, [](const sys::Entry &) { return false; }, false, &stop)) {
        return true;
    }
    // Not now (a file still in use on Windows): a later start tries again, and says why.
    if (held && sys::isInUse(stop.error))
        *held = true;
    reportRemovalStop(stop);
    return false;
}

bool clearLeftover(const QString &dir, const sys::Entry &entry)
{
    sys::DirHandle handle;
    if (!sys::openDir(dir, &handle))
        return false;
    const bool cleared = clearLeftoverIn(handle, entry);
    sys::closeDir(&handle);
    return cleared;
}

QString dirListLine(const QString &relativePath)
{
    return relativePath;
}

QString dirIdentityLine(const QString &relativePath, const sys::FileId &id)
{
    return QLatin1Char('/') + QString::number(id.volume, 16) + QLatin1Char(':') + QString::number(id.index, 16)
            + QLatin1Char('/') + relativePath;
}

namespace {

struct FileIdHash
{
    size_t operator()(const sys::FileId &id) const { return std::hash<quint64>()(id.volume * 1000003u ^ id.index); }
};

// A line "/<volume>:<index>/<path>": what the directory at <path> was when it was listed.
bool parseIdentityLine(const QString &line, sys::FileId *id, QString *path)
{
    const int colon = int(line.indexOf(QLatin1Char(':')));
    const int slash = int(line.indexOf(QLatin1Char('/'), 1));
    if (!line.startsWith(QLatin1Char('/')) || colon < 2 || slash < colon + 2)
        return false;
    bool volumeOk = false, indexOk = false;
    id->volume = line.mid(1, colon - 1).toULongLong(&volumeOk, 16);
    id->index = line.mid(colon + 1, slash - colon - 1).toULongLong(&indexOk, 16);
    *path = line.mid(slash + 1);
    return volumeOk && indexOk;
}

// The sweep of the directories that may hold what earlier runs left under own names. Each
// directory is swept once however often it is named, and synced where something went, so
// that the list may go or shrink only once its removals are on disk: a power cut must not
// leave old data under own names that no list points to.
class Sweep
{
public:
    explicit Sweep(const QString &root) : m_root(root) { }

    // Sweeps the directory at `path` (links followed, as the install follows them) unless it
    // was swept already; false when it holds own names that would not go. Its identity goes
    // to `id` where it can be opened.
    bool dirAt(const QString &path, sys::FileId *id = nullptr)
    {
        sys::DirHandle dir;
        if (sys::typeOf(path, true) != Type::Dir || !sys::openDir(path, &dir))
            return true; // nothing there (any more) to sweep
        const bool clean = open(dir, id);
        sys::closeDir(&dir);
        return clean;
    }

    // Sweeps the whole installation, never through a link and never into the staging tree:
    // where a listed directory is not where it was (the application moved it), its leftovers
    // went with it.
    bool everywhere(const QString &stagingRoot)
    {
        sys::DirHandle root, staging;
        sys::FileId stagingId;
        if (sys::openDir(stagingRoot, &staging) && sys::dirId(staging, &stagingId))
            m_swept.insert(stagingId);
        sys::closeDir(&staging);
        if (!sys::openDir(m_root, &root))
            return false;
        const bool clean = tree(root);
        sys::closeDir(&root);
        return clean;
    }

private:
    bool open(const sys::DirHandle &dir, sys::FileId *id)
    {
        sys::FileId own;
        if (!sys::dirId(dir, &own))
            return false;
        if (id)
            *id = own;
        const auto known = m_clean.find(own);
        if (known != m_clean.end())
            return known->second;
        std::vector<sys::Entry> entries;
        bool clean = sys::listDir(dir, entries);
        bool removed = false;
        for (const sys::Entry &entry : entries) {
            if (entry.name == QLatin1String(dirList) || !isOwnName(entry.name))
                continue;
            const bool cleared = clearLeftoverIn(dir, entry, &m_held);
            removed = removed || cleared;
            clean = cleared && clean;
        }
        if (removed && !sys::syncDir(dir))
            clean = false; // on disk or not, the list keeps naming it
        m_clean.emplace(own, clean);
        return clean;
    }

    bool tree(const sys::DirHandle &dir)
    {
        sys::FileId id;
        if (!sys::dirId(dir, &id))
            return false;
        if (!m_swept.insert(id).second)
            return true;
        bool clean = open(dir, nullptr);
        std::vector<sys::Entry> entries;
        if (!sys::listDir(dir, entries))
            return false;
        for (const sys::Entry &entry : entries) {
            if (entry.type != Type::Dir || isOwnName(entry.name))
                continue;
            sys::DirHandle inner;
            bool notDir = false;
            if (!sys::openDirIn(dir, entry.name, &inner, &notDir)) {
                clean = notDir && clean;
                continue;
            }
            clean = tree(inner) && clean;
            sys::closeDir(&inner);
        }
        return clean;
    }

public:
    bool m_held = false; // something would not go because another program holds it

private:
    QString m_root;
    std::unordered_map<sys::FileId, bool, FileIdHash> m_clean; // swept, and whether clean
    std::unordered_set<sys::FileId, FileIdHash> m_swept;       // walked by everywhere()
};

} // namespace

QStringList removeLeftoversListed(const QString &installRoot, const QString &stagingRoot, const QStringList &alsoIn,
                                  bool everywhere, bool *held)
{
    const QString list = join(installRoot, dirListName());
    Sweep sweep(installRoot);
    QStringList remaining;
    bool moved = false;
    QString previous;
    const auto keep = [&](const QString &line, const sys::FileId &id) {
        remaining << dirListLine(line);
        if (id != sys::FileId())
            remaining << dirIdentityLine(line, id);
    };
    if (everywhere) {
        sys::FileId id;
        if (!sweep.dirAt(installRoot, &id))
            keep(QLatin1String(rootLine), id);
    }
    // Read as a stream: a line repeated at once costs nothing, a directory named again is
    // not swept again, and only what stays is written back.
    const bool readable = sys::readRecord(list, dirListLimit, [&](const QString &line) {
        if (line == previous)
            return;
        previous = line;
        sys::FileId listedId;
        QString path = line;
        const bool identity = parseIdentityLine(line, &listedId, &path);
        if (!isSafeRelativePath(path))
            return;
        const QString dir = path == QLatin1String(rootLine) ? installRoot : join(installRoot, path);
        sys::FileId id;
        const bool clean = sweep.dirAt(dir, &id);
        if (identity && id != listedId)
            moved = true; // gone, or another directory now: its leftovers moved with it
        if (!clean)
            keep(path, id);
    });
    if (!readable) {
        // Damaged, or not ours: the directories every run sweeps are still swept.
        report({ QStringLiteral("leftovers"), list,
                 QStringLiteral("larger than any list of directories; not read") });
    }
    for (const QString &dir : alsoIn)
        sweep.dirAt(dir);
    if (moved && sweep.everywhere(stagingRoot))
        remaining.clear(); // the whole installation is clean
    remaining.removeDuplicates();
    if (held)
        *held = sweep.m_held;
    if (remaining.isEmpty())
        sys::removeTree(list); // whatever it was: a file, or a leftover of another kind
    else if (!sys::writeRecord(list, remaining, join(installRoot, newRecordName(dirListName()))))
        report({ QStringLiteral("leftovers"), list, sys::errorText(sys::lastErrorCode()) });
    return remaining;
}

bool removeLeftoversEverywhere(const QString &installRoot, const QString &stagingRoot)
{
    return Sweep(installRoot).everywhere(stagingRoot);
}

void removeLeftovers(const QString &installRoot, const QString &stagingRoot, const QStringList &alsoIn)
{
    removeLeftoversListed(installRoot, stagingRoot, alsoIn, true);
}

} // namespace install
