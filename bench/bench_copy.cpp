// The updater's install of a large staged release, side by side with `cp -a` + `rm -rf` of
// the same tree, with the floors of the system calls an update cannot avoid, with the
// per-file copy the updater used before it linked files, and with an earlier build of the
// updater when given one:
//
// - the floors (copy_probe.h): those calls each made its fastest way, no bookkeeping, timed
//   end to end on the same staged tree, the parts made durable by one syncfs after all are
//   made (the one-flush floor, the least any update that makes them durable before its
//   commit can take) or one by one (the per-part floor, an fdatasync of each part and an
//   fsync of each directory); the updater's time divided by a floor's is what it spends
//   beyond those calls;
// - copy: Updater::copyAllFiles called in this process through the meta-object (the slot
//   the update cycle runs), against `cp -a staging/. install/` and against the per-file
//   copy (each file copied to a part file and renamed over its target), also in process;
// - copy and removal: the real updater binary end to end, timed from its first output
//   (written as the attempt starts) to its exit, so the 3 s start-up wait is left out but
//   the removal of the staging tree, the launch of the main application and whatever follows
//   it are in; against `cp -a staging/. install/` + `rm -rf staging`, and the per-file copy +
//   its removal;
// - time to launch: from the updater's first output to the start of the stand-in main
//   application (launch_clock.cpp), which records it;
// - the same for an earlier updater binary (QUILL_BENCH_REFERENCE, labelled
//   QUILL_BENCH_REFERENCE_NAME) in the same installation, when given;
// - the same on a sealed release, when the build has the seal tool: the release sealed once
//   before the rounds (the release pipeline's work, not the update's), the seal copied into
//   each sealed staging tree, once a small release whose seal does not match it has shown
//   that the updater checks seals; and the seal tool against sha256sum over the release's
//   files;
// - the same with another program's 1 GB of unwritten data on the file system, written just
//   before the updater starts;
// - the same with copies forced: the staging directory a link to a directory on another
//   file system (QUILL_BENCH_OTHER_FS, default /dev/shm), where files cannot be linked, also
//   against `cp -a` + `sync` + `rm -rf`: the updater's copies are on disk before it commits
//   them, cp's only once the kernel writes them back. Each counted round's forced copies run
//   in installations of their own, laid out before the first round; the updater's repeated
//   at once in the installation it just updated is a row of its own;
// - the updater process's maximum resident set size (/usr/bin/time) and the peak extra
//   disk use of the installation's file system while it runs (free space sampled every ms,
//   in the warm-up round only); what unlinking a 4 KB file costs this disk.
//
// Every timed operation starts from the same state: the installation holds a full tree, the
// staging tree a fresh copy of the release, and dirty data is written out (sync). The
// updater, the floors, the reference, the sealed runs and the seal tool run twice a round in
// mirrored order (A B B A, the next round B A A B); the rest once a round, ours and the
// alternatives taking turns to go first. After each update the installation must hold the
// release and nothing of the updater's own.
// Prints a markdown table, the headline rows first, then the targets (met or not, with their
// figures) and notes on the floors' calls; QUILL_BENCH_ROUNDS sets the rounds (medians kept,
// default 2, after an uncounted warm-up round), QUILL_BENCH_SMALL=1 shrinks the tree for a
// quick try and QUILL_BENCH_FLOOR_THREADS the floors' threads (16). QUILL_BENCH_JOURNALED=1
// says that $TMPDIR is a journaled ext4 image (bench/copy.sh makes one): its rows say so and
// carry that file system's targets.
#include "copy_probe.h"
#include "updater.h"
// The transaction, for the in-process phase rows: its only include here.
#include "transaction.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Tree
{
    int smallFiles;
    int smallSize;
    int directories;
    int largeFiles;
    qint64 largeSize;
};

bool writeRandomFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0;) {
        const int n = int(qMin<qint64>(left, chunk.size()));
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(chunk.data()),
                                              chunk.size() / 4);
        if (file.write(chunk.constData(), n) != n)
            return false;
        left -= n;
    }
    return true;
}

bool makeTree(const QString &root, const Tree &tree)
{
    for (int d = 0; d < tree.directories; ++d) {
        if (!QDir().mkpath(QStringLiteral("%1/dir%2").arg(root).arg(d)))
            return false;
    }
    for (int i = 0; i < tree.smallFiles; ++i) {
        const QString path = QStringLiteral("%1/dir%2/file%3.dat")
                                     .arg(root).arg(i % tree.directories).arg(i);
        if (!writeRandomFile(path, tree.smallSize))
            return false;
    }
    QDir().mkpath(root + QStringLiteral("/large"));
    for (int i = 0; i < tree.largeFiles; ++i) {
        if (!writeRandomFile(QStringLiteral("%1/large/big%2.bin").arg(root).arg(i),
                             tree.largeSize))
            return false;
    }
    return true;
}

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
}

void syncDisks()
{
    run(QStringLiteral("sync"), {});
}

// The middle value; of an even count, the mean of the two in the middle.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "bench_copy: %s\n", what);
    std::exit(1);
}

// The copy and removal the updater used before it linked files, kept here as the
// alternative: every staged file copied (sendfile) to a part file in its target directory
// and renamed over the target, one file at a time; then the staging tree removed.
namespace perFile {

QFileInfoList listEntries(const QDir &dir)
{
    return dir.entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
}

fs::path toFsPath(const QString &path)
{
    return fs::path(path.toStdU16String());
}

bool copy(const QDir &sourceDir, const QDir &targetDir)
{
    if (!sourceDir.exists() || !targetDir.exists())
        return false;
    const QString targetDirPath = targetDir.absolutePath();
    const fs::path part = toFsPath(targetDirPath + QStringLiteral("/.quillmoor-update.part"));
    for (const QFileInfo &entry : listEntries(sourceDir)) {
        const QString targetPath = targetDirPath + QLatin1Char('/') + entry.fileName();
        std::error_code error;
        if (entry.isDir()) {
            QDir targetSubDir(targetPath);
            if (!targetSubDir.exists())
                targetSubDir.mkpath(targetPath);
            if (!copy(QDir(entry.absoluteFilePath()), targetSubDir))
                return false;
        } else if (!fs::copy_file(toFsPath(entry.absoluteFilePath()), part,
                                  fs::copy_options::none, error)
                   || (fs::rename(part, toFsPath(targetPath), error), error)) {
            return false;
        }
    }
    return true;
}

bool remove(const QDir &dir)
{
    bool removed = true;
    for (const QFileInfo &entry : listEntries(dir)) {
        removed = entry.isDir() ? remove(QDir(entry.absoluteFilePath()))
                                : QFile::remove(entry.absoluteFilePath());
        if (!removed)
            break;
    }
    return dir.rmdir(dir.absolutePath()) && removed;
}

} // namespace perFile

