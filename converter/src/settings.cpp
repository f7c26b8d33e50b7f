/*
 * Keeps one table of settings keys, each tied to a BrevokSettings field with a default and an
 * optional range. Lookup by name, the defaults and reading from the store all walk that same
 * table. This keeps the keys, fields and defaults in step.
 */
#include "converter/settings.h"

#include "brevok/setting.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr int kAny = 1, kNone = 0; // min > max: the value is taken as it is

// A stored LustraveneFilter of 9 comes back as 5 and -1 as 0. The entries marked kAny, kNone, such
// as LimitImageSize, keep whatever is stored.
constexpr SettingKey kKeys[] = {
    {L"Enabled", &BrevokSettings::enabled, 1, kAny, kNone},
    {L"pvrtcfast", &BrevokSettings::pvrtcfast, 1, kAny, kNone},
    {L"pvrtcnormal", &BrevokSettings::pvrtcnormal, 1, kAny, kNone},
    {L"pvrtcbest", &BrevokSettings::pvrtcbest, 1, kAny, kNone},
    {L"LimitImageSize", &BrevokSettings::limit_image_size, 1024, kAny, kNone},
    {L"Only32bit", &BrevokSettings::only_32bit, 1, kAny, kNone},
    {L"UseDebugConvert", &BrevokSettings::use_debug_convert, 0, kAny, kNone},
    {L"DebugConvertOnRedirect", &BrevokSettings::debug_convert_on_redirect, 0, kAny, kNone},
    {L"LustraveneFilter", &BrevokSettings::filter, 3, 0, 5},
    {L"LustraveneEdge", &BrevokSettings::edge, 0, 0, 2},
    {L"LustraveneSel", &BrevokSettings::select, 0, 0, 4},
};

} // namespace

// The key must match exactly, case included. The pointer refers into this object and lives only as
// long as it does.
const int* BrevokSettings::find(std::wstring_view key) const {
    for (const SettingKey& k : kKeys)
        if (key == k.key)
            return &(this->*k.field);
    return nullptr;
}

std::span<const SettingKey> setting_keys() {
    return kKeys;
}

BrevokSettings default_settings() {
    BrevokSettings s{};
    for (const SettingKey& k : kKeys)
        s.*k.field = k.default_value;
    return s;
}

BrevokSettings read_settings(BrevokSetting& store) {
    BrevokSettings s{};
    for (const SettingKey& k : kKeys) {
        // The table default is passed as the fallback value for each key.
        const int value = store.GetInteger(k.key, k.default_value);
        s.*k.field = k.clamped() ? std::clamp(value, k.min, k.max) : value;
    }
    return s;
}
