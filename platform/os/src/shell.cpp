/*
 * Starts programs detached from the caller. A command name is resolved against PATH, then launched
 * through a double fork so the program is reparented. A close-on-exec pipe tells the parent
 * whether exec succeeded. shell_execute maps the "open" and "RunAs" verbs onto this; RunAs
 * prefixes a launcher command taken from an environment variable or the emulated registry.
 */
#include "os/shell.h"

#include "os/command_line.h"
#include "os/registry.h"
#include "os/text.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace os {

namespace fs = std::filesystem;

namespace {

// Names holding a slash are used as given; otherwise each PATH entry is tried in order, an empty
// entry meaning the current directory, so PATH "/a::/b" tries "/a/x", "./x", "/b/x". With no
// executable match the bare name is returned and execve's failure is reported.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos)
            return name;
        dirs.remove_prefix(colon + 1);
    }
}

// Only async-signal-safe calls between fork and exec: the parent may have other threads.
[[noreturn]] void exec_child(const char* program, char* const* argv, const char* directory, int report) {
    ::setsid();
    // The child would otherwise inherit the parent's blocked signals and ignored dispositions,
    // which survive exec.
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGCHLD, SIGXFSZ, SIGINT, SIGQUIT, SIGTERM, SIGHUP})
        ::sigaction(sig, &dfl, nullptr);
    // An empty directory keeps the inherited working directory; a failed chdir is reported like a
    // failed exec.
    if (*directory && ::chdir(directory) != 0) {
        const int error = errno;
        (void)!::write(report, &error, sizeof error);
        ::_exit(127);
    }
    ::execve(program, argv, environ);
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

} // namespace

bool spawn_detached(const std::vector<std::string>& args, const fs::path& directory) {
    if (args.empty())
        return false;
    const std::string program = find_program(args[0]);
    // execve needs mutable char pointers, so the arguments are copied; the forked processes see
    // the same addresses in their copied memory.
    std::vector<std::string> storage = args;
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string dir = directory.string();

    int pipe_fds[2];
    // With O_CLOEXEC the write end closes on a successful execve, which is how the parent learns
    // of success.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return false;
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return false;
    }
    if (middle == 0) {
        // The middle process exits at once, so the program is reparented and nobody has to wait for it.
        ::close(pipe_fds[0]);
        const pid_t child = ::fork();
        if (child == 0)
            exec_child(program.c_str(), argv.data(), dir.c_str(), pipe_fds[1]);
        // A failed second fork is reported through the pipe; the middle process exits either way.
        if (child < 0) {
            const int error = errno;
            (void)!::write(pipe_fds[1], &error, sizeof error);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    int status = 0;
    // Reaps the middle process, which exits right after its fork, so it leaves no zombie.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes without a word when exec succeeded; otherwise it carries the error.
    int error = 0;
    ssize_t n;
    do {
        // Blocks until every write end is closed: the grandchild's closes at exec or at its exit
        // after writing an errno.
        n = ::read(pipe_fds[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(pipe_fds[0]);
    // Zero bytes means exec succeeded; a received errno or a read error means failure.
    return n == 0;
}

std::vector<std::wstring> runas_launcher() {
    // The environment variable outranks the registry value; either is split like a command line.
    if (const char* env = std::getenv("BREVOK_RUNAS_LAUNCHER"))
        return split_command_line(from_utf8(env));
    if (auto value = registry_read_string(RegistryRoot::CurrentUser, L"Software\\Brevok\\RunAs", L"Launcher"))
        return split_command_line(*value);
    return {};
}

bool shell_execute(WindowHandle /*owner*/, std::wstring_view verb, const fs::path& file,
                   std::wstring_view parameters, const fs::path& directory) {
    std::vector<std::string> argv;
    // Verbs compare ignoring ASCII case; with no launcher configured, RunAs runs the file
    // directly.
    if (iequals_ascii(verb, L"RunAs")) {
        for (const auto& part : runas_launcher())
            argv.push_back(to_utf8(part));
    } else if (!iequals_ascii(verb, L"open")) {
        return false;
    }
    argv.push_back(file.string());
    for (const auto& arg : split_command_line(parameters))
        argv.push_back(to_utf8(arg));
    return spawn_detached(argv, directory);
}

} // namespace os
