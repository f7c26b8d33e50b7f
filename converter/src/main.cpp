// Brevok: installed in the editor's tools folder as PVRTexTool.exe, in place of the outside texture tool.
#include "brevok/marker.h"
#include "converter/log.h"
#include "converter/main_proc.h"
#include "emergency_handover.h"
#include "os/process.h"
#include "os/runtime.h"
#include "os/text.h"

#include <string>
#include <vector>

// The configuration tool recognises an installed converter by the marker's bytes; keep them in the image.
[[gnu::used]] static const char* const installed_marker = brevok::kInstalledMarker;

int main(int argc, char** argv) {
    // Before anything that may allocate: where memory is too short even to raise an exception, the runtime
    // ends in std::terminate, and the call must still reach the outside tool.
    brevok::install_emergency_hand_over(argc, argv);
    // The editor may start us with a closed or broken console; the call must still be done, and nothing we
    // open may end up as the console.
    os::open_missing_standard_streams();
    os::ignore_broken_pipes();
    // A texture that the file-size limit cuts short is a failed write: the call then goes to the outside
    // tool.
    os::ignore_file_size_limit_signal();
    os::init_utf8_locale();
    os::remove_current_dir_from_library_search();

    // Arguments as wide text; the conversion back to bytes for the hand-over is exact.
    std::vector<std::wstring> wide_args;
    std::vector<wchar_t*> wide_argv;
    BREVOK_SRCCONV srcconv;
    try {
        wide_args.reserve(static_cast<size_t>(argc));
        for (int i = 0; i < argc; ++i)
            wide_args.push_back(os::from_utf8(argv[i] ? argv[i] : ""));
        wide_argv.reserve(wide_args.size() + 1);
        for (auto& arg : wide_args)
            wide_argv.push_back(arg.data());
        wide_argv.push_back(nullptr);
    } catch (...) {
        // Without room for its arguments the call cannot go the ordinary way; they are still there as
        // received.
        brevok::emergency_hand_over();
    }

    try {
        if (main_proc(argc, wide_argv.data(), srcconv)) {
            brevok::settle_emergency_hand_over(0);
            return 0;
        }
    } catch (...) {
        // Whatever went wrong, the call is not lost: the outside tool takes it.
    }
    try {
        logprintf(L"Redirecting to original PVRTexTool\n");
    } catch (...) {
        // A log line short of memory is no reason to lose the call.
    }
    const int code = call_original(argc, wide_argv.data(), srcconv);
    brevok::settle_emergency_hand_over(code);
    return code;
}
