// What the Win32 bodies of the file-system layer share (install_win.cpp, parts_win.cpp).
#ifndef QUILLMOOR_INSTALL_WIN_P_H
#define QUILLMOOR_INSTALL_WIN_P_H

#include "install_sys.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <windows.h>

namespace install::sys {

// The path in the form Win32 takes past MAX_PATH ("\\?\C:\...", "\\?\UNC\...").
std::wstring native(const QString &path);
// GetFileAttributesW's answer for the path.
DWORD attributesOf(const std::wstring &path);
// The entry itself (directories too), shared with everyone; with `followLinks` false a link
// or junction is opened as such.
HANDLE openEntry(const std::wstring &path, DWORD access, bool followLinks);
Type typeFromAttributes(DWORD attributes, DWORD reparseTag);
Result fromLastError();
// MoveFileExW, written through: the rename is on disk when the call returns.
bool moveFile(const std::wstring &from, const std::wstring &to, DWORD flags);
bool setAttributes(const std::wstring &path, DWORD attributes);
// The entries of the directory at `dir`, as list() gives them.
bool listPath(const QString &dir, std::vector<Entry> &entries);
// True when `path` is this program's own executable, the one file a commit may set aside.
bool isOwnExecutable(const std::wstring &path);

// Until when a rename refused by a holder is tried again (allowRenameRetries()).
extern std::atomic<ULONGLONG> renameRetryUntil;

// Runs `rename` (a call that leaves its error in GetLastError) until it works, it fails for
// another reason than a holder (access denied or a sharing violation), or the allowance is
// spent, pausing 10, 20, 40 ... ms between tries. The last error stays.
template <typename Rename>
bool renameWhileHeld(const Rename &rename)
{
    for (ULONGLONG pause = 10;; pause *= 2) {
        if (rename())
            return true;
        const DWORD error = GetLastError();
        const ULONGLONG now = GetTickCount64(), until = renameRetryUntil.load(std::memory_order_relaxed);
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || now >= until) {
            SetLastError(error);
            return false;
        }
        Sleep(DWORD(std::min(pause, until - now)));
    }
}

} // namespace install::sys

#endif // QUILLMOOR_INSTALL_WIN_P_H
