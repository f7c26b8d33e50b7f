#include "converter/main_proc.h"

// The codec libraries are not part of the converter yet: every eligible call is declined and handed to the
// outside tool.
bool convert_texture(BrevokSetting&, const CONVERT_OPTIONS&, int, BREVOK_SRCCONV&, std::optional<BrevokLock>&) {
    return false;
}

bool convert_source_png(const std::wstring&) { return false; }