// Samples the free space of a file system every millisecond while it runs.
class DiskSampler
{
public:
    explicit DiskSampler(const QString &path)
        : m_path(QFile::encodeName(path)), m_before(freeBytes())
    {
        m_lowest = m_before;
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                m_lowest = std::min(m_lowest, freeBytes());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // The most the file system held beyond what it held at the start, in MB.
    double stop()
    {
        m_stop = true;
        m_thread.join();
        return double(m_before - std::min(m_lowest, m_before)) / (1 << 20);
    }

private:
    qint64 freeBytes() const
    {
        struct statvfs st;
        return statvfs(m_path.constData(), &st) == 0 ? qint64(st.f_bavail) * qint64(st.f_frsize) : 0;
    }

    QByteArray m_path;
    qint64 m_before;
    qint64 m_lowest;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct UpdaterRun
{
    double ms;        // from its first output to its exit
    double launchMs;  // from its first output to the main application's start
    double peakRssMb;
    double peakDiskMb;
};

qint64 monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Runs the updater of an installation to its exit. Its first output is written as the
// attempt starts: the times run from the moment it arrives, so the 3 s wait before the
// attempt is left out. The stand-in main application writes the moment it starts to
// `launchClock` (launch_clock.cpp, the same monotonic clock). The disk is sampled only when
// asked (in the uncounted warm-up round), so that the sampling thread never takes time from a
// timed run.
UpdaterRun runUpdater(const QString &updaterPath, const QString &install,
                      const QString &launchClock, bool sampleDisk)
{
    QFile::remove(launchClock);
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QStringLiteral("/usr/bin/time"),
                  {QStringLiteral("-f"), QStringLiteral("maxrss-kb %M"), updaterPath});
    if (!process.waitForStarted() || !process.waitForReadyRead(60000))
        fail("the updater did not start copying");
    const qint64 started = monotonicNs();
    std::unique_ptr<DiskSampler> disk(sampleDisk ? new DiskSampler(install) : nullptr);
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        fail("the updater did not finish");
    const qint64 exited = monotonicNs();
    UpdaterRun result{(exited - started) / 1e6, -1, 0, disk ? disk->stop() : 0.0};
    const QList<QByteArray> lines = process.readAllStandardError().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("maxrss-kb "))
            result.peakRssMb = line.mid(10).toDouble() / 1024.0;
        else if (line.startsWith("quillmoor.")) // a failed attempt's reason: its retry is timed
            std::fprintf(stderr, "bench_copy: the updater said: %s\n", line.constData());
    }
    if (result.peakRssMb <= 0)
        fail("no peak memory figure from /usr/bin/time");
    // A main application started just before the updater exits may record its start after.
    for (int waited = 0; waited < 10000 && result.launchMs < 0; ++waited) {
        QFile clock(launchClock);
        if (clock.open(QIODevice::ReadOnly)) {
            bool read = false;
            const qint64 launched = clock.readAll().trimmed().toLongLong(&read);
            if (read)
                result.launchMs = (launched - started) / 1e6;
        } else {
            ::usleep(1000);
        }
    }
    if (result.launchMs < 0)
        fail("the main application did not start (no launch time recorded)");
    return result;
}

// Heap bytes in use in this process, small and large (mmap'd) blocks together.
qint64 heapBytes()
{
    const struct mallinfo2 m = ::mallinfo2();
    return qint64(m.uordblks + m.hblkhd);
}

// The staging tree's removal after a finished update, as the updater makes it: each entry
// listed and removed (a link as a link), directories last. Plain POSIX calls on open
// directories, so that it depends on nothing of the updater's.
bool removeTreeAt(int parent, const char *name)
{
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool removed = true;
    while (const dirent *entry = ::readdir(dir)) {
        const char *n = entry->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        bool isDir = entry->d_type == DT_DIR;
        struct stat st;
        if (entry->d_type == DT_UNKNOWN && ::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0)
            isDir = S_ISDIR(st.st_mode);
        removed = (isDir ? removeTreeAt(fd, n) : ::unlinkat(fd, n, 0) == 0) && removed;
    }
    ::closedir(dir);
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 && removed;
}

bool removeStaged(const QString &root)
{
    return removeTreeAt(AT_FDCWD, QFile::encodeName(root).constData());
}

void row(const char *benchmark, double oursMs, const char *alternative, double theirsMs,
         const char *target = "")
{
    std::printf("| %s%s | %.2f s | %s: %.2f s | %.2fx |\n", benchmark, target, oursMs / 1000,
                alternative, theirsMs / 1000, theirsMs / oursMs);
}

// An installation as the updater finds it: the program in bin/, a stand-in main application
// that records when it starts, the staged release (once staged) in _update/; when given, an
// earlier updater to compare with beside the program, which finds the installation the same
// way (from its own directory).
struct Installation
{
    QString root;
    QString staging;
    QString updater;
    QString reference;
};

Installation equip(const QString &root, const QString &reference = QString())
{
    const Installation in{root, root + QStringLiteral("/_update"), root + QStringLiteral("/bin/updater"),
                          reference.isEmpty() ? QString() : root + QStringLiteral("/bin/reference-updater")};
    QDir().mkpath(root + QStringLiteral("/bin"));
    if (!QFile::copy(QStringLiteral(UPDATER_BINARY), in.updater))
        fail("cannot copy the updater");
    if (!reference.isEmpty() && !QFile::copy(reference, in.reference))
        fail("cannot copy the reference updater");
    if (!QFile::copy(QStringLiteral(LAUNCH_CLOCK_BINARY), root + QStringLiteral("/Quillmoor.exe")))
        fail("cannot copy the stand-in main application");
    return in;
}

// Asks the file system to place each new subdirectory of `dir` as it places top-level
// directories (ext4: in a block group of its own choosing, away from the others).
bool spreadSubdirectories(const QString &dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool spread = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags |= FS_TOPDIR_FL;
    spread = spread && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return spread;
}

// True when `b` holds exactly the names of `a`, hidden ones included, and the first file
// of each has the same bytes.
bool sameDirectory(const QString &a, const QString &b)
{
    const auto names = [](const QString &path) {
        return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                    QDir::Name);
    };
    const QStringList listed = names(a);
    if (listed.isEmpty() || listed != names(b))
        return false;
    QFile one(a + QLatin1Char('/') + listed.first());
    QFile other(b + QLatin1Char('/') + listed.first());
    return one.open(QIODevice::ReadOnly) && other.open(QIODevice::ReadOnly)
            && one.readAll() == other.readAll();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Whether the updater checks a staged release against its seal, before the sealed rows mean
// anything: a small release in an installation of its own under `root`, sealed, then one
// file's bytes changed with its size kept, so that only its hash tells. An updater that
// checks refuses it (and tries again, or stops) and leaves the installation as it was; one
// that does not installs it. Anything else is a fault.
bool updaterChecksSeals(const QString &sealTool, const QString &root)
{
    const Installation in = equip(root);
    const QString installed = root + QStringLiteral("/dir0/a.dat");
    const QString staged = in.staging + QStringLiteral("/dir0/a.dat");
    if (!QDir().mkpath(root + QStringLiteral("/dir0")) || !QDir().mkpath(in.staging + QStringLiteral("/dir0"))
        || !writeRandomFile(installed, 4096) || !writeRandomFile(staged, 4096)
        || !writeRandomFile(in.staging + QStringLiteral("/dir0/b.dat"), 4096))
        fail("cannot lay out the seal check");
    if (!run(sealTool, {in.staging}))
        fail("the seal tool did not seal the seal check's release");
    QByteArray changed = readFile(staged);
    changed[0] = char(changed[0] ^ 0x5a);
    QFile file(staged);
    if (changed.size() != 4096 || !file.open(QIODevice::WriteOnly) || file.write(changed) != changed.size())
        fail("cannot change the seal check's staged file");
    file.close();
    const QByteArray before = readFile(installed);

    // Its first output says the first attempt began; a second, that it was refused. Either
    // comes within seconds: the minute is only there so that a hung updater ends the check.
    QProcess updater;
    updater.setProcessChannelMode(QProcess::SeparateChannels);
    updater.setStandardErrorFile(QProcess::nullDevice());
    updater.start(in.updater, {});
    if (!updater.waitForStarted() || !updater.waitForReadyRead(60000))
        fail("the updater did not start the seal check");
    updater.readAllStandardOutput();
    updater.waitForReadyRead(60000);
    if (updater.state() != QProcess::NotRunning) {
        updater.kill();
        updater.waitForFinished(-1);
    }
    const QByteArray after = readFile(installed);
    if (after == changed)
        return false;
    if (after != before)
        fail("the updater changed a file of the installation on a release that does not match its seal");
    return true;
}

// Writes `bytes` to a new file and leaves them to the kernel's write-back.
bool writeUnsynced(const QString &path, qint64 bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::vector<char> chunk(size_t(1) << 20, 'u');
    bool written = true;
    for (qint64 left = bytes; left > 0 && written; left -= qint64(chunk.size()))
        written = ::write(fd, chunk.data(), chunk.size()) == ssize_t(chunk.size());
    return ::close(fd) == 0 && written;
}

