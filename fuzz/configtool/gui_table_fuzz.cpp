// Any bytes as the built-in GUI string table: the reader loads what it can and fails with a clear error,
// never a crash.
#include "lustravene/gui_strings.h"
#include "os/module.h"
#include "os/resources.h"

#include <cstddef>
#include <cstdint>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // No table files: the executable's folder does not exist.
    static const os::ScopedModulePath module("/nonexistent folder/LustraveneConfig");
    const os::ResourceRegistration table(L"GUIXML_EN", os::kResourceTypeRcdata,
                                         std::span(reinterpret_cast<const std::byte*>(data), size));
    lustravene::ResetGuiStringsForTests(L"en");
    try {
        lustravene::GetGuiText(L"_SplashLabel");
    } catch (const std::exception&) {
    }
    return 0;
}
