// Processes: the parent's image, starting a program and waiting for its exit code.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace os {

// Exit status of a child that was killed by a signal: 128 + signal number, as shells report it, so that a
// crashed program is never taken for success.
constexpr int kSignalExitBase = 128;

// Id of the current and of the parent process (0 when the parent is unknown).
unsigned current_process_id();
unsigned parent_process_id();

// Full path of the parent process's executable, or nullopt when it cannot be determined.
std::optional<std::filesystem::path> parent_process_image();

// Full path of the executable of a running process, or nullopt.
std::optional<std::filesystem::path> process_image(unsigned pid);

// Starts `program` with argv[0] = `program` and then `args` exactly as given (no quoting, no splitting),
// sharing this process's standard streams, environment and current folder, and waits for it.
// Returns its exit code (128 + signal when killed), or nullopt when it could not be started or its exit
// status could not be read: a wait that fails is never taken for success.
//
// The wait works whatever this process inherited: a SIGCHLD that is ignored (which would let the kernel
// reap the child before it can be waited for) is set to its default for the length of the call. The child
// starts with the default dispositions of SIGPIPE, SIGCHLD and SIGXFSZ, whatever this process set for
// itself.
// Not for use by several threads at once.
std::optional<int> spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args);
// The same, and says why a program was not started: `start_error` is the error number of the failed start
// (see ChildProcess::start), 0 when it started, whether or not its exit status could then be read.
std::optional<int> spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  int& start_error);

// A program this process started, owned by the object: it is waited for before its owner lets go of it, so
// it never stays behind as a zombie. A child still running when the object is destroyed is terminated.
//
// Like spawn_and_wait, it reads the exit status whatever SIGCHLD disposition this process inherited (set to
// the default while the child lives) and gives the child the default dispositions of SIGPIPE, SIGCHLD and
// SIGXFSZ. A process whose address space is too short to map the stack that a spawned child starts on
// forks instead, so that a program that fits its limits still starts.
// Not for use by several threads at once.
class ChildProcess {
public:
    struct Options {
        // The child's working folder; empty: this process's current folder.
        std::filesystem::path directory;
        // The child leads a process group of its own: terminate() then ends everything it started, and a
        // terminal's Ctrl+C meant for this process does not reach it.
        bool own_process_group = false;
        // Only the standard descriptors 0, 1 and 2 are passed on, whether or not others are close-on-exec.
        bool standard_streams_only = false;
        // Standard input reads /dev/null instead of this process's input.
        bool input_from_null = false;
    };

    // Starts `program` with argv[0] = `program` and then `args` exactly as given, with this process's
    // environment and standard output and error. nullopt when it could not be started (missing or not
    // executable, or the working folder cannot be entered).
    static std::optional<ChildProcess> start(const std::filesystem::path& program,
                                             const std::vector<std::string>& args, const Options& options);
    static std::optional<ChildProcess> start(const std::filesystem::path& program,
                                             const std::vector<std::string>& args) {
        return start(program, args, Options{});
    }
    // The same, and says why it was not started: `start_error` is 0 when it started, else the error number
    // of the failed start, nonzero, as execve gives it where the program itself was refused (ENOENT: no file
    // at the path, or no interpreter for it; ETXTBSY: the file is open for writing; EACCES: not executable)
    // and as the failed call gives it otherwise (ENOMEM, EAGAIN, an unreachable working folder), whichever
    // way the program was started.
    static std::optional<ChildProcess> start(const std::filesystem::path& program,
                                             const std::vector<std::string>& args, const Options& options,
                                             int& start_error);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    unsigned pid() const { return static_cast<unsigned>(pid_); }

    // Waits until the child has ended and returns its exit code (128 + signal when killed); nullopt when
    // its status could not be read: a wait that fails is never taken for success.
    std::optional<int> wait();
    // Waits at most `limit`. True when the child ended within it; its exit code is then exit_code().
    bool wait_for(std::chrono::milliseconds limit);
    // The exit code once the child has ended and its status was read.
    std::optional<int> exit_code() const { return exit_code_; }
    // Kills the child at once (SIGKILL; with everything in its group when it has a group of its own) and
    // waits for it. Nothing happens when it has already been waited for.
    void terminate();

private:
    // Holds SIGCHLD at its default disposition while the child lives.
    class ChildSignalDefault;

    ChildProcess(int pid, bool own_group, std::unique_ptr<ChildSignalDefault> child_signal);
    // One waitpid; true when the child has ended (or can no longer be waited for).
    bool reap(bool block);

    int pid_ = 0;
    bool own_group_ = false;
    bool reaped_ = true;
    std::optional<int> exit_code_;
    std::unique_ptr<ChildSignalDefault> child_signal_;
};

// Sets SIGPIPE, SIGCHLD and SIGXFSZ back to their default dispositions, as programs started by this module
// get them: for a process about to exec another program in its own place. Async-signal-safe (sigaction
// only), so it may run after fork or in a terminate handler.
void restore_default_signals_for_exec() noexcept;

// Makes a write into a pipe whose reader has gone fail with EPIPE instead of ending the process (SIGPIPE
// ignored), for programs whose console output is optional and whose work must not be lost with it.
// Programs started by spawn_and_wait still get the default disposition.
void ignore_broken_pipes();

// Makes a write past the file-size limit (RLIMIT_FSIZE) fail with EFBIG, like any other failed write,
// instead of ending the process (SIGXFSZ ignored), for programs that must survive a file they cannot write.
// Programs this process starts still get the default disposition.
void ignore_file_size_limit_signal();

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed, so that no file this
// process opens later takes the number of one and receives what is meant for the console.
void open_missing_standard_streams();

} // namespace os
