#include "converter/main_proc.h"

#include "brevok/marker.h"
#include "brevok/setting.h"
#include "converter/log.h"
#include "converter/options.h"
#include "converter/settings.h"
#include "emergency_handover.h"
#include "os/folders.h"
#include "os/process.h"
#include "os/text.h"
#include "pvrtexture/zelpvr.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A call whose input or output is a special file is declined, and that is known before any settings are
// read: the default settings admit every call that the user's settings admit.
bool declined_for_its_files(int argc, wchar_t** argv) {
    CONVERT_OPTIONS options{};
    return parse_options(default_settings(), argc, argv, &options) &&
           (special_input(options.input) || special_output(options.output));
}

} // namespace

bool main_proc(int argc, wchar_t** argv, BREVOK_SRCCONV& srcconv) {
    BrevokMutex init_mutex(kBrevokInitializeMutexName);
    // Such a call is handed over without queueing behind other conversions: it decodes nothing.
    std::optional<BrevokLock> init_lock;
    if (!declined_for_its_files(argc, argv))
        init_lock.emplace(init_mutex);

    fs::path data_path;
    if (!get_data_path(data_path))
        return false;

    BrevokSetting store(os::from_path(data_path / "settings.xml"));
    const BrevokSettings settings = read_settings(store);

    std::error_code ec;
    const fs::path log_path = data_path / "log.txt";
    if (fs::exists(fs::symlink_status(log_path, ec)))
        init_log(log_path);

    logwrite(L"MainProcedure; params =");
    for (int i = 1; i < argc; ++i) {
        logwrite(L" ");
        logwrite(argv[i] ? argv[i] : L"");
    }
    logwrite(L"\n");

    // A settings file that is there but could not be read leaves the user's choices unknown: the outside
    // tool takes the call, as it would take any the user may have kept from Brevok, and nothing is painted.
    if (!store.Readable()) {
        srcconv.debug_convert_on_redirect = false;
        logwrite(L"settings.xml could not be read\n");
        return false;
    }

    CONVERT_OPTIONS options{};
    const bool eligible = parse_options(settings, argc, argv, &options);

    srcconv.debug_convert_on_redirect = settings.debug_convert_on_redirect != 0;
    if (options.input)
        srcconv.source_png = options.input;

    if (!eligible)
        return false;
    if (!is_parent_unity())
        return false;
    if (settings.enabled == 0)
        return false;

    int limit = settings.limit_image_size;
    if (limit == 0)
        limit = static_cast<int>(ZELPVR_MAX_SIDE);

    const ConvertOutcome outcome = convert_texture(settings, options, limit, init_lock);
    if (outcome == ConvertOutcome::SourceUnreadable)
        srcconv.debug_convert_on_redirect = false;
    return outcome == ConvertOutcome::Converted;
}

