// The install unit on real directories: the transaction, the lock, the clean-up of what
// earlier runs left, the staging tree's removal, and a sweep of single failures injected
// into every system call the file-system layer makes.
#include "faultops.h"
#include "install_p.h"
#include "own_names.h"
#include "seal.h"
#include "sha256.h"
#include "transaction.h"
#include "treeutil.h"
#include "update_status.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QProcess>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/fsuid.h>
#include <sys/xattr.h>
#endif

using install::sys::Op;

namespace {

// The failures a test asks for: the nth call of an operation fails with `error`, and with
// `persistent` every call after it too.
struct Fault
{
    Op op;
    int nth;
    int error;
    bool persistent;
};

struct FaultPlan
{
    std::mutex lock;
    std::array<int, size_t(Op::Count)> calls {};
    std::vector<Fault> faults;

    void reset(const std::vector<Fault> &planned = {})
    {
        const std::lock_guard<std::mutex> guard(lock);
        calls.fill(0);
        faults = planned;
    }
    int count(Op op)
    {
        const std::lock_guard<std::mutex> guard(lock);
        return calls[size_t(op)];
    }
} plan;

// One attempt as the updater makes it, its old files freed at once.
bool updateOnce(const QString &staging, const QString &root)
{
    install::Places places;
    places.root = root;
    places.staging = staging;
    return install::Attempt(places).run();
}

bool isOwnEntry(const QString &line)
{
    const QString path = line.left(line.indexOf(QRegularExpression(QStringLiteral("=|->|/$"))));
    const QStringList parts = path.split(QLatin1Char('/'));
    return std::any_of(parts.begin(), parts.end(), [](const QString &part) { return install::isOwnName(part); });
}

// Enough files in three directories that every parallel step runs on several threads.
QStringList manyFiles(const char *content)
{
    QStringList entries;
    for (int i = 0; i < 1500; ++i)
        entries << QStringLiteral("d%1/f%2=%3").arg(i % 3).arg(i).arg(QLatin1String(content));
    return entries;
}

enum class Outcome { Old, New, Mixed, Lost };

// Compares an installation with the old and the new release entry by entry; names of the
// updater's own are taken out into `own`.
Outcome classify(const QStringList &now, const QStringList &old, const QStringList &fresh, QStringList *own)
{
    const auto byPath = [](const QStringList &lines) {
        QMap<QString, QString> map;
        for (const QString &line : lines)
            map.insert(line.left(line.indexOf(QRegularExpression(QStringLiteral("=|->|/$")))), line);
        return map;
    };
    QStringList visible;
    for (const QString &line : now)
        (isOwnEntry(line) ? *own : visible) << line;
    const QMap<QString, QString> current = byPath(visible), before = byPath(old), after = byPath(fresh);
    bool allOld = true, allNew = true;
    QStringList paths = before.keys() + after.keys() + current.keys();
    paths.removeDuplicates();
    for (const QString &path : paths) {
        const QString line = current.value(path);
        const bool isOld = line == before.value(path);
        const bool isNew = line == after.value(path);
        if (!isOld && !isNew)
            return Outcome::Lost;
        allOld = allOld && isOld;
        allNew = allNew && isNew;
    }
    return allNew ? Outcome::New : allOld ? Outcome::Old : Outcome::Mixed;
}

#ifndef Q_OS_WIN
// A file named by raw bytes, which need not be UTF-8.
bool writeBytesNamed(const QByteArray &path, const QByteArray &data)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool written = fd >= 0 && ::write(fd, data.constData(), size_t(data.size())) == data.size();
    return ::close(fd) == 0 && written;
}

QByteArray readBytesNamed(const QByteArray &path)
{
    QByteArray data(64, 0);
    const int fd = ::open(path.constData(), O_RDONLY);
    const ssize_t n = fd >= 0 ? ::read(fd, data.data(), size_t(data.size())) : -1;
    if (fd >= 0)
        ::close(fd);
    return n < 0 ? QByteArray("<missing>") : data.left(int(n));
}
#endif

// Seals the tree at `root` as the seal tool would: every directory, file and link that is
// not hidden, the given removes and version.
bool writeSeal(const QString &root, const QStringList &removes, const QString &version = QString())
{
    install::Seal seal;
    seal.version = version;
    QDirIterator it(root, QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        install::SealedEntry entry;
        entry.path = info.filePath().mid(root.size() + 1);
        if (info.isSymLink()) {
            entry.kind = install::SealedEntry::Kind::Link;
            entry.target = QString::fromStdU16String(std::filesystem::read_symlink(info.filePath().toStdU16String()).u16string());
        } else if (info.isDir()) {
            entry.kind = install::SealedEntry::Kind::Dir;
        } else {
            QFile file(info.filePath());
            if (!file.open(QIODevice::ReadOnly))
                return false;
            const QByteArray data = file.readAll();
            install::Sha256 hash;
            hash.add(data.constData(), size_t(data.size()));
            entry.kind = install::SealedEntry::Kind::File;
            entry.size = data.size();
            entry.sha256 = hash.finish();
        }
        seal.entries.push_back(entry);
    }
    seal.removes = removes;
    install::sortSeal(&seal);
    QFile file(root + '/' + install::sealFileName());
    return file.open(QIODevice::WriteOnly) && file.write(install::formatSeal(seal)) > 0;
}

} // namespace

bool install::sys::injectFault(Op op)
{
    const std::lock_guard<std::mutex> guard(plan.lock);
    const int n = ++plan.calls[size_t(op)];
    for (const Fault &fault : plan.faults) {
        if (fault.op == op && (n == fault.nth || (fault.persistent && n > fault.nth))) {
            setSystemError(fault.error);
            return true;
        }
    }
    return false;
}

Q_DECLARE_METATYPE(Outcome)

class TestInstall : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void copyAllFiles_data();
    void copyAllFiles();
    void copyNeedsBothDirectories();
    void copyKeepsPermissions();
    void fileWithAnotherNameIsCopied();
    void copyRemovesLeftovers();
    void stagedNameThatStaysIsNotShared();
    void failedCommitIsUndone();
    void failedCommitKeepsWindowsNamesAndAttributes_data();
    void failedCommitKeepsWindowsNamesAndAttributes();
    void copyLinkLoopEnds();

    void faultSweep_data();
    void faultSweep();
    void undoIsExactPerStep();
    void undoStopsEveryThread();
    void threadsThatCannotStart();
    void linkedDirectoryIsSyncedWhereItLies();
    void copiesKeepWhatLinksKeep();
    void copyWithoutTheOwnerDropsSetIdBits();
    void namesAreBytes();
    void ownNameOfTheWrongKind_data();
    void ownNameOfTheWrongKind();
    void secondLockIsRefused();
    void leftoversGoAtTheNextStart_data();
    void leftoversGoAtTheNextStart();
    void oldFilesFoundWhereTheApplicationMovedThem();
    void recordsFailedAttempts_data();
    void recordsFailedAttempts();
    void readsUpdateStatus_data();
    void readsUpdateStatus();

    void removeAllFiles_data();
    void removeAllFiles();
    void removeNeverLeavesTheTree();

    void sealRoundTrip_data();
    void sealRoundTrip();
    void damagedSeal_data();
    void damagedSeal();
    void refusedRemovePath_data();
    void refusedRemovePath();
    void sha256_data();
    void sha256();
    void sealWriteIsAtomic_data();
    void sealWriteIsAtomic();
    void readFileOnce_data();
    void readFileOnce();
    void sealOrderIsTheFilesBytes();

private:
    // Where staged trees are laid out: beside the installation, where files are linked,
    // and on another file system where there is one, where they are copied.
    static QString otherFileSystem()
    {
        const QString other = QStringLiteral("/dev/shm");
        if (QFileInfo(other).isDir() && QFileInfo(other).isWritable()
            && QStorageInfo(other).device() != QStorageInfo(QDir::tempPath()).device())
            return other;
        return QString();
    }
    static QStringList stagingBases()
    {
        QStringList bases { QDir::tempPath() };
        if (!otherFileSystem().isEmpty())
            bases << otherFileSystem();
        return bases;
    }
};

void TestInstall::initTestCase()
{
    // Hundreds of failures are made on purpose here; their reasons would drown the output.
    QLoggingCategory::setFilterRules(QStringLiteral("quillmoor.updater.warning=false"));
}

