#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace PxIpcTest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers reserve terabytes of address space and keep memory of their own: under them
// neither a cap on the address space nor the resident set says anything about what the code
// itself uses.
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Points every folder the library looks up ("PROGRAMDATA", "HOME", "XDG_DATA_HOME",
// "PX_REGISTRY_ROOT") at a fresh temporary directory for the lifetime of the object, and
// restores the previous values afterwards. Tests that touch files make one in SetUp.
class ScopedTestEnvironment {
public:
    ScopedTestEnvironment();
    ~ScopedTestEnvironment();
    ScopedTestEnvironment(const ScopedTestEnvironment&) = delete;
    ScopedTestEnvironment& operator=(const ScopedTestEnvironment&) = delete;

    const std::filesystem::path& Root() const { return root_; }
    std::filesystem::path ProgramData() const { return root_ / "programdata"; }
    std::filesystem::path Home() const { return root_ / "home"; }
    std::filesystem::path DataHome() const { return root_ / "home" / ".local" / "share"; }
    std::filesystem::path RegistryRoot() const { return root_ / "registry"; }

    // Sets (or, with nullopt, unsets) one more variable, restored like the others.
    void Set(const std::string& name, const std::optional<std::string>& value);

private:
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// The file name of this test program's executable. A session made up by a test names it, so
// that the server sees the session's process running.
std::string ThisExecutableName();

}  // namespace PxIpcTest
