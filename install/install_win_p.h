// What the Win32 bodies of the file-system layer share (install_win.cpp, parts_win.cpp).
#ifndef QUILLMOOR_INSTALL_WIN_P_H
#define QUILLMOOR_INSTALL_WIN_P_H

#include "install_sys.h"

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

} // namespace install::sys

#endif // QUILLMOOR_INSTALL_WIN_P_H
