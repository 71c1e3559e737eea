// quillmoor-seal: seals a staged release, or checks a staged release against its seal.
//
// The staging tree is walked the way the updater walks it (open directories, links never
// followed, hidden and system entries and the updater's own names left out), each file read
// once and hashed on several threads, and the seal written last and in one step, so that its
// presence says the staging is complete.
#include "install_sys.h"
#include "own_names.h"
#include "parallel.h"
#include "paths.h"
#include "seal.h"
#include "sha256.h"

#include <QCoreApplication>
#include <QHash>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>

#ifdef Q_OS_WIN
#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <io.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace {

namespace sys = install::sys;
using install::Seal;
using install::SealedEntry;
using Kind = SealedEntry::Kind;

enum Exit { Done = 0, Failed = 1, Usage = 2 };

const char usageText[] =
        "Usage: quillmoor-seal [--version TEXT] [--previous OLD] [--remove PATH]... DIR\n"
        "       quillmoor-seal --check DIR\n"
        "\n"
        "Seals the staged release in DIR: writes DIR/.qu-release, the list of every directory,\n"
        "file (its size and SHA-256) and link of the release, and of what the release removes\n"
        "from the installation. The seal is written last and in one step, so its presence\n"
        "means the staging is complete. Hidden and system entries and the updater's own names\n"
        "(.qu-p1, .qu-release and the like) are not part of a release.\n"
        "\n"
        "  --version TEXT  the release's version, recorded in the seal\n"
        "  --previous OLD  remove every file, link and directory that OLD (the previous\n"
        "                  release, or an installation) has and DIR does not\n"
        "  --remove PATH   remove PATH, relative to the installation with \"/\" between\n"
        "                  names (repeatable)\n"
        "  --check DIR     compare DIR with its seal: a line per difference (missing:,\n"
        "                  unlisted:, differs:), paths written as the seal writes them\n"
        "  --help          show this text\n"
        "\n"
        "Exit status: 0 sealed, or DIR matches its seal; 1 a failure, or DIR differs from its\n"
        "seal; 2 a usage error. Nothing is written unless the seal is complete.\n";

// A seal larger than this is no seal of ours (a million files take about 100 MB); read, it
// takes about three times its size.
constexpr qint64 sealLimit = qint64(256) << 20;

void say(const QString &message)
{
    const QByteArray text = "quillmoor-seal: " + sys::forOutput(message) + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
}

void print(const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
}

int usageError(const QString &message)
{
    say(message);
    say(QStringLiteral("try --help"));
    return Usage;
}

QString reason(int code)
{
    return sys::errorText(code);
}

// The command line as the file-system layer carries names: on POSIX every byte kept, even
// where the locale would have replaced it.
QStringList arguments(int argc, char **argv)
{
#ifdef Q_OS_WIN
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    return QCoreApplication::arguments();
#else
    QStringList list;
    for (int i = 0; i < argc; ++i)
        list << sys::nameFromBytes(QByteArray(argv[i]));
    return list;
#endif
}

// The absolute path the layer takes, "/" between names, from what the user typed.
QString absolutePath(const QString &typed)
{
#ifdef Q_OS_WIN
    QString path = QDir::fromNativeSeparators(QFileInfo(typed).absoluteFilePath());
    while (path.endsWith(QLatin1Char('/')) && path.size() > 3)
        path.chop(1);
    return path;
#else
    QString path = typed;
    if (!path.startsWith(QLatin1Char('/'))) {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd))
            return QString();
        path = install::join(sys::nameFromBytes(QByteArray(cwd)), path);
    }
    while (path.endsWith(QLatin1Char('/')) && path.size() > 1)
        path.chop(1);
    return path;
#endif
}

// Opens a directory the user named, saying what is wrong with it where it cannot be.
bool openNamedDir(const QString &typed, const QString &path, sys::DirHandle *dir)
{
    if (!path.isEmpty() && sys::openDir(path, dir))
        return true;
    const int error = sys::lastErrorCode();
    switch (path.isEmpty() ? sys::Type::Missing : sys::typeOf(path, true)) {
    case sys::Type::Missing:
        say(QStringLiteral("%1: no such directory").arg(typed));
        break;
    case sys::Type::Dir:
        say(QStringLiteral("%1: cannot open the directory: %2").arg(typed, reason(error)));
        break;
    default:
        say(QStringLiteral("%1: not a directory").arg(typed));
        break;
    }
    return false;
}

struct DirInfo
{
    QString path;
    sys::FileId id;
};

