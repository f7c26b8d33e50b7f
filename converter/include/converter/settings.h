// The converter's settings: every key it reads from the settings store, with its default and the values it
// takes, in one table; and the record a call reads them into, once, when the store is opened.
#pragma once

#include <span>
#include <string_view>

class BrevokSetting;

struct BrevokSettings {
    int enabled;     // "Enabled": 0 sends every call to the outside tool
    int pvrtcfast;   // "pvrtcfast", "pvrtcnormal", "pvrtcbest": 0 leaves that quality level
    int pvrtcnormal; //     to the outside tool
    int pvrtcbest;
    int limit_image_size;  // "LimitImageSize": largest side; 0 means 4096, negative no limit of its own
    int only_32bit;        // "Only32bit": non-zero converts only images with alpha
    int use_debug_convert; // "UseDebugConvert": non-zero paints converted textures blue
    int debug_convert_on_redirect; // "DebugConvertOnRedirect": non-zero paints handed-over sources green
    int filter;                    // "LustraveneFilter": optimiser effort
    int edge;                      // "LustraveneEdge": edge mode of the pre-filter
    int select;                    // "LustraveneSel": pre-filter selection

    // The value of a key of the table (exact spelling), or null for another name.
    const int* find(std::wstring_view key) const;
};

// One key: where its value goes, its default, and the range a value is clamped to (none when min > max).
struct SettingKey {
    const wchar_t* key;
    int BrevokSettings::*field;
    int default_value;
    int min;
    int max;
    bool clamped() const { return min <= max; }
};

// Every key the converter reads, in the order of the README's table.
std::span<const SettingKey> setting_keys();

// The defaults alone: what an empty or missing settings file gives.
BrevokSettings default_settings();

// Every key read from the store (a missing or malformed value gives its default), clamped to its range.
BrevokSettings read_settings(BrevokSetting& store);
