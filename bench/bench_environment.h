#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace PxIpcBench {

// Points the folders the library looks up ("PROGRAMDATA", "HOME", "XDG_DATA_HOME",
// "PX_REGISTRY_ROOT") at a fresh temporary directory, so that a bench's servers publish
// themselves in a registry of their own; returns that directory.
inline std::optional<std::string> UsePrivateFolders(const std::string& prefix) {
    std::string root = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(root.data()) == nullptr) {
        std::perror("mkdtemp");
        return std::nullopt;
    }
    for (const char* name : {"PROGRAMDATA", "HOME", "XDG_DATA_HOME", "PX_REGISTRY_ROOT"}) {
        const std::string path = root + "/" + name;
        std::filesystem::create_directories(path);
        setenv(name, path.c_str(), 1);
    }
    return root;
}

}  // namespace PxIpcBench
