// Links against the installed libraries and exits 0 only when their functions answer;
// prints the version of the Qt it runs on.
// The header is included in both forms a user may write; its guard makes the second a no-op.
#include <quillmoor/tools.h>
#include <quillmoor/update_status.h>
#include <tools.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

const QString *entityTableSeenByTable();

int main()
{
    if (getToken(QStringLiteral("1.2.3"), QStringLiteral("."), 2) != QLatin1String("3")
        || isWindowsVista()) {
        std::fputs("the library's functions gave wrong answers\n", stderr);
        return 1;
    }
    // The entity table is one object in the program, not a copy per source file.
    if (entityTableSeenByTable() != htmlEntityTable) {
        std::fputs("each source file has its own copy of the entity table\n", stderr);
        return 1;
    }
    // What an application reads at its start: nothing staged, staged, and failing as the
    // updater records it.
    QTemporaryDir installation;
    const QString root = installation.path();
    const install::UpdateStatus::State none = install::readUpdateStatus(root).state;
    QDir(root).mkdir(QStringLiteral("_update"));
    const install::UpdateStatus::State staged = install::readUpdateStatus(root).state;
    QFile record(root + QStringLiteral("/_update/.qu-status"));
    record.open(QIODevice::WriteOnly);
    record.write("quillmoor-update-status 1\nphase commit\npath " + QFile::encodeName(root)
                 + "/a\nreason Disk%20full\nfirst-failure 2027-01-04T09:12:00Z\n"
                   "last-attempt 2027-01-04T09:12:01Z\nattempts 2\nend\n");
    record.close();
    const install::UpdateStatus failing = install::readUpdateStatus(root);
    if (none != install::UpdateStatus::NoUpdate || staged != install::UpdateStatus::Pending
        || failing.state != install::UpdateStatus::Failing || failing.attempts != 2
        || failing.reason != QLatin1String("Disk full")) {
        std::fprintf(stderr, "the status reader read %d, %d, \"%s\"\n", int(none), int(staged),
                     qPrintable(install::describeUpdateStatus(failing)));
        return 1;
    }
    std::puts(qVersion());
    return 0;
}
