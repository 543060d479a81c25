/*
 * Offers the Windows module calls on top of the dynamic loader. A name is first compared with a
 * small fixed set of system modules, which have no library behind them and answer exports and
 * message texts from functions in the program; other names go to dlopen. Opened libraries are kept
 * in a table under a mutex, one object per loader handle, and the object's address serves as the
 * HMODULE. LoadLibraryW and FreeLibrary must be paired, as each pair stands for one dlopen and one
 * dlclose.
 */
#include "platform/win_module.h"

#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <link.h>

#include <atomic>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform_text.h"
#include "platform/posix_util.h"
#include "platform/win_error.h"
#include "platform/win_thread.h"

struct PlatformModule {
    void* library = nullptr;  // null for a system module
    // Counts the LoadLibraryW calls not yet matched by FreeLibrary. It stays 0 for system modules
    // and for a library that was only found by GetModuleHandleW.
    int references = 0;
};

namespace {

// A built-in module. The address of its `module` member is the HMODULE that callers hold, which is
// how AsSystemModule recognises it.
struct SystemModule {
    const wchar_t* fileName;
    FARPROC (*findExport)(std::string_view name);
    // Atomic because the table may be replaced while another thread looks up a message.
    std::atomic<Corvanta::Platform::MessageTableLookup> messages{nullptr};
    PlatformModule module;
};

// Export names are matched exactly, case included, as dlsym does for real libraries.
FARPROC KernelBaseExport(std::string_view name) {
    if (name == "SetThreadDescription") {
        return reinterpret_cast<FARPROC>(&SetThreadDescription);
    }
    return nullptr;
}

FARPROC NoExport(std::string_view) {
    return nullptr;
}

// Constant-initialised, so that other sources' static initialisers may already use it.
SystemModule kSystemModules[] = {
    {L"kernelbase.dll", &KernelBaseExport, {nullptr}, {}},
    {L"ntdll.dll", &NoExport, {nullptr}, {}},
};

// Modules opened with dlopen, one object per library, counted like Windows counts loads.
struct LoadedModules {
    // Guards the map and the reference counts of its entries.
    std::mutex mutex;
    std::map<void*, std::unique_ptr<PlatformModule>> byLibrary;
};

LoadedModules& Loaded() {
    static LoadedModules loaded;
    return loaded;
}

// Takes the directory of the C library already loaded in this process as the system directory.
// Worked out once and then kept, even when the result is empty. For example, "/usr/lib/libc.so.6"
// gives "/usr/lib".
const std::wstring& SystemDirectory() {
    static const std::wstring directory = [] {
        std::wstring result;
        // RTLD_NOLOAD only finds a library that is already loaded, but still adds a reference,
        // which the dlclose below gives back.
        void* libc = dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
        if (libc == nullptr) {
            return result;
        }
        link_map* map = nullptr;
        if (dlinfo(libc, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
            const std::string path = map->l_name;
            const size_t slash = path.rfind('/');
            // A path without a slash, or with its only slash at the start, names no usable
            // directory and leaves the result empty.
            if (slash != std::string::npos && slash > 0) {
                result = Corvanta::Platform::FromNative(path.substr(0, slash));
            }
        }
        dlclose(libc);
        return result;
    }();
    return directory;
}

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Folds only A to Z, so the comparison does not depend on the locale.
wchar_t AsciiLower(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

std::wstring WithForwardSlashes(std::wstring_view path) {
    std::wstring result(path);
    for (auto& c : result) {
        if (c == L'\\') {
            c = L'/';
        }
    }
    return result;
}

// Accepts a bare file name or one in the system directory. With "/usr/lib/NTDLL.dll" nameStart is
// 9, the directory becomes "/usr/lib" and the name matches regardless of case. The directory
// itself is compared with case, as Linux paths are.
SystemModule* FindSystemModule(std::wstring_view path) {
    size_t nameStart = 0;
    for (size_t i = path.size(); i > 0; --i) {
        if (IsSeparator(path[i - 1])) {
            nameStart = i;
            break;
        }
    }
    if (nameStart > 0) {
        std::wstring directory = WithForwardSlashes(path.substr(0, nameStart));
        // Removes trailing slashes to match the form SystemDirectory returns, but keeps a lone "/"
        // as the root.
        while (directory.size() > 1 && directory.back() == L'/') {
            directory.pop_back();
        }
        // A system name in some other directory is an ordinary file, so the caller goes on to
        // dlopen it.
        if (SystemDirectory().empty() || directory != SystemDirectory()) {
            return nullptr;
        }
    }
    const std::wstring_view name = path.substr(nameStart);
    for (auto& module : kSystemModules) {
        if (EqualsIgnoringAsciiCase(name, module.fileName)) {
            return &module;
        }
    }
    return nullptr;
}

// Compares addresses without reading through `module`, so null or a stale value simply gives null.
SystemModule* AsSystemModule(HMODULE module) {
    for (auto& candidate : kSystemModules) {
        if (&candidate.module == module) {
            return &candidate;
        }
    }
    return nullptr;
}

// The module object of a dlopen handle; the caller holds Loaded().mutex.
PlatformModule* ModuleFor(void* library) {
    // operator[] inserts an empty pointer for a new library. dlopen returns the same handle for a
    // library that is still open, so repeated loads share one object and one HMODULE.
    auto& entry = Loaded().byLibrary[library];
    if (!entry) {
        entry = std::make_unique<PlatformModule>();
        entry->library = library;
    }
    return entry.get();
}

// Searches by address and never dereferences `module`, so a freed HMODULE can be tested. The
// caller holds Loaded().mutex.
bool IsLoadedModule(HMODULE module) {
    for (const auto& [library, entry] : Loaded().byLibrary) {
        if (entry.get() == module) {
            return true;
        }
    }
    return false;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (fileName == nullptr || *fileName == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (SystemModule* system = FindSystemModule(fileName)) {
        return &system->module;
    }
    const std::string path = Corvanta::Platform::ToNative(WithForwardSlashes(fileName).c_str());
    // RTLD_NOW makes unresolved functions fail here rather than at their first call. The mutex is
    // not held yet, so a constructor in the library may itself call LoadLibraryW.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard lock(Loaded().mutex);
    PlatformModule* module = ModuleFor(library);
    // One count for the reference dlopen just took; FreeLibrary gives both back together.
    ++module->references;
    return module;
}

// Finds a module without loading it or adding to its count, so the result must not be passed to
// FreeLibrary on its own account.
HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    if (moduleName == nullptr || *moduleName == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (SystemModule* system = FindSystemModule(moduleName)) {
        return &system->module;
    }
    const std::string path = Corvanta::Platform::ToNative(WithForwardSlashes(moduleName).c_str());
    void* library = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard lock(Loaded().mutex);
    PlatformModule* module = ModuleFor(library);
    dlclose(library);  // the probe's own reference; the module stays as loaded as it was
    return module;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    if (module == nullptr || procName == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // System modules must be handled first: their `library` is null and they are not in the table.
    if (SystemModule* system = AsSystemModule(module)) {
        if (FARPROC address = system->findExport(procName)) {
            return address;
        }
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* library = nullptr;
    {
        std::lock_guard lock(Loaded().mutex);
        if (!IsLoadedModule(module)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        library = module->library;
    }
    void* address = dlsym(library, procName);
    if (address == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(address);
}

// System modules are not counted, so freeing one succeeds and changes nothing.
BOOL FreeLibrary(HMODULE module) {
    if (AsSystemModule(module) != nullptr) {
        return TRUE;
    }
    std::lock_guard lock(Loaded().mutex);
    // A count of 0 means that no LoadLibraryW is outstanding, so there is no loader reference to
    // give back.
    if (module == nullptr || !IsLoadedModule(module) || module->references == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Read before the erase below, which destroys the module object.
    void* library = module->library;
    if (--module->references == 0) {
        Loaded().byLibrary.erase(library);
    }
    dlclose(library);
    return TRUE;
}

// A null module means the running program. CopyPathOut does the copying and supplies the return
// value in each successful case.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
    std::wstring path;
    if (module == nullptr) {
        const auto target = Corvanta::Platform::ReadExecutableLink("/proc/self/exe");
        if (!target) {
            Corvanta::Platform::SetLastErrorFromErrno(errno);
            return 0;
        }
        path = Corvanta::Platform::FromNative(*target);
    } else if (SystemModule* system = AsSystemModule(module)) {
        // No such file need exist; the path is composed so that FindSystemModule recognises it
        // again when the system directory is known.
        path = SystemDirectory() + L"/" + system->fileName;
    } else {
        void* library = nullptr;
        {
            std::lock_guard lock(Loaded().mutex);
            if (!IsLoadedModule(module)) {
                SetLastError(ERROR_INVALID_HANDLE);
                return 0;
            }
            library = module->library;
        }
        link_map* map = nullptr;
        if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        path = Corvanta::Platform::FromNative(map->l_name);
    }
    return Corvanta::Platform::CopyPathOut(path, buffer, size);
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    const std::wstring& directory = SystemDirectory();
    if (directory.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    // Too small a buffer returns the size needed with the terminator: "/usr/lib" needs 9, while a
    // successful copy returns 8.
    if (buffer == nullptr || size < directory.size() + 1) {
        return static_cast<UINT>(directory.size() + 1);
    }
    std::wmemcpy(buffer, directory.c_str(), directory.size() + 1);
    return static_cast<UINT>(directory.size());
}

namespace Corvanta::Platform {

bool SetSystemModuleMessageTable(std::wstring_view fileName, MessageTableLookup lookup, MessageTableLookup* previous) {
    for (auto& module : kSystemModules) {
        if (EqualsIgnoringAsciiCase(fileName, module.fileName)) {
            // The exchange installs the new table and fetches the old one in one step, so a caller
            // can put the old one back later. A null `lookup` removes the table.
            const MessageTableLookup replaced = module.messages.exchange(lookup);
            if (previous != nullptr) {
                *previous = replaced;
            }
            return true;
        }
    }
    return false;
}

bool ModuleHasMessageTable(HMODULE module) {
    const SystemModule* system = AsSystemModule(module);
    return system != nullptr && system->messages.load() != nullptr;
}

const wchar_t* ModuleMessageText(HMODULE module, DWORD messageId) {
    const SystemModule* system = AsSystemModule(module);
    if (system == nullptr) {
        return nullptr;
    }
    // Loaded once into a local, so a table removed by another thread between the test and the call
    // cannot lead to a call through null.
    const MessageTableLookup lookup = system->messages.load();
    return lookup == nullptr ? nullptr : lookup(messageId);
}

}  // namespace Corvanta::Platform
