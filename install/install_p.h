// The install unit's own parts that install.h keeps out of sight: the lock and the logging
// category. The engine's sources and its tests include this; a program using the engine
// needs install.h alone.
#ifndef QUILLMOOR_INSTALL_P_H
#define QUILLMOOR_INSTALL_P_H

#include "install.h"
#include "install_sys.h"

#include <QLoggingCategory>

namespace install {

// Why an attempt failed goes here (once per distinct failure); standard output is the
// installation path alone.
Q_DECLARE_LOGGING_CATEGORY(lcUpdater)

// Reports where a removal stopped, and why.
void reportRemovalStop(const sys::RemovalStop &stop);

// Held while an updater works in an installation; a second updater does not get it. A killed
// holder's lock is free at once, and an entry of the wrong kind at the lock's name is removed.
class Lock
{
public:
    explicit Lock(const QString &installRoot);
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

    bool isLocked() const { return m_handle != -1; }
    // Not taken because another updater holds it (and works in the installation meanwhile).
    bool heldElsewhere() const { return m_heldElsewhere; }
    // Why the lock was not taken, when it was not.
    const Failure &failure() const { return m_failure; }

private:
    QString m_path;
    qintptr m_handle; // the system's: a descriptor on POSIX, a handle on Windows
    bool m_heldElsewhere = false;
    Failure m_failure;
};

} // namespace install

#endif // QUILLMOOR_INSTALL_P_H
