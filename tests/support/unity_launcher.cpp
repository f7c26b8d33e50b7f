// Stands in for the editor process: built as "Unity.exe", it runs the program given as its first argument
// with the remaining arguments as a child process (so the child's parent is named Unity.exe), waits for
// it and exits with its exit code (128 + signal when it was killed). A program given by a bare name is
// looked up through PATH, as a shell would.
//
// Environment:
//   UNITY_IGNORE_SIGNALS  comma-separated signal names ("CHLD", "PIPE", "XFSZ") that the child starts
//                         with ignored, as an editor may leave them; the launcher's own wait is unaffected
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void ignore_signals(const char* list) {
    struct Named {
        const char* name;
        int number;
    } const known[] = {{"CHLD", SIGCHLD}, {"PIPE", SIGPIPE}, {"XFSZ", SIGXFSZ}};
    std::string names = list;
    size_t start = 0;
    while (start <= names.size()) {
        const size_t end = std::min(names.find(',', start), names.size());
        const std::string name = names.substr(start, end - start);
        for (const auto& k : known) {
            if (name == k.name)
                std::signal(k.number, SIG_IGN);
        }
        start = end + 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: Unity.exe <program> [arguments...]\n");
        return 2;
    }
    // fork and exec rather than posix_spawn: only this way can the child start with signals ignored.
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("Unity.exe: cannot start program");
        return 127;
    }
    if (pid == 0) {
        if (const char* list = std::getenv("UNITY_IGNORE_SIGNALS"))
            ignore_signals(list);
        execvp(argv[1], argv + 1);
        std::perror("Unity.exe: cannot start program");
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 126;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