void TestInstall::copyAllFiles_data()
{
    QTest::addColumn<QStringList>("source");
    QTest::addColumn<QStringList>("target");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("after");

    QTest::newRow("empty source")
            << QStringList {} << QStringList { "keep.txt=k" } << true << QStringList { "keep.txt=k" };
    QTest::newRow("new and replaced files")
            << QStringList { "a.txt=new", "b.txt=b" } << QStringList { "a.txt=old", "c.txt=c" } << true
            << QStringList { "a.txt=new", "b.txt=b", "c.txt=c" };
    QTest::newRow("three levels, directories created")
            << QStringList { "x/y/z/deep.txt=d", "x/top.txt=t" } << QStringList {} << true
            << QStringList { "x/", "x/top.txt=t", "x/y/", "x/y/z/", "x/y/z/deep.txt=d" };
    QTest::newRow("directory names with dots kept whole")
            << QStringList { "lib.1.0/l=1", "a.b/1=1", "a.d/2=2" } << QStringList {} << true
            << QStringList { "a.b/", "a.b/1=1", "a.d/", "a.d/2=2", "lib.1.0/", "lib.1.0/l=1" };
    QTest::newRow("names with spaces and percent")
            << QStringList { "release notes.txt=r", "100% sure/x y=1" } << QStringList {} << true
            << QStringList { "100% sure/", "100% sure/x y=1", "release notes.txt=r" };
    QTest::newRow("merge into existing directory")
            << QStringList { "d/new=n" } << QStringList { "d/old=o" } << true
            << QStringList { "d/", "d/new=n", "d/old=o" };
    QTest::newRow("hidden entries stay behind")
            << QStringList { ".hidden=h", ".cache/x=1", "v=1" } << QStringList {} << true
            << QStringList { "v=1" };
    QTest::newRow("staged file over a directory fails, old tree kept")
            << QStringList { "data=file" } << QStringList { "data/inner=i" } << false
            << QStringList { "data/", "data/inner=i" };
    QTest::newRow("staged directory over a file fails")
            << QStringList { "data/inner=i" } << QStringList { "data=file" } << false
            << QStringList { "data=file" };
    QTest::newRow("link recreated, not followed")
            << QStringList { "real.txt=r", "alias->real.txt", "dirlink->/tmp" } << QStringList { "alias=old" }
            << true << QStringList { "alias->real.txt", "dirlink->/tmp", "real.txt=r" };
    // Empty files take another path through the kernel copy than those with data.
    QTest::newRow("empty and multi-megabyte files")
            << QStringList { "empty=", "big=" + QString(3 << 20, QLatin1Char('x')) }
            << QStringList { "empty=old", "big=old" } << true
            << QStringList { "big=" + QString(3 << 20, QLatin1Char('x')), "empty=" };
    QTest::newRow("file replaces an installed link")
            << QStringList { "a=new" } << QStringList { "outside=keep", "a->outside" } << true
            << QStringList { "a=new", "outside=keep" };
    QTest::newRow("dangling link staged as a link")
            << QStringList { "d/gone->nowhere", "f=1" } << QStringList { "d/gone=old" } << true
            << QStringList { "d/", "d/gone->nowhere", "f=1" };
    QTest::newRow("new directory tree appears whole")
            << QStringList { "new/a/b=1", "new/c=2", "new/.h=3" } << QStringList { "old=o" } << true
            << QStringList { "new/", "new/a/", "new/a/b=1", "new/c=2", "old=o" };
    // A leading "." hides a name on Unix; on Windows only the hidden attribute does.
#ifdef Q_OS_WIN
    const QStringList dotted = { ".config/", ".config/x=1", "v=1" };
#else
    const QStringList dotted = { "v=1" };
#endif
    QTest::newRow("dot name without the hidden attribute")
            << QStringList { "+.config/x=1", "v=1" } << QStringList {} << true << dotted;
    QTest::newRow("conflict deep down leaves everything old")
            << QStringList { "a=new", "new/x=1", "z/y/data=file" }
            << QStringList { "a=old", "z/y/data/inner=i" } << false
            << QStringList { "a=old", "z/", "z/y/", "z/y/data/", "z/y/data/inner=i" };
}

