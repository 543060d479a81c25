#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace PxIpcTest {

namespace {

constexpr uid_t kNobody = 65534;

}  // namespace

ChildProcess ChildProcess::Spawn(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        throw std::invalid_argument("ChildProcess::Spawn needs a program");
    }
    // The write end closes on a successful exec, so the read below returns 0 only once the
    // program runs; a failed exec sends its errno instead.
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        close(pipeEnds[0]);
        execv(args[0], args.data());
        const int error = errno;
        (void)!write(pipeEnds[1], &error, sizeof(error));
        _exit(127);
    }
    close(pipeEnds[1]);
    int error = 0;
    ssize_t got;
    do {
        got = read(pipeEnds[0], &error, sizeof(error));
    } while (got < 0 && errno == EINTR);
    close(pipeEnds[0]);
    ChildProcess child(pid);
    if (got > 0) {
        throw std::runtime_error("exec of " + argv[0] + " failed: " + std::strerror(error));
    }
    return child;
}

ChildProcess ChildProcess::Fork(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        _exit(body());
    }
    return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) {
    other.pid_ = -1;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        Reap();
    }
}

void ChildProcess::WaitForExitWithoutReaping() const {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

int ChildProcess::Reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}

ChildProcess ForkNamedChild(const std::string& name) {
    int ready[2];
    if (pipe(ready) != 0) {
        throw std::runtime_error("pipe failed");
    }
    auto child = ChildProcess::Fork([&] {
        prctl(PR_SET_NAME, name.c_str());
        (void)!write(ready[1], "x", 1);
        pause();
        return 0;
    });
    close(ready[1]);
    char byte = 0;
    (void)!read(ready[0], &byte, 1);
    close(ready[0]);
    return child;
}

WaitingThread::WaitingThread() {
    thread_ = std::thread([this, done = done_.get_future()] {
        started_.set_value(gettid());
        done.wait();
    });
    tid_ = started_.get_future().get();
}

WaitingThread::~WaitingThread() {
    done_.set_value();
    thread_.join();
}

void UseUpDescriptors() {
    const rlimit limit{32, 32};
    setrlimit(RLIMIT_NOFILE, &limit);
    while (dup(0) >= 0) {
    }
}

int RunAsNobody(const std::function<int()>& body) {
    auto child = ChildProcess::Fork([&body] {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            return 125;
        }
        return body();
    });
    const int status = child.Reap();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool IsRoot() {
    return geteuid() == 0;
}

}  // namespace PxIpcTest
