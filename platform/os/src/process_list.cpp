/*
 * Lists running processes from a proc-style directory tree. Each entry whose name is a positive
 * decimal number is taken as a process. Its name comes from the target of its "exe" link or,
 * failing that, from its "comm" file, and is converted to a wide string. Processes whose name
 * can't be read are skipped. An unopenable root gives nullopt, while an error partway through
 * stops the walk and returns what was collected.
 */
#include "os/process_list.h"

#include "os/files.h"
#include "os/text.h"

#include <charconv>
#include <cstdio>
#include <string_view>

namespace os {

namespace fs = std::filesystem;

namespace {

// The kernel marks the link of an executable that was deleted or replaced while it runs.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Accepts only names made wholly of decimal digits with a non-zero value: "123" gives 123, while
// "self", "12a", "" and "0" give nullopt.
std::optional<unsigned> pid_of(const std::string& name) {
    unsigned pid = 0;
    const char* end = name.data() + name.size();
    const auto [ptr, ec] = std::from_chars(name.data(), end, pid);
    if (ec != std::errc() || ptr != end || name.empty() || pid == 0)
        return std::nullopt;
    return pid;
}

std::optional<std::string> executable_name(const fs::path& process) {
    std::error_code ec;
    const fs::path image = fs::read_symlink(process / "exe", ec);
    // A link that can't be read, or an empty target, sends the caller on to the comm file.
    if (ec || image.empty())
        return std::nullopt;
    std::string name = image.filename().string();
    // Strips the kernel's marker, so "/usr/bin/app (deleted)" yields "app"; a name that is only
    // the suffix is kept as it stands.
    if (name.size() > kDeletedSuffix.size() && name.ends_with(kDeletedSuffix))
        name.resize(name.size() - kDeletedSuffix.size());
    return name.empty() ? std::nullopt : std::optional(name);
}

std::optional<std::string> short_name(const fs::path& process) {
    std::FILE* in = open_stream(process / "comm", "rb");
    if (!in)
        return std::nullopt;
    char buffer[64];
    // At most 64 bytes are read, and anything longer is cut off.
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
    std::fclose(in);
    std::string name(buffer, n);
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name.empty() ? std::nullopt : std::optional(name);
}

} // namespace

std::optional<std::vector<ProcessEntry>> list_processes(const fs::path& proc_root) {
    std::error_code ec;
    fs::directory_iterator it(proc_root, ec);
    if (ec)
        return std::nullopt;
    std::vector<ProcessEntry> processes;
    // increment(ec) reports failures through ec rather than throwing; the check below then ends
    // the loop.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const auto pid = pid_of(it->path().filename().string());
        if (!pid)
            continue;
        auto name = executable_name(it->path());
        if (!name)
            name = short_name(it->path());
        if (name)
            processes.push_back({*pid, from_utf8(*name)});
    }
    return processes;
}

} // namespace os
