// Removal of whole trees, the same on every platform: built on the file-system layer's own
// operations on open directories.
#include "install_sys.h"

namespace install::sys {

namespace {

bool keepNothing(const Entry &)
{
    return false;
}

// Notes the first place a removal stopped, and why.
void noteStop(RemovalStop *stop, const QString &path, int error, bool kept = false)
{
    if (stop && stop->path.isEmpty())
        *stop = { path, error, kept };
}

} // namespace

bool removeTreeIn(const DirHandle &parent, const QString &name, bool (*keep)(const Entry &), bool stopAtFailure,
                  RemovalStop *stop)
{
    // Each directory is opened through the one above and never through a link, so an entry
    // swapped for a link meanwhile is removed as that link.
    DirHandle dir;
    bool notDir = false;
    const QString path = join(parent.path, name);
    if (!openDirIn(parent, name, &dir, &notDir)) {
        if (notDir && removeFileIn(parent, name))
            return true;
        noteStop(stop, path, lastErrorCode()); // a descriptor limit, a depth, no permission
        return false;
    }
    std::vector<Entry> entries;
    bool removed = listDir(dir, entries);
    if (!removed)
        noteStop(stop, path, lastErrorCode());
    bool kept = false;
    for (const Entry &entry : entries) {
        if (!removed && stopAtFailure)
            break;
        if (keep(entry)) {
            kept = true;
            continue;
        }
        bool gone;
        if (entry.type == Type::Dir) {
            gone = removeTreeIn(dir, entry.name, keep, stopAtFailure, stop);
        } else {
            gone = removeFileIn(dir, entry.name);
            if (!gone)
                noteStop(stop, join(path, entry.name), lastErrorCode());
        }
        removed = gone && removed;
    }
    // Tried even after a failure; it only succeeds on an empty directory.
    const bool dirRemoved = removeDirIn(parent, name, &dir);
    if (!dirRemoved && removed)
        noteStop(stop, path, lastErrorCode(), kept);
    return removed && dirRemoved;
}

bool removeTreeAt(const QString &path, bool (*keep)(const Entry &), bool stopAtFailure, RemovalStop *stop)
{
    DirHandle parent;
    if (!openDir(parentOf(path), &parent)) {
        if (typeOf(path, false) == Type::Missing)
            return true;
        noteStop(stop, parentOf(path), lastErrorCode());
        return false;
    }
    const bool removed = removeTreeIn(parent, nameOf(path), keep, stopAtFailure, stop);
    closeDir(&parent);
    return removed;
}

bool removeTree(const QString &path)
{
    return removeTreeAt(path, keepNothing, false);
}

} // namespace install::sys