void TestInstall::copyAllFiles()
{
    QFETCH(QStringList, source);
    QFETCH(QStringList, target);
    QFETCH(bool, result);
    QFETCH(QStringList, after);
    TREEUTIL_SKIP_WITHOUT_LINKS(source + target);

    for (const QString &base : stagingBases()) {
        QTemporaryDir sourceRoot(base + "/tst_updater-XXXXXX"), targetRoot;
        QVERIFY(treeutil::build(sourceRoot.path(), source));
        QVERIFY(treeutil::build(targetRoot.path(), target));
        const QStringList sourceBefore = treeutil::read(sourceRoot.path());
        QCOMPARE(install::installRelease(sourceRoot.path(), targetRoot.path()), result);
        // The read includes hidden names, so a part or backup left behind would show here too.
        QCOMPARE(treeutil::read(targetRoot.path()), after);
        if (!result)
            QCOMPARE(treeutil::read(sourceRoot.path()), sourceBefore);
        // Whatever is left of the staged tree never reaches the installation: a later release
        // written in place into it must not change an installed file.
        QDirIterator left(sourceRoot.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (left.hasNext()) {
            QFile file(left.next());
            if (!QFileInfo(file.fileName()).isSymLink() && file.open(QIODevice::Append))
                file.write("changed later");
        }
        QCOMPARE(treeutil::read(targetRoot.path()), after);
        // A second attempt gives the same result and the same tree.
        if (!result)
            QCOMPARE(install::installRelease(sourceRoot.path(), targetRoot.path()), result);
        QCOMPARE(treeutil::read(targetRoot.path()), after);
    }
}

void TestInstall::copyNeedsBothDirectories()
{
    QTemporaryDir root;
    QVERIFY(treeutil::build(root.path(), { "src/a=1", "dst/" }));
    QVERIFY(!install::installRelease(root.path() + "/nothing", root.path() + "/dst"));
    QVERIFY(!install::installRelease(root.path() + "/src", root.path() + "/nothing"));
    QVERIFY(!QFileInfo::exists(root.path() + "/nothing"));
    QCOMPARE(treeutil::read(root.path()), QStringList({ "dst/", "src/", "src/a=1" }));
}

void TestInstall::copyKeepsPermissions()
{
    for (const QString &base : stagingBases()) {
        QTemporaryDir source(base + "/tst_updater-XXXXXX"), target;
        QVERIFY(treeutil::build(source.path(), { "run.sh=#!/bin/sh", "private=p" }));
        QVERIFY(treeutil::build(target.path(), { "private=old" }));
        const auto exec = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
        const auto owner = QFile::ReadOwner | QFile::WriteOwner;
        QVERIFY(QFile::setPermissions(source.path() + "/run.sh", exec));
        QVERIFY(QFile::setPermissions(source.path() + "/private", owner));
        QVERIFY(QFile::setPermissions(target.path() + "/private", owner | QFile::ReadOther | QFile::WriteOther));
        QVERIFY(install::installRelease(source.path(), target.path()));
        const auto mask = [](QFile::Permissions p) {
#ifdef Q_OS_WIN
            // Windows keeps only the read-only attribute, shown as the write bits.
            return p & QFile::WriteOwner;
#else
            return p & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
#endif
        };
        QCOMPARE(mask(QFile::permissions(target.path() + "/run.sh")), mask(exec));
        QCOMPARE(mask(QFile::permissions(target.path() + "/private")), mask(owner));
    }
}

void TestInstall::fileWithAnotherNameIsCopied()
{
    // A staged file that also has a name outside the staging tree is copied, not linked:
    // whatever holds that name must not reach the installed file.
    QTemporaryDir source, target, outside;
    QVERIFY(treeutil::build(source.path(), { "a=new" }));
    std::error_code error;
    std::filesystem::create_hard_link((source.path() + "/a").toStdString(),
                                      (outside.path() + "/a").toStdString(), error);
    QVERIFY(!error);
    QVERIFY(install::installRelease(source.path(), target.path()));
    QFile other(outside.path() + "/a");
    QVERIFY(other.open(QIODevice::Append));
    other.write(" changed");
    other.close();
    QCOMPARE(treeutil::read(target.path()), QStringList { "a=new" });
}

void TestInstall::copyRemovesLeftovers()
{
    // A killed attempt leaves parts (even a half-written one, or a link in its place),
    // backups, whole new directories and its commit marker. The next attempt removes them
    // before it stages anew, never installs them, and never writes through a link.
    QTemporaryDir source, target, outside;
    QVERIFY(treeutil::build(outside.path(), { "victim=precious" }));
    QVERIFY(treeutil::build(source.path(), { "a=new", "d/b=new", "d/.qu-p1=staged" }));
    QVERIFY(treeutil::build(target.path(),
                            { ".qu-p0=half", ".qu-commit=", "a=old", ".qu-b9=old a",
                              "d/.qu-pz/x=1", ".qu-lock=kept", ".qu-other=kept", "d/.qu-p=kept" }));
    if (treeutil::canMakeLinks())
        QVERIFY(treeutil::build(target.path(), { "d/.qu-p3->" + outside.path() + "/victim" }));
    QVERIFY(install::installRelease(source.path(), target.path()));
    QCOMPARE(treeutil::read(target.path()),
             QStringList({ ".qu-lock=kept", ".qu-other=kept", "a=new", "d/", "d/.qu-p=kept",
                           "d/b=new" }));
    QCOMPARE(treeutil::read(outside.path()), QStringList { "victim=precious" });
}

void TestInstall::stagedNameThatStaysIsNotShared()
{
    // A linked file's staged name that cannot be removed (its directory is locked) must not
    // keep reaching the installation: the installed file becomes a copy of its own.
#ifdef Q_OS_WIN
    QSKIP("needs a directory that refuses removals (chattr or permission bits)");
#else
    QTemporaryDir source, target;
    QVERIFY(treeutil::build(source.path(), { "locked/a=new", "free=new" }));
    const QString locked = source.path() + "/locked";
    const bool asRoot = ::geteuid() == 0;
    const auto lock = [&](bool on) {
        if (!asRoot)
            return QFile::setPermissions(locked, on ? QFile::ReadOwner | QFile::ExeOwner
                                                    : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcess chattr;
        chattr.start(QStringLiteral("chattr"), { on ? QStringLiteral("+i") : QStringLiteral("-i"), locked });
        return chattr.waitForFinished() && chattr.exitCode() == 0;
    };
    if (!lock(true))
        QSKIP("chattr +i does not work on this file system");
    const bool copied = install::installRelease(source.path(), target.path());
    QFile staged(locked + "/a");
    const bool stagedStayed = staged.exists();
    // Root ignores permission bits but not the immutable flag; either way the name stays.
    QVERIFY(lock(false));
    QVERIFY(copied);
    QVERIFY(stagedStayed);
    QVERIFY(staged.open(QIODevice::Append));
    staged.write(" changed later");
    staged.close();
    QCOMPARE(treeutil::read(target.path()), QStringList({ "free=new", "locked/", "locked/a=new" }));
#endif
}

void TestInstall::failedCommitIsUndone()
{
    // One commit fails (its part vanished after staging), each in turn: every commit
    // before it is undone, and nothing of the attempt stays behind.
    const QStringList old = { "keep=k", "r1=old", "r2=old", "sub/r3=old" };
    const QStringList staged = { "r1=new", "r2=new", "n1=new", "sub/r3=new", "sub/n2=new",
                                 "tree/x/y=new" };
    for (int failing = 0; failing < staged.size(); ++failing) {
        QTemporaryDir source, target;
        QVERIFY(treeutil::build(source.path(), staged));
        QVERIFY(treeutil::build(target.path(), old));
        const QStringList oldTree = treeutil::read(target.path());
        const QStringList stagedTree = treeutil::read(source.path());
        install::Transaction transaction(source.path(), target.path());
        QVERIFY(transaction.stage());
        QVERIFY(transaction.sync());
        const QStringList parts = transaction.parts();
        QCOMPARE(parts.size(), staged.size());
        QVERIFY(std::filesystem::remove_all(parts[failing].toStdU16String()) > 0);
        QVERIFY(!transaction.commit());
        transaction.rollBack();
        QCOMPARE(treeutil::read(target.path()), oldTree);
        QCOMPARE(treeutil::read(source.path()), stagedTree);
    }
}

void TestInstall::failedCommitKeepsWindowsNamesAndAttributes_data()
{
    QTest::addColumn<QStringList>("old");
    QTest::addColumn<QStringList>("staged");
    QTest::addColumn<QStringList>("readOnly"); // made read-only on both sides, where present

    QTest::newRow("read-only files on both sides")
            << QStringList { "a=old", "b=old", "c=old", "d=old" }
            << QStringList { "a=new", "b=new", "c=new", "d=new", "e=new" }
            << QStringList { "a", "c", "d", "e" };
    QTest::newRow("case-only renames")
            << QStringList { "readme.txt=old", "data/x=old", "data/mine=m", "z=old" }
            << QStringList { "README.txt=new", "Data/x=new", "Data/y=new", "z=new", "zz=new" }
            << QStringList {};
}

void TestInstall::failedCommitKeepsWindowsNamesAndAttributes()
{
    // As failedCommitIsUndone, where Windows differs: after any failed commit, every file
    // has its old name, spelling, content and read-only attribute, and no backup is left.
#ifndef Q_OS_WIN
    QSKIP("spelling and the read-only attribute are Windows'");
#else
    QFETCH(QStringList, old);
    QFETCH(QStringList, staged);
    QFETCH(QStringList, readOnly);
    const auto setReadOnly = [&](const QString &root, bool on) {
        for (const QString &name : readOnly) {
            const std::wstring path = QDir::toNativeSeparators(root + '/' + name).toStdWString();
            if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
                SetFileAttributesW(path.c_str(), on ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
        }
    };
    const auto readOnlyNames = [](const QString &root) {
        QStringList names;
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (GetFileAttributesW(QDir::toNativeSeparators(path).toStdWString().c_str()) & FILE_ATTRIBUTE_READONLY)
                names << path.mid(root.size() + 1);
        }
        names.sort();
        return names;
    };
    for (int failing = 0; failing < staged.size(); ++failing) {
        QTemporaryDir source, target;
        QVERIFY(treeutil::build(source.path(), staged));
        QVERIFY(treeutil::build(target.path(), old));
        setReadOnly(source.path(), true);
        setReadOnly(target.path(), true);
        const QStringList oldTree = treeutil::read(target.path());
        const QStringList oldReadOnly = readOnlyNames(target.path());
        {
            install::Transaction transaction(source.path(), target.path());
            QVERIFY(transaction.stage());
            QVERIFY(transaction.sync());
            const QStringList parts = transaction.parts();
            QCOMPARE(parts.size(), staged.size());
            const std::wstring part = QDir::toNativeSeparators(parts[failing]).toStdWString();
            SetFileAttributesW(part.c_str(), FILE_ATTRIBUTE_NORMAL);
            QVERIFY(std::filesystem::remove_all(part) > 0);
            QVERIFY(!transaction.commit());
            transaction.rollBack();
        }
        QCOMPARE(treeutil::read(target.path()), oldTree);
        QCOMPARE(readOnlyNames(target.path()), oldReadOnly);
        setReadOnly(source.path(), false);
        setReadOnly(target.path(), false);
    }
    // With nothing failing, the release's spelling and attributes are installed.
    QTemporaryDir source, target;
    QVERIFY(treeutil::build(source.path(), staged));
    QVERIFY(treeutil::build(target.path(), old));
    setReadOnly(source.path(), true);
    setReadOnly(target.path(), true);
    install::Transaction transaction(source.path(), target.path());
    QVERIFY(transaction.run());
    QStringList expected = readOnly;
    expected.sort();
    QCOMPARE(readOnlyNames(target.path()), expected);
    QStringList names;
    for (const QString &line : treeutil::read(target.path()))
        names << line.section(QLatin1Char('='), 0, 0);
    for (const QString &line : staged)
        QVERIFY2(names.contains(line.section(QLatin1Char('='), 0, 0)), qPrintable(line));
    setReadOnly(source.path(), false);
    setReadOnly(target.path(), false);
#endif
}

void TestInstall::copyLinkLoopEnds()
{
    TREEUTIL_SKIP_WITHOUT_LINKS(QStringList { "->" });
    QTemporaryDir source, target;
    QVERIFY(treeutil::build(source.path(), { "loop/self->.", "loop/up->..", "f=1" }));
    QVERIFY(install::installRelease(source.path(), target.path()));
    QCOMPARE(treeutil::read(target.path()), QStringList({ "f=1", "loop/", "loop/self->.", "loop/up->.." }));
}

namespace {

// A small release over a small installation: files replaced and new, nested directories old
// and new, a link, a hidden entry, and a file with a second name outside (copied, not linked).
struct SweepLayout
{
    QTemporaryDir dir;
    QString install = dir.path() + QStringLiteral("/inst");
    QString staging = dir.path() + QStringLiteral("/stage");

    // With `sealed` the release carries its seal and removes a file, a link and a directory
    // tree of the installation.
    bool build(bool sealed = false)
    {
        QStringList old = { "a=old", "b=old", "keep=k", "d/x=old", "d/e/", "lnk=old" };
        const QStringList staged = { "a=new", "b=new", "n=new", "d/x=new", "d/e/y=new", "fresh/z=new",
                                     "fresh/sub/w=new", ".h=h", "multi=new" };
        if (sealed)
            old << "gone/f=old" << "gone/sub/g=old" << "d/gone=old";
        if (!treeutil::build(install, old) || !treeutil::build(staging, staged))
            return false;
        std::error_code error;
        std::filesystem::create_hard_link((staging + "/multi").toStdU16String(),
                                          (dir.path() + "/multi-elsewhere").toStdU16String(), error);
        if (error || (treeutil::canMakeLinks() && !treeutil::build(staging, { "lnk->a" })))
            return false;
        if (sealed && treeutil::canMakeLinks() && !treeutil::build(install, { "oldlink->keep" }))
            return false;
        return !sealed || writeSeal(staging, { "gone", "d/gone", "oldlink", "nothing/there" });
    }
};

} // namespace

void TestInstall::faultSweep_data()
{
    QTest::addColumn<bool>("sealed");
    QTest::newRow("a release") << false;
    QTest::newRow("a sealed release with removals") << true;
}

void TestInstall::faultSweep()
{
    QFETCH(bool, sealed);
#ifdef Q_OS_WIN
    const struct { Op op; int error; } kinds[] = {
        { Op::List, ERROR_ACCESS_DENIED }, { Op::Stat, ERROR_ACCESS_DENIED },
        { Op::Open, ERROR_ACCESS_DENIED }, { Op::Link, ERROR_INVALID_PARAMETER },
        { Op::Copy, ERROR_DISK_FULL },     { Op::MakeDir, ERROR_DISK_FULL },
        { Op::Sync, ERROR_IO_DEVICE },     { Op::Rename, ERROR_ACCESS_DENIED },
        { Op::Rename, ERROR_WRITE_PROTECT }, { Op::Remove, ERROR_ACCESS_DENIED },
    };
#else
    const struct { Op op; int error; } kinds[] = {
        { Op::List, EIO },     { Op::Stat, EIO },       { Op::Open, EACCES },
        { Op::Link, EXDEV },   { Op::Link, EIO },       { Op::Copy, ENOSPC },
        { Op::MakeDir, ENOSPC }, { Op::Sync, EIO },     { Op::Rename, EINVAL },
        { Op::Rename, EIO },   { Op::Remove, EACCES },
    };
#endif
    // The old and the new release as a clean update finds and leaves them, and how many
    // calls of each kind it makes.
    SweepLayout clean;
    QVERIFY(clean.build(sealed));
    const QStringList oldTree = treeutil::read(clean.install);
    plan.reset();
    QVERIFY(updateOnce(clean.staging, clean.install));
    std::array<int, size_t(Op::Count)> calls;
    for (size_t op = 0; op < calls.size(); ++op)
        calls[op] = plan.count(Op(op));
    const QStringList newTree = treeutil::read(clean.install);
    if (std::all_of(calls.begin(), calls.end(), [](int n) { return n == 0; }))
        QSKIP("this file-system layer has no fault points");

    int points = 0;
    std::array<int, 4> outcomes {};
    for (const auto &kind : kinds) {
        for (const bool persistent : { false, true }) {
            for (int n = 1; n <= calls[size_t(kind.op)]; ++n) {
                SweepLayout layout;
                QVERIFY(layout.build(sealed));
                const QStringList stagedTree = treeutil::read(layout.staging);
                plan.reset({ { kind.op, n, kind.error, persistent } });
                const bool updated = updateOnce(layout.staging, layout.install);
                plan.reset();
                QStringList own;
                const Outcome outcome = classify(treeutil::read(layout.install), oldTree, newTree, &own);
                ++points;
                ++outcomes[size_t(outcome)];
                const QByteArray where = QStringLiteral("%1, call %2%3, error %4: %5")
                        .arg(QLatin1String(opName(kind.op))).arg(n).arg(persistent ? " and every later one" : "")
                        .arg(kind.error).arg(treeutil::read(layout.install).join(' ')).toUtf8();
                QVERIFY2(outcome != Outcome::Lost, where);
                if (updated) {
                    QVERIFY2(outcome == Outcome::New, where);
                } else {
                    // Only a file system that refuses the undo itself leaves a mixed tree, and
                    // only one that refuses removals leaves names of the updater's own.
                    QVERIFY2(outcome == Outcome::Old || (persistent && kind.op == Op::Rename), where);
                    QVERIFY2(own.isEmpty() || persistent || kind.op == Op::Remove, where);
                    // As it was, but for the record of why (update_status.h).
                    const QRegularExpression notRecord(QStringLiteral("^(?!\\.qu-status=)"));
                    QVERIFY2(treeutil::read(layout.staging).filter(notRecord) == stagedTree, where);
                }
                // The next undisturbed run finishes the update and leaves nothing of its own.
                updateOnce(layout.staging, layout.install);
                own.clear();
                QVERIFY2(classify(treeutil::read(layout.install), oldTree, newTree, &own) == Outcome::New, where);
                QVERIFY2(own.isEmpty(), where);
            }
        }
    }
    qInfo("fault sweep: %d failure points swept: %d old, %d new, %d mixed, %d lost", points,
          outcomes[size_t(Outcome::Old)], outcomes[size_t(Outcome::New)],
          outcomes[size_t(Outcome::Mixed)], outcomes[size_t(Outcome::Lost)]);
    QVERIFY(points > 100);
}

void TestInstall::undoIsExactPerStep()
{
    // A rename that cannot swap two names (EINVAL: a file system without the swap) and then a
    // later rename that fails: every step is undone the way it was committed, the swaps too.
#ifdef Q_OS_WIN
    QSKIP("the two-name swap exists on Linux only");
#else
    for (int later = 4; later <= 9; ++later) {
        SweepLayout layout;
        QVERIFY(layout.build());
        const QStringList oldTree = treeutil::read(layout.install);
        plan.reset({ { Op::Rename, 3, EINVAL, false }, { Op::Rename, later, EIO, false } });
        QVERIFY(!updateOnce(layout.staging, layout.install));
        plan.reset();
        QCOMPARE(treeutil::read(layout.install), oldTree);
    }
#endif
}

void TestInstall::undoStopsEveryThread()
{
    // Enough steps that several threads commit at once: a rename failing first, midway or
    // last stops them all, and every step any of them committed is undone. (A rename refused
    // with access denied is tried again on Windows, as a holder may let go.)
#ifdef Q_OS_WIN
    const int error = ERROR_WRITE_PROTECT;
#else
    const int error = EIO;
#endif
    const QStringList oldEntries = manyFiles("old"), newEntries = manyFiles("new");
    for (const int nth : { 1, 750, 1500 }) {
        QTemporaryDir stage, inst;
        QVERIFY(treeutil::build(inst.path(), oldEntries));
        QVERIFY(treeutil::build(stage.path(), newEntries));
        const QStringList oldTree = treeutil::read(inst.path());
        const QStringList newTree = treeutil::read(stage.path());
        plan.reset({ { Op::Rename, nth, error, false } });
        QVERIFY(!updateOnce(stage.path(), inst.path()));
        // Each rename before the failing one committed a step, and each such step is undone.
        QVERIFY(plan.count(Op::Rename) >= 2 * (nth - 1) + 1);
        plan.reset();
        QCOMPARE(treeutil::read(inst.path()), oldTree);
        QVERIFY(updateOnce(stage.path(), inst.path()));
        QCOMPARE(treeutil::read(inst.path()), newTree);
    }
}

void TestInstall::threadsThatCannotStart()
{
    // The system refuses a thread (a limit on processes): each parallel step goes on with the
    // threads it has, down to the calling one, and the update is the same. Stage, commit and
    // removal start their first helpers in that order; the last start is the removal's.
    const QStringList oldEntries = manyFiles("old"), newEntries = manyFiles("new");
    plan.reset();
    {
        QTemporaryDir stage, inst;
        QVERIFY(treeutil::build(inst.path(), oldEntries) && treeutil::build(stage.path(), newEntries));
        QVERIFY(updateOnce(stage.path(), inst.path()));
    }
    const int starts = plan.count(Op::Thread);
    QVERIFY2(starts >= 3, "every parallel step starts helpers for this many files");
    for (const Fault &fault : { Fault { Op::Thread, 1, EAGAIN, true }, Fault { Op::Thread, 1, EAGAIN, false },
                                Fault { Op::Thread, 2, EAGAIN, false }, Fault { Op::Thread, 3, EAGAIN, false },
                                Fault { Op::Thread, starts, EAGAIN, false } }) {
        QTemporaryDir stage, inst;
        QVERIFY(treeutil::build(inst.path(), oldEntries) && treeutil::build(stage.path(), newEntries));
        const QStringList newTree = treeutil::read(stage.path());
        plan.reset({ fault });
        QVERIFY(updateOnce(stage.path(), inst.path()));
        QCOMPARE(treeutil::read(inst.path()), newTree);
    }
    plan.reset();
}

void TestInstall::linkedDirectoryIsSyncedWhereItLies()
{
    // A directory the installation holds as a link to another disk is followed, and the
    // data and names put there are synced there too: each file and each directory is synced
    // itself, wherever it lies, so the calls are as many as without the link.
#ifndef __linux__
    QSKIP("needs a second file system (/dev/shm)");
#else
    const QString other = otherFileSystem();
    if (other.isEmpty())
        QSKIP("no second file system (/dev/shm) here");
    int syncs[2] = {};
    for (const bool linked : { false, true }) {
        QTemporaryDir stage, inst, moved(other + "/tst_install-XXXXXX");
        QVERIFY(treeutil::build(stage.path(), { "data/f=new", "data/n=new", "top=new" }));
        QVERIFY(treeutil::build(linked ? moved.path() : inst.path(), { "data/f=old" }));
        if (linked)
            QVERIFY(treeutil::build(inst.path(), { "data->" + moved.path() + "/data" }));
        plan.reset();
        QVERIFY(install::installRelease(stage.path(), inst.path()));
        syncs[linked] = plan.count(Op::Sync);
        QCOMPARE(treeutil::read(linked ? moved.path() : inst.path()).filter("data/"),
                 QStringList({ "data/", "data/f=new", "data/n=new" }));
        if (linked)
            QCOMPARE(treeutil::read(inst.path()),
                     QStringList({ "data->" + moved.path() + "/data", "top=new" }));
    }
    QVERIFY(syncs[false] > 0);
    QCOMPARE(syncs[true], syncs[false]);
#endif
}

void TestInstall::copiesKeepWhatLinksKeep()
{
    // A linked file is the staged file; a copied one (it has a second name) must come out
    // the same: mode with its set-user-ID bit, owner, time and extended attributes.
#ifndef __linux__
    QSKIP("owners, set-ID bits and extended attributes as Linux has them");
#else
    QTemporaryDir stage, inst, outside;
    QVERIFY(treeutil::build(stage.path(), { "linked=1", "copied=2" }));
    std::error_code error;
    std::filesystem::create_hard_link((stage.path() + "/copied").toStdString(),
                                      (outside.path() + "/copied").toStdString(), error);
    QVERIFY(!error);
    const bool asRoot = ::geteuid() == 0;
    bool withAttributes = true;
    for (const char *name : { "linked", "copied" }) {
        const QByteArray path = QFile::encodeName(stage.path() + '/' + name);
        if (asRoot)
            QVERIFY(::chown(path.constData(), 65534, 65534) == 0);
        QVERIFY(::chmod(path.constData(), 04755) == 0);
        withAttributes = ::setxattr(path.constData(), "user.quillmoor", "kept", 4, 0) == 0 && withAttributes;
        const decltype(stat::st_mtim) times[2] = { { 1000000000, 0 }, { 1000000000, 5 } };
        QVERIFY(::utimensat(AT_FDCWD, path.constData(), times, 0) == 0);
    }
    QVERIFY(install::installRelease(stage.path(), inst.path()));
    struct stat linked, copied;
    QVERIFY(::stat(QFile::encodeName(inst.path() + "/linked").constData(), &linked) == 0);
    QVERIFY(::stat(QFile::encodeName(inst.path() + "/copied").constData(), &copied) == 0);
    QCOMPARE(linked.st_nlink, nlink_t(1)); // its staged name is gone
    QCOMPARE(copied.st_mode, linked.st_mode);
    QCOMPARE(copied.st_mode & 07777, mode_t(04755));
    QCOMPARE(copied.st_uid, linked.st_uid);
    QCOMPARE(copied.st_gid, linked.st_gid);
    QCOMPARE(copied.st_mtim.tv_sec, linked.st_mtim.tv_sec);
    QCOMPARE(copied.st_mtim.tv_nsec, linked.st_mtim.tv_nsec);
    if (asRoot)
        QCOMPARE(copied.st_uid, uid_t(65534));
    if (withAttributes) {
        char value[8] = {};
        QCOMPARE(::getxattr(QFile::encodeName(inst.path() + "/copied").constData(), "user.quillmoor",
                            value, sizeof value), ssize_t(4));
        QCOMPARE(QByteArray(value), QByteArray("kept"));
    }
#endif
}

void TestInstall::copyWithoutTheOwnerDropsSetIdBits()
{
    // A copy made by someone who cannot give it the staged file's owner must not become
    // their own set-user-ID or set-group-ID program.
#ifndef __linux__
    QSKIP("needs Linux's per-thread file-system user");
#else
    if (::geteuid() != 0)
        QSKIP("needs root, to act as another user");
    QTemporaryDir dir;
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0777) == 0);
    QVERIFY(treeutil::build(dir.path(), { "program=#!/bin/sh" }));
    const QString program = dir.path() + "/program";
    QVERIFY(::chmod(QFile::encodeName(program).constData(), 06755) == 0);
    ::setfsuid(65534);
    const install::sys::Result copied = install::sys::copyFile(program, dir.path() + "/copy");
    ::setfsuid(0);
    QCOMPARE(copied, install::sys::Result::Ok);
    struct stat st;
    QVERIFY(::stat(QFile::encodeName(dir.path() + "/copy").constData(), &st) == 0);
    QCOMPARE(st.st_uid, uid_t(65534));
    QCOMPARE(st.st_mode & 07777, mode_t(0755));
#endif
}

