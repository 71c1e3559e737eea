// The updater's own names and the sweep of what earlier runs left under them.
#include "own_names.h"

#include "install.h"
#include "paths.h"

#include <algorithm>

namespace install {

namespace {

using sys::Type;

const char ownPrefix[] = ".qu-";
const char commitMarker[] = ".qu-commit";
const char respellPrefix[] = ".qu-s.";
const char dirList[] = ".qu-dirs";
const char lockFile[] = ".qu-lock";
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
    if (kind != char16_t(OwnKind::Part) && kind != char16_t(OwnKind::Backup) && kind != char16_t(OwnKind::Aside))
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

bool isOwnName(const QString &name)
{
    quint32 number;
    return name == QLatin1String(commitMarker) || name == QLatin1String(dirList) || parseOwnName(name, &number)
            || name == QLatin1String(statusFile) || name == QLatin1String(statusTemporary)
            || !respellingTarget(name).isEmpty();
}

bool clearLeftover(const QString &dir, const sys::Entry &entry)
{
    const QString respelled = respellingTarget(entry.name);
    if (!respelled.isEmpty())
        return sys::renameToFreeName(join(dir, entry.name), join(dir, respelled));
    const QString path = join(dir, entry.name);
    return entry.type == Type::Dir ? sys::removeTree(path) : sys::removeFile(path);
}

QStringList removeLeftoversListed(const QString &installRoot, const QStringList &alsoIn, bool everywhere)
{
    const QString list = join(installRoot, dirListName());
    QStringList listed;
    if (!sys::readRecord(list, dirListLimit, &listed)) {
        // Damaged, or not ours: the directories every run sweeps are still swept below.
        report({ QStringLiteral("leftovers"), list,
                 QStringLiteral("larger than any list of directories; not read") });
    }
    QStringList remaining;
    const auto sweep = [&](const QString &dir) {
        std::vector<sys::Entry> entries;
        if (sys::typeOf(dir, true) != Type::Dir || !sys::list(dir, entries))
            return true;
        bool clean = true;
        for (const sys::Entry &entry : entries) {
            if (entry.name != QLatin1String(dirList) && isOwnName(entry.name))
                clean = clearLeftover(dir, entry) && clean;
        }
        return clean;
    };
    if (everywhere && !sweep(installRoot))
        remaining << QLatin1String(rootLine);
    for (const QString &line : listed) {
        if ((everywhere && line == QLatin1String(rootLine)) || !isSafeRelativePath(line)
            || remaining.contains(line))
            continue;
        if (!sweep(line == QLatin1String(rootLine) ? installRoot : join(installRoot, line)))
            remaining << line;
    }
    for (const QString &dir : alsoIn)
        sweep(dir);
    if (remaining.isEmpty())
        sys::removeTree(list); // whatever it was: a file, or a leftover of another kind
    return remaining;
}

void removeLeftovers(const QString &installRoot, const QStringList &alsoIn)
{
    removeLeftoversListed(installRoot, alsoIn, true);
}

} // namespace install
