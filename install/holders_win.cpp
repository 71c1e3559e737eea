// The file-system layer on Windows: who holds a file the commit will rename (an open as its
// only holder; the Restart Manager to name them), and how long a rename refused by a holder
// that lets go within moments is tried again.
#include "install_win_p.h"

#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cwchar>

#include <restartmanager.h>

namespace install::sys {

// How long the renames of one commit, or of its undo, may wait in all for holders that let go
// within moments: an indexer, a backup program or a virus scanner reading the file. Set by
// allowRenameRetries(); shared by every thread of the commit, so that however many files are
// held, the attempt is delayed by this much at most.
std::atomic<ULONGLONG> renameRetryUntil{0};

namespace {

#ifdef QUILLMOOR_FAULT_INJECTION
// A test that refuses every rename of many attempts in turn need not wait this long at each.
constexpr ULONGLONG renameRetryMs = 250;
#else
constexpr ULONGLONG renameRetryMs = 2000;
#endif

// The Restart Manager, which can tell which programs hold a file. rstrtmgr.dll is loaded
// from the system directory only once a file is found in use, so that the updater imports
// no DLL Windows does not always load.
struct RestartManager
{
    decltype(&RmStartSession) startSession = nullptr;
    decltype(&RmRegisterResources) registerResources = nullptr;
    decltype(&RmGetList) getList = nullptr;
    decltype(&RmEndSession) endSession = nullptr;
};

template <typename Function>
void resolve(HMODULE dll, const char *name, Function *function)
{
    // Through void (*)(), which GCC lets stand for any function type.
    *function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

const RestartManager &restartManager()
{
    static const RestartManager functions = [] {
        RestartManager rm;
        const HMODULE dll = LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (dll) {
            resolve(dll, "RmStartSession", &rm.startSession);
            resolve(dll, "RmRegisterResources", &rm.registerResources);
            resolve(dll, "RmGetList", &rm.getList);
            resolve(dll, "RmEndSession", &rm.endSession);
        }
        return rm;
    }();
    return functions;
}

// The file name of a running program, where the Restart Manager gives no name for it.
QString programName(DWORD pid)
{
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return QString();
    std::wstring name(32768, L'\0');
    DWORD size = DWORD(name.size());
    const bool known = QueryFullProcessImageNameW(process, 0, &name[0], &size);
    CloseHandle(process);
    if (!known)
        return QString();
    name.resize(size);
    return QString::fromStdWString(name.substr(name.find_last_of(L'\\') + 1));
}

// The programs that hold `path`, as the Restart Manager lists them: "Quillmoor.exe (pid
// 4242)", several joined with ", ". Empty where it cannot tell (no Restart Manager, or a
// list without any program but this one).
QString holdersOf(const std::wstring &path)
{
    const RestartManager &rm = restartManager();
    if (!rm.startSession || !rm.registerResources || !rm.getList || !rm.endSession)
        return QString();
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (rm.startSession(&session, 0, key) != ERROR_SUCCESS)
        return QString();
    // Its documentation asks for full paths; the "\\?\" form is kept only where the path needs it.
    std::wstring name = path;
    if (name.size() < MAX_PATH + 4 && name.rfind(L"\\\\?\\UNC\\", 0) == 0)
        name.replace(0, 8, L"\\\\");
    else if (name.size() < MAX_PATH + 4 && name.rfind(L"\\\\?\\", 0) == 0)
        name.erase(0, 4);
    LPCWSTR files[] = { name.c_str() };
    std::vector<RM_PROCESS_INFO> found;
    if (rm.registerResources(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
        // The list can grow between the call that sizes it and the one that fills it.
        DWORD result = ERROR_MORE_DATA;
        for (int tries = 0; tries < 4 && result == ERROR_MORE_DATA; ++tries) {
            UINT needed = 0, filled = UINT(found.size());
            DWORD reasons = 0;
            result = rm.getList(session, &needed, &filled, found.empty() ? nullptr : found.data(), &reasons);
            if (result == ERROR_SUCCESS)
                found.resize(std::min<size_t>(filled, found.size()));
            else if (result == ERROR_MORE_DATA)
                found.resize(needed);
        }
        if (result != ERROR_SUCCESS)
            found.clear();
    }
    rm.endSession(session);
    QStringList holders;
    for (const RM_PROCESS_INFO &info : found) {
        const DWORD pid = info.Process.dwProcessId;
        if (pid == GetCurrentProcessId())
            continue;
        QString program = QString::fromWCharArray(info.strAppName, int(wcsnlen(info.strAppName, CCH_RM_MAX_APP_NAME)));
        if (program.isEmpty())
            program = programName(pid);
        holders << QStringLiteral("%1 (pid %2)").arg(program.isEmpty() ? QStringLiteral("a program") : program).arg(pid);
    }
    holders.removeDuplicates();
    return holders.join(QLatin1String(", "));
}

// The file's identity (volume and index), to tell whether two names are one file.
bool fileId(const std::wstring &path, BY_HANDLE_FILE_INFORMATION *info)
{
    const HANDLE file = openEntry(path, FILE_READ_ATTRIBUTES, false);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool known = GetFileInformationByHandle(file, info);
    CloseHandle(file);
    return known;
}

// Opens `path` as its only holder, for writing data and for delete, clearing read-only for
// the moment it takes. A replacing rename fails while anyone else has the file open, even
// with delete sharing, and Windows refuses the write for a file mapped as a program or
// library. An open for nothing but attributes, synchronisation or the security descriptor
// takes no part in sharing, so no open finds it (the renames wait for it instead).
bool canOpenAlone(const std::wstring &path, DWORD attributes)
{
    const bool readOnly = attributes & FILE_ATTRIBUTE_READONLY;
    if (readOnly)
        setAttributes(path, attributes & ~FILE_ATTRIBUTE_READONLY);
    const bool isDir = attributes & FILE_ATTRIBUTE_DIRECTORY;
    const HANDLE file = CreateFileW(path.c_str(), DELETE | (isDir ? FILE_LIST_DIRECTORY : FILE_WRITE_DATA), 0,
                                    nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    if (readOnly)
        setAttributes(path, attributes);
    SetLastError(error);
    return file != INVALID_HANDLE_VALUE;
}

// A directory can be renamed only while nothing inside it is open: it and everything below.
// `held` is where it found otherwise.
bool canOpenTreeAlone(const QString &path, DWORD attributes, QString *held)
{
    *held = path;
    if (!canOpenAlone(native(path), attributes))
        return false;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return true;
    std::vector<Entry> entries;
    return listPath(path, entries) && std::all_of(entries.begin(), entries.end(), [&](const Entry &entry) {
               const QString inside = join(path, entry.name);
               const DWORD insideAttributes = attributesOf(native(inside));
               return insideAttributes != INVALID_FILE_ATTRIBUTES && canOpenTreeAlone(inside, insideAttributes, held);
           });
}

} // namespace

// True when `path` is this program's own executable, the one file a commit may set aside.
bool isOwnExecutable(const std::wstring &path)
{
    static const std::wstring own = [] {
        std::wstring name(32768, L'\0');
        name.resize(GetModuleFileNameW(nullptr, &name[0], DWORD(name.size())));
        return name;
    }();
    BY_HANDLE_FILE_INFORMATION a, b;
    return fileId(path, &a) && fileId(own, &b) && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber
            && a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

bool canReplace(const QString &target, QString *reason)
{
    const std::wstring path = native(target);
    const DWORD attributes = attributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *reason = errorText(lastErrorCode());
        return false;
    }
    // Only the updater's own executable, which runs, is set aside instead of replaced.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) && isOwnExecutable(path))
        return true;
    QString held;
    if (canOpenTreeAlone(target, attributes, &held))
        return true;
    const QString holders = holdersOf(native(held));
    *reason = QLatin1String("in use by ") + (holders.isEmpty() ? QStringLiteral("another program") : holders);
    return false;
}

void allowRenameRetries()
{
    renameRetryUntil.store(GetTickCount64() + renameRetryMs, std::memory_order_relaxed);
}

} // namespace install::sys