void TestInstall::namesAreBytes()
{
    // On POSIX a name is bytes: one that is not UTF-8 (Latin-1 here) is installed, replaced
    // and removed by the very bytes the listing gave.
#ifdef Q_OS_WIN
    QSKIP("names are UTF-16 on Windows");
#else
    QTemporaryDir stage, inst;
    const QByteArray s = QFile::encodeName(stage.path()), i = QFile::encodeName(inst.path());
    QVERIFY(::mkdir(s + "/d\xff", 0755) == 0);
    QVERIFY(writeBytesNamed(s + "/caf\xe9.txt", "new"));
    QVERIFY(writeBytesNamed(s + "/d\xff/x\xe9", "new"));
    QVERIFY(writeBytesNamed(i + "/caf\xe9.txt", "old"));
    QVERIFY(install::installRelease(stage.path(), inst.path()));
    QCOMPARE(readBytesNamed(i + "/caf\xe9.txt"), QByteArray("new"));
    QCOMPARE(readBytesNamed(i + "/d\xff/x\xe9"), QByteArray("new"));
    // Qt's own listing skips such names; the layer's does not.
    std::vector<install::sys::Entry> entries;
    QVERIFY(install::sys::list(inst.path(), entries));
    QCOMPARE(entries.size(), size_t(2));
    QVERIFY(install::removeStagingTree(stage.path()));
    QVERIFY(!QFileInfo::exists(stage.path()));
    QVERIFY(install::sys::removeTree(inst.path()));
#endif
}

