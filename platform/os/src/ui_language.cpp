/*
 * Picks the UI language id. A numeric override in an environment variable wins. Otherwise the
 * first non-empty of LC_ALL, LC_MESSAGES and LANG chooses between Japanese and US English.
 */
#include "os/ui_language.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace os {

namespace {

const char* first_set(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return nullptr;
}

} // namespace

unsigned user_default_ui_language() {
    if (const char* forced = std::getenv("BREVOK_UI_LANGUAGE")) {
        const std::string_view text(forced);
        unsigned id = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        // An override that is empty, not wholly decimal or out of range is ignored.
        if (ec == std::errc() && end == text.data() + text.size())
            return id;
    }
    const char* locale = first_set({"LC_ALL", "LC_MESSAGES", "LANG"});
    // Without any locale variable set, the language is US English.
    if (!locale)
        return kLanguageEnglishUs;
    const std::string_view name(locale);
    // "ja", "ja_JP", "ja_JP.UTF-8", "ja.eucJP": the language part is what counts.
    const bool japanese =
        name.substr(0, 2) == "ja" && (name.size() == 2 || name[2] == '_' || name[2] == '.' || name[2] == '@');
    return japanese ? kLanguageJapanese : kLanguageEnglishUs;
}

} // namespace os
