#include "os/ini_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

TEST(IniFile, LookupFollowsTheProfileRules) {
    const std::string text = "; comment line\n"
                             "Agree=9\n" // before any section: belongs to none
                             "[Other]\n"
                             "Agree=5\n"
                             "  [ eula ]  \r\n" // case and blanks do not matter
                             "  AGREE  =  1  \r\n"
                             "Rev_ja=0x2143C1\n"
                             "Agree=2\n" // a second key of the name: the first counts
                             "[EULA]\n"
                             "Extra=first section only\n"
                             "[Empty]\n"
                             "NoEquals\n"
                             "Blank=\n";
    struct Case {
        const char* section;
        const char* key;
        std::optional<std::string> expected;
    } cases[] = {
        {"EULA", "Agree", "1"},
        {"eula", "rev_JA", "0x2143C1"},
        {"Other", "Agree", "5"},
        {"EULA", "Extra", std::nullopt},
        {"Missing", "Agree", std::nullopt},
        {"Empty", "NoEquals", std::nullopt},
        {"Empty", "Blank", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os::ini_lookup(text, c.section, c.key), c.expected) << c.section << "/" << c.key;
    EXPECT_TRUE(os::ini_has_section(text, "empty"));
    EXPECT_FALSE(os::ini_has_section(text, "Agree"));
}

TEST(IniFile, UpdateKeepsEveryOtherLine) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"new file", "", "[EULA]\nAgree=1\n"},
        {"missing section appended", "[A]\nx=1", "[A]\nx=1\n[EULA]\nAgree=1\n"},
        {"key rewritten in place", "; keep\n[eula]\n agree = 0 \nRev_ja=5\n[B]\n",
         "; keep\n[eula]\nAgree=1\nRev_ja=5\n[B]\n"},
        {"new key after the section's last key", "[EULA]\nRev_ja=5\n\n[B]\ny=2\n",
         "[EULA]\nRev_ja=5\nAgree=1\n\n[B]\ny=2\n"},
        {"empty section", "[EULA]\n[B]\n", "[EULA]\nAgree=1\n[B]\n"},
        {"CR LF file keeps CR LF", "[A]\r\nx=1\r\n", "[A]\r\nx=1\r\n[EULA]\r\nAgree=1\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os::ini_update(c.before, "EULA", "Agree", "1"), c.after) << c.name;
}

TEST(IniFile, WriteCreatesReplacesAndRespectsReadOnly) {
    testsupport::TempDir dir;
    const fs::path file = dir / "Agreement Info ä.dat";
    ASSERT_TRUE(os::ini_write(file, "EULA", "Agree", "1"));
    ASSERT_TRUE(os::ini_write(file, "EULA", "Rev_ja", "-1"));
    EXPECT_EQ(testsupport::read_text(file), "[EULA]\nAgree=1\nRev_ja=-1\n");
    EXPECT_EQ(os::ini_read(file, "EULA", "Rev_ja"), "-1");
    EXPECT_EQ(os::ini_read(dir / "missing", "EULA", "Agree"), std::nullopt);

    // Root passes every permission check, so only the missing write bits tell a read-only file or folder.
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    EXPECT_FALSE(os::ini_write(file, "EULA", "Agree", "0"));
    EXPECT_EQ(os::ini_read(file, "EULA", "Agree"), "1");
    // A read-only folder takes no new file: a writable file in it is written in place, a missing one is not
    // made.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    EXPECT_TRUE(os::ini_write(file, "EULA", "Agree", "0"));
    EXPECT_FALSE(os::ini_write(dir / "new.ini", "EULA", "Agree", "1"));
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    EXPECT_EQ(testsupport::read_text(file), "[EULA]\nAgree=0\nRev_ja=-1\n");
    EXPECT_EQ(testsupport::count_entries(dir.path()), 1);
    EXPECT_FALSE(os::ini_write(dir / "no folder" / "x.ini", "EULA", "Agree", "1"));
}

} // namespace