// A tree as the updater sees it: its entries in walk order (a directory before what it
// holds), and for each the directory it is in.
struct Tree
{
    std::vector<DirInfo> dirs; // 0 is the root
    std::vector<SealedEntry> entries;
    std::vector<int> dirOf; // per entry
    bool readLinks = true;
    bool refuseUnsealable = true; // a name no seal can hold fails the walk (else: unlisted)
    const sys::FileId *skip = nullptr; // a directory not entered (the staging tree inside OLD)
    std::function<void(SealedEntry &)> found; // told of each entry as it is found
};

bool isPartOfRelease(const sys::Entry &entry)
{
    return !entry.hidden && entry.type != sys::Type::Other && !install::isOwnName(entry.name);
}

bool walk(Tree &tree, const sys::DirHandle &dir, int index, const QString &relative)
{
    std::vector<sys::Entry> listed;
    if (!sys::listDir(dir, listed)) {
        say(QStringLiteral("%1: cannot list the directory: %2").arg(dir.path, reason(sys::lastErrorCode())));
        return false;
    }
    for (const sys::Entry &entry : listed) {
        if (!isPartOfRelease(entry))
            continue;
        const QString where = install::join(dir.path, entry.name);
        // What the seal cannot name, the updater cannot be told to install.
        const QString problem = tree.refuseUnsealable ? install::refusedRemovePath(entry.name) : QString();
        if (!problem.isEmpty()) {
            say(QStringLiteral("%1: cannot be sealed: %2").arg(where, problem));
            return false;
        }
        SealedEntry sealed;
        sealed.path = relative.isEmpty() ? entry.name : relative + QLatin1Char('/') + entry.name;
        if (entry.type == sys::Type::File) {
            sealed.kind = Kind::File;
        } else if (entry.type == sys::Type::Link) {
            sealed.kind = Kind::Link;
            if (tree.readLinks && !sys::readLinkIn(dir, entry.name, &sealed.target)) {
                say(QStringLiteral("%1: cannot read the link: %2").arg(where, reason(sys::lastErrorCode())));
                return false;
            }
        } else {
            sealed.kind = Kind::Dir;
            sys::DirHandle sub;
            bool notDir = false;
            sys::FileId id;
            if (!sys::openDirIn(dir, entry.name, &sub, &notDir) || !sys::dirId(sub, &id)) {
                say(QStringLiteral("%1: cannot open the directory: %2")
                            .arg(where, notDir ? QStringLiteral("it changed while it was read")
                                               : reason(sys::lastErrorCode())));
                sys::closeDir(&sub);
                return false;
            }
            if (tree.skip && id == *tree.skip) {
                sys::closeDir(&sub);
                continue;
            }
            if (tree.found)
                tree.found(sealed);
            tree.entries.push_back(sealed);
            tree.dirOf.push_back(index);
            tree.dirs.push_back({ sub.path, id });
            const bool walked = walk(tree, sub, int(tree.dirs.size() - 1), sealed.path);
            sys::closeDir(&sub);
            if (!walked)
                return false;
            continue;
        }
        if (tree.found)
            tree.found(sealed);
        tree.entries.push_back(std::move(sealed));
        tree.dirOf.push_back(index);
    }
    return true;
}

bool walkTree(Tree &tree, const sys::DirHandle &root)
{
    sys::FileId id;
    if (!sys::dirId(root, &id)) {
        say(QStringLiteral("%1: %2").arg(root.path, reason(sys::lastErrorCode())));
        return false;
    }
    tree.dirs.push_back({ root.path, id });
    return walk(tree, root, 0, QString());
}

std::vector<size_t> filesOf(const Tree &tree)
{
    std::vector<size_t> files;
    for (size_t i = 0; i < tree.entries.size(); ++i) {
        if (tree.entries[i].kind == Kind::File)
            files.push_back(i);
    }
    return files;
}

