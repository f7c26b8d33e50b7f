/*
 * Tests how the UI language is chosen from the environment, and the override of the module path.
 * Each case sets or clears four variables for one loop pass. The result is 1041 for a Japanese
 * locale and 1033 otherwise, with LC_ALL ahead of LC_MESSAGES and LANG and a numeric
 * BREVOK_UI_LANGUAGE ahead of all.
 */
#include "os/module.h"
#include "os/ui_language.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

TEST(UiLanguage, JapaneseLocaleGives1041AndEverythingElse1033) {
    struct Case {
        std::optional<std::string> override_id, lc_all, lc_messages, lang;
        unsigned expected;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "ja_JP.UTF-8", 1041},
        {std::nullopt, std::nullopt, std::nullopt, "ja", 1041},
        {std::nullopt, std::nullopt, "ja_JP.eucJP", "en_US.UTF-8", 1041},
        {std::nullopt, "de_DE.UTF-8", "ja_JP.UTF-8", "ja_JP.UTF-8", 1033}, // LC_ALL wins
        {std::nullopt, std::nullopt, std::nullopt, "jav_ID", 1033},        // Javanese is not Japanese
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1033},
        {"1031", std::nullopt, std::nullopt, "ja_JP.UTF-8", 1031}, // the test override
        {"junk", std::nullopt, std::nullopt, "ja_JP.UTF-8", 1041},
    };
    for (const auto& c : cases) {
        // The guards are built anew on each pass and end with it, so every case sees only the
        // values it lists.
        testsupport::ScopedEnv a("BREVOK_UI_LANGUAGE", c.override_id), b("LC_ALL", c.lc_all),
            m("LC_MESSAGES", c.lc_messages), l("LANG", c.lang);
        EXPECT_EQ(os::user_default_ui_language(), c.expected)
            << c.override_id.value_or("-") << " " << c.lc_all.value_or("-") << " " << c.lang.value_or("-");
    }
}

TEST(Module, PathCanBePointedElsewhereForTests) {
    const auto real = os::module_path();
    ASSERT_TRUE(real);
    EXPECT_TRUE(real->is_absolute());
    {
        // Inside this scope module_folder gives the parent of the path that was set; after it,
        // module_path gives the real path again.
        os::ScopedModulePath fake("/opt/Tool Dir/LustraveneConfig");
        EXPECT_EQ(os::module_folder(), std::filesystem::path("/opt/Tool Dir"));
    }
    EXPECT_EQ(os::module_path(), real);
}

} // namespace
