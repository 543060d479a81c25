#include "registry/shared_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/interprocess/errors.hpp>
#include <boost/interprocess/exceptions.hpp>

#include "foundation/security_utils.h"
#include "foundation/system_utils.h"
#include "foundation/text_utils.h"
#include "platform/file_descriptor.h"
#include "platform/win_error.h"
#include "platform/win_handle.h"
#include "platform/win_known_folder.h"
#include "platform/win_memory.h"
#include "platform/win_process.h"
#include "platform/win_token.h"

namespace Corvanta::Ipc {
namespace {

namespace fs = std::filesystem;
using Platform::FileDescriptor;
using StdUtil::GetLocalAppDataPath;
using StdUtil::GetSystemErrorMessage;
using StdUtil::HasDacl;
using StdUtil::HasReadWriteAccess;
using StdUtil::SetDaclFromSddl;
using StdUtil::Utf8ToWide;
using StdUtil::WideToUtf8;

constexpr const char* kBootIdPath = "/proc/sys/kernel/random/boot_id";
constexpr DWORD kKnownFolderFlags = KF_FLAG_DONT_VERIFY | KF_FLAG_NO_ALIAS;
constexpr DWORD kEnvironmentBufferSize = 1024;
constexpr const wchar_t* kProgramDataVariable = L"PROGRAMDATA";
// Machine-wide registry values are files of a directory tree: key "A\\B" is <root>/A/B.
constexpr const char* kRegistryRootVariable = "PX_REGISTRY_ROOT";
constexpr const char* kRegistryRootDefault = "/etc/corvanta/registry";
constexpr const char* kShellFoldersKey = "/SOFTWARE/Microsoft/Windows/CurrentVersion/Explorer/Shell Folders";
constexpr const char* kCommonAppDataValue = "/Common AppData";
constexpr const char* kBaseSuffix = "/Corvanta";
constexpr const char* kProductLevel = "PXSDK";
constexpr const char* kInterprocessLevel = "interprocess";
constexpr const char* kFallbackSuffix = "/Corvanta/Pellix Services/Interprocess";
constexpr const char* kDefaultBootStamp = "default";
constexpr const char* kProductLevelSddl = "D:P(A;;0x1201bf;;;WD)";
constexpr const char* kUserLevelSddlPrefix = "D:P(A; OICI; FA;;; SY)(A; OICI; FA;;; BA)(A; OICI; FA;;;";
constexpr const char* kUserLevelSddlSuffix = ")";
constexpr const char* kCreateDirectoriesFailed = "Failed to create directories: ";
constexpr const char* kErrorPrefix = "Error: ";
constexpr const char* kNotPrivateFile = ": not a regular file of this user without group or other access";
constexpr const char* kOutOfRange = "out of range";
constexpr const char* kNoSpace = "No space left on device (ENOSPC)";
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::wstring KnownFolderPath(REFKNOWNFOLDERID folder) {
    PWSTR path = nullptr;
    std::wstring text;
    if (SUCCEEDED(SHGetKnownFolderPath(folder, kKnownFolderFlags, nullptr, &path)) && path != nullptr) {
        text = path;
    }
    CoTaskMemFree(path);
    return text;
}

// A value that does not fit into the buffer counts as unset.
std::wstring ProgramDataVariable() {
    std::vector<wchar_t> buffer(kEnvironmentBufferSize);
    const DWORD length = GetEnvironmentVariableW(kProgramDataVariable, buffer.data(), kEnvironmentBufferSize);
    if (length == 0 || length >= kEnvironmentBufferSize) return {};
    return std::wstring(buffer.data(), length);
}

// The machine's "Common AppData" shell folder, read as stored (not expanded).
std::wstring CommonAppDataValue() {
    const char* root = std::getenv(kRegistryRootVariable);
    std::string path = (root != nullptr && *root != '\0') ? root : kRegistryRootDefault;
    std::ifstream in(path + kShellFoldersKey + kCommonAppDataValue, std::ios::binary);
    if (!in) return {};
    std::string value((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return Utf8ToWide(value);
}

[[noreturn]] void ThrowErrno(int error) {
    throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(error));
}

// A Win32 code is no errno: the exception carries the code's own text, filed under the
// library's category for it.
[[noreturn]] void ThrowWin32(DWORD error) {
    std::string text = WideToUtf8(GetSystemErrorMessage(error));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const boost::interprocess::error_code_t code =
        error == ERROR_ACCESS_DENIED ? boost::interprocess::security_error : boost::interprocess::system_error;
    throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(code), text.c_str());
}

// Both texts go through the narrow stream: on POSIX one C stream cannot take wide and narrow
// output, and the narrow stream is the one the rest of the library prints to.
void ReportCreateDirectoriesFailure(const std::string& dir, const std::string& error) {
    std::cout << kCreateDirectoriesFailed << dir << std::endl;
    std::cout << kErrorPrefix << error << std::endl;
}

void CreateBaseDirectory(const std::string& dir) {
    try {
        if (fs::exists(fs::path(dir))) return;
        std::error_code ec;
        fs::create_directories(fs::path(dir), ec);
        if (ec) ReportCreateDirectoriesFailure(dir, ec.message());
    } catch (const std::exception& e) {
        ReportCreateDirectoriesFailure(dir, e.what());
    }
}

bool OwnedByRootOrUser(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// The base and the product level hold the user's levels, so nobody else may rename entries in
// them: they are root's or the user's, and sticky when group or others may write them.
bool HoldsLevelsSafely(int dir) {
    struct stat st {};
    if (::fstat(dir, &st) != 0 || !OwnedByRootOrUser(st)) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// Opens the product level below the open base without following a link, new with a null DACL
// (open to everybody whatever the umask); one that exists already counts as made, but only
// when it is root's or the user's. Else no descriptor, with the reason in `error`.
FileDescriptor OpenProductLevel(int base, int& error) {
    const bool made = ::mkdirat(base, kProductLevel, 0777) == 0;
    if (!made && errno != EEXIST) ThrowErrno(errno);
    FileDescriptor level(::openat(base, kProductLevel, kDirectoryFlags));
    struct stat st {};
    if (level.Get() < 0 || ::fstat(level.Get(), &st) != 0) {
        error = errno;
        return FileDescriptor();
    }
    // Checked before the DACL is touched: another account's directory is never changed.
    if (!OwnedByRootOrUser(st)) {
        error = EPERM;
        return FileDescriptor();
    }
    if (made && ::fchmod(level.Get(), 0777) != 0) ThrowErrno(errno);
    return level;
}

bool DaclCanStay(const std::wstring& path) {
    return HasDacl(path) && HasReadWriteAccess(path);
}

// Makes the level `name` below the open directory `parent`, private from the start, and opens
// it without following a link. Every account may write the product level, so an existing entry
// may be anybody's: it is used only when it is a directory of the user's own that neither group
// nor others may write. Else no descriptor, with the reason in `error`.
FileDescriptor OpenUserLevel(int parent, const std::string& name, int& error) {
    // An empty name stands for the parent itself, which then has to pass as a user level.
    const char* entry = name.empty() ? "." : name.c_str();
    if (::mkdirat(parent, entry, 0700) != 0 && errno != EEXIST) ThrowErrno(errno);
    FileDescriptor level(::openat(parent, entry, kDirectoryFlags));
    struct stat st {};
    if (level.Get() < 0 || ::fstat(level.Get(), &st) != 0) {
        error = errno;
        return FileDescriptor();
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = EPERM;
        return FileDescriptor();
    }
    return level;
}

// The names in the open directory `dir`, without "." and "..".
std::vector<std::string> EntryNames(int dir) {
    std::vector<std::string> names;
    // A descriptor of its own, so that reading does not move the offset of `dir`.
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
    return names;
}

bool RemoveEntry(int dir, const std::string& name);

// Removes every entry of the open directory `dir`; stops at the first failure. Everything goes
// relative to the directory's descriptor and no link is followed: a link is removed, not what
// it points at.
bool RemoveEntries(int dir) {
    for (const std::string& name : EntryNames(dir)) {
        if (!RemoveEntry(dir, name)) return false;
    }
    return true;
}

bool RemoveEntry(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0;
    const FileDescriptor sub(::openat(dir, name.c_str(), kDirectoryFlags));
    return sub.Get() >= 0 && RemoveEntries(sub.Get()) && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

// Removes what earlier boots left in the open directory `dir`: everything but the current boot's
// directory and the names that begin with ".". Only a process that knows the boot cleans, and
// the directory of "default" stays too: it is a process of this boot that could not read it.
void RemoveOtherBoots(int dir) {
    const std::string& stamp = GetBootStamp();
    if (stamp == kDefaultBootStamp) return;
    for (const std::string& name : EntryNames(dir)) {
        if (name == stamp || name == kDefaultBootStamp || name.starts_with(".")) continue;
        if (!RemoveEntry(dir, name)) return;
    }
}

// A level that is not the user's own is not used: the fallback takes the place of the whole
// chain, and without one the resolution fails with the reason the level was refused.
std::string FallbackForRefusedLevel(int error) {
    std::string fallback = GetFallbackSharedDir();
    if (fallback.empty()) ThrowErrno(error);
    return fallback;
}

// The path of an open descriptor: the DACL calls take a path, and this one names the very
// directory that was checked, whatever happens to its name meanwhile.
std::string DescriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

std::string ReadBootStamp() {
    std::ifstream in(kBootIdPath);
    std::string stamp;
    if (!in || !std::getline(in, stamp)) return kDefaultBootStamp;
    while (!stamp.empty() && (stamp.back() == '\n' || stamp.back() == '\r')) stamp.pop_back();
    return stamp.empty() ? std::string(kDefaultBootStamp) : stamp;
}

}  // namespace

const std::string& GetBootStamp() {
    static const std::string stamp = ReadBootStamp();
    return stamp;
}

std::string ProfileFolderName(const std::string& profile) {
    const auto last = profile.find_last_of("/\\");
    if (last == std::string::npos || last == 0 || last + 1 == profile.size()) return profile;
    return profile.substr(last + 1);
}

std::string GetProgramDataDir() {
    try {
        std::string base = WideToUtf8(KnownFolderPath(FOLDERID_ProgramData));
        if (base.empty()) base = WideToUtf8(ProgramDataVariable());
        if (base.empty()) base = WideToUtf8(CommonAppDataValue());
        if (base.empty()) base = kProgramDataFallback;
        return base + kBaseSuffix;
    } catch (...) {
        return std::string(kProgramDataFallback) + kBaseSuffix;
    }
}

void get_shared_dir(std::string& out) {
    std::string dir = GetProgramDataDir();
    CreateBaseDirectory(dir);

    // A link at the base's name is refused, not followed: its owner could point it elsewhere
    // at any moment. Any other failure to open the base fails the resolution.
    const FileDescriptor base(::open(dir.c_str(), kDirectoryFlags));
    if (base.Get() < 0) {
        const int error = errno;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) ThrowErrno(error);
        out = FallbackForRefusedLevel(error);
        return;
    }
    if (!HoldsLevelsSafely(base.Get())) {
        out = FallbackForRefusedLevel(EPERM);
        return;
    }

    dir += std::string("/") + kProductLevel;
    int error = 0;
    FileDescriptor parent = OpenProductLevel(base.Get(), error);
    if (parent.Get() < 0) {
        out = FallbackForRefusedLevel(error);
        return;
    }
    const std::wstring productLevel = Utf8ToWide(DescriptorPath(parent.Get()));
    if (!DaclCanStay(productLevel)) {
        const std::string fallback = ResolveDaclFailure(SetDaclFromSddl(productLevel, Utf8ToWide(kProductLevelSddl)));
        if (!fallback.empty()) {
            out = fallback;
            return;
        }
    }
    if (!HoldsLevelsSafely(parent.Get())) {
        out = FallbackForRefusedLevel(EPERM);
        return;
    }

    // The three private levels: the user, "interprocess" and the boot stamp, each opened
    // relative to its parent so that no name is looked up twice.
    std::string sid;
    const std::string profile = WideToUtf8(KnownFolderPath(FOLDERID_Profile));
    FileDescriptor interprocess;
    for (const std::string& name :
         {ToUpperHex(ProfileFolderName(profile)), std::string(kInterprocessLevel), GetBootStamp()}) {
        dir += "/" + name;
        FileDescriptor level = OpenUserLevel(parent.Get(), name, error);
        if (level.Get() < 0) {
            out = FallbackForRefusedLevel(error);
            return;
        }
        const std::string fallback = EnsureUserDirDacl(sid, DescriptorPath(level.Get()));
        if (!fallback.empty()) {
            out = fallback;
            return;
        }
        interprocess = std::move(parent);
        parent = std::move(level);
    }
    out = dir;

    // Directories of earlier boots, and anything else left beside the current one, go.
    RemoveOtherBoots(interprocess.Get());
}

int OpenNamedObjectFile(const std::string& path, int access, mode_t* loosenedMode) {
    if (loosenedMode != nullptr) *loosenedMode = 0;
    // Non-blocking, so that a FIFO put at the name cannot hold the open.
    FileDescriptor file(::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file.Get() < 0 || ::fstat(file.Get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        throw boost::interprocess::interprocess_exception(
            boost::interprocess::error_info(boost::interprocess::security_error), (path + kNotPrivateFile).c_str());
    }
    // The user's own file in the user's own directory: only its mode is wrong. Changed through
    // the descriptor, so that it is this very file whatever happens to the name meanwhile.
    if ((st.st_mode & 077) != 0) {
        if (::fchmod(file.Get(), 0600) != 0) ThrowErrno(errno);
        if (loosenedMode != nullptr) *loosenedMode = st.st_mode & 07777;
    }
    return file.Release();
}

int CreateNamedObjectFile(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The umask may have taken the user's own bits; other processes of the user must open it.
    if (file.Get() < 0 || ::fchmod(file.Get(), 0600) != 0) return -1;
    return file.Release();
}

void ReserveNamedObjectFile(int fd, off_t size) {
    const int error = ::posix_fallocate(fd, 0, size);
    if (error == 0) return;
    if (error != ENOSPC) ThrowErrno(error);
    throw boost::interprocess::interprocess_exception(
        boost::interprocess::error_info(boost::interprocess::out_of_space_error), kNoSpace);
}

std::string EnsureUserDirDacl(std::string& sid, const std::string& directory) {
    const std::wstring path = Utf8ToWide(directory);
    if (DaclCanStay(path)) return {};
    if (sid.empty()) {
        char* text = nullptr;
        const DWORD error = GetCurrentUserSid(&text);
        if (text != nullptr) {
            sid = text;
            LocalFree(text);
        }
        if (error != 0) ThrowWin32(error);
    }
    const std::string sddl = kUserLevelSddlPrefix + sid + kUserLevelSddlSuffix;
    return ResolveDaclFailure(SetDaclFromSddl(path, Utf8ToWide(sddl)));
}

std::string ResolveDaclFailure(const DWORD& error) {
    if (error == 0) return {};
    std::string fallback = GetFallbackSharedDir();
    if (fallback.empty()) ThrowWin32(error);
    return fallback;
}

std::string GetFallbackSharedDir() {
    try {
        const std::wstring stamp = Utf8ToWide(GetBootStamp());
        const fs::path base(GetLocalAppDataPath() + Utf8ToWide(kFallbackSuffix));
        std::error_code ec;
        if (!fs::exists(base, ec)) {
            if (!fs::create_directories(base, ec) && ec) return {};
        }
        const fs::path path = base / stamp;
        if (!fs::exists(path, ec)) {
            if (!fs::create_directories(path, ec) && ec) return {};
        }
        const FileDescriptor dir(::open(base.c_str(), kDirectoryFlags));
        if (dir.Get() >= 0) RemoveOtherBoots(dir.Get());
        return WideToUtf8(path.wstring());
    } catch (...) {
        return {};
    }
}

DWORD GetCurrentUserSid(char** out) {
    *out = nullptr;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
    DWORD error = ERROR_SUCCESS;
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, nullptr, 0, &size)) {
        error = ERROR_INVALID_PARAMETER;
    } else if ((error = GetLastError()) == ERROR_INSUFFICIENT_BUFFER) {
        error = ERROR_SUCCESS;
        auto* user = static_cast<TOKEN_USER*>(LocalAlloc(LPTR, size));
        if (user == nullptr) {
            error = ERROR_NOT_ENOUGH_MEMORY;
        } else {
            if (GetTokenInformation(token, TokenUser, user, size, &size)) {
                ConvertSidToStringSidA(user->User.Sid, out);
            } else {
                error = GetLastError();
            }
            LocalFree(user);
        }
    }
    CloseHandle(token);
    return error;
}

std::string GetSharedDirText() {
    std::string dir;
    get_shared_dir(dir);
    return WideToUtf8(Utf8ToWide(dir));
}

std::string FormatUtcTime(int64_t secondsSince1970) {
    const std::time_t seconds = static_cast<std::time_t>(secondsSince1970);
    std::tm utc{};
    // Beyond the calendar's range (the year no longer fits its field) there is no date to print.
    if (gmtime_r(&seconds, &utc) == nullptr) return kOutOfRange;
    char text[64];
    std::snprintf(text, sizeof(text), "%4lld-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900LL, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::string ToUpperHex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0F]);
    }
    return hex;
}

}  // namespace Corvanta::Ipc
