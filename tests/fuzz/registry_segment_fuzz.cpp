// The registry of running servers as any process of the user may have left its segment: the
// bytes are written to the segment file in a temporary shared directory, then the real reader
// reads them, sweeps the records of dead processes, dumps them to the log and writes back.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "registry/ipc_server_info_shared_memory.h"
#include "registry/shared_dir.h"
#include "support/test_environment.h"

namespace {

using Corvanta::Ipc::IpcServerInfoSharedMemory;

const std::string& SegmentPath() {
    static const PxIpcTest::ScopedTestEnvironment environment;
    static const std::string path = [] {
        std::string dir;
        Corvanta::Ipc::get_shared_dir(dir);
        return dir + "/" + IpcServerInfoSharedMemory::kRegistryName;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        // Private to the user, as the registry's own file is: the reader refuses any other.
        const int fd = ::open(SegmentPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::fchmod(fd, 0600) != 0) std::abort();
        for (size_t done = 0; done < size;) {
            const ssize_t written = ::write(fd, data + done, size - done);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) std::abort();
            done += static_cast<size_t>(written);
        }
        ::close(fd);
    }
    auto log = std::make_shared<PxIpcFuzz::DiscardingLogger>();
    IpcServerInfoSharedMemory registry(IpcServerInfoSharedMemory::kRegistryName, log);
    for (const auto& info : registry.ReadServerInfos()) {
        info.ServerName();
        info.ProcessName();
        info.ExecutablePath();
    }
    registry.WriteServerInfo("FuzzServer", "pxipc-fuzz", 1234, 1700000000);
    registry.DeleteServerInfo("FuzzServer", "pxipc-fuzz");
    return 0;
}
