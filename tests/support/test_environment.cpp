#include "support/test_environment.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace PxIpcTest {

ScopedTestEnvironment::ScopedTestEnvironment() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pxipc-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    root_ = pattern;
    std::filesystem::create_directories(ProgramData());
    std::filesystem::create_directories(DataHome());
    std::filesystem::create_directories(RegistryRoot());
    Set("PROGRAMDATA", ProgramData().string());
    Set("HOME", Home().string());
    Set("XDG_DATA_HOME", DataHome().string());
    Set("PX_REGISTRY_ROOT", RegistryRoot().string());
}

ScopedTestEnvironment::~ScopedTestEnvironment() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    std::error_code ignored;
    // Tests may leave read-only or sticky directories behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
    }
    std::filesystem::remove_all(root_, ignored);
}

void ScopedTestEnvironment::Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
        setenv(name.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
}

std::string ThisExecutableName() {
    return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

}  // namespace PxIpcTest
