// Stands in for the outside texture tool ("PVRTexTool_org.exe") in tests and in the demo.
//
// Environment:
//   FAKE_TOOL_RECORD   file that receives the arguments (without argv[0]), each followed by a NUL byte
//   FAKE_TOOL_RUNS     file that gets one line more for every run, to tell how often the tool ran
//   FAKE_TOOL_EXIT     exit code to return (default 0)
//   FAKE_TOOL_SIGNAL   signal number to kill itself with instead of exiting
//   FAKE_TOOL_COPY_INPUT  file that receives a copy of the file named after "-i" as the tool sees it
//   FAKE_TOOL_SIGNALS  file that receives how the tool found SIGPIPE, SIGCHLD and SIGXFSZ: "SIGPIPE
//                      default\n" or "SIGPIPE ignored\n", then the same for SIGCHLD and SIGXFSZ
// It always prints one line to standard output saying that it ran.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <utility>

int main(int argc, char** argv) {
    // Looked at first: the line below may meet a closed pipe.
    if (const char* signals = std::getenv("FAKE_TOOL_SIGNALS")) {
        std::ofstream out(signals, std::ios::trunc);
        for (const auto& [number, name] :
             {std::pair{SIGPIPE, "SIGPIPE"}, std::pair{SIGCHLD, "SIGCHLD"}, std::pair{SIGXFSZ, "SIGXFSZ"}}) {
            struct sigaction action {};
            sigaction(number, nullptr, &action);
            out << name << (action.sa_handler == SIG_IGN ? " ignored\n" : " default\n");
        }
    }
    std::printf("PVRTexTool_org.exe (stand-in outside tool) called with %d argument(s)\n", argc - 1);
    std::fflush(stdout);

    if (const char* runs = std::getenv("FAKE_TOOL_RUNS")) {
        std::ofstream out(runs, std::ios::app);
        out << "ran\n";
    }
    if (const char* record = std::getenv("FAKE_TOOL_RECORD")) {
        std::ofstream out(record, std::ios::binary | std::ios::trunc);
        for (int i = 1; i < argc; ++i)
            out.write(argv[i], static_cast<std::streamsize>(std::strlen(argv[i]) + 1));
    }
    if (const char* copy = std::getenv("FAKE_TOOL_COPY_INPUT")) {
        for (int i = 1; i + 1 < argc; ++i) {
            if (std::strcmp(argv[i], "-i") == 0) {
                std::ifstream in(argv[i + 1], std::ios::binary);
                std::ofstream out(copy, std::ios::binary | std::ios::trunc);
                out << in.rdbuf();
                break;
            }
        }
    }
    if (const char* sig = std::getenv("FAKE_TOOL_SIGNAL")) {
        std::signal(std::atoi(sig), SIG_DFL);
        std::raise(std::atoi(sig));
    }
    const char* code = std::getenv("FAKE_TOOL_EXIT");
    return code ? std::atoi(code) : 0;
}
