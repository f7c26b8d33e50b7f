/*
 * Checks that registry values are read from the INI file named by BREVOK_REGISTRY_FILE, where each
 * section header is a root plus key path. It also checks that the default file lies under
 * XDG_CONFIG_HOME, or under HOME's .config when that is unset.
 */
#include "os/registry.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

TEST(Registry, ValuesComeFromTheIniFileNamedByTheEnvironment) {
    testsupport::TempDir dir;
    const auto file = dir / "registry.ini";
    testsupport::write_text(file, "[HKEY_CURRENT_USER\\Software\\Unity Technologies\\Installer\\Unity]\n"
                                  "Location x64=/opt/Unity Hub/ä\n"
                                  "Location=\n");
    testsupport::ScopedEnv env("BREVOK_REGISTRY_FILE", file.string());
    // The key differs in case from the section header, and the value name below differs from the
    // file's, so both lookups ignore case.
    const wchar_t* key = L"software\\unity technologies\\installer\\UNITY";
    EXPECT_EQ(os::registry_read_string(os::RegistryRoot::CurrentUser, key, L"location X64"),
              L"/opt/Unity Hub/ä");
    // A name present with nothing after '=' yields an empty string, while an absent name yields
    // nullopt.
    EXPECT_EQ(os::registry_read_string(os::RegistryRoot::CurrentUser, key, L"Location"), L"");
    EXPECT_EQ(os::registry_read_string(os::RegistryRoot::CurrentUser, key, L"Missing"), std::nullopt);
    // The section belongs to HKEY_CURRENT_USER, so the same path under LocalMachine finds nothing.
    EXPECT_EQ(os::registry_read_string(os::RegistryRoot::LocalMachine, key, L"Location x64"), std::nullopt);
    EXPECT_TRUE(os::registry_key_exists(os::RegistryRoot::CurrentUser, key));
    // A leading part of a section's path is not a key of its own; only a whole section header
    // counts.
    EXPECT_FALSE(os::registry_key_exists(os::RegistryRoot::CurrentUser, L"Software"));
}

TEST(Registry, DefaultFileIsPerUser) {
    testsupport::ScopedEnv env("BREVOK_REGISTRY_FILE", std::nullopt);
    testsupport::ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(os::registry_file(), "/cfg/brevok/registry.ini");
    testsupport::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
    testsupport::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(os::registry_file(), "/home/u/.config/brevok/registry.ini");
}

} // namespace
