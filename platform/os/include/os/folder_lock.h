// A lock on folders themselves, for work that changes a folder's entries and must not interleave with the
// same work from any other process.
//
// A named mutex lives in a per-user runtime folder, so two processes of different users, or with a
// different XDG_RUNTIME_DIR or TMPDIR, never meet there. This lock is held on the folder being changed
// (flock on a descriptor of the folder), so every process that opens that folder meets every other,
// whoever runs it and whatever its environment. The kernel drops it when its holder dies.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

namespace os {

class FolderLock {
public:
    // Locks the folder of each of `files` (its folder part; "." when it has none), waiting without limit.
    // Folders are told apart by what they are, not by how their paths are spelled: one folder named twice is
    // locked once. Several folders are always taken in one order, so two holders never wait for each other.
    explicit FolderLock(std::span<const std::filesystem::path> files);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // False when a folder could not be opened or locked; nothing is held then.
    bool held() const { return held_; }

private:
    void release();

    std::vector<int> fds_;
    bool held_ = false;
};

} // namespace os
