// The processes that run now: the stand-in for a snapshot of the system's process list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace os {

struct ProcessEntry {
    unsigned pid = 0;
    // The file name of the process's executable ("Unity.exe"). When the executable cannot be read (a
    // process of another user, a kernel thread), the kernel's short name of the process instead, which is
    // the executable's name cut to 15 bytes.
    std::wstring name;
};

// The processes in the process file system mounted at `proc_root`, in no particular order. nullopt when no
// snapshot can be taken (the folder cannot be read). A process that ends during the walk may be missing.
std::optional<std::vector<ProcessEntry>> list_processes(const std::filesystem::path& proc_root = "/proc");

} // namespace os
