// The attempt: the places of an update cycle, the lock that keeps one updater at a time in
// an installation, the transaction run under it, the staging tree's removal, and the report
// of why an attempt failed.
#include "install_p.h"

#include "own_names.h"
#include "paths.h"
#include "transaction.h"
#include "update_status_p.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>

namespace install {

Q_LOGGING_CATEGORY(lcUpdater, "quillmoor.updater")

namespace {

using sys::Type;

bool keepHiddenAndSystem(const sys::Entry &entry)
{
    return entry.hidden || entry.type == Type::Other;
}

// The updater's own records at the top of the staging tree (its status, a release's seal):
// never part of the release, and gone with it.
void removeOwnRecords(const QString &staging)
{
    sys::DirHandle dir;
    std::vector<sys::Entry> entries;
    if (!sys::openDir(staging, &dir))
        return;
    if (sys::listDir(dir, entries)) {
        for (const sys::Entry &entry : entries) {
            if (entry.type == Type::File && isOwnName(entry.name))
                sys::removeFileIn(dir, entry.name);
        }
    }
    sys::closeDir(&dir);
}

// Why the transaction failed, then each step its undo could not take back: the installation
// is mixed until the next attempt, which removes the leftovers and installs again.
void reportFailed(const Transaction &transaction)
{
    report(transaction.failure());
    for (const Failure &failure : transaction.undoFailures())
        report(failure);
}

// ---- the status record an application reads (update_status.h)

// Rewritten at least this often while the same failure repeats, so that its count and time
// stay near the truth without a write per retry.
constexpr qint64 statusRefreshMs = 60 * 1000;

// What this run has recorded in one staging tree.
struct StatusKept
{
    Failure written; // the failure the last record says
    QDateTime firstFailure;
    qint64 attempts = 0;
    QElapsedTimer sinceWritten;
};

QHash<QString, StatusKept> &statusKept()
{
    static QHash<QString, StatusKept> kept;
    return kept;
}

// Writes `status` in the staging tree, never making it: with nothing staged there is nothing
// to write into. A record that cannot be written is let go; it must not change the attempt.
void writeStatus(const QString &staging, const UpdateStatus &status)
{
    sys::DirHandle dir;
    if (!sys::openDir(staging, &dir))
        return;
    sys::writeFileIn(dir, statusFileName(), statusTemporaryName(), formatStatusRecord(status));
    sys::closeDir(&dir);
}

// Counts a failed attempt and records it when its failure differs from the one recorded,
// when the count reaches a power of two, or when the record is a minute old.
void recordFailure(const QString &staging, const Failure &failure)
{
    StatusKept &kept = statusKept()[staging];
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (kept.attempts++ == 0)
        kept.firstFailure = now;
    const bool changed = failure.phase != kept.written.phase || failure.path != kept.written.path
            || failure.reason != kept.written.reason;
    const bool powerOfTwo = (kept.attempts & (kept.attempts - 1)) == 0;
    if (!changed && !powerOfTwo && kept.sinceWritten.isValid() && !kept.sinceWritten.hasExpired(statusRefreshMs))
        return;
    kept.written = failure;
    kept.sinceWritten.start();
    UpdateStatus status;
    status.phase = failure.phase;
    status.path = failure.path;
    status.reason = failure.reason;
    status.firstFailure = kept.firstFailure;
    status.lastAttempt = now;
    status.attempts = kept.attempts;
    status.version = sealedVersion(staging);
    writeStatus(staging, status);
}

// The record goes with the staging tree, and before it: the tree's removal keeps hidden
// entries, and a record left behind would say that an installed update still fails.
void removeStatus(const QString &staging)
{
    statusKept().remove(staging);
    sys::DirHandle dir;
    if (!sys::openDir(staging, &dir))
        return;
    const auto keepNothing = [](const sys::Entry &) { return false; };
    sys::removeTreeIn(dir, statusTemporaryName(), keepNothing, false);
    sys::removeTreeIn(dir, statusFileName(), keepNothing, false);
    sys::closeDir(&dir);
}

} // namespace

void reportRemovalStop(const sys::RemovalStop &stop)
{
    report({ QStringLiteral("cleanup"), stop.path,
             stop.kept ? QStringLiteral("kept: it holds hidden or system entries") : sys::errorText(stop.error) });
}

void report(const Failure &failure)
{
    static QSet<QString> reported;
    const QString line = failure.phase + QLatin1String(": ") + failure.path + QLatin1String(": ")
            + failure.reason;
    if (!reported.contains(line)) {
        reported.insert(line);
        qCWarning(lcUpdater).noquote() << line;
    }
}

// ---- places

bool findPlaces(Places *places)
{
    QString program;
    if (!sys::ownExecutable(&program)) {
        report({ QStringLiteral("start"), QStringLiteral("the updater's own file"),
                 sys::errorText(sys::lastErrorCode()) });
        return false;
    }
    const QString ownDir = parentOf(program);
    if (ownDir == program || parentOf(ownDir) == ownDir) {
        report({ QStringLiteral("start"), program, QStringLiteral("no installation above its directory") });
        return false;
    }
    if (!sys::enterDirectory(ownDir)) {
        report({ QStringLiteral("start"), ownDir, sys::errorText(sys::lastErrorCode()) });
        return false;
    }
    places->ownDir = ownDir;
    places->root = parentOf(ownDir);
    places->staging = join(places->root, QStringLiteral("_update"));
    places->mainApp = join(places->root, QStringLiteral("Quillmoor.exe"));
    // By its absolute path, which the main application then finds in its argv[0]; from the
    // working directory only where the shell could take no absolute form (Windows: a path
    // too long, without a short form).
    places->mainAppLaunchName = sys::launchName(places->mainApp);
    if (places->mainAppLaunchName.isEmpty())
        places->mainAppLaunchName = QDir::toNativeSeparators(QStringLiteral("../Quillmoor.exe"));
    return true;
}

QByteArray forStandardOutput(const QString &path)
{
    return sys::forOutput(path);
}

// ---- the lock

static_assert(sys::noLock == -1, "Lock::isLocked() tells a handle by it");

Lock::Lock(const QString &installRoot)
    : m_path(join(installRoot, lockFileName()))
{
    m_handle = sys::takeLock(m_path, &m_heldElsewhere);
    if (m_handle == sys::noLock) {
        m_failure = { QStringLiteral("lock"), m_path,
                      m_heldElsewhere ? QStringLiteral("held by another updater")
                                      : sys::errorText(sys::lastErrorCode()) };
    }
}

Lock::~Lock()
{
    sys::releaseLock(m_handle, m_path);
}

// ---- one attempt of the cycle

Attempt::Attempt(const Places &places)
    : m_places(places)
{
}

Attempt::~Attempt()
{
    freeOldFiles();
}

bool Attempt::run()
{
    // One updater at a time per installation: a second one (a double click, a launcher that
    // retries) touches nothing while this one works.
    m_lock = std::make_unique<Lock>(m_places.root);
    if (!m_lock->isLocked()) {
        report(m_lock->failure());
        // The holder records its own attempts; this run's would overwrite them.
        if (!m_lock->heldElsewhere())
            recordFailure(m_places.staging, m_lock->failure());
        m_lock.reset();
        return false;
    }
    // A set-aside program of an earlier update lies in the updater's own directory.
    removeLeftovers(m_places.root, m_places.staging,
                    m_places.ownDir.isEmpty() ? QStringList() : QStringList { m_places.ownDir });
    m_transaction = std::make_unique<Transaction>(m_places.staging, m_places.root);
    m_transaction->setOwnDir(m_places.ownDir);
    if (!m_transaction->install()) {
        reportFailed(*m_transaction);
        const Failure failure = m_transaction->failure();
        m_transaction.reset();
        recordFailure(m_places.staging, failure); // under the lock
        m_lock.reset();
        return false;
    }
    // Out of the way in one rename, freed after the launch; or, where that cannot be, the
    // staging tree removed where it is, the updater's own records at its top first (hidden on
    // Unix, they would keep it). The status of failed attempts goes first either way.
    removeStatus(m_places.staging);
    if (!m_transaction->moveStagingAside()) {
        m_transaction->unshareStaging();
        removeOwnRecords(m_places.staging);
        removeStagingTree(m_places.staging);
    }
    return true;
}

void Attempt::freeOldFiles()
{
    if (m_transaction)
        m_transaction->freeOldFiles(true);
    m_transaction.reset();
    m_lock.reset();
}

// ---- on their own

bool installRelease(const QString &stagingRoot, const QString &installRoot)
{
    Transaction transaction(stagingRoot, installRoot);
    if (transaction.run())
        return true;
    reportFailed(transaction);
    return false;
}

bool removeStagingTree(const QString &root)
{
    const Type rootType = sys::typeOf(root, false);
    if (rootType == Type::Link)
        return sys::removeFile(root); // the link, not what it points to
    if (rootType != Type::Dir)
        return true; // no directory: nothing to remove
    // Hidden and system entries stay, and so does every directory above them. A link,
    // dangling or not, is removed as a link; the removal stops at its first failure, and
    // says where.
    sys::RemovalStop stop;
    if (sys::removeTreeAt(root, keepHiddenAndSystem, true, &stop))
        return true;
    reportRemovalStop(stop);
    return false;
}

} // namespace install
