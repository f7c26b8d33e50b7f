// A stand-in for the setup program: loads brevokepext with dlopen, as a plug-in, and calls its entry with an
// event record laid out byte by byte at the host's offsets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace exttest {

struct EventRecord {
    std::uint32_t size = 48;
    std::uint32_t event = 0;
    std::uint32_t owner = 0;
    const char16_t* path = nullptr;
};

class ExtensionHost {
public:
    // Loads the built library; a failure to load or to find the entry fails the test program loudly.
    explicit ExtensionHost(const std::filesystem::path& library = built_library());
    ~ExtensionHost();
    ExtensionHost(const ExtensionHost&) = delete;
    ExtensionHost& operator=(const ExtensionHost&) = delete;

    static std::filesystem::path built_library();

    // Calls the entry with a record in a block of exactly `size` bytes (the size field at least), so that
    // the sanitizers catch a read past what the host made. Fields that do not fit are left out.
    int call(const EventRecord& record) const;
    // Calls the entry with a null record.
    int call_without_record() const;

private:
    void* handle_ = nullptr;
    int (*entry_)(const void*) = nullptr;
};

// The names of the symbols that a shared library defines for others (its dynamic symbol table).
std::vector<std::string> exported_symbols(const std::filesystem::path& library);
// The files of every shared object loaded in this process.
std::vector<std::string> loaded_objects();

// The UTF-16 form of a path, as the setup program passes it.
std::u16string utf16_path(const std::filesystem::path& path);

} // namespace exttest
