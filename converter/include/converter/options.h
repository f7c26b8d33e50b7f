// The outside tool's command-line options that the editor uses when it asks for PVRTC at 4 bits per pixel,
// and the rules that decide whether the converter may take the call.
#pragma once

#include <cstdint>

class BrevokSetting;
struct BrevokSettings;

struct CONVERT_OPTIONS {
    uint8_t shh;  // "-shh": no console line
    uint8_t flip; // "-flip" "y": flip the texture vertically
    uint8_t l;    // "-l": recorded, no effect
    // Values that followed the last "-f", "-i", "-o", "-q" (pointers into the argument vector), or null.
    const wchar_t* format;
    const wchar_t* input;
    const wchar_t* output;
    const wchar_t* quality;
};

// Reads the options into `options` (zeroed by the caller). True when the call is one the converter may
// convert: no unknown argument, a PVRTC 4 bpp format, a .png input and a .pvr output, and a quality level
// that is switched on in the settings. Values are recorded even when the call is refused.
bool parse_options(const BrevokSettings& settings, int argc, wchar_t** argv, CONVERT_OPTIONS* options);
// The same with the settings read from the store.
bool parse_options(BrevokSetting& setting, int argc, wchar_t** argv, CONVERT_OPTIONS* options);

// The parent-process rule: only calls made by the editor's process, whose executable is named exactly
// "Unity.exe", are converted.
bool is_parent_unity();
