// A file system (os::FileSystem, put in place with os::ScopedFileSystem) whose reads of files fail the way a
// machine makes them fail: too little memory to open the file, or a read that falls short of its size. For
// the tests of what reads saved files. Header-only: the tests that use it link the os library themselves.
#pragma once

#include "os/file_system.h"

#include <memory>
#include <new>

namespace testsupport {

class FailingReads : public os::FileSystem {
public:
    enum class Fault { none, no_memory, short_read };
    Fault fault = Fault::none;

    std::unique_ptr<os::ReadableFile> open_read(const std::filesystem::path& path,
                                                std::error_code& ec) override {
        switch (fault) {
        case Fault::none:
            break;
        case Fault::no_memory:
            throw std::bad_alloc();
        case Fault::short_read:
            ec.clear();
            return std::make_unique<ShortRead>();
        }
        return FileSystem::open_read(path, ec);
    }

private:
    // Says it holds 60 bytes and gives 10.
    struct ShortRead : os::ReadableFile {
        std::uint64_t size() override { return 60; }
        std::size_t read(void*, std::size_t) override { return 10; }
    };
};

} // namespace testsupport
