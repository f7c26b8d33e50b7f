// A lock on folders themselves, for work that changes a folder's entries and must not interleave with the
// same work from any other process.
//
// A named mutex lives in a per-user runtime folder, so two processes of different users, or with a
// different XDG_RUNTIME_DIR or TMPDIR, never meet there. This lock is held on what the folder is (its device
// and inode), so every process that reaches the folder meets every other, whoever runs it and whatever its
// environment variables. Each folder is held as two objects, always taken in this order:
//   - a name in the abstract socket namespace made from the folder's device and inode, bound by the holder.
//     Every process takes it, whatever it may do with the folder: one that may write and search a folder
//     but not read it (mode 0733) cannot open it for flock, yet may change it, and only an object all of
//     them take makes them wait for each other. It leaves nothing in the folder, needs no right anywhere,
//     and the kernel frees it when its holder dies. Its reach is one network namespace;
//   - flock on a descriptor of the folder, taken by every process that may open the folder for reading, so
//     those also meet across network namespaces (a process that may not read the folder meets the others
//     only within its own).
// A file in the folder would be met by all too, but it is a change to the user's folder that a kill leaves
// behind, and it asks for rights the work itself may not need.
//
// Anyone who can see the folder can hold either object for as long as they like. The wait is therefore
// bounded: the work itself takes milliseconds, and a holder that keeps a folder longer than kFolderLockWait
// makes the lock give up, so that a caller can refuse its work rather than hang.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace os {

// How long a FolderLock waits for folders that another process holds. Far longer than any change to the
// tools folder takes, and well within the 15 s that the product's removal gives the configuration tool.
inline constexpr std::chrono::milliseconds kFolderLockWait{5000};

class FolderLock {
public:
    // Locks the folder of each of `files` (its folder part; "." when it has none), waiting at most `wait`
    // for what other processes hold (polling, a little longer between tries each time).
    // Folders are told apart by what they are, not by how their paths are spelled: one folder named twice is
    // locked once. Several folders are always taken in one order, so two holders never wait for each other.
    explicit FolderLock(std::span<const std::filesystem::path> files,
                        std::chrono::milliseconds wait = kFolderLockWait);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // False when a folder could not be found or locked; nothing is held then.
    bool held() const { return held_; }
    // When not held because another process kept a folder for the whole wait: that folder, as named by the
    // folder part of the file given.
    const std::optional<std::filesystem::path>& busy() const { return busy_; }

private:
    void release();

    std::vector<int> fds_;
    bool held_ = false;
    std::optional<std::filesystem::path> busy_;
};

} // namespace os
