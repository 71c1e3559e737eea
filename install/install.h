// The install engine: one attempt of the update cycle, which installs a staged release over
// an installation as a transaction (after a failed attempt the installation is entirely the
// old release, after a successful one entirely the new). The window asks for attempts and
// touches no file itself.
//
// Calling sequence (what the updater window does; a program embedding the engine does the
// same):
//
//   1. findPlaces(&places): finds the updater's own directory and makes it current. False:
//      nothing was touched and the reason is reported; try again later.
//   2. Write forStandardOutput(places.root) to standard output, once per attempt.
//   3. Attempt attempt(places); attempt.run(): takes the lock, removes what earlier runs
//      left, installs the staged release and removes the staging tree. False: the reason is
//      reported and the installation is entirely the old release (where the system refused
//      even the undo, mixed at the files reported, until the next attempt); destroy the
//      attempt and try again later, from step 1. While attempts fail, run() keeps a record of
//      why in the staging tree for the application to read (update_status.h); it goes first
//      when the tree goes.
//   4. After true: start places.mainApp. The release is installed for good; a refused start
//      is retried on its own, never by a new attempt.
//   5. attempt.freeOldFiles() (or destroying the attempt): the old release's files go, at
//      idle priority, and the lock is let go. Until then a second updater is kept out.
//
// A process killed at any step leaves every installed name holding its complete old or new
// file; the next start removes what the killed one left under names of the updater's own and
// installs again. Failures go to the "quillmoor.updater" logging category, once each.
#ifndef QUILLMOOR_INSTALL_H
#define QUILLMOOR_INSTALL_H

#include <QString>

#include <memory>

namespace install {

// What failed: the phase, the path it failed on and the system's reason.
struct Failure
{
    QString phase;
    QString path;
    QString reason;
};

// Writes the failure to the log unless this process has written the same one before.
void report(const Failure &failure);

// Where an update cycle works, all found from the updater's own directory and never from the
// working directory it was started in.
struct Places
{
    QString ownDir;            // the directory of the updater's own file
    QString root;              // the installation: the directory above it
    QString staging;           // the staged release: "_update" in the installation
    QString mainApp;           // "Quillmoor.exe" in the installation
    QString mainAppLaunchName; // how the shell is given it: the absolute path where it can be
};

// Finds the updater's own directory exactly and makes it the working directory. False, with
// the reason reported, when it cannot be found or entered: nothing is to be done then.
bool findPlaces(Places *places);

// The path as standard output carries it: its bytes as they are on POSIX; on Windows the
// ANSI code page, with "?" for a character it lacks.
QByteArray forStandardOutput(const QString &path);

class Lock;
class Transaction;

// One attempt of the update cycle in `places` (steps 3 to 5 above).
class Attempt
{
public:
    explicit Attempt(const Places &places);
    ~Attempt();
    Attempt(const Attempt &) = delete;
    Attempt &operator=(const Attempt &) = delete;

    // True once the new release is installed for good and the staging tree removed.
    bool run();
    // Frees what the installed release replaced (at the system's idle I/O priority where
    // there is one) and lets the lock go.
    void freeOldFiles();

private:
    Places m_places;
    std::unique_ptr<Lock> m_lock;
    std::unique_ptr<Transaction> m_transaction;
};

// One transaction of `stagingRoot` over `installRoot` on its own, without the lock or the
// staging tree's removal, its old files freed at once; a failure is reported.
bool installRelease(const QString &stagingRoot, const QString &installRoot);

// Removes the staging tree: hidden and system entries stay, and so does every directory
// above them; links are removed as links. True when nothing is left; true for a missing tree.
bool removeStagingTree(const QString &root);

} // namespace install

#endif // QUILLMOOR_INSTALL_H
