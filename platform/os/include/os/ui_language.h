// The user's interface language, as the language id the original platform reports.
#pragma once

namespace os {

inline constexpr unsigned kLanguageJapanese = 0x0411;  // 1041
inline constexpr unsigned kLanguageEnglishUs = 0x0409; // 1033

// 1041 when the user's locale names Japanese (the first of LC_ALL, LC_MESSAGES and LANG that is set, such
// as "ja_JP.UTF-8" or "ja"), else 1033. The environment variable BREVOK_UI_LANGUAGE, a decimal language id,
// takes precedence, so tests can choose any id (1031 for German, say) without a locale installed.
unsigned user_default_ui_language();

} // namespace os