// Reads and hashes the files (entries of the tree) once each, on several threads; done(entry,
// size, SHA-256) is called for each, on those threads. False, with the reason said, at the
// first file that cannot be read whole.
template <typename Done>
bool hashFiles(const Tree &tree, const std::vector<size_t> &files, const Done &done)
{
    constexpr int changedWhileRead = -1, hashRefused = -2;
    install::FirstFailure failure;
    // Runs short enough that a directory of a few large files is shared out too; each run
    // opens its directory again, two calls.
    const install::Sharing sharing { std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8), 32 };
    install::inParallel(files.size(), sharing, [&](size_t first, size_t end) {
        sys::DirHandle dir;
        int opened = -1;
        for (size_t k = first; k < end && !failure.any(); ++k) {
            const SealedEntry &entry = tree.entries[files[k]];
            const int d = tree.dirOf[files[k]];
            if (d != opened) {
                sys::closeDir(&dir);
                opened = d;
                // Only the directory that was listed: one put in its place meanwhile is a change.
                if (!sys::openDir(tree.dirs[size_t(d)].path, &dir, &tree.dirs[size_t(d)].id)) {
                    failure.record(k, tree.dirs[size_t(d)].path, sys::lastErrorCode());
                    opened = -1;
                    break;
                }
            }
            install::Sha256 hash;
            bool hashed = true, changed = false;
            qint64 size = 0;
            const QString name = install::nameOf(entry.path);
            const bool read = sys::readFileIn(
                    dir, name, [&](const char *data, size_t n) { return hashed = hash.add(data, n); }, &size, &changed);
            const QByteArray digest = read ? hash.finish() : QByteArray();
            if (!read || digest.isEmpty()) {
                failure.record(k, install::join(dir.path, name),
                               changed ? changedWhileRead : !hashed || read ? hashRefused : sys::lastErrorCode());
                continue;
            }
            done(files[k], size, digest);
        }
        sys::closeDir(&dir);
    });
    if (!failure.any())
        return true;
    const QString why = failure.error() == changedWhileRead ? QStringLiteral("it changed while it was read")
            : failure.error() == hashRefused               ? QStringLiteral("the system's SHA-256 failed")
                                                           : QStringLiteral("cannot read it: %1").arg(reason(failure.error()));
    say(QStringLiteral("%1: %2").arg(failure.path(), why));
    return false;
}

// The seal's own text: read once, never through a link.
enum class SealRead { Read, Missing, Failed };
SealRead readSealFile(const sys::DirHandle &root, QByteArray *text)
{
    qint64 size = 0;
    bool changed = false;
    const bool read = sys::readFileIn(
            root, install::sealFileName(),
            [&](const char *data, size_t n) {
                text->append(data, int(n));
                return text->size() <= sealLimit;
            },
            &size, &changed);
    if (read)
        return SealRead::Read;
    const int error = sys::lastErrorCode();
    const QString path = install::join(root.path, install::sealFileName());
    if (sys::typeOf(path, false) == sys::Type::Missing)
        return SealRead::Missing;
    say(QStringLiteral("%1: %2").arg(path, changed ? QStringLiteral("it changed while it was read")
                                              : text->size() > sealLimit ? QStringLiteral("too large for a seal")
                                                                         : reason(error)));
    return SealRead::Failed;
}

QByteArray shown(const QString &path)
{
    return install::encodeSealText(path);
}

