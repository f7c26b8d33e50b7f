/*
 * Loads the extension as a plug-in and calls its single entry with each event record laid into a
 * heap block of exactly the declared size. The constructor throws when dlopen or the entry lookup
 * fails, so a host always holds both until the destructor closes the library. exported_symbols
 * reads the dynamic symbol table from the file on disk, and loaded_objects lists what this process
 * has mapped.
 */
#include "extension_host.h"

#include "os/text.h"
#include "test_support.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace exttest {

namespace fs = std::filesystem;

ExtensionHost::ExtensionHost(const fs::path& library) {
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than
    // inside a call; RTLD_LOCAL keeps the library's symbols out of the global namespace.
    handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_)
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    entry_ = reinterpret_cast<int (*)(const void*)>(dlsym(handle_, "EXEpressExtensionW"));
    if (!entry_)
        throw std::runtime_error("EXEpressExtensionW is not exported");
}

ExtensionHost::~ExtensionHost() {
    dlclose(handle_);
}

fs::path ExtensionHost::built_library() {
    return BREVOKEPEXT_LIBRARY;
}

int ExtensionHost::call(const EventRecord& record) const {
    // The block is never smaller than the 4-byte size field, so a declared 0 gets a 4-byte block
    // holding 0; make_unique zeroes the array, so bytes 12 to 15 and any past the path are zero.
    const std::size_t size = std::max<std::size_t>(record.size, sizeof record.size);
    const auto block = std::make_unique<unsigned char[]>(size);
    // A field is written only when it fits whole: at size 24 with 8-byte pointers all four fit, at
    // 20 the path is left out, at 4 only the size.
    const auto put = [&](std::size_t offset, const void* value, std::size_t width) {
        if (offset + width <= size)
            std::memcpy(block.get() + offset, value, width);
    };
    put(0, &record.size, 4);
    put(4, &record.event, 4);
    put(8, &record.owner, 4);
    put(16, &record.path, sizeof record.path);
    return entry_(block.get());
}

int ExtensionHost::call_without_record() const {
    return entry_(nullptr);
}

std::vector<std::string> exported_symbols(const fs::path& library) {
    const std::vector<std::uint8_t> file = testsupport::read_file(library);
    // Written as size > file.size() - offset so that a large offset cannot wrap the sum.
    const auto at = [&](std::size_t offset, std::size_t size) {
        if (offset > file.size() || size > file.size() - offset)
            throw std::runtime_error("truncated ELF file");
        return file.data() + offset;
    };
    Elf64_Ehdr header;
    std::memcpy(&header, at(0, sizeof header), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        throw std::runtime_error("not a 64-bit ELF file");
    const auto section = [&](std::size_t index) {
        Elf64_Shdr s;
        std::memcpy(&s, at(header.e_shoff + index * sizeof(Elf64_Shdr), sizeof s), sizeof s);
        return s;
    };
    std::vector<std::string> names;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM)
            continue;
        const Elf64_Shdr strings = section(symbols.sh_link);
        for (std::size_t k = 0; k < symbols.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym sym;
            std::memcpy(&sym, at(symbols.sh_offset + k * sizeof sym, sizeof sym), sizeof sym);
            const int binding = ELF64_ST_BIND(sym.st_info);
            // Undefined entries, among them the null symbol at index 0, and local bindings are not
            // exports.
            if (sym.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK))
                continue;
            const char* name = reinterpret_cast<const char*>(at(strings.sh_offset + sym.st_name, 1));
            // strnlen stops the name at the end of the string table even without a terminator.
            names.emplace_back(name, strnlen(name, strings.sh_size - sym.st_name));
        }
    }
    return names;
}

std::vector<std::string> loaded_objects() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name ? info->dlpi_name : "");
            return 0;
        },
        &names);
    return names;
}

std::u16string utf16_path(const fs::path& path) {
    return os::utf16_from_wide(os::from_path(path));
}

} // namespace exttest
