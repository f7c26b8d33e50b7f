/*
 * Tests the lookup of GUI strings by key: the built-in tables picked by language, the order of
 * sources (gui.<language>.xml beside the executable, then gui.en.xml, then the built-in table),
 * the document shapes that are accepted, when a table is loaded again, and which errors reach the
 * caller. SetUp points the module path into a temporary folder, each test resets the tables to a
 * language and writes table files there, and TearDown resets to English so that later tests all
 * start alike.
 */
#include "lustravene/app.h"
#include "lustravene/gui_strings.h"
#include "os/module.h"
#include "os/resources.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using namespace lustravene;

// Expected from both the Japanese and the English built-in table.
const std::wstring kReInstallMsg =
    L"UnityにLustraveneを組み込みます。  ※Unityを終了させた状態で実行してください。";

// A fresh process whose executable lies in a temporary folder with a space in its name.
class GuiStrings : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    fs::path tool_dir = dir / "Tool Dir ä";
    // Optional so that the module path can be set in SetUp, after tool_dir exists.
    std::optional<os::ScopedModulePath> module;

    void SetUp() override {
        fs::create_directories(tool_dir);
        module.emplace(tool_dir / "LustraveneConfig");
    }
    void TearDown() override { ResetGuiStringsForTests(L"en"); }
    // Files are read at a lookup, not here: some tests write them only after start and are still
    // seen.
    void start(const wchar_t* language) { ResetGuiStringsForTests(language); }
    // Wraps the entries in the ApplicationGUI/StringTable shape that the loader reads.
    void table_file(const char* name, const std::string& items) {
        testsupport::write_text(tool_dir / name,
                                "<ApplicationGUI><StringTable>" + items + "</StringTable></ApplicationGUI>");
    }
};

TEST_F(GuiStrings, BuiltInTablesFollowTheLanguage) {
    start(L"ja");
    EXPECT_EQ(GetGuiText(L"_SplashLabel"), L"初期化中...");
    EXPECT_EQ(GetGuiText(L"ReInstallMsg"), kReInstallMsg)
        << "a blank line in the value arrives as two spaces";
    EXPECT_EQ(GetGuiText(L"reinstallmsg"), L"(null)") << "keys are case-sensitive";
    start(L"en");
    EXPECT_EQ(GetGuiText(L"_SplashLabel"), L"Initializing...");
    EXPECT_EQ(GetGuiText(L"ReInstallMsg"), kReInstallMsg) << "Japanese in the English table too";
    EXPECT_EQ(GetGuiText(L"UnInstallMsg"),
              L"UnityからLustraveneを取り外します。  ※Unityを終了させた状態で実行してください。");
}

TEST_F(GuiStrings, SourcesAreTriedInOrder) {
    struct Case {
        const char* name;
        const wchar_t* language;
        std::optional<std::string> own_file; // gui.<language>.xml
        std::optional<std::string> english;  // gui.en.xml
        std::wstring expected;
    } cases[] = {
        {"own file wins", L"ja", "<Item Key='_SplashLabel' Value='own'/>",
         "<Item Key='_SplashLabel' Value='en'/>", L"own"},
        {"malformed own file: english file", L"ja", "<Item", "<Item Key='_SplashLabel' Value='en'/>", L"en"},
        {"malformed own file, no english file: built-in of the language", L"ja", "<Item", std::nullopt,
         L"初期化中..."},
        {"both malformed: built-in", L"en", "<<", "<<", L"Initializing..."},
        {"no files: built-in", L"ja", std::nullopt, std::nullopt, L"初期化中..."},
    };
    // Each case starts with no table files, so no case's files answer for the next.
    for (const auto& c : cases) {
        fs::remove(tool_dir / "gui.ja.xml");
        fs::remove(tool_dir / "gui.en.xml");
        // For English the own file and the English file share one name, so the own file overwrites
        // the English one; "both malformed" writes "<<" twice.
        const std::string own = c.language == std::wstring(L"ja") ? "gui.ja.xml" : "gui.en.xml";
        if (c.english)
            testsupport::write_text(tool_dir / "gui.en.xml", "<ApplicationGUI><StringTable>" + *c.english +
                                                                 "</StringTable></ApplicationGUI>");
        // Own-file text that starts with an entry is wrapped; anything else, such as "<Item" or
        // "<<", is written as it stands to give a malformed file.
        if (c.own_file)
            testsupport::write_text(tool_dir / own, c.own_file->starts_with("<Item Key")
                                                        ? "<ApplicationGUI><StringTable>" + *c.own_file +
                                                              "</StringTable></ApplicationGUI>"
                                                        : *c.own_file);
        start(c.language);
        EXPECT_EQ(GetGuiText(L"_SplashLabel"), c.expected) << c.name;
    }
}

