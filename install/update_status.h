// What an application can learn, at its start, about an update the updater has not finished:
// none pending, pending, or failing since when and why. Linked as Quillmoor::updatestatus
// (Qt Core only); include <quillmoor/update_status.h>.
//
// While attempts fail, the updater keeps a small record in the staging tree,
// "_update/.qu-status", and removes it once an attempt succeeds. It replaces the record
// whole (a reader finds the old one or the new, never a part), when the failure changes
// (phase, path or reason), when its count of attempts reaches a power of two, and otherwise
// at most once a minute; so `attempts` is a lower bound, and while an updater runs,
// `lastAttempt` is at most about a minute old. Nothing is recorded where the staging tree
// cannot be written (a full disk, a read-only one): the update goes on without it.
#ifndef QUILLMOOR_UPDATE_STATUS_H
#define QUILLMOOR_UPDATE_STATUS_H

#include <QDateTime>
#include <QString>

namespace install {

struct UpdateStatus
{
    enum State {
        NoUpdate,   // nothing staged: the installation has no "_update"
        Pending,    // a release is staged, and no failed attempt is recorded (none was
                    // made yet, the record could not be written, or the updater finished
                    // but a hidden entry it leaves by design kept "_update")
        Failing,    // attempts failed: the fields below say since when and why
        Unreadable, // a release is staged, but what lies at the record's name is no record
                    // this reader can read (damaged, cut short, of a later format, larger
                    // than any record, not a file, not readable)
    };

    State state = NoUpdate;
    // Set for Failing only.
    QString phase;          // "lock", "stage", "sync", "commit" or "finish"
    QString path;           // what it failed on, with "/" separators
    QString reason;         // the system's text
    QDateTime firstFailure; // UTC: the first failed attempt of the updater run that wrote it
    QDateTime lastAttempt;  // UTC: the last attempt the record counts
    qint64 attempts = 0;    // failed attempts of that run: at least this many
    QString version;        // the staged release's version where its seal names one
};

// Reads the status of the installation at `installRoot` (the directory that holds
// Quillmoor.exe and "_update"). Never blocks on what lies at the record's name (a FIFO),
// never follows a link there, and reads at most 1 MB of it. On POSIX a byte of a path that
// is not UTF-8 is carried as the lone surrogate U+DC80..U+DCFF, both in `installRoot` and in
// `path`.
UpdateStatus readUpdateStatus(const QString &installRoot);

// The status in one line of English, for a log or a message: "no update pending", "an
// update is pending", "an update is pending; its status cannot be read", or "the update to
// 2.1 has failed since 2027-01-04 09:12:00 UTC (at least 64 attempts, the last at ...):
// stage: <path>: <reason>".
QString describeUpdateStatus(const UpdateStatus &status);

} // namespace install

#endif // QUILLMOOR_UPDATE_STATUS_H