namespace {

// The folder the outside tool is kept in: the one Brevok was started from. A bare name (started through
// PATH) says nothing about that folder, and the current folder is not ours: a program planted there would
// run in the editor's name. Our own executable's folder is used then.
std::optional<fs::path> tool_folder(const wchar_t* argv0) {
    const fs::path self = os::to_path(argv0);
    if (self.has_parent_path())
        return self.parent_path();
    if (auto exe = os::executable_path())
        return exe->parent_path();
    return std::nullopt;
}

// Whether `program` is Brevok itself (see is_brevok_file). `looked_at` receives the identity of the file
// the answer is about (zero when there is none): a later look can tell whether the entry changed since. The
// buffer is not allocated: the hand-over must work where memory is short, and the process runs one
// hand-over only. Pieces of this size stay in the cache.
bool is_brevok(const fs::path& program, struct stat& looked_at) {
    static char buffer[brevok::kInstalledMarkerLength - 1 + (16 << 10)];
    if (::stat(program.c_str(), &looked_at) != 0)
        looked_at = {};
    return brevok::is_brevok_file(program.c_str(), buffer, sizeof buffer);
}

// What one look at the tools folder found.
struct Look {
    // The program to start, when there is one.
    std::optional<fs::path> tool;
    // None was found, but the folder changed while it was looked at: another look may find one.
    bool changed = false;
};

// Whether the entry at `path` is no longer the file `seen` (replaced, or gone).
bool replaced(const fs::path& path, const struct stat& seen) {
    struct stat now {};
    return ::stat(path.c_str(), &now) != 0 || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino;
}

// The program that takes a declined call, or nothing when there is none to take it: the outside tool kept
// beside Brevok as PVRTexTool_org.exe. What is Brevok itself is never started.
//
// A removal while the call was inside Brevok takes that name away and puts the outside tool back at the
// path Brevok was started from: the call goes there then. Started by name, like the kept tool: should the
// file change once more before it starts and be Brevok after all, that Brevok finds the files as they are
// then and hands the call on, or refuses it when it is itself all there is. Brevok found at its own path
// with no kept tool beside it is the answer only while that still holds: an install or a removal that ran
// meanwhile has put the outside tool under one of the two names.
Look outside_tool(const wchar_t* argv0) {
    const auto folder = tool_folder(argv0);
    if (!folder)
        return {};
    const fs::path tool = *folder / "PVRTexTool_org.exe";
    std::error_code ec;
    struct stat looked_at {};
    if (!fs::exists(tool, ec)) {
        const fs::path own = *folder / os::to_path(argv0).filename();
        if (!fs::is_regular_file(own, ec))
            return {std::nullopt, fs::exists(tool, ec)};
        if (is_brevok(own, looked_at))
            return {std::nullopt, fs::exists(tool, ec) || replaced(own, looked_at)};
        return {own};
    }
    // Brevok kept as the outside tool (installed twice by hand, say) leaves no outside tool to hand over to:
    // the same answer as a missing one, and a word on why. No install or removal leaves it so.
    if (is_brevok(tool, looked_at)) {
        constexpr std::wstring_view kSelf =
            L"PVRTexTool_org.exe is Brevok itself, not the original PVRTexTool\n";
        logwrite(kSelf);
        logflush();
        std::fputs(os::to_utf8(kSelf).c_str(), stderr);
        std::fflush(stderr);
        return {};
    }
    return {tool};
}

// How often the folder is looked at for one call, and the pause before a file that was busy is tried
// again (doubled each time): an install or removal finishes each step in one rename, so what a look finds
// gone or replaced is settled by the next look, and a file open for writing is closed within moments.
// Bounded: all the pauses together take 75 ms, and the call never goes round without end.
constexpr int kLooks = 5;
constexpr auto kFirstBusyPause = std::chrono::milliseconds(5);

// A start that failed because the file went away (ENOENT) or was still being written (ETXTBSY) between
// the look and the start: the folder is changing. Other failures would fail the same way again.
bool start_failed_meanwhile(int start_error) {
    return start_error == ENOENT || start_error == ETXTBSY;
}

int hand_over(int argc, wchar_t** argv, BREVOK_SRCCONV& srcconv) {
    if (argc < 1 || !argv || !argv[0])
        return -1;
    std::vector<std::string> args;
    bool prepared = false;
    auto busy_pause = kFirstBusyPause;
    // The folder may change between a look and the start (an install or removal at any moment): a start
    // that found the file gone or busy, or a look that found Brevok where the folder was changing, looks
    // again and hands the call to whatever is the outside tool then.
    for (int look = 1;; ++look) {
        const Look found = outside_tool(argv[0]);
        if (!found.tool) {
            if (found.changed && look < kLooks)
                continue;
            return -1;
        }

        if (!prepared) {
            prepared = true;
            if (srcconv.debug_convert_on_redirect && !srcconv.source_png.empty()) {
                // Its result is not looked at: the call goes to the outside tool, repainted source or not.
                try {
                    convert_source_png(srcconv.source_png);
                } catch (...) {
                }
            }
            args.reserve(static_cast<size_t>(argc));
            for (int i = 1; i < argc; ++i)
                args.push_back(os::to_utf8(argv[i] ? argv[i] : L""));
        }

        // The outside tool shares our console and may be slow: what we wrote must already be out.
        logflush();
        std::fflush(stdout);
        std::fflush(stderr);
        int start_error = 0;
        const std::optional<int> code = os::spawn_and_wait(*found.tool, args, start_error);
        if (code)
            return *code;
        // Not started, or its exit status unreadable: never report success for it.
        if (!start_failed_meanwhile(start_error) || look >= kLooks)
            return -1;
        if (start_error == ETXTBSY) {
            std::this_thread::sleep_for(busy_pause);
            busy_pause *= 2;
        }
    }
}

} // namespace

int call_original(int argc, wchar_t** argv, BREVOK_SRCCONV& srcconv) {
    try {
        return hand_over(argc, argv, srcconv);
    } catch (...) {
        // Memory too short to look for the tool or to start it: the tool has not run, and takes the call in
        // this process's place, found with system calls only.
        brevok::emergency_hand_over();
    }
}