TEST_F(GuiStrings, DocumentShapes) {
    start(L"en");
    testsupport::write_text(tool_dir / "gui.en.xml",
                            "<Root>"
                            "<Item Key='outside' Value='not an entry'/>"
                            "<Deep><StringTable>"
                            "<Item Key='dup' Value='first'/><Item Key='dup' Value='second'/>"
                            "<Item Key='novalue'/>"
                            "<Item Key='outer' Value='o'><Item Key='nested' Value='n'/></Item>"
                            "<Group><Item Key='grouped' Value='g'/></Group>"
                            "<Item Key='tabs' Value='a\tb\r\nc'/>"
                            "</StringTable></Deep></Root>");
    // An Item outside any StringTable is no entry; of two equal keys the later wins; a missing
    // Value gives empty text, for which GetGuiTextOrKey returns the key, while a missing key gives
    // "(null)" from both; nested and grouped entries count, and a tab or CR LF each become one
    // space.
    EXPECT_EQ(GetGuiText(L"outside"), L"(null)");
    EXPECT_EQ(GetGuiText(L"dup"), L"second");
    EXPECT_EQ(GetGuiText(L"novalue"), L"");
    EXPECT_EQ(GetGuiTextOrKey(L"novalue"), L"novalue");
    EXPECT_EQ(GetGuiTextOrKey(L"missing"), L"(null)");
    EXPECT_EQ(GetGuiText(L"nested"), L"n");
    EXPECT_EQ(GetGuiText(L"grouped"), L"g");
    EXPECT_EQ(GetGuiText(L"tabs"), L"a b c");
}

TEST_F(GuiStrings, EmptyTableIsLoadedAgainAtEveryLookup) {
    start(L"en");
    testsupport::write_text(tool_dir / "gui.en.xml", "<ApplicationGUI/>");
    // An empty table is loaded again at the next lookup; once it holds entries, later changes to
    // the file are not seen.
    EXPECT_EQ(GetGuiText(L"_SplashLabel"), L"(null)") << "a well-formed file is accepted even when empty";
    table_file("gui.en.xml", "<Item Key='_SplashLabel' Value='later'/>");
    EXPECT_EQ(GetGuiText(L"_SplashLabel"), L"later");
    table_file("gui.en.xml", "<Item Key='_SplashLabel' Value='not seen'/>");
    EXPECT_EQ(GetGuiText(L"_SplashLabel"), L"later") << "a filled table is kept";
}

TEST_F(GuiStrings, ErrorsOfTheLastSourceReachTheCaller) {
    start(L"en");
    table_file("gui.en.xml", "<Item Key='a' Value='1'/><Item Value='no key'/><Item Key='b' Value='2'/>");
    // The Item without a Key makes the load throw; a, read before it, stays, and b, after it, was
    // never read.
    EXPECT_THROW(GetGuiText(L"a"), std::runtime_error);
    EXPECT_EQ(GetGuiText(L"a"), L"1") << "entries read before the failure stay";
    EXPECT_EQ(GetGuiText(L"b"), L"(null)");

    fs::remove(tool_dir / "gui.en.xml");
    start(L"ja");
    static const char not_xml[] = "not xml";
    // With no files left, a GUIXML_JA resource of seven non-XML bytes makes the built-in source
    // fail, and as the last source its error reaches the caller.
    os::ResourceRegistration broken(L"GUIXML_JA", os::kResourceTypeRcdata,
                                    std::span(reinterpret_cast<const std::byte*>(not_xml), 7));
    EXPECT_THROW(GetGuiText(L"a"), std::runtime_error);
}

TEST_F(GuiStrings, MissingLanguageResourceFallsBackToEnglish) {
    // A language with no built-in table of its own uses the English one.
    start(L"xx");
    EXPECT_EQ(GetGuiText(L"_SplashLabel"), L"Initializing...");
}

TEST_F(GuiStrings, DirectoryInPlaceOfTheFileIsPassedOver) {
    start(L"ja");
    // A directory under the own file's name is passed over, and gui.en.xml answers.
    fs::create_directories(tool_dir / "gui.ja.xml");
    table_file("gui.en.xml", "<Item Key='_SplashLabel' Value='en file'/>");
    EXPECT_EQ(GetGuiText(L"_SplashLabel"), L"en file");
}

} // namespace
