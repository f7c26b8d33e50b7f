#include "os/process.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace os {

namespace fs = std::filesystem;

unsigned current_process_id() { return static_cast<unsigned>(::getpid()); }

unsigned parent_process_id() {
    const pid_t ppid = ::getppid();
    return ppid > 0 ? static_cast<unsigned>(ppid) : 0;
}

std::optional<fs::path> process_image(unsigned pid) {
    if (pid == 0)
        return std::nullopt;
    std::error_code ec;
    fs::path image = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    if (ec || image.empty())
        return std::nullopt;
    return image;
}

std::optional<fs::path> parent_process_image() { return process_image(parent_process_id()); }

std::optional<int> spawn_and_wait(const fs::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(program.string());
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (auto& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return std::nullopt;

    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return 0; // the exit code could not be read
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return kSignalExitBase + WTERMSIG(status);
    return kSignalExitBase;
}

} // namespace os
