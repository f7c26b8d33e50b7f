// Any INI text: lookups never fail, and a value written is the value read back, with every other section
// still readable as before.
#include "os/ini_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto before = os::ini_lookup(text, "Other", "Key");
    const std::string updated = os::ini_update(text, "EULA", "Rev_ja", "-1");
    if (os::ini_lookup(updated, "eula", "REV_JA") != "-1")
        std::abort();
    if (os::ini_lookup(updated, "Other", "Key") != before && os::ini_has_section(text, "Other"))
        std::abort();
    return 0;
}
