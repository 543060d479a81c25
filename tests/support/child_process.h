#pragma once

#include <sys/types.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace PxIpcTest {

// A child process for tests that look at other processes. The destructor kills the child
// (SIGKILL) and reaps it unless Reap already did.
class ChildProcess {
public:
    // Starts `argv[0]` (a path) with the arguments; returns once the program runs, so that
    // /proc already shows its executable. Throws std::runtime_error when it cannot start.
    static ChildProcess Spawn(const std::vector<std::string>& argv);
    // Runs `body` in a forked copy of this process, which ends with its result as exit code.
    static ChildProcess Fork(const std::function<int()>& body);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    pid_t Pid() const { return pid_; }
    // Blocks until the child has ended but leaves it unreaped (a zombie).
    void WaitForExitWithoutReaping() const;
    // Reaps the child and returns its wait status.
    int Reap();

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

// A child that has set its /proc command name to `name` (cut to 15 bytes) and waits to be
// killed; returns once the name is set.
ChildProcess ForkNamedChild(const std::string& name);

// A second thread of this process, which waits until the object is destroyed.
class WaitingThread {
public:
    WaitingThread();
    ~WaitingThread();
    WaitingThread(const WaitingThread&) = delete;
    WaitingThread& operator=(const WaitingThread&) = delete;
    // Its thread id, which /proc shows as /proc/<tid> beside the process's own entry.
    pid_t Tid() const { return tid_; }

private:
    std::promise<pid_t> started_;
    std::promise<void> done_;
    std::thread thread_;
    pid_t tid_ = 0;
};

// Leaves the calling process without a free descriptor (it lowers the limit first, so call it
// in a forked child). Make the calls under test once before: the sanitizers' type check needs
// descriptors the first time it meets a type.
void UseUpDescriptors();

// Runs `body` in a forked child whose user and group ids are dropped to nobody (65534) and
// returns the child's exit code, or -1 when it did not exit normally. Needs root.
int RunAsNobody(const std::function<int()>& body);

// Whether the tests run with root's effective uid (as on CI), which bypasses file modes.
bool IsRoot();

}  // namespace PxIpcTest