void TestInstall::ownNameOfTheWrongKind_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("entry"); // as the tree notation has it, "fifo" for a FIFO
    const QString lock = install::lockFileName(), marker = install::commitMarkerName();
    const QString list = install::dirListName();
#ifndef Q_OS_WIN
    QTest::newRow("FIFO at the lock") << lock << "fifo";
    QTest::newRow("FIFO at the marker") << marker << "fifo";
    QTest::newRow("FIFO at the list") << list << "fifo";
#endif
    QTest::newRow("link at the list") << list << "->OUTSIDE/victim";
    QTest::newRow("link at the lock") << lock << "->OUTSIDE/victim";
    QTest::newRow("link at the marker") << marker << "->OUTSIDE/victim";
    QTest::newRow("directory at the lock") << lock << "/x=1";
    QTest::newRow("directory at the marker") << marker << "/x=1";
    QTest::newRow("empty lock") << lock << "=";
    QTest::newRow("partial lock") << lock << "=12345\nhost";
    // Lines end with a NUL; none of these may be followed.
    const QChar end(0);
    QTest::newRow("list naming paths outside")
            << list << QString("=../outside" + QString(end) + "/etc" + end + "d/../.." + end + "..");
}

void TestInstall::ownNameOfTheWrongKind()
{
    // What a killed run, a full disk or a power cut can leave at the lock's or the marker's
    // name (empty or partial), or what someone put there, never blocks, is never followed
    // and never keeps the update from finishing.
    QFETCH(QString, name);
    QFETCH(QString, entry);
    QTemporaryDir stage, inst, outside;
    QVERIFY(treeutil::build(outside.path(), { "victim=precious" }));
    QVERIFY(treeutil::build(stage.path(), { "a=new" }));
    QVERIFY(treeutil::build(inst.path(), { "a=old" }));
    entry.replace("OUTSIDE", outside.path());
    TREEUTIL_SKIP_WITHOUT_LINKS(QStringList { entry });
#ifndef Q_OS_WIN
    if (entry == "fifo")
        QVERIFY(::mkfifo(QFile::encodeName(inst.path() + '/' + name).constData(), 0644) == 0);
    else
#endif
        QVERIFY(treeutil::build(inst.path(), { name + entry }));
    QVERIFY(updateOnce(stage.path(), inst.path()));
    QCOMPARE(treeutil::read(inst.path()), QStringList { "a=new" });
    QCOMPARE(treeutil::read(outside.path()), QStringList { "victim=precious" });
}

void TestInstall::secondLockIsRefused()
{
    QTemporaryDir inst;
    {
        const install::Lock first(inst.path());
        QVERIFY(first.isLocked());
        const install::Lock second(inst.path());
        QVERIFY(!second.isLocked());
        QCOMPARE(second.failure().reason, QStringLiteral("held by another updater"));
    }
    const install::Lock again(inst.path());
    QVERIFY(again.isLocked());
}

void TestInstall::leftoversGoAtTheNextStart_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QStringList>("list"); // "ID <path>": that directory's identity line
    QTest::addColumn<QStringList>("after");

    // A finished update whose backups would not go (and whose staging tree is gone, so no
    // later walk passes there), and a set-aside updater in the updater's own directory.
    QTest::newRow("where the list says, and in the updater's directory")
            << QStringList { "bin/.qu-a0=old updater", "bin/updater=new", "d/.qu-b3=old", "d/.qu-p4/x=1", "d/f=new",
                             "e/.qu-b1=unlisted" }
            << QStringList { "d" }
            << QStringList { "bin/", "bin/updater=new", "d/", "d/f=new", "e/", "e/.qu-b1=unlisted" };
    QTest::newRow("a line repeated, the root's among them")
            << QStringList { "d/.qu-b3=old", "d/f=new", ".qu-p9=old" }
            << QStringList { "d", "d", ".", "d", ".", "." }
            << QStringList { "d/", "d/f=new" };
    // The application moved a directory while its old files were being freed: they went
    // with it, and the whole installation is swept for them (never the staging tree).
    QTest::newRow("listed directory moved away and made anew")
            << QStringList { "d/f=new", "moved/.qu-b3=old", "moved/sub/.qu-p4=old", "_update/.qu-release=kept" }
            << QStringList { "d", "ID d" }
            << QStringList { "_update/", "_update/.qu-release=kept", "d/", "d/f=new", "moved/", "moved/sub/" };
    QTest::newRow("listed directory in its place")
            << QStringList { "d/.qu-b3=old", "e/.qu-b1=unlisted" } << QStringList { "d", "ID d" }
            << QStringList { "d/", "e/", "e/.qu-b1=unlisted" };
}

void TestInstall::leftoversGoAtTheNextStart()
{
    QFETCH(QStringList, tree);
    QFETCH(QStringList, list);
    QFETCH(QStringList, after);
    QTemporaryDir inst;
    QVERIFY(treeutil::build(inst.path(), tree));
    for (QString &line : list) {
        if (!line.startsWith(QLatin1String("ID ")))
            continue;
        // The identity the directory had when it was listed: "moved" held it then.
        const QString path = line.mid(3);
        install::sys::FileId id;
        std::vector<install::sys::Entry> entries;
        const QString listedAs = QFileInfo::exists(inst.path() + "/moved") ? "/moved" : '/' + path;
        QVERIFY(install::sys::list(inst.path() + listedAs, entries, &id));
        line = install::dirIdentityLine(path, id);
    }
    QVERIFY(install::sys::writeRecord(inst.path() + '/' + install::dirListName(), list));
    install::removeLeftovers(inst.path(), inst.path() + "/_update", { inst.path() + "/bin" });
    QCOMPARE(treeutil::read(inst.path()), after);
}

void TestInstall::oldFilesFoundWhereTheApplicationMovedThem()
{
    // The main application runs while the old files are freed; one that renames a directory
    // at its start takes the old files inside it along. None may stay under a name of ours.
    QTemporaryDir stage, inst;
    QVERIFY(treeutil::build(inst.path(), { "data/a=old", "data/b=old", "top=old" }));
    QVERIFY(treeutil::build(stage.path(), { "data/a=new", "data/b=new", "top=new" }));
    install::Transaction transaction(stage.path(), inst.path());
    QVERIFY(transaction.install());
    QVERIFY(QDir(inst.path()).rename("data", "data-migrated"));
    transaction.freeOldFiles(false);
    QCOMPARE(treeutil::read(inst.path()), QStringList({ "data-migrated/", "data-migrated/a=new",
                                                        "data-migrated/b=new", "top=new" }));
}

void TestInstall::recordsFailedAttempts_data()
{
    QTest::addColumn<int>("attempts");     // failed attempts made
    QTest::addColumn<int>("movesAt");      // the attempt from which another file fails (0: never)
    QTest::addColumn<bool>("held");        // another updater holds the lock meanwhile
    QTest::addColumn<QString>("leftover"); // what lies at an own name before (tree notation)
    QTest::addColumn<QString>("seal");     // the version the staged release is sealed with; null: unsealed
    QTest::addColumn<qint64>("recorded");  // the count the record says (0: no record)
    QTest::addColumn<QString>("version");
    const auto row = [](const QString &name, int attempts, qint64 recorded,
                        const QString &leftover = QString()) -> QTestData & {
        return QTest::newRow(qPrintable(name)) << attempts << 0 << false << leftover << QString() << recorded;
    };

    // Written at the first failure, at counts that are powers of two, and at once for a new
    // failure: so the count read is a lower bound.
    for (const auto &counts : { std::pair<int, qint64>{ 1, 1 }, { 2, 2 }, { 3, 2 }, { 7, 4 }, { 8, 8 } })
        row(QStringLiteral("%1 failed attempts").arg(counts.first), counts.first, counts.second) << QString();
    QTest::newRow("another failure recorded at once")
            << 7 << 7 << false << QString() << QString() << qint64(7) << QString();
    QTest::newRow("another updater holds the lock: nothing recorded")
            << 3 << 0 << true << QString() << QString() << qint64(0) << QString();
    // What a killed run or someone else left at the record's names is neither followed nor
    // waited on, and makes no difference.
    row("link at the record", 1, 1, ".qu-status->OUTSIDE/victim") << QString();
    row("link at the temporary name", 1, 1, ".qu-status-new->OUTSIDE/victim") << QString();
    row("directory at the record", 1, 1, ".qu-status/x=1") << QString();
#ifndef Q_OS_WIN
    row("FIFO at the record", 1, 1, ".qu-status|") << QString();
    row("FIFO at the temporary name", 1, 1, ".qu-status-new|") << QString();
#endif
    QTest::newRow("sealed release's version")
            << 1 << 0 << false << QString() << QString::fromUtf8("2.1 beta \u2713")
            << qint64(1) << QString::fromUtf8("2.1 beta \u2713");
    QTest::newRow("seal without a version")
            << 1 << 0 << false << QString() << QString("") << qint64(1) << QString();
}