// The machine's data written but not yet on disk, in MB.
double dirtyMb()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (!meminfo.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : meminfo.readAll().split('\n')) {
        if (line.startsWith("Dirty:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen"
                                                                    : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);

    const bool small = qEnvironmentVariableIntValue("QUILL_BENCH_SMALL") != 0;
    // "many": 100,000 files of 1 KB in 1,000 directories, where the cost is all per file.
    const bool many = qgetenv("QUILL_BENCH_TREE") == "many";
    const Tree tree = many ? (small ? Tree{10000, 1024, 100, 0, 0} : Tree{100000, 1024, 1000, 0, 0})
                           : small ? Tree{1000, 4096, 10, 2, 4 << 20}
                                   : Tree{10000, 4096, 100, 20, qint64(32) << 20};
    bool given = false;
    int rounds = qEnvironmentVariableIntValue("QUILL_BENCH_ROUNDS", &given);
    if (!given || rounds < 1)
        rounds = 2;
    // The floor's threads (copy_probe.h): the calls that wait for the disk gain from many.
    int floorThreads = qEnvironmentVariableIntValue("QUILL_BENCH_FLOOR_THREADS", &given);
    if (!given || floorThreads < 1)
        floorThreads = 16;
    const bool journaled = !qEnvironmentVariableIsEmpty("QUILL_BENCH_JOURNALED");

    // An earlier build of the updater to set beside this one, and the tool that seals a
    // release, where this build has it.
    const QString reference = qEnvironmentVariable("QUILL_BENCH_REFERENCE");
    const QByteArray referenceName = qEnvironmentVariableIsEmpty("QUILL_BENCH_REFERENCE_NAME")
            ? QFile::encodeName(reference) : qgetenv("QUILL_BENCH_REFERENCE_NAME");
    if (!reference.isEmpty() && !QFileInfo(reference).isExecutable())
        fail("QUILL_BENCH_REFERENCE names no executable file");
#ifdef SEAL_BINARY
    const QString sealTool = QStringLiteral(SEAL_BINARY);
#else
    const QString sealTool;
#endif
    const bool sealing = !sealTool.isEmpty();

    QTemporaryDir work(QDir::tempPath() + QStringLiteral("/bench_copy-XXXXXX"));
    if (!work.isValid())
        fail("cannot create a work directory");
    const QString release = work.path() + QStringLiteral("/release");
    const QString launchClock = work.path() + QStringLiteral("/launched");
    qputenv("QUILL_BENCH_LAUNCH_CLOCK", QFile::encodeName(launchClock));
    std::fprintf(stderr, "bench_copy: laying out %d files of %d bytes in %d directories and "
                         "%d files of %lld MB in %s\n",
                 tree.smallFiles, tree.smallSize, tree.directories, tree.largeFiles,
                 tree.largeSize >> 20, qPrintable(work.path()));
    const Installation main = equip(work.path() + QStringLiteral("/install"), reference);
    if (!makeTree(release, tree) || !makeTree(main.root, tree))
        fail("cannot write the trees");

    // The release's seal, made once and kept beside it: sealing is the release pipeline's
    // work, not the update's, so a sealed run only copies it into the staged release.
    const QString seal = work.path() + QStringLiteral("/release.qu-release");
    const QString sealInRelease = release + QStringLiteral("/.qu-release");
    if (sealing && (!run(sealTool, {release}) || !QFile::rename(sealInRelease, seal)))
        fail("the seal tool did not seal the release");
    // Sealed updates only where the updater checks seals; the tool's own row either way.
    const bool sealsChecked = sealing && updaterChecksSeals(sealTool, work.path() + QStringLiteral("/seal-check"));

    // A directory on another file system, for a staging tree whose files cannot be linked.
    const QString otherFs = qEnvironmentVariableIsSet("QUILL_BENCH_OTHER_FS")
            ? qEnvironmentVariable("QUILL_BENCH_OTHER_FS") : QStringLiteral("/dev/shm");
    std::unique_ptr<QTemporaryDir> elsewhere;
    struct stat installFs, otherStat;
    if (::stat(QFile::encodeName(main.root).constData(), &installFs) == 0
        && ::stat(QFile::encodeName(otherFs).constData(), &otherStat) == 0
        && installFs.st_dev != otherStat.st_dev) {
        elsewhere = std::make_unique<QTemporaryDir>(otherFs + QStringLiteral("/bench_copy-XXXXXX"));
        if (!elsewhere->isValid())
            elsewhere.reset();
    }
    const bool forced = elsewhere && !many;

    // Copies make every part a new file. On ext4 without a journal, a new file is slow in a
    // block group where many files were freed in the last minutes (the allocator steps over
    // each one), so every timed forced-copy run gets an installation of its own, laid out
    // before the first round and never touched by a removal before its run: the updater's
    // runs, the floors' and the sealed ones (each twice a round), the phases'. cp writes over
    // the installed files and removes none, so its installation (one a round) stays fresh.
    // Their parent asks ext4 to spread them over block groups as it spreads top-level
    // directories, so that one run's removals are not in the next one's groups.
    const int freshPerRound = 2 * (3 + (sealsChecked ? 1 : 0)) + 1;
    std::vector<std::vector<Installation>> fresh(static_cast<size_t>(rounds));
    std::vector<Installation> theirs;
    bool spread = false;
    if (forced) {
        const QString parent = work.path() + QStringLiteral("/fresh");
        QDir().mkpath(parent);
        spread = spreadSubdirectories(parent);
        for (int round = 1; round <= rounds; ++round) {
            const auto layOut = [&](const QString &name) {
                const QString root = QStringLiteral("%1/r%2-%3").arg(parent).arg(round).arg(name);
                if (!run(QStringLiteral("cp"), {QStringLiteral("-a"), release, root}))
                    fail("cannot lay out a fresh installation");
                return equip(root);
            };
            theirs.push_back(layOut(QStringLiteral("theirs")));
            for (int i = 0; i < freshPerRound; ++i)
                fresh[size_t(round - 1)].push_back(layOut(QString::number(i)));
        }
    }
    // The next fresh installation of a round; the warm-up runs in the first installation.
    const auto takeFresh = [&](int round) {
        if (round == 0)
            return main;
        std::vector<Installation> &left = fresh[size_t(round - 1)];
        if (left.empty())
            fail("no fresh installation left for this round");
        const Installation in = left.back();
        left.pop_back();
        return in;
    };
    syncDisks();

    // What freeing a file costs this disk, before the rounds and after them.
    const probe::FileCosts unlinkBefore = probe::fileCosts(
            QFile::encodeName(work.path()).toStdString(), 2000, 4096);

    const auto addSeal = [&](const QString &staged) {
        if (!QFile::copy(seal, staged + QStringLiteral("/.qu-release")))
            fail("cannot put the seal in the staged release");
    };
    const auto stage = [&](const Installation &in, bool sealed = false) {
        if (!run(QStringLiteral("cp"), {QStringLiteral("-a"), release, in.staging}))
            fail("cannot stage the release");
        if (sealed)
            addSeal(in.staging);
        syncDisks();
    };
    // The staging directory as a link to a copy of the release on the other file system.
    const QString remote = elsewhere ? elsewhere->path() + QStringLiteral("/staging") : QString();
    const auto stageElsewhere = [&](const Installation &in, bool sealed = false) {
        if (!run(QStringLiteral("cp"), {QStringLiteral("-a"), release, remote})
            || !QFile::link(remote, in.staging))
            fail("cannot stage the release on the other file system");
        if (sealed)
            addSeal(remote);
        syncDisks();
    };
    const auto unstageElsewhere = [&](const Installation &in) {
        QFile::remove(in.staging);
        run(QStringLiteral("rm"), {QStringLiteral("-rf"), remote});
    };
    const auto timeMs = [](const auto &step) {
        QElapsedTimer clock;
        clock.start();
        if (!step())
            fail("a timed step failed");
        return clock.nsecsElapsed() / 1e6;
    };
    const auto cpAndRm = [&](const Installation &in, const QString &from, const QString &removed,
                             double *copyMs, bool durable = false) {
        *copyMs = timeMs([&] {
            return run(QStringLiteral("cp"), {QStringLiteral("-a"), from + QStringLiteral("/."),
                                              in.root + QStringLiteral("/")})
                    && (!durable || run(QStringLiteral("sync"), {}));
        });
        return *copyMs + timeMs([&] { return run(QStringLiteral("rm"), {QStringLiteral("-rf"), removed}); });
    };
    // An update that says it succeeded must have left the release in place and nothing of
    // its own (checked in one directory).
    const auto checkInstalled = [&](const Installation &in, const char *what) {
        if (!sameDirectory(release + QStringLiteral("/dir0"), in.root + QStringLiteral("/dir0")))
            fail(qPrintable(QStringLiteral("%1 succeeded, but the installation does not hold the release")
                                    .arg(QLatin1String(what))));
        if (QFileInfo(in.staging).exists() || QFileInfo(in.staging).isSymLink())
            fail(qPrintable(QStringLiteral("%1 left the staging tree").arg(QLatin1String(what))));
    };

    Updater updater(nullptr); // its own timer never fires: this program runs no event loop
    const int copySlot = updater.metaObject()->indexOfMethod("copyAllFiles(QDir&,QDir&)");
    if (copySlot < 0)
        fail("no copyAllFiles slot");

    // The updater's own memory, without a release to speak of: one staged file.
    QDir().mkpath(main.staging);
    if (!writeRandomFile(main.staging + QStringLiteral("/baseline.dat"), 1024))
        fail("cannot stage the one-file release");
    const double baselineRssMb = runUpdater(main.updater, main.root, launchClock, false).peakRssMb;

    // The update's phases, through the transaction's calls in this process: files linked,
    // and copies forced (the staging tree on the other file system).
    struct Phases
    {
        std::vector<double> stage, sync, commit, finish, removal, free, total;
        std::vector<std::vector<double> *> all()
        {
            return {&stage, &sync, &commit, &finish, &removal, &free, &total};
        }
    } phases, copiedPhases;
    // The transaction's heap once staged and once committed (what it holds until it goes:
    // nothing is freed before), the most it holds.
    qint64 heapStaged = 0, heapCommitted = 0;
    const auto phasedUpdate = [&](Phases &phases, bool copies, const Installation &in) {
        if (copies)
            stageElsewhere(in);
        else
            stage(in);
        const qint64 heapBefore = heapBytes();
        double total = 0;
        {
            install::Transaction transaction(in.staging, in.root);
            const auto phase = [&](std::vector<double> &times, const auto &step) {
                times.push_back(timeMs(step));
                total += times.back();
            };
            phase(phases.stage, [&] { return transaction.stage(); });
            if (!copies)
                heapStaged = std::max(heapStaged, heapBytes() - heapBefore);
            phase(phases.sync, [&] { return transaction.sync(); });
            phase(phases.commit, [&] { return transaction.commit(); });
            if (!copies)
                heapCommitted = std::max(heapCommitted, heapBytes() - heapBefore);
            phase(phases.finish, [&] { return transaction.finish(); });
            // As the updater: the staging tree out of the way in one rename (a staging link as
            // a link; its tree stays), or unshared and removed where it is. The main
            // application would start here; the old files and the tree set aside go after it.
            phase(phases.removal, [&] {
                if (transaction.moveStagingAside())
                    return true;
                transaction.unshareStaging();
                return copies ? QFile::remove(in.staging) : removeStaged(in.staging);
            });
            phase(phases.free, [&] {
                transaction.freeOldFiles(false);
                return true;
            });
        }
        phases.total.push_back(total);
        if (copies)
            run(QStringLiteral("rm"), {QStringLiteral("-rf"), remote});
        checkInstalled(in, "the transaction in process");
    };

    // The floors (copy_probe.h), the parts made durable by one flush or one by one: each
    // phase's times and the whole.
    struct FloorTimes
    {
        probe::Durability durability;
        std::vector<double> total, totalWithoutRemoval, launch;
        std::vector<std::vector<double>> phases;
        probe::Floor last;
    };
    FloorTimes floorOne{probe::Durability::OneFlush, {}, {}, {}, {}, {}};
    FloorTimes floorPart{probe::Durability::PerPart, {}, {}, {}, {}, {}};
    FloorTimes floorOneCopied = floorOne, floorPartCopied = floorPart;
    const auto floorUpdate = [&](FloorTimes &times, bool copies, const Installation &in) {
        if (copies)
            stageElsewhere(in);
        else
            stage(in);
        const probe::Floor result = probe::floorUpdate(QFile::encodeName(in.staging).toStdString(),
                                                       QFile::encodeName(in.root).toStdString(),
                                                       copies, times.durability, floorThreads);
        if (result.ms < 0)
            fail("a call of the floor failed");
        if (copies)
            run(QStringLiteral("rm"), {QStringLiteral("-rf"), remote});
        checkInstalled(in, "the floor");
        times.total.push_back(result.ms);
        double removal = 0;
        for (const probe::Phase &phase : result.phases) {
            if (QByteArray(phase.name) == "remove")
                removal = phase.ms;
        }
        times.totalWithoutRemoval.push_back(result.ms - removal);
        times.launch.push_back(result.launchMs);
        times.phases.resize(result.phases.size());
        for (size_t i = 0; i < result.phases.size(); ++i)
            times.phases[i].push_back(result.phases[i].ms);
        times.last = result;
    };

    // The same update's system calls replayed one kind at a time (copy_probe.h): as the
    // updater makes them, then on open directories, on two and on sixteen threads, and with
    // the names made durable by directory.
    const std::vector<std::pair<const char *, probe::Style>> styles = {
        {"paths, 1 thread", {false, 1, false}},
        {"*at calls, 1 thread", {true, 1, false}},
        {"*at calls, 2 threads", {true, 2, false}},
        {"*at calls, 16 threads", {true, 16, false}},
        {"*at calls, 2 threads, fsync of each directory", {true, 2, true}},
    };
    std::vector<std::vector<std::vector<double>>> probeMs(styles.size());
    std::vector<probe::Phase> probeShape;
    const auto replay = [&](size_t style) {
        stage(main);
        const std::vector<probe::Phase> result = probe::replayLinkedUpdate(
                QFile::encodeName(main.staging).toStdString(), QFile::encodeName(main.root).toStdString(),
                styles[style].second);
        if (result.empty())
            fail("the replay of the update's calls failed");
        probeMs[style].resize(result.size());
        for (size_t i = 0; i < result.size(); ++i)
            probeMs[style][i].push_back(result[i].ms);
        probeShape = result;
    };

    // Another program's data, written but not yet on disk, on the installation's file system.
    const QString scratch = work.path() + QStringLiteral("/unwritten.bin");
    const qint64 unwrittenBytes = qint64(1) << 30;

    // The seal tool against sha256sum over the release's files, both reading them from the
    // page cache; each leaves what it wrote beside or in the release, removed after.
    const QString sums = work.path() + QStringLiteral("/sums.txt");
    const auto timeSealTool = [&] {
        QFile::remove(sealInRelease);
        const double ms = timeMs([&] { return run(sealTool, {release}); });
        if (!QFile::exists(sealInRelease))
            fail("the seal tool wrote no seal");
        QFile::remove(sealInRelease);
        return ms;
    };
    const auto timeSha256sum = [&] {
        return timeMs([&] {
            return run(QStringLiteral("sh"), {QStringLiteral("-c"),
                                              QStringLiteral("cd \"$1\" && find . -type f -print0 "
                                                             "| xargs -0 sha256sum >\"$2\""),
                                              QStringLiteral("sh"), release, sums});
        });
    };

    std::vector<double> cpCopy, cpBoth, oldCopy, oldBoth, ourCopy, ourBoth, ourLaunch,
            ourUnwritten, unwrittenDirtyMb, farCp, farCpSync, farOurs, farLaunch, farRepeated,
            refBoth, refLaunch, sealedBoth, sealedLaunch, farSealed, sealToolMs, sha256Ms;
    double peakRss = 0, sealedRss = 0, diskLinked = 0, diskCopied = 0;
    // Round 0 is a warm-up that is not counted: the first writes over freshly made files
    // run several times slower than later ones, for every contender alike. In it each runs
    // once. In each counted round the updater, the floors, the reference, the sealed runs
    // and the seal tool run twice, in mirrored order: the updater first and last in odd
    // rounds (A B B A), in the middle in even ones (B A A B), so that no contender always
    // runs right after another's removals or in the same place of a round. What runs once a
    // round (the copy in process, the unwritten gigabyte, the phases, cp, the per-file copy)
    // takes turns: ours before the mirrored runs and cp after them in even rounds, the other
    // way round in odd ones.
    for (int round = 0; round <= rounds; ++round) {
        const bool oursFirst = round % 2 == 0;
        const auto mirrored = [&](std::vector<std::function<void()>> steps) {
            if (round > 0 && round % 2 == 0)
                std::reverse(steps.begin(), steps.end());
            for (const auto &step : steps)
                step();
            for (auto step = steps.rbegin(); round > 0 && step != steps.rend(); ++step)
                (*step)();
        };

        // The linked update, contender by contender, in the main installation.
        std::vector<std::function<void()>> linked;
        linked.push_back([&] {
            stage(main);
            const UpdaterRun ours = runUpdater(main.updater, main.root, launchClock, round == 0);
            checkInstalled(main, "the updater");
            ourBoth.push_back(ours.ms);
            ourLaunch.push_back(ours.launchMs);
            peakRss = std::max(peakRss, ours.peakRssMb);
            diskLinked = std::max(diskLinked, ours.peakDiskMb);
        });
        linked.push_back([&] { floorUpdate(floorOne, false, main); });
        linked.push_back([&] { floorUpdate(floorPart, false, main); });
        if (!reference.isEmpty()) {
            linked.push_back([&] {
                stage(main);
                const UpdaterRun before = runUpdater(main.reference, main.root, launchClock, false);
                checkInstalled(main, "the reference updater");
                refBoth.push_back(before.ms);
                refLaunch.push_back(before.launchMs);
            });
        }
        if (sealsChecked) {
            linked.push_back([&] {
                stage(main, true);
                const UpdaterRun sealed = runUpdater(main.updater, main.root, launchClock, false);
                checkInstalled(main, "the updater on a sealed release");
                sealedBoth.push_back(sealed.ms);
                sealedLaunch.push_back(sealed.launchMs);
                sealedRss = std::max(sealedRss, sealed.peakRssMb);
            });
        }
        if (sealing) {
            linked.push_back([&] { sealToolMs.push_back(timeSealTool()); });
            linked.push_back([&] { sha256Ms.push_back(timeSha256sum()); });
        }
        const auto linkedOurs = [&] {
            // The updater's copy in this process, through the meta-object.
            stage(main);
            QDir source(main.staging);
            QDir target(main.root);
            bool copied = false;
            void *args[] = {&copied, &source, &target};
            ourCopy.push_back(timeMs([&] {
                updater.qt_metacall(QMetaObject::InvokeMetaMethod, copySlot, args);
                return copied;
            }));
            run(QStringLiteral("rm"), {QStringLiteral("-rf"), main.staging});
            checkInstalled(main, "copyAllFiles");

            // The updater binary with another program's unwritten gigabyte on the file system.
            if (!many) {
                stage(main);
                if (!writeUnsynced(scratch, unwrittenBytes))
                    fail("cannot write the unsynced scratch file");
                unwrittenDirtyMb.push_back(dirtyMb());
                ourUnwritten.push_back(runUpdater(main.updater, main.root, launchClock, false).ms);
                checkInstalled(main, "the updater");
                QFile::remove(scratch);
                syncDisks();
            }

            phasedUpdate(phases, false, main);
        };
        const auto linkedTheirs = [&] {
            double ms = 0;
            stage(main);
            cpBoth.push_back(cpAndRm(main, main.staging, main.staging, &ms));
            cpCopy.push_back(ms);
            if (!many) {
                stage(main);
                oldCopy.push_back(timeMs([&] { return perFile::copy(QDir(main.staging), QDir(main.root)); }));
                oldBoth.push_back(oldCopy.back() + timeMs([&] { return perFile::remove(QDir(main.staging)); }));
            }
        };
        if (oursFirst) {
            linkedOurs();
            mirrored(linked);
            linkedTheirs();
        } else {
            linkedTheirs();
            mirrored(linked);
            linkedOurs();
        }
        // Each replay stages the tree anew; on the large tree once, in the last round.
        if (!many || round == rounds) {
            for (size_t style = 0; style < styles.size(); ++style)
                replay(style);
        }

        if (forced) {
            // The warm-up runs in the first installation; each counted round in fresh ones.
            const Installation theirsIn = round == 0 ? main : theirs[size_t(round - 1)];
            bool repeated = false;
            std::vector<std::function<void()>> copies;
            copies.push_back([&] {
                const Installation in = takeFresh(round);
                stageElsewhere(in);
                const UpdaterRun cold = runUpdater(in.updater, in.root, launchClock, round == 0);
                checkInstalled(in, "the updater");
                unstageElsewhere(in);
                farOurs.push_back(cold.ms);
                farLaunch.push_back(cold.launchMs);
                peakRss = std::max(peakRss, cold.peakRssMb);
                diskCopied = std::max(diskCopied, cold.peakDiskMb);
                // Once a round, again at once in the installation whose old files it just freed.
                if (!repeated) {
                    repeated = true;
                    stageElsewhere(in);
                    farRepeated.push_back(runUpdater(in.updater, in.root, launchClock, false).ms);
                    checkInstalled(in, "the updater");
                    unstageElsewhere(in);
                }
            });
            copies.push_back([&] {
                double ms = 0;
                stageElsewhere(theirsIn);
                farCpSync.push_back(cpAndRm(theirsIn, remote, remote, &ms, true));
                QFile::remove(theirsIn.staging);
            });
            copies.push_back([&] { floorUpdate(floorOneCopied, true, takeFresh(round)); });
            copies.push_back([&] { floorUpdate(floorPartCopied, true, takeFresh(round)); });
            if (sealsChecked) {
                copies.push_back([&] {
                    const Installation in = takeFresh(round);
                    stageElsewhere(in, true);
                    const UpdaterRun sealed = runUpdater(in.updater, in.root, launchClock, false);
                    checkInstalled(in, "the updater on a sealed release");
                    unstageElsewhere(in);
                    farSealed.push_back(sealed.ms);
                    sealedRss = std::max(sealedRss, sealed.peakRssMb);
                });
            }
            const auto copiesOurs = [&] { phasedUpdate(copiedPhases, true, takeFresh(round)); };
            const auto copiesTheirs = [&] {
                // cp writes over the installed files and removes none there: its installation
                // stays as fresh for each run.
                double ms = 0;
                stageElsewhere(theirsIn);
                farCp.push_back(cpAndRm(theirsIn, remote, remote, &ms));
                QFile::remove(theirsIn.staging);
            };
            if (oursFirst) {
                copiesOurs();
                mirrored(copies);
                copiesTheirs();
            } else {
                copiesTheirs();
                mirrored(copies);
                copiesOurs();
            }
        }
        const auto last = [](const std::vector<double> &times) { return times.empty() ? 0.0 : times.back(); };
        std::fprintf(stderr, "bench_copy: round %d%s (%s first): cp+rm %.0f ms, updater %.0f ms "
                             "(launch at %.0f ms), in-process phases %.0f ms, one-flush floor %.0f ms "
                             "(launch point %.0f ms), per-part floor %.0f ms%s%s%s\n",
                     round, round == 0 ? " (warm-up)" : "", oursFirst ? "ours" : "cp",
                     last(cpBoth), last(ourBoth), last(ourLaunch), last(phases.total),
                     last(floorOne.total), last(floorOne.launch), last(floorPart.total),
                     refBoth.empty() ? ""
                                     : qPrintable(QStringLiteral(", reference %1 ms (launch at %2 ms)")
                                                          .arg(last(refBoth), 0, 'f', 0)
                                                          .arg(last(refLaunch), 0, 'f', 0)),
                     sealToolMs.empty() ? ""
                                        : qPrintable((sealedBoth.empty() ? QString()
                                                                         : QStringLiteral(", sealed %1 ms")
                                                                                   .arg(last(sealedBoth), 0, 'f', 0))
                                                     + QStringLiteral(", seal tool %1 ms, sha256sum %2 ms")
                                                               .arg(last(sealToolMs), 0, 'f', 0)
                                                               .arg(last(sha256Ms), 0, 'f', 0)),
                     farOurs.empty() ? ""
                                     : qPrintable(QStringLiteral("; copies forced: cp+sync+rm %1 ms, "
                                                                 "updater %2 ms, repeated %3 ms, one-flush "
                                                                 "floor %4 ms, per-part floor %5 ms%6")
                                                          .arg(last(farCpSync), 0, 'f', 0)
                                                          .arg(last(farOurs), 0, 'f', 0)
                                                          .arg(last(farRepeated), 0, 'f', 0)
                                                          .arg(last(floorOneCopied.total), 0, 'f', 0)
                                                          .arg(last(floorPartCopied.total), 0, 'f', 0)
                                                          .arg(farSealed.empty() ? QString()
                                                                                 : QStringLiteral(", sealed %1 ms")
                                                                                           .arg(last(farSealed), 0, 'f', 0))));
        if (round == 0) {
            for (auto *list : {&cpCopy, &cpBoth, &oldCopy, &oldBoth, &ourCopy, &ourBoth, &ourLaunch,
                               &ourUnwritten, &unwrittenDirtyMb, &farCp, &farCpSync, &farOurs,
                               &farLaunch, &farRepeated, &refBoth, &refLaunch, &sealedBoth,
                               &sealedLaunch, &farSealed, &sealToolMs, &sha256Ms})
                list->clear();
            for (Phases *kind : {&phases, &copiedPhases}) {
                for (auto *list : kind->all())
                    list->clear();
            }
            for (FloorTimes *kind : {&floorOne, &floorPart, &floorOneCopied, &floorPartCopied}) {
                kind->total.clear();
                kind->totalWithoutRemoval.clear();
                kind->launch.clear();
                kind->phases.clear();
            }
            for (auto &style : probeMs) {
                for (auto &list : style)
                    list.clear();
            }
        }
    }

    const long files = long(tree.smallFiles) + tree.largeFiles;
    // What a new file costs against rewriting one that exists, on the installation's file
    // system: a copied part is a new file, cp -a rewrites the installed one.
    const probe::FileCosts fileCosts = probe::fileCosts(
            QFile::encodeName(work.path()).toStdString(), 2000, tree.smallSize);
    const probe::FileCosts unlinkAfter = tree.smallSize == 4096
            ? fileCosts : probe::fileCosts(QFile::encodeName(work.path()).toStdString(), 2000, 4096);
    long planFiles = 0;
    stage(main);
    const double planBytes = probe::compactPlanBytesPerFile(QFile::encodeName(main.staging).toStdString(),
                                                            &planFiles);
    run(QStringLiteral("rm"), {QStringLiteral("-rf"), main.staging});

    const double totalMb = (double(tree.smallFiles) * tree.smallSize
                            + double(tree.largeFiles) * double(tree.largeSize)) / (1 << 20);
    // Ratios as speeds, ours over the alternative's (above 1 ours is faster), except where a
    // row says it divides times.
    std::printf("# tree copy%s: %d files of %d bytes in %d directories and %d of %lld MB "
                "(%.0f MB), %d rounds after a warm-up, dirty data written out (sync) before each "
                "step; the updater, the floors, the reference, the sealed runs and the seal tool "
                "twice a round in mirrored order (A B B A, the next round B A A B), median of %d "
                "runs; the rest once a round, median of %d, ours and cp taking turns to go first\n",
                journaled ? " on a journaled ext4 image" : "", tree.smallFiles, tree.smallSize,
                tree.directories, tree.largeFiles, tree.largeSize >> 20, totalMb, rounds,
                2 * rounds, rounds);
    std::printf("| benchmark | ours | alternative | ratio |\n");
    std::printf("|---|---|---|---|\n");
    // Rows of a run on a journaled image say so: its targets differ, a journal costs every
    // writer of metadata, the updater's syncs most.
    const QByteArray where = journaled ? QByteArrayLiteral("journaled ext4 image: ") : QByteArray();
    const QByteArray label = where + (many ? QByteArray::number(tree.smallFiles) + " files: " : QByteArray());
    const auto timesRow = [&](const QByteArray &benchmark, double oursMs, const QByteArray &alternative,
                              double theirsMs) {
        std::printf("| %s%s | %.2f s | %s: %.2f s | %.2fx |\n", label.constData(), benchmark.constData(),
                    oursMs / 1000, alternative.constData(), theirsMs / 1000, oursMs / theirsMs);
    };

    // The targets, each a line after the table: met or not, with its figures. A ratio is
    // judged as printed, to two places.
    std::vector<QByteArray> targets;
    const auto seconds = [](double ms) { return QByteArray::number(ms / 1000, 'f', 2) + " s"; };
    const auto target = [&](const QByteArray &what, double value, double limit, bool atMost,
                            const QByteArray &figures) {
        const double shown = std::round(value * 100) / 100;
        const bool met = atMost ? shown <= limit : shown >= limit;
        targets.push_back(QByteArray("target ") + (met ? "met" : "NOT met") + ": " + label + what
                          + ": " + figures);
    };
    // Time over time, at most `limit`.
    const auto timesTarget = [&](const QByteArray &what, double oursMs, double theirsMs, double limit) {
        target(what, oursMs / theirsMs, limit, true,
               seconds(oursMs) + " / " + seconds(theirsMs) + " = "
                       + QByteArray::number(oursMs / theirsMs, 'f', 2) + "x");
    };
    const QByteArray fileCount = QByteArray::number(long(tree.smallFiles) + tree.largeFiles) + " files";

    // The headline: the update against the least its calls take (with its parts made durable
    // by one flush, and one by one), the launch, the code before this, sealed releases, the
    // effect of others' unwritten data, the copies, the memory and what the disk charges for
    // a removal.
    const double floorOneMs = median(floorOne.total), floorPartMs = median(floorPart.total);
    row(label + "floor of a linked update, one flush: the calls it cannot avoid, each its fastest "
        "way, the parts made durable by one syncfs after all are made, end to end (calls below)",
        floorOneMs, "cp -a + rm -rf", median(cpBoth));
    row(label + "floor of a linked update, per part: the same calls with an fdatasync of each part "
        "and an fsync of each directory, end to end (calls below)", floorPartMs, "cp -a + rm -rf",
        median(cpBoth));
    timesRow("linked update ÷ one-flush floor: updater binary, output to exit (time ÷ floor's)",
             median(ourBoth), "one-flush floor", floorOneMs);
    timesRow("linked update ÷ per-part floor: updater binary, output to exit (time ÷ floor's)",
             median(ourBoth), "per-part floor", floorPartMs);
    timesRow("linked update ÷ one-flush floor: copyAllFiles in process (time ÷ floor's without the "
             "staging tree's removal)", median(ourCopy), "one-flush floor without the removal",
             median(floorOne.totalWithoutRemoval));
    timesRow("linked update ÷ per-part floor: copyAllFiles in process (time ÷ floor's without the "
             "staging tree's removal)", median(ourCopy), "per-part floor without the removal",
             median(floorPart.totalWithoutRemoval));
    timesRow("time to launch ÷ one-flush floor: updater binary's first output to the main "
             "application's start ÷ the floor's calls up to the staging tree's removal",
             median(ourLaunch), "one-flush floor's launch point", median(floorOne.launch));
    timesRow("time to launch ÷ per-part floor: updater binary's first output to the main "
             "application's start ÷ the floor's calls up to the staging tree's removal",
             median(ourLaunch), "per-part floor's launch point", median(floorPart.launch));
    row(label + "time to launch: updater binary, first output to the main application's start",
        median(ourLaunch), "cp -a + rm -rf", median(cpBoth), " (target >= 10x)");
    row(label + "time to launch: the one-flush floor's calls up to the staging tree's removal (the "
        "least a launch after it waits)", median(floorOne.launch), "cp -a + rm -rf", median(cpBoth));
    row(label + "time to launch: the per-part floor's calls up to the staging tree's removal",
        median(floorPart.launch), "cp -a + rm -rf", median(cpBoth));
    timesTarget("time to launch <= 1.3x the one-flush floor's launch point (" + fileCount + ")",
                median(ourLaunch), median(floorOne.launch), 1.3);
    timesTarget("linked update <= 1.2x the one-flush floor (" + fileCount + ")", median(ourBoth),
                floorOneMs, 1.2);
    if (!refBoth.empty()) {
        const QByteArray before = "reference binary (" + referenceName + ")";
        timesRow("linked update ÷ " + before + ": updater binary, output to exit (time ÷ time)",
                 median(ourBoth), before, median(refBoth));
        timesRow("time to launch ÷ " + before + ": first output to the main application's start "
                 "(time ÷ time)", median(ourLaunch), before, median(refLaunch));
        timesTarget("linked update within 5% of the " + before + " (<= 1.05x)", median(ourBoth),
                    median(refBoth), 1.05);
        timesTarget("time to launch within 5% of the " + before + " (<= 1.05x)", median(ourLaunch),
                    median(refLaunch), 1.05);
    }
    if (!sealedBoth.empty()) {
        timesRow("sealed release, linked update ÷ unsealed: updater binary, output to exit, the staged "
                 "data in the page cache (time ÷ time)", median(sealedBoth), "unsealed", median(ourBoth));
        timesRow("sealed release, time to launch ÷ unsealed: first output to the main application's "
                 "start (time ÷ time)", median(sealedLaunch), "unsealed", median(ourLaunch));
        timesTarget("sealed release, linked update <= 1.5x unsealed (" + fileCount + ")",
                    median(sealedBoth), median(ourBoth), 1.5);
    }
    if (!sealToolMs.empty()) {
        const double sealSpeed = median(sha256Ms) / median(sealToolMs);
        std::printf("| %sseal tool over the release's %ld files (%.0f MB, in the page cache), "
                    "writing its seal | %.2f s | sha256sum over the same files (find | xargs): %.2f s "
                    "| %.2fx |\n", label.constData(), long(tree.smallFiles) + tree.largeFiles, totalMb,
                    median(sealToolMs) / 1000, median(sha256Ms) / 1000, sealSpeed);
        target("seal tool >= 2x as fast as sha256sum over the same files (" + fileCount + ")",
               sealSpeed, 2.0, false,
               "sha256sum " + seconds(median(sha256Ms)) + " / seal tool " + seconds(median(sealToolMs))
                       + " = " + QByteArray::number(sealSpeed, 'f', 2) + "x");
    }
    if (!ourUnwritten.empty()) {
        std::printf("| %sanother program's 1 GB of unwritten data on this file system: updater binary "
                    "with it ÷ without (time ÷ time; target <= 1.2x) | %.2f s (%.0f MB dirty at its start) "
                    "| without: %.2f s | %.2fx |\n", label.constData(), median(ourUnwritten) / 1000,
                    median(unwrittenDirtyMb), median(ourBoth) / 1000, median(ourUnwritten) / median(ourBoth));
        timesTarget("with another program's 1 GB of unwritten data <= 1.2x without", median(ourUnwritten),
                    median(ourBoth), 1.2);
    }
    if (!farOurs.empty()) {
        const double floorOneCopiedMs = median(floorOneCopied.total);
        const double floorPartCopiedMs = median(floorPartCopied.total);
        row(label + "copies forced (staging on another file system), a fresh installation: updater binary",
            median(farOurs), "cp -a + sync + rm -rf", median(farCpSync), " (target >= 1.0x)");
        row(label + "floor of copies forced, one flush: the calls they cannot avoid, each its fastest "
            "way, the parts made durable by one syncfs after all are written, end to end (calls below)",
            floorOneCopiedMs, "cp -a + sync + rm -rf", median(farCpSync));
        row(label + "floor of copies forced, per part: the same calls with an fdatasync of each part "
            "and an fsync of each directory, end to end (calls below)", floorPartCopiedMs,
            "cp -a + sync + rm -rf", median(farCpSync));
        timesRow("copies forced ÷ one-flush floor: updater binary, output to exit (time ÷ floor's)",
                 median(farOurs), "one-flush floor", floorOneCopiedMs);
        timesRow(QByteArray("copies forced ÷ per-part floor: updater binary, output to exit (time ÷ floor's")
                         + (journaled ? "; target <= 1.3x)" : ")"),
                 median(farOurs), "per-part floor", floorPartCopiedMs);
        timesRow("copies forced ÷ one-flush floor: in process, the transaction's phases and the link's "
                 "removal (time ÷ floor's)", median(copiedPhases.total), "one-flush floor", floorOneCopiedMs);
        timesRow("copies forced ÷ per-part floor: in process, the transaction's phases and the link's "
                 "removal (time ÷ floor's)", median(copiedPhases.total), "per-part floor", floorPartCopiedMs);
        timesRow("copies forced, repeated within a minute in the same installation: updater binary "
                 "(time ÷ cold time)", median(farRepeated), "cold, a fresh installation", median(farOurs));
        row(label + "copies forced: time to launch, first output to the main application's start",
            median(farLaunch), "cp -a + sync + rm -rf", median(farCpSync));
        row(label + "copies forced: time to launch, the one-flush floor's calls up to the staging link's "
            "removal", median(floorOneCopied.launch), "cp -a + sync + rm -rf", median(farCpSync));
        row(label + "copies forced: time to launch, the per-part floor's calls up to the staging link's "
            "removal", median(floorPartCopied.launch), "cp -a + sync + rm -rf", median(farCpSync));
        timesRow("copies forced: time to launch ÷ one-flush floor's launch point (time ÷ time)",
                 median(farLaunch), "one-flush floor's launch point", median(floorOneCopied.launch));
        timesRow("copies forced: time to launch ÷ per-part floor's launch point (time ÷ time)",
                 median(farLaunch), "per-part floor's launch point", median(floorPartCopied.launch));
        const double overCp = median(farCpSync) / median(farOurs);
        target("copies forced >= 1.0x as fast as cp -a + sync + rm -rf", overCp, 1.0, false,
               "cp -a + sync + rm -rf " + seconds(median(farCpSync)) + " / updater "
                       + seconds(median(farOurs)) + " = " + QByteArray::number(overCp, 'f', 2) + "x");
        if (!farSealed.empty()) {
            timesRow("sealed release, copies forced ÷ unsealed, a fresh installation: updater binary "
                     "(time ÷ time)", median(farSealed), "unsealed", median(farOurs));
            timesTarget("sealed release, copies forced <= 1.2x unsealed", median(farSealed),
                        median(farOurs), 1.2);
        }
    }
    std::printf("| %speak memory of the updater process (max RSS; target <= 40 MB) | %.1f MB "
                "| limit: 40 MB | %.2fx of the limit |\n", label.constData(), peakRss, peakRss / 40.0);
    target("peak memory of the updater process <= 40 MB (" + fileCount + ")", peakRss, 40, true,
           QByteArray::number(peakRss, 'f', 1) + " MB");
    if (sealedRss > 0) {
        std::printf("| %speak memory of the updater process, sealed release (max RSS; target <= 60 MB) "
                    "| %.1f MB | limit: 60 MB | %.2fx of the limit |\n", label.constData(), sealedRss,
                    sealedRss / 60.0);
        target("peak memory of the updater process on a sealed release <= 60 MB (" + fileCount + ")",
               sealedRss, 60, true, QByteArray::number(sealedRss, 'f', 1) + " MB");
    }
    std::printf("| %sunlink of a 4 KB file on this file system (2,000 files, after a sync) "
                "| %.1f us before the rounds | after them: %.1f us | |\n",
                label.constData(), unlinkBefore.remove, unlinkAfter.remove);

    // The rest: the copy and the whole against the alternatives, where the time goes.
    row(label + "copy of the staged tree: copyAllFiles (in process)", median(ourCopy), "cp -a",
        median(cpCopy));
    if (!many) {
        row(label + "copy of the staged tree: copyAllFiles (in process)", median(ourCopy),
            "per-file copy (in process)", median(oldCopy));
    }
    row(label + "copy and removal: updater binary, output to exit", median(ourBoth),
        "cp -a + rm -rf", median(cpBoth), journaled ? " (target >= 3x)" : " (target >= 5x)");
    if (!many) {
        row(label + "copy and removal: updater binary, output to exit", median(ourBoth),
            "per-file copy + removal (in process)", median(oldBoth));
    }
    if (!farOurs.empty()) {
        row(label + "copies forced (staging on another file system), a fresh installation: updater binary",
            median(farOurs), "cp -a + rm -rf", median(farCp));
    }

    // Where the update's time goes: the transaction's phases in this process.
    const auto phaseRows = [&](const char *kind, const Phases &times, double theirs,
                               const char *theirName, const char *staging, const char *finishing) {
        const double phaseTotal = median(times.total);
        const auto phaseRow = [&](const char *what, const std::vector<double> &times) {
            std::printf("| %s%s in process, %s | %.3f s | all phases: %.3f s | %.0f%% of it |\n",
                        label.constData(), kind, what, median(times) / 1000, phaseTotal / 1000,
                        100 * median(times) / phaseTotal);
        };
        phaseRow(staging, times.stage);
        phaseRow("sync (the parts' data made durable)", times.sync);
        phaseRow("commit (marker, one rename per file)", times.commit);
        phaseRow(finishing, times.finish);
        phaseRow("removal of the staging tree (one rename out of the way)", times.removal);
        phaseRow("free (old files and the staging tree set aside unlinked, their directories synced, after the launch)",
                 times.free);
        row(label + kind + " in process, all phases", phaseTotal, theirName, theirs);
    };
    phaseRows("linked update", phases, median(cpBoth), "cp -a + rm -rf",
              "stage (walk, check, link)",
              "finish (the new names made durable, the marker gone)");
    if (!copiedPhases.total.empty()) {
        phaseRows("copies forced", copiedPhases, median(farCpSync), "cp -a + sync + rm -rf",
                  "stage (walk, check, new file + kernel copy)",
                  "finish (the new names made durable, the marker gone)");
    }

    // The same calls one kind at a time, as the updater makes them and the other ways.
    for (size_t i = 0; i < probeShape.size(); ++i) {
        const double ours = median(probeMs[0][i]);
        QByteArray others;
        double best = ours;
        for (size_t style = 1; style < styles.size(); ++style) {
            const double ms = median(probeMs[style][i]);
            best = std::min(best, ms);
            others += QByteArray(others.isEmpty() ? "" : "; ") + styles[style].first + ": "
                    + QByteArray::number(ms, 'f', 1) + " ms";
        }
        std::printf("| %scalls replayed%s: %s, %ld calls | %.1f ms (%.1f us a call), paths, "
                    "1 thread | %s | %.2fx |\n",
                    label.constData(), many ? " (last round)" : "", probeShape[i].name,
                    probeShape[i].calls, ours,
                    probeShape[i].calls ? 1000 * ours / probeShape[i].calls : 0.0,
                    others.constData(), best > 0 ? ours / best : 0.0);
    }
    // The least these calls take, each kind made its fastest way, and the least the old
    // files' removal takes alone: no update that makes these calls, or that frees the old
    // release before it exits, can beat the alternative by more than these ratios.
    double replayed = 0, fastest = 0, oldFiles = 0;
    for (size_t i = 0; i < probeShape.size(); ++i) {
        replayed += median(probeMs[0][i]);
        double best = median(probeMs[0][i]);
        for (size_t style = 1; style < styles.size(); ++style)
            best = std::min(best, median(probeMs[style][i]));
        fastest += best;
        if (QByteArray(probeShape[i].name).startsWith("unlink of the old files"))
            oldFiles = best;
    }
    row(label + "calls replayed, all kinds, paths, 1 thread", replayed, "cp -a + rm -rf",
        median(cpBoth));
    row(label + "calls replayed, each kind its fastest way (the most any update of these calls gains)",
        fastest, "cp -a + rm -rf", median(cpBoth));
    row(label + "unlink of the old files alone, its fastest way (the most any update that "
        "frees them gains)", oldFiles, "cp -a + rm -rf", median(cpBoth));

    std::printf("| %sper file of %d bytes, 2,000 files: a new file (O_CREAT, write) "
                "| %.1f us | rewrite of an existing one (O_TRUNC, write): %.1f us; unlink: %.1f us "
                "| %.2fx |\n", label.constData(), tree.smallSize, fileCosts.create,
                fileCosts.rewrite, fileCosts.remove, fileCosts.rewrite / fileCosts.create);
    std::printf("| %smemory per staged file: (max RSS - RSS of a one-file update) / files "
                "| %.0f bytes | one-file update: %.1f MB | %ld files |\n", label.constData(),
                (peakRss - baselineRssMb) * 1048576.0 / double(files), baselineRssMb, files);
    std::printf("| %smemory per staged file: the transaction's heap after stage / after commit "
                "| %.0f / %.0f bytes | in all: %.1f MB | %ld files |\n", label.constData(),
                double(heapStaged) / double(files), double(heapCommitted) / double(files),
                double(heapCommitted) / 1048576.0, files);
    std::printf("| %smemory per staged file: a compact plan (16-byte record + name) "
                "| %.0f bytes | %ld files | %.2fx of the transaction's |\n", label.constData(),
                planBytes, planFiles, heapCommitted > 0 ? planBytes * files / double(heapCommitted) : 0.0);
    std::printf("| %speak extra disk use during the update, files linked | %.1f MB | release: %.0f MB "
                "| %.3fx of the release |\n", label.constData(), diskLinked, totalMb, diskLinked / totalMb);
    if (!farOurs.empty()) {
        std::printf("| %speak extra disk use during the update, copies forced | %.1f MB "
                    "| release: %.0f MB | %.3fx of the release |\n", label.constData(),
                    diskCopied, totalMb, diskCopied / totalMb);
    }

    // Notes: the targets, met or not; what each floor is made of, so that its figure can be
    // checked; what was left out.
    for (const QByteArray &line : targets)
        std::printf("%s\n", line.constData());
    const auto floorNotes = [&](const char *kind, const FloorTimes &times, bool copies) {
        const probe::Floor &f = times.last;
        const bool perPart = times.durability == probe::Durability::PerPart;
        QByteArray phaseTimes;
        for (size_t i = 0; i < f.phases.size(); ++i) {
            phaseTimes += QByteArray(i ? ", " : "") + f.phases[i].name + " "
                    + QByteArray::number(median(times.phases[i]), 'f', 1) + " ms";
        }
        const QByteArray make = copies
                ? "openat of the source + fstat, openat(O_CREAT|O_EXCL|O_WRONLY) of a part beside the "
                  "target, the data copied with " + QByteArray(f.copyCall) + " (copy_file_range tried "
                  "once), fchmod, futimens (fchown only for another owner), "
                  "sync_file_range(SYNC_FILE_RANGE_WRITE), close of the source"
                  + (perPart ? "; then fdatasync and close of each part" : " and of the part")
                : QByteArray("linkat of a part beside its target")
                  + (perPart ? ", openat + fdatasync + close of the part" : "");
        // The per-part floor's syncs name the directories they reach.
        const long changed = f.phases.size() > 4 ? f.phases[4].calls : 0;
        const QByteArray before = perPart
                ? "fsync of each installed directory with files (" + QByteArray::number(changed)
                  + ") and of the installation's root (commit marker and list)"
                : QByteArray("one syncfs of the installation's file system (every part's data, the "
                             "directories, the commit marker and list)");
        const QByteArray after = perPart ? QByteArray("fsync of each installed directory with files again")
                                         : QByteArray("one syncfs again");
        std::printf("# %s%s floor of %s, its calls (%ld files, %ld staged directories, %d threads): "
                    "the staged tree walked (getdents64 of each directory, openat of it and of its "
                    "installed one); per file %s; %s; per file renameat2(RENAME_EXCHANGE) of part "
                    "and target; %s; %s (where the main application could start); per file unlinkat "
                    "of the old file (at the part's name). Median time of each step: %s.\n",
                    label.constData(), perPart ? "per-part" : "one-flush", kind, f.files, f.dirs,
                    floorThreads, make.constData(), before.constData(), after.constData(),
                    copies ? "unlinkat of the staging link, its tree being on the other file system"
                           : "per file unlinkat of the staged name; unlinkat(AT_REMOVEDIR) of each "
                             "staging directory, deepest first",
                    phaseTimes.constData());
    };
    floorNotes("a linked update", floorOne, false);
    floorNotes("a linked update", floorPart, false);
    if (!floorOneCopied.total.empty()) {
        floorNotes("copies forced", floorOneCopied, true);
        floorNotes("copies forced", floorPartCopied, true);
    }
    if (forced && !spread) {
        std::printf("# %sthe fresh installations could not be spread over block groups "
                    "(no FS_TOPDIR_FL here)\n", label.constData());
    }
    if (!elsewhere && !many) {
        std::printf("# copies forced: skipped, %s is on the installation's file system "
                    "(set QUILL_BENCH_OTHER_FS)\n", qPrintable(otherFs));
    }
    if (reference.isEmpty()) {
        std::printf("# %sreference binary: none given, its rows left out (QUILL_BENCH_REFERENCE=updater "
                    "binary, or QUILL_BENCH_REFERENCE_REV=git revision with bench/copy.sh)\n",
                    label.constData());
    }
    if (!sealing) {
        std::printf("# %ssealed releases: skipped, this build has no quillmoor-seal target, so their "
                    "rows and targets are left out\n", label.constData());
    } else if (!sealsChecked) {
        std::printf("# %ssealed updates: skipped, the updater installed a release that does not "
                    "match its seal (one file changed after sealing, its size kept): it does not "
                    "check seals, so the sealed updates' rows and targets are left out; the seal "
                    "tool's row stays\n", label.constData());
    }
    return 0;
}