int check(const QString &typed)
{
    sys::DirHandle root;
    if (!openNamedDir(typed, absolutePath(typed), &root))
        return Failed;
    QByteArray text;
    const SealRead read = readSealFile(root, &text);
    if (read == SealRead::Missing)
        say(QStringLiteral("%1: no seal (%2) in it").arg(typed, install::sealFileName()));
    Seal seal;
    QString error;
    if (read == SealRead::Read && !install::parseSeal(text, &seal, &error))
        say(QStringLiteral("%1: a damaged seal: %2").arg(install::join(typed, install::sealFileName()), error));
    text = QByteArray();
    if (read != SealRead::Read || !error.isEmpty()) {
        sys::closeDir(&root);
        return Failed;
    }

    // Each entry found is matched to its line as it is found, and takes the seal's copy of
    // its path; only files sealed as files are read, and only whether their content matches
    // is kept.
    Tree tree;
    tree.refuseUnsealable = false;
    tree.entries.reserve(seal.entries.size());
    std::vector<int> match;
    match.reserve(seal.entries.size());
    QHash<QString, int> sealed;
    sealed.reserve(int(seal.entries.size()));
    for (size_t i = 0; i < seal.entries.size(); ++i)
        sealed.insert(sys::nameKey(seal.entries[i].path), int(i));
    tree.found = [&](SealedEntry &entry) {
        const auto it = sealed.constFind(sys::nameKey(entry.path));
        match.push_back(it == sealed.constEnd() ? -1 : *it);
        if (it != sealed.constEnd())
            entry.path = seal.entries[size_t(*it)].path;
    };
    const bool walked = walkTree(tree, root);
    sealed = QHash<QString, int>();
    if (!walked) {
        sys::closeDir(&root);
        return Failed;
    }
    std::vector<size_t> toRead;
    for (size_t i = 0; i < tree.entries.size(); ++i) {
        if (match[i] >= 0 && tree.entries[i].kind == Kind::File && seal.entries[size_t(match[i])].kind == Kind::File)
            toRead.push_back(i);
    }
    std::vector<char> sameContent(tree.entries.size());
    const bool hashed = hashFiles(tree, toRead, [&](size_t i, qint64 size, const QByteArray &digest) {
        tree.entries[i].size = size;
        sameContent[i] = digest == seal.entries[size_t(match[i])].sha256;
    });
    sys::closeDir(&root);
    if (!hashed)
        return Failed;

    std::vector<bool> found(seal.entries.size());
    std::vector<std::pair<QByteArray, QByteArray>> differences; // by path
    const auto differ = [&](const QString &path, const char *what, const QByteArray &detail = QByteArray()) {
        const QByteArray at = shown(path);
        differences.emplace_back(at, what + at + (detail.isEmpty() ? QByteArray() : ": " + detail) + '\n');
    };
    const char *const kinds[] = { "a directory", "a file", "a link" };
    for (size_t i = 0; i < tree.entries.size(); ++i) {
        const SealedEntry &entry = tree.entries[i];
        if (match[i] < 0) {
            differ(entry.path, "unlisted: ");
            continue;
        }
        found[size_t(match[i])] = true;
        const SealedEntry &want = seal.entries[size_t(match[i])];
        if (entry.kind != want.kind)
            differ(entry.path, "differs: ", QByteArray(kinds[int(entry.kind)]) + ", sealed as " + kinds[int(want.kind)]);
        else if (entry.kind == Kind::File && entry.size != want.size)
            differ(entry.path, "differs: ", "size " + QByteArray::number(entry.size) + " of " + QByteArray::number(want.size));
        else if (entry.kind == Kind::File && !sameContent[i])
            differ(entry.path, "differs: ", "content");
        else if (entry.kind == Kind::Link && entry.target != want.target)
            differ(entry.path, "differs: ", "link to " + shown(entry.target) + ", sealed as " + shown(want.target));
    }
    qint64 files = 0;
    for (size_t i = 0; i < seal.entries.size(); ++i) {
        files += seal.entries[i].kind == Kind::File;
        if (!found[i])
            differ(seal.entries[i].path, "missing: ");
    }
    std::stable_sort(differences.begin(), differences.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &difference : differences)
        print(difference.second);
    if (!differences.empty()) {
        say(QStringLiteral("%1 differs from its seal in %2 place%3")
                    .arg(typed)
                    .arg(differences.size())
                    .arg(differences.size() == 1 ? "" : "s"));
        return Failed;
    }
    print("sealed release matches: " + QByteArray::number(files) + " files\n");
    return Done;
}

// What OLD has and the release does not, as remove paths, a directory before what it holds.
// Nothing below a path the release stages as a file or link: that path is replaced whole.
QStringList removedSince(const Tree &old, const std::vector<SealedEntry> &release)
{
    QHash<QString, Kind> staged;
    staged.reserve(int(release.size()));
    for (const SealedEntry &entry : release)
        staged.insert(sys::nameKey(entry.path), entry.kind);
    QStringList removes;
    for (const SealedEntry &entry : old.entries) {
        QString key = sys::nameKey(entry.path);
        if (staged.contains(key))
            continue;
        bool replaced = false;
        for (int slash; !replaced && (slash = int(key.lastIndexOf(QLatin1Char('/')))) >= 0;) {
            key.truncate(slash);
            const auto it = staged.constFind(key);
            if (it != staged.constEnd()) {
                replaced = *it != Kind::Dir;
                break;
            }
        }
        if (!replaced)
            removes << entry.path;
    }
    return removes;
}