void TestInstall::recordsFailedAttempts()
{
    // The record an application reads while attempts fail: why, since when, how often; and
    // gone, on its own, once an attempt succeeds (a hidden entry keeps the staging tree).
    QFETCH(int, attempts);
    QFETCH(int, movesAt);
    QFETCH(bool, held);
    QFETCH(QString, leftover);
    QFETCH(QString, seal);
    QFETCH(qint64, recorded);
    QFETCH(QString, version);
    QTemporaryDir inst, outside;
    const QString root = inst.path(), staging = root + "/_update";
    QVERIFY(treeutil::build(outside.path(), { "victim=precious" }));
    leftover.replace("OUTSIDE", outside.path());
    TREEUTIL_SKIP_WITHOUT_LINKS(QStringList { leftover });
    // A directory where the release has a file: every attempt fails there.
    QVERIFY(treeutil::build(root, { "a/inner=i", "_update/a=new", "_update/b=new", "_update/.kept=k" }));
    if (!leftover.isEmpty())
        QVERIFY(treeutil::build(staging, { leftover }));
    if (!seal.isNull())
        QVERIFY(writeSeal(staging, {}, seal));
    std::unique_ptr<install::Lock> other(held ? new install::Lock(root) : nullptr);
    QDateTime firstFailure;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (attempt == movesAt) {
            QVERIFY(QDir(root + "/a").removeRecursively());
            QVERIFY(treeutil::build(root, { "b/inner=i" }));
        }
        QVERIFY(!updateOnce(staging, root));
        if (attempt == 1 && !held)
            firstFailure = install::readUpdateStatus(root).firstFailure;
    }
    const install::UpdateStatus status = install::readUpdateStatus(root);
    if (recorded == 0) {
        QCOMPARE(status.state, install::UpdateStatus::Pending);
    } else {
        QCOMPARE(status.state, install::UpdateStatus::Failing);
        QCOMPARE(status.attempts, recorded);
        QCOMPARE(status.phase, QStringLiteral("stage"));
        QCOMPARE(status.path, root + (movesAt ? "/b" : "/a"));
        QCOMPARE(status.reason, QStringLiteral("a directory is where the release has a file"));
        QVERIFY(firstFailure.isValid());
        QCOMPARE(status.firstFailure, firstFailure);
        QVERIFY(status.lastAttempt >= status.firstFailure);
        QCOMPARE(status.version, version);
    }
    QCOMPARE(treeutil::read(outside.path()), QStringList { "victim=precious" });

    other.reset();
    QVERIFY(QDir(root + "/a").removeRecursively() && QDir(root + "/b").removeRecursively());
    QVERIFY(updateOnce(staging, root));
    QCOMPARE(treeutil::read(staging), QStringList { ".kept=k" });
    QCOMPARE(install::readUpdateStatus(root).state, install::UpdateStatus::Pending);
}

void TestInstall::readsUpdateStatus_data()
{
    QTest::addColumn<QStringList>("tree");  // the installation
    QTest::addColumn<QByteArray>("record"); // at _update/.qu-status, where not null
    QTest::addColumn<int>("state");
    QTest::addColumn<qint64>("attempts");
    QTest::addColumn<QString>("version");

    const QByteArray head = "quillmoor-update-status 1\nphase stage\npath /opt/Quillmoor/caf%E9\n"
                            "reason Permission%20denied\nfirst-failure 2027-01-04T09:12:00Z\n"
                            "last-attempt 2027-01-04T09:13:04Z\nattempts 64\n";
    const QByteArray tail = "version 2.1%20beta\nend\n";
    const QByteArray whole = head + tail;
    const QStringList staged { "_update/a=2" };
    const auto row = [](const char *name, const QStringList &tree, const QByteArray &record,
                        int state) -> QTestData & { return QTest::newRow(name) << tree << record << state; };
    const auto unreadable = [&](const char *name, const QByteArray &record, const QStringList &tree = {}) {
        const int state = install::UpdateStatus::Unreadable;
        row(name, tree.isEmpty() ? staged : tree, record, state) << qint64(0) << QString();
    };
    const int pending = install::UpdateStatus::Pending, failing = install::UpdateStatus::Failing;
    row("nothing staged", { "a=1" }, QByteArray(), install::UpdateStatus::NoUpdate) << qint64(0) << QString();
    row("staged, nothing recorded", staged, QByteArray(), pending) << qint64(0) << QString();
    row("a file where the staging tree goes", { "_update=x" }, QByteArray(), pending) << qint64(0) << QString();
    row("failing", staged, whole, failing) << qint64(64) << "2.1 beta";
    row("failing, no version", staged, head + "end\n", failing) << qint64(64) << QString();
    row("a field a later writer added", staged, head + "pid 12%203\n" + tail, failing) << qint64(64) << "2.1 beta";
    // Torn, damaged or foreign: an update is pending, and that is all that is known.
    unreadable("cut before its end", head + "version 2.1%20beta\n");
    unreadable("cut inside a line", head.left(70));
    unreadable("empty", QByteArray(""));
    static const char garbage[] = "\x7f" "ELF\x02\x01\x01\0\0\0\nend\n";
    unreadable("garbage", QByteArray(garbage, sizeof garbage - 1));
    unreadable("a later format", QByteArray(whole).replace("status 1", "status 2"));
    unreadable("a field missing", QByteArray(whole).replace("attempts 64\n", ""));
    unreadable("a broken escape", QByteArray(whole).replace("%20d", "%2x"));
    unreadable("a blank inside a value", QByteArray(whole).replace("%20d", " d"));
    unreadable("no attempts", QByteArray(whole).replace("attempts 64", "attempts 0"));
    unreadable("a time that is none", QByteArray(whole).replace("T09:12", "T29:12"));
    // Whole, but larger than any record: not read whole, so not read.
    unreadable("larger than any record", head + "padding " + QByteArray(1100 * 1000, 'x') + "\n" + tail);
    unreadable("directory at the record", QByteArray(), { "_update/.qu-status/x=1" });
    unreadable("link at the record", QByteArray(),
               { "_update/.qu-status->../elsewhere", "elsewhere=" + QString::fromLatin1(whole) });
#ifndef Q_OS_WIN
    unreadable("FIFO at the record", QByteArray(), { "_update/.qu-status|" });
#endif
}

void TestInstall::readsUpdateStatus()
{
    QFETCH(QStringList, tree);
    QFETCH(QByteArray, record);
    QFETCH(int, state);
    QFETCH(qint64, attempts);
    QFETCH(QString, version);
    TREEUTIL_SKIP_WITHOUT_LINKS(tree);
    QTemporaryDir inst;
    QVERIFY(treeutil::build(inst.path(), tree));
    if (!record.isNull()) {
        QFile file(inst.path() + "/_update/.qu-status");
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(record) == record.size());
    }
    const install::UpdateStatus status = install::readUpdateStatus(inst.path());
    QCOMPARE(int(status.state), state);
    QCOMPARE(status.attempts, attempts);
    QCOMPARE(status.version, version);
    if (state == install::UpdateStatus::Failing) {
        QCOMPARE(status.reason, QStringLiteral("Permission denied"));
        QCOMPARE(status.firstFailure, QDateTime(QDate(2027, 1, 4), QTime(9, 12), Qt::UTC));
        QCOMPARE(status.lastAttempt, QDateTime(QDate(2027, 1, 4), QTime(9, 13, 4), Qt::UTC));
#ifndef Q_OS_WIN
        // A byte that is not UTF-8 comes back as the engine carries it.
        QCOMPARE(status.path, QStringLiteral("/opt/Quillmoor/caf") + QChar(0xDCE9));
#endif
        const QString release = version.isEmpty() ? "the update" : "the update to " + version;
        const QString text = install::describeUpdateStatus(status);
        QVERIFY2(text.startsWith(release + " has failed since 2027-01-04 09:12:00 UTC (at least 64 attempts, "
                                           "the last at 2027-01-04 09:13:04 UTC): stage: /opt/Quillmoor/caf"),
                 qPrintable(text));
    }
}

void TestInstall::removeAllFiles_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QString>("removed");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("after");

    QTest::newRow("missing directory") << QStringList { "other=1" } << "gone" << true
                                       << QStringList { "other=1" };
    QTest::newRow("empty directory") << QStringList { "d/", "other=1" } << "d" << true
                                     << QStringList { "other=1" };
    QTest::newRow("whole tree") << QStringList { "d/a=1", "d/x/y/z=2", "d/x/w=3", "other=1" } << "d"
                                << true << QStringList { "other=1" };
    QTest::newRow("hidden file keeps its directories")
            << QStringList { "d/sub/.hidden=h", "d/sub/plain=p" } << "d" << false
            << QStringList { "d/", "d/sub/", "d/sub/.hidden=h" };
    QTest::newRow("dangling link removed as a link")
            << QStringList { "d/gone->nowhere", "d/f=1" } << "d" << true << QStringList {};
}

void TestInstall::removeAllFiles()
{
    QFETCH(QStringList, tree);
    QFETCH(QString, removed);
    QFETCH(bool, result);
    QFETCH(QStringList, after);
    TREEUTIL_SKIP_WITHOUT_LINKS(tree);

    QTemporaryDir root;
    QVERIFY(treeutil::build(root.path(), tree));
    QCOMPARE(install::removeStagingTree(root.path() + "/" + removed), result);
    QCOMPARE(treeutil::read(root.path()), after);
}

void TestInstall::removeNeverLeavesTheTree()
{
    TREEUTIL_SKIP_WITHOUT_LINKS(QStringList { "->" });
    QTemporaryDir root, outside;
    const QString out = outside.path();
    QVERIFY(treeutil::build(out, { "dir/kept=1", "file=2" }));
    QVERIFY(treeutil::build(root.path(), { "d/to-dir->" + out + "/dir", "d/to-file->" + out + "/file",
                                           "d/sub/to-root->" + out, "d/plain=3",
                                           "top-link->" + out + "/dir" }));
    QVERIFY(install::removeStagingTree(root.path() + "/d"));
    // The staging directory may itself be a link: only the link goes.
    QVERIFY(install::removeStagingTree(root.path() + "/top-link"));
    QCOMPARE(treeutil::read(root.path()), QStringList {});
    QCOMPARE(treeutil::read(out), QStringList({ "dir/", "dir/kept=1", "file=2" }));
}

