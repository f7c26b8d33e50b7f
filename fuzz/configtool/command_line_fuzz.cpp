// Any text: the command-line parser splits it without reading past its end, and every switch it finds can
// be looked up again.
#include "lustravene/command_line.h"
#include "os/text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring text = os::from_utf8(std::string(reinterpret_cast<const char*>(data), size));
    // The parser reads up to the terminator; a NUL inside the text ends it there.
    lustravene::KCommandLine line(text.c_str());
    for (const auto& entry : line.Switches()) {
        const auto colon = entry.find(L':');
        if (colon == std::wstring::npos) {
            if (!line.HasSwitch(entry.c_str()))
                std::abort();
        } else {
            std::wstring value;
            if (!line.GetSwitchValue(entry.substr(0, colon).c_str(), value))
                std::abort();
        }
    }
    return 0;
}
