/*
 * Backs the two removal steps with the os layer. IsUnityRunning takes a process snapshot and
 * compares each executable name with "unity.exe", ignoring ASCII case. RunConfigUnregister starts
 * the tool path that ConfigToolBeside builds, then waits on it for a bounded time. The functions
 * share no state, so each call stands alone.
 */
#include "brevokepext/removal.h"

#include "os/process.h"
#include "os/text.h"

namespace brevokepext {

namespace fs = std::filesystem;

bool IsUnityRunning() {
    return IsUnityRunning(os::list_processes());
}

bool IsUnityRunning(const std::optional<std::vector<os::ProcessEntry>>& snapshot) {
    if (!snapshot)
        return false;
    for (const auto& process : *snapshot) {
        if (os::iequals_ascii(process.name, L"unity.exe"))
            return true;
    }
    return false;
}

std::optional<fs::path> ConfigToolBeside(const fs::path& setup_file) {
    if (setup_file.empty())
        return std::nullopt;
    // Absolute, because the tool starts in its own folder: a relative path would then name another file.
    std::error_code ec;
    // parent_path drops the file name, so a setup file at /opt/app/setup.bin gives the folder
    // /opt/app and the tool /opt/app/LustraveneConfig.
    const fs::path folder = fs::absolute(setup_file, ec).parent_path();
    if (ec)
        return std::nullopt;
    return folder / kConfigToolName;
}

bool RunConfigUnregister(const fs::path& tool, std::chrono::milliseconds limit) {
    os::ChildProcess::Options options;
    options.directory = tool.parent_path();
    options.own_process_group = true;
    options.standard_streams_only = true;
    options.input_from_null = true;
    auto child = os::ChildProcess::start(tool, {"/Unregister"}, options);
    if (!child)
        return false;
    if (child->wait_for(limit))
        return true;
    // The answer stays false after terminate, so a caller cannot tell a killed tool from one that
    // never started.
    child->terminate();
    return false;
}

} // namespace brevokepext