void TestInstall::sealRoundTrip_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("plain") << "plain-name.txt" << QByteArray("plain-name.txt");
    QTest::newRow("spaces") << "a  b c" << QByteArray("a%20%20b%20c");
    QTest::newRow("percent") << "100%" << QByteArray("100%25");
    QTest::newRow("punctuation") << "a'b(1)+[x]{y}~!#" << QByteArray("a'b(1)+[x]{y}~!#");
    QTest::newRow("UTF-8") << QString::fromUtf8("caf\xc3\xa9") << QByteArray("caf%C3%A9");
    QTest::newRow("astral") << QString::fromUtf8("\xf0\x9f\x98\x80") << QByteArray("%F0%9F%98%80");
#ifdef Q_OS_WIN
    // UTF-16 that is not text: each half of a pair alone, in its three-byte form.
    QTest::newRow("lone high surrogate") << QString(QChar(0xD83D)) + "x" << QByteArray("%ED%A0%BDx");
    QTest::newRow("lone low surrogate") << QString(QChar(0xDE00)) << QByteArray("%ED%B8%80");
    QTest::newRow("reversed pair") << QString(QChar(0xDE00)) + QChar(0xD83D) << QByteArray("%ED%B8%80%ED%A0%BD");
#else
    // Names Windows cannot hold are names here.
    QTest::newRow("spaces around") << " a " << QByteArray("%20a%20");
    QTest::newRow("newline and tab") << "new\nline\t" << QByteArray("new%0Aline%09");
    QTest::newRow("DEL and quote") << "a\x7f\"" << QByteArray("a%7F\"");
    // Bytes that are not UTF-8, as the layer carries them.
    QTest::newRow("Latin-1 byte") << install::sys::nameFromBytes("caf\xe9") << QByteArray("caf%E9");
    QTest::newRow("stray bytes") << install::sys::nameFromBytes("\x80\xff\xc3") << QByteArray("%80%FF%C3");
    QTest::newRow("surrogate as UTF-8") << install::sys::nameFromBytes("\xed\xa0\x80") << QByteArray("%ED%A0%80");
#endif
}

void TestInstall::sealRoundTrip()
{
    // Every kind of line holds the name; the text is exactly the format's, and reads back
    // to the same names.
    QFETCH(QString, name);
    QFETCH(QByteArray, encoded);
    QCOMPARE(install::encodeSealText(name), encoded);
    install::Seal seal;
    seal.version = name;
    using Kind = install::SealedEntry::Kind;
    const QByteArray sha(32, '\x5a');
    seal.entries.push_back({ Kind::Dir, name, 0, {}, {} });
    seal.entries.push_back({ Kind::File, name + "/" + name, 9007199254740992, sha, {} });
    seal.entries.push_back({ Kind::Link, name + "/l", 0, {}, name });
    seal.removes << name + "/gone" << "old/" + name;
    const QByteArray hex = sha.toHex();
    const QByteArray text = "quillmoor-seal 1\nversion " + encoded + "\ndir " + encoded + "\nfile 9007199254740992 "
            + hex + " " + encoded + "/" + encoded + "\nlink " + encoded + " " + encoded + "/l\nremove " + encoded
            + "/gone\nremove old/" + encoded + "\n";
    QCOMPARE(install::formatSeal(seal), text);
    install::Seal read;
    QString error;
    QVERIFY2(install::parseSeal(text, &read, &error), qPrintable(error));
    QCOMPARE(read.version, name);
    QCOMPARE(read.entries.size(), size_t(3));
    for (size_t i = 0; i < 3; ++i) {
        QCOMPARE(read.entries[i].kind, seal.entries[i].kind);
        QCOMPARE(read.entries[i].path, seal.entries[i].path);
        QCOMPARE(read.entries[i].size, seal.entries[i].size);
        QCOMPARE(read.entries[i].sha256, seal.entries[i].sha256);
        QCOMPARE(read.entries[i].target, seal.entries[i].target);
    }
    QCOMPARE(read.removes, seal.removes);
}

void TestInstall::damagedSeal_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("line"); // 0: the seal is sound
    QTest::addColumn<QString>("what");
    const QByteArray h = "quillmoor-seal 1\n", sha = QByteArray(64, 'a') + ' ';
    QTest::newRow("sound, any order") << h + "remove old\nfile 3 " + sha + "d/f\nversion 2.0\ndir d\nlink ../f d/l\n"
                                      << 0 << "";
    QTest::newRow("lower-case escape") << h + "dir caf%c3%a9\n" << 0 << "";
    QTest::newRow("largest size") << h + "file 9007199254740992 " + sha + "f\n" << 0 << "";
    QTest::newRow("remove inside a staged directory") << h + "dir d\nremove d/old\n" << 0 << "";
    QTest::newRow("empty file") << QByteArray() << 1 << "empty file";
    QTest::newRow("not a seal") << QByteArray("dir a\n") << 1 << "not a seal";
    QTest::newRow("another format") << QByteArray("quillmoor-seal 2\n") << 1 << "another format";
    QTest::newRow("torn header") << QByteArray("quillmoor-seal 1") << 1 << "cut short";
    QTest::newRow("torn last line") << h + "dir a\ndir a/b" << 3 << "cut short";
    QTest::newRow("CRLF") << h + "dir a\r\n" << 2 << "carriage return";
    QTest::newRow("empty line") << h + "dir a\n\ndir b\n" << 3 << "empty line";
    QTest::newRow("unknown keyword") << h + "folder a\n" << 2 << "unknown keyword \"folder\"";
    QTest::newRow("dir with two paths") << h + "dir a b\n" << 2 << "\"dir\" takes a path, not 2 fields";
    QTest::newRow("file without a path") << h + "file 3 " + sha.trimmed() + "\n" << 2 << "not 2 fields";
    QTest::newRow("too many fields") << h + "file 3 " + sha + "a b c\n" << 2 << "too many fields";
    QTest::newRow("double space") << h + "link  a\n" << 2 << "an empty text";
    QTest::newRow("negative size") << h + "file -1 " + sha + "f\n" << 2 << "not a decimal number";
    QTest::newRow("size over 2^53") << h + "file 9007199254740993 " + sha + "f\n" << 2 << "over 2^53";
    QTest::newRow("huge size") << h + "file 99999999999999999999999 " + sha + "f\n" << 2 << "over 2^53";
    QTest::newRow("short SHA-256") << h + "file 1 " + QByteArray(63, 'a') + " f\n" << 2 << "64 hex digits";
    QTest::newRow("SHA-256 not hex") << h + "file 1 " + QByteArray(63, 'a') + "g f\n" << 2 << "64 hex digits";
    QTest::newRow("cut escape") << h + "dir a\ndir a%4\n" << 3 << "two hex digits";
    QTest::newRow("escape not hex") << h + "dir a%zz\n" << 2 << "two hex digits";
    QTest::newRow("raw byte") << h + "dir a\tb\n" << 2 << "the byte 0x09, which a seal writes as %09";
    QTest::newRow("raw high byte") << h + "dir caf\xc3\xa9\n" << 2 << "0xC3";
    QTest::newRow("duplicate path") << h + "dir a\nfile 1 " + sha + "a\n" << 3 << "a: listed twice (also on line 2)";
    QTest::newRow("duplicate by escape") << h + "dir ab\ndir a%62\n" << 3 << "listed twice";
    QTest::newRow("empty component") << h + "dir a\ndir a//b\n" << 3 << "an empty component";
    QTest::newRow("trailing slash") << h + "dir a/\n" << 2 << "an empty component";
    QTest::newRow("dot") << h + "dir ./a\n" << 2 << "a \".\" component";
    QTest::newRow("dot-dot") << h + "dir a\nremove a/../../etc\n" << 3 << "a \"..\" component";
    QTest::newRow("absolute") << h + "remove /etc/passwd\n" << 2 << "an absolute path";
    QTest::newRow("drive") << h + "remove C:/Windows\n" << 2 << "a drive";
    QTest::newRow("drive-relative") << h + "dir c:x\n" << 2 << "a drive";
    QTest::newRow("backslash") << h + "dir a%5Cb\n" << 2 << "a backslash";
    QTest::newRow("slash inside a name") << h + "dir a%2Fb\n" << 2 << "a \"/\" inside a name";
    QTest::newRow("NUL") << h + "dir a%00\n" << 2 << "a NUL byte";
    QTest::newRow("own name") << h + "file 1 " + sha + ".qu-p1\n" << 2 << "a name of the updater's own (.qu-p1)";
    QTest::newRow("the seal itself") << h + "remove .qu-release\n" << 2 << "updater's own";
    QTest::newRow("the lock, in capitals") << h + "dir x\nremove x/.QU-LOCK\n" << 3 << "updater's own";
    QTest::newRow("own name inside") << h + "dir .qu-dirs\ndir .qu-dirs/a\n" << 2 << "updater's own";
    QTest::newRow("second version") << h + "version 1\ndir a\nversion 2\n" << 4
                                    << "a second version (the first on line 2)";
    QTest::newRow("empty version") << h + "version \n" << 2 << "an empty text";
    QTest::newRow("directory not listed") << h + "dir a\nfile 1 " + sha + "a/b/c\n" << 3
                                          << "its directory a/b is not listed";
    QTest::newRow("inside a file") << h + "file 1 " + sha + "f\ndir f/d\n" << 3 << "inside f, which is listed as a file";
    QTest::newRow("remove a staged file") << h + "file 1 " + sha + "f\nremove f\n" << 3 << "cannot also remove";
    QTest::newRow("remove above a staged path") << h + "dir a\ndir a/b\nremove a\n" << 4
                                                << "stages a directory there";
    QTest::newRow("remove inside a staged link") << h + "link t l\nremove l/x\n" << 3
                                                 << "inside l, which the release stages as a link";
    QTest::newRow("removed twice") << h + "remove x\nremove x\n" << 3 << "removed twice (also on line 2)";
    QTest::newRow("first error by line") << h + "file 1 " + sha + "a/b\nfile 1 " + sha + "c\ndir c\n" << 2
                                         << "its directory a is not listed";
