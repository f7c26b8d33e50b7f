// What the extension does during the product's removal: the running-editor check and the configuration
// tool's "/Unregister" run. Internal to the extension (and its tests); the setup program sees only the entry
// of brevokepext/extension.h.
#pragma once

#include "os/process_list.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

namespace brevokepext {

// The configuration tool's file name as the product installs it.
inline constexpr char kConfigToolName[] = "LustraveneConfig";
// How long the removal waits for the configuration tool before it ends the tool.
inline constexpr std::chrono::milliseconds kUnregisterTimeLimit{15000};

// True when a process whose executable is named "unity.exe" (in any case) runs now. A process list that
// cannot be read counts as no editor running.
bool IsUnityRunning();
bool IsUnityRunning(const std::optional<std::vector<os::ProcessEntry>>& snapshot);

// The configuration tool in the folder of `setup_file`, made absolute against the current folder; nullopt
// when that folder is not known (an empty path, or a relative one without a current folder).
std::optional<std::filesystem::path> ConfigToolBeside(const std::filesystem::path& setup_file);

// Runs `tool` with the one argument "/Unregister" in the tool's folder, unseen by the setup program's
// terminal (input from /dev/null, a process group of its own, no descriptors but the standard ones), and
// waits for it at most `limit`. True when it ended within the limit. On time-out the tool and everything
// it started are killed and waited for, and the answer is false; a tool that cannot be started gives false.
bool RunConfigUnregister(const std::filesystem::path& tool,
                         std::chrono::milliseconds limit = kUnregisterTimeLimit);

} // namespace brevokepext