int seal(const QString &typed, const QString &version, const QString &previous, const QStringList &removes)
{
    sys::DirHandle root;
    if (!openNamedDir(typed, absolutePath(typed), &root))
        return Failed;
    Tree tree;
    bool ok = walkTree(tree, root);
    QStringList removed;
    if (ok && !previous.isEmpty()) {
        sys::DirHandle oldRoot;
        Tree old;
        old.readLinks = false;
        old.skip = &tree.dirs[0].id; // OLD may be the installation that holds DIR
        ok = openNamedDir(previous, absolutePath(previous), &oldRoot) && walkTree(old, oldRoot);
        sys::closeDir(&oldRoot);
        if (ok)
            removed = removedSince(old, tree.entries);
    }
    if (!ok) {
        sys::closeDir(&root);
        return Failed;
    }

    // Checked before the long part, the hashing: the tree itself (on Windows, a directory
    // that tells case apart may hold two names Windows takes for one), then what the
    // command line asks to remove.
    Seal result;
    result.version = version;
    result.entries = std::move(tree.entries);
    for (const QString &path : removes) {
        const QString key = sys::nameKey(path);
        const bool listed = std::any_of(removed.cbegin(), removed.cend(),
                                        [&](const QString &other) { return sys::nameKey(other) == key; });
        if (!listed)
            removed << path;
    }
    result.removes = removed;
    QString conflict = install::sealConflict(result);
    if (!conflict.isEmpty() && !removes.isEmpty()) {
        result.removes.clear();
        if (install::sealConflict(result).isEmpty()) {
            sys::closeDir(&root);
            return usageError(QStringLiteral("--remove: %1").arg(conflict));
        }
    }
    result.removes = removed;
    tree.entries = std::move(result.entries);
    if (!conflict.isEmpty()) {
        sys::closeDir(&root);
        say(QStringLiteral("%1: cannot be sealed: %2").arg(typed, conflict));
        return Failed;
    }
    if (!hashFiles(tree, filesOf(tree), [&](size_t i, qint64 size, const QByteArray &digest) {
            tree.entries[i].size = size;
            tree.entries[i].sha256 = digest;
        })) {
        sys::closeDir(&root);
        return Failed;
    }
    result.entries = std::move(tree.entries);
    tree = Tree();
    install::sortSeal(&result);
    qint64 files = 0, bytes = 0;
    for (const SealedEntry &entry : result.entries) {
        files += entry.kind == Kind::File;
        bytes += entry.size;
    }
    const QByteArray text = install::formatSeal(result);
    const QString temporary = install::ownName(install::OwnKind::Part, quint32(QCoreApplication::applicationPid()));
    const bool written = sys::writeFileIn(root, install::sealFileName(), temporary, text);
    const int error = sys::lastErrorCode();
    sys::closeDir(&root);
    if (!written) {
        say(QStringLiteral("%1: cannot write the seal: %2")
                    .arg(install::join(typed, install::sealFileName()), reason(error)));
        return Failed;
    }
    print("sealed " + sys::forOutput(typed) + ": " + QByteArray::number(files) + " files (" + QByteArray::number(bytes)
          + " bytes), " + QByteArray::number(qint64(result.entries.size()) - files) + " directories and links, "
          + QByteArray::number(result.removes.size()) + " removes\n");
    return Done;
}

} // namespace

int main(int argc, char **argv)
{
#ifdef Q_OS_WIN
    // Lines end with "\n" alone, as in the seal, so that what a script reads is the same
    // everywhere.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    QCoreApplication app(argc, argv);
    const QStringList args = arguments(argc, argv);

    QString version, previous, checked, dir;
    bool hasVersion = false;
    QStringList removes;
    bool options = true;
    for (int i = 1; i < args.size(); ++i) {
        const QString &arg = args[i];
        const bool takesValue = arg == QLatin1String("--version") || arg == QLatin1String("--previous")
                || arg == QLatin1String("--remove") || arg == QLatin1String("--check");
        if (options && arg == QLatin1String("--help")) {
            print(usageText);
            return Done;
        }
        if (options && arg == QLatin1String("--")) {
            options = false;
        } else if (options && takesValue) {
            if (i + 1 >= args.size())
                return usageError(QStringLiteral("%1 needs a value").arg(arg));
            const QString value = args[++i];
            if (arg == QLatin1String("--remove")) {
                const QString problem = install::refusedRemovePath(value);
                if (!problem.isEmpty())
                    return usageError(QStringLiteral("--remove %1: %2").arg(value, problem));
                removes << value;
                continue;
            }
            QString &slot = arg == QLatin1String("--version") ? version
                    : arg == QLatin1String("--previous")      ? previous
                                                              : checked;
            if (!slot.isEmpty() || (arg == QLatin1String("--version") && hasVersion))
                return usageError(QStringLiteral("%1 given twice").arg(arg));
            if (value.isEmpty())
                return usageError(QStringLiteral("%1 needs a value that is not empty").arg(arg));
            hasVersion = hasVersion || arg == QLatin1String("--version");
            slot = value;
        } else if (options && arg.startsWith(QLatin1Char('-')) && arg.size() > 1) {
            return usageError(QStringLiteral("unknown option %1").arg(arg));
        } else if (!dir.isEmpty()) {
            return usageError(QStringLiteral("one directory only (%1 and %2)").arg(dir, arg));
        } else if (arg.isEmpty()) {
            return usageError(QStringLiteral("an empty directory name"));
        } else {
            dir = arg;
        }
    }
    if (!checked.isEmpty()) {
        if (!dir.isEmpty() || hasVersion || !previous.isEmpty() || !removes.isEmpty())
            return usageError(QStringLiteral("--check takes the directory alone"));
        return check(checked);
    }
    if (dir.isEmpty())
        return usageError(QStringLiteral("which directory? (quillmoor-seal DIR)"));
    return seal(dir, version, previous, removes);
}