#ifdef Q_OS_WIN
    QTest::newRow("duplicate in another case") << h + "dir Data\ndir dATA\n" << 3 << "listed twice";
    QTest::newRow("remove a staged path in another case") << h + "dir Data\nremove DATA\n" << 3 << "cannot also remove";
    QTest::newRow("not UTF-8") << h + "dir caf%E9\n" << 2 << "not UTF-8";
    QTest::newRow("pair as two halves") << h + "dir %ED%A0%BD%ED%B8%80\n" << 2 << "not UTF-8";
    QTest::newRow("reserved name") << h + "remove aux.txt\n" << 2 << "device";
    QTest::newRow("stream") << h + "remove file:stream\n" << 2 << "forbids";
#else
    QTest::newRow("names differ in case") << h + "dir Data\ndir dATA\nremove DATA\n" << 0 << "";
    QTest::newRow("device names are names") << h + "file 1 " + sha + "aux.txt\nremove at%2012:30\n" << 0 << "";
#endif
}

void TestInstall::damagedSeal()
{
    QFETCH(QByteArray, text);
    QFETCH(int, line);
    QFETCH(QString, what);
    install::Seal seal;
    QString error;
    QCOMPARE(install::parseSeal(text, &seal, &error), line == 0);
    if (line == 0)
        return;
    QVERIFY2(error.startsWith(QStringLiteral("line %1: ").arg(line)) && error.contains(what), qPrintable(error));
    QVERIFY(seal.entries.empty() && seal.removes.isEmpty() && seal.version.isEmpty());
}

void TestInstall::refusedRemovePath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("why"); // empty: the updater may act on it
    QTest::newRow("a file") << "data/old.txt" << "";
    QTest::newRow("the staging tree's name") << "_update" << "";
    QTest::newRow("dots inside names") << "a..b/...c" << "";
    QTest::newRow("hidden name") << ".config/x" << "";
    QTest::newRow("empty") << "" << "an empty path";
    QTest::newRow("absolute") << "/etc/passwd" << "an absolute path";
    QTest::newRow("UNC") << "//server/share" << "an absolute path";
    QTest::newRow("dot-dot") << "../outside" << "a \"..\" component";
    QTest::newRow("dot-dot inside") << "a/../../b" << "a \"..\" component";
    QTest::newRow("dot") << "a/./b" << "a \".\" component";
    QTest::newRow("double slash") << "a//b" << "an empty component";
    QTest::newRow("trailing slash") << "a/" << "an empty component";
    QTest::newRow("drive") << "C:/x" << "a drive";
    QTest::newRow("backslash") << "a\\b" << "a backslash";
    QTest::newRow("the lock") << ".qu-lock" << "a name of the updater's own (.qu-lock)";
    QTest::newRow("the seal") << "sub/.qu-release" << "a name of the updater's own (.qu-release)";
    QTest::newRow("a part") << "bin/.qu-p3/x" << "a name of the updater's own (.qu-p3)";
    QTest::newRow("a respelling") << ".qu-s.Data" << "a name of the updater's own (.qu-s.Data)";
#ifdef Q_OS_WIN
    QTest::newRow("device name") << "lib/COM1.dll" << "a name Windows reserves for a device";
    QTest::newRow("trailing dot") << "name." << "a name that ends in a dot or a space, which Windows trims";
#else
    QTest::newRow("device name is a name here") << "lib/COM1.dll" << "";
#endif
}

void TestInstall::refusedRemovePath()
{
    QFETCH(QString, path);
    QFETCH(QString, why);
    QCOMPARE(install::refusedRemovePath(path), why);
}

void TestInstall::sha256_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("piece"); // added this many bytes at a time
    QTest::addColumn<QByteArray>("digest");
    QTest::newRow("empty") << QByteArray() << 1
                           << QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    QTest::newRow("abc") << QByteArray("abc") << 3
                         << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    QTest::newRow("two blocks, odd pieces")
            << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq") << 7
            << QByteArray("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    QTest::newRow("a million a, uneven pieces") << QByteArray(1000000, 'a') << 65537
                                                << QByteArray("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

void TestInstall::sha256()
{
    QFETCH(QByteArray, data);
    QFETCH(int, piece);
    QFETCH(QByteArray, digest);
    install::Sha256 hash;
    for (int at = 0; at < data.size(); at += piece)
        QVERIFY(hash.add(data.constData() + at, size_t(std::min(piece, int(data.size()) - at))));
    QCOMPARE(hash.finish().toHex(), digest);
}

void TestInstall::sealWriteIsAtomic_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<int>("op"); // the call that fails, or -1
    QTest::addColumn<QString>("after"); // what the seal holds then
    QTest::addColumn<int>("error");
#ifdef Q_OS_WIN
    const int error = ERROR_DISK_FULL;
#else
    const int error = ENOSPC;
#endif
    const QStringList old { ".qu-release=old" };
    QTest::newRow("written") << old << -1 << "new" << 0;
    QTest::newRow("first seal") << QStringList() << -1 << "new" << 0;
    QTest::newRow("leftover file at the temporary name") << QStringList { ".qu-p7=junk" } << -1 << "new" << 0;
    QTest::newRow("leftover directory at the temporary name") << QStringList { ".qu-p7/x=junk" } << -1 << "new" << 0;
    QTest::newRow("open fails") << old << int(Op::Open) << "old" << error;
    QTest::newRow("write fails") << old << int(Op::Copy) << "old" << error;
    QTest::newRow("sync fails") << old << int(Op::Sync) << "old" << error;
    QTest::newRow("rename fails") << old << int(Op::Rename) << "old" << error;
}

void TestInstall::sealWriteIsAtomic()
{
    // The seal is the old one or the whole new one, and the temporary name goes either way.
    QFETCH(QStringList, before);
    QFETCH(int, op);
    QFETCH(QString, after);
    QFETCH(int, error);
    QTemporaryDir dir;
    QVERIFY(treeutil::build(dir.path(), before));
    install::sys::DirHandle handle;
    QVERIFY(install::sys::openDir(dir.path(), &handle));
    plan.reset(op < 0 ? std::vector<Fault>() : std::vector<Fault> { { Op(op), 1, error, false } });
    const bool written = install::sys::writeFileIn(handle, install::sealFileName(), ".qu-p7", "new");
    const int reported = install::sys::lastErrorCode();
    plan.reset();
    install::sys::closeDir(&handle);
    QCOMPARE(written, op < 0);
    if (!written)
        QCOMPARE(reported, error);
    QCOMPARE(treeutil::read(dir.path()), QStringList { ".qu-release=" + after });
}

void TestInstall::readFileOnce_data()
{
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<bool>("writer"); // another program appends to "f" while it is read
    QTest::addColumn<bool>("read");
    QTest::addColumn<qint64>("size");
    QTest::newRow("file") << QStringList { "f=0123456789" } << false << true << qint64(10);
    QTest::newRow("empty file") << QStringList { "f=" } << false << true << qint64(0);
    QTest::newRow("missing") << QStringList { "g=1" } << false << false << qint64(0);
    QTest::newRow("directory") << QStringList { "f/x=1" } << false << false << qint64(0);
    QTest::newRow("link, never followed") << QStringList { "g=1", "f->g" } << false << false << qint64(0);
#ifdef Q_OS_WIN
    // Shared for reading only: the writer is kept out, and the file is read whole.
    QTest::newRow("writer meanwhile") << QStringList { "f=0123456789" } << true << true << qint64(10);
#else
    QTest::newRow("writer meanwhile") << QStringList { "f=0123456789" } << true << false << qint64(10);
#endif
}

void TestInstall::readFileOnce()
{
    QFETCH(QStringList, layout);
    QFETCH(bool, writer);
    QFETCH(bool, read);
    QFETCH(qint64, size);
    TREEUTIL_SKIP_WITHOUT_LINKS(layout);
    QTemporaryDir dir;
    QVERIFY(treeutil::build(dir.path(), layout));
    install::sys::DirHandle handle;
    QVERIFY(install::sys::openDir(dir.path(), &handle));
    QByteArray data;
    bool appended = false, changed = true;
    qint64 got = -1;
    const bool whole = install::sys::readFileIn(
            handle, "f",
            [&](const char *piece, size_t n) {
                data.append(piece, int(n));
                QFile file(dir.path() + "/f");
                if (writer && !appended)
                    appended = file.open(QIODevice::Append) && file.write("more") == 4;
                return true;
            },
            &got, &changed);
    install::sys::closeDir(&handle);
    QCOMPARE(whole, read);
    QCOMPARE(changed, writer && !whole);
    if (whole || writer) {
        QCOMPARE(got, size);
        QCOMPARE(data.size(), int(size));
    }
}

void TestInstall::sealOrderIsTheFilesBytes()
{
    // The tool's order is a plain byte-wise sort of the lines it writes, whatever the names
    // hold: the sort compares encodings it does not write out.
    const QString alphabet = QString::fromUtf8("a%! ~\t/\x7f" "A.-\xc3\xa9");
    std::vector<QString> paths;
    quint32 state = 12345;
    for (int i = 0; i < 400; ++i) {
        QString path;
        for (int n = 1 + int(state % 5); n > 0; --n) {
            state = state * 1103515245 + 12345;
            path += alphabet[int((state >> 16) % quint32(alphabet.size()))];
        }
        paths.push_back(path);
    }
    install::Seal seal;
    for (const QString &path : paths) {
        seal.entries.push_back({ install::SealedEntry::Kind::Dir, path, 0, {}, {} });
        seal.removes << path;
    }
    install::sortSeal(&seal);
    std::vector<QByteArray> encoded;
    for (const QString &path : paths)
        encoded.push_back(install::encodeSealText(path));
    std::sort(encoded.begin(), encoded.end());
    for (size_t i = 0; i < paths.size(); ++i) {
        QCOMPARE(install::encodeSealText(seal.entries[i].path), encoded[i]);
        QCOMPARE(install::encodeSealText(seal.removes[int(i)]), encoded[i]);
    }
}

int main(int argc, char **argv)
{
    // The fault sweep is one test function of several minutes under Wine; Qt Test's watchdog
    // would end it at 300 s.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "1200000");
    QCoreApplication app(argc, argv);
    TestInstall test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_install.moc"
