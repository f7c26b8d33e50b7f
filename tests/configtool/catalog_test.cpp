/*
 * Checks the built-in message catalog: text lookup by number in the language read from the
 * environment, each message's kind and the dialog type it maps to, how the row search falls back
 * between languages, and how shown or asked messages reach the recorded message boxes.
 */
#include "lustravene/app.h"
#include "lustravene/catalog.h"
#include "lustravene/japanese_text.h"
#include "os/message_box.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace lustravene;

TEST(Catalog, LanguageIsChosenAtEachLookup) {
    struct Case {
        const char* language_id;
        int id;
        std::wstring text;
    } cases[] = {
        {"1041", 20, L"同意する"},
        {"1033", 20, L"Agree"},
        {"1031", 21, L"Disagree"},
        {"1033", 18, L"Morvel Lustravene for Unity License Agreement"},
        {"1041", 19, L"以下の使用許諾契約書をお読みください。"},
        {"1041", 7,
         L"プログラムの実行に必要なファイルが見つかりません。\neula_ja."
         L"txt\nプログラムを再インストールしてください。\n"},
        {"1033", 7,
         L"Could not find file required to run the program.\neula_en.txt\nRe-install the program.\n"},
        {"1041", 99, L"????"},
    };
    for (const auto& c : cases) {
        // The variable is set anew for each single lookup, so a language read once and kept would
        // fail later rows; 1031 gets the English text, and the unknown number 99 gives four
        // question marks.
        testsupport::ScopedEnv env("BREVOK_UI_LANGUAGE", c.language_id);
        EXPECT_EQ(GetCatalogMessage(c.id), c.text) << c.language_id << " " << c.id;
    }
}

TEST(Catalog, KindsTranslateToBoxTypes) {
    EXPECT_EQ(GetCatalogMessageKind(7), mtError);
    for (int id : {18, 19, 20, 21, 12345})
        EXPECT_EQ(GetCatalogMessageKind(id), mtCustom) << id;
    const std::pair<int, int> kinds[] = {
        {0, mtCustom}, {1, mtInformation}, {2, mtWarning}, {3, mtError}, {4, mtConfirmation}};
    for (auto [kind, type] : kinds)
        EXPECT_EQ(CatalogKindToDialogType(kind), type) << kind;
}

TEST(Catalog, SecondScanIgnoresTheLanguage) {
    const CatalogEntry rows[] = {
        {5, kCatalogEnglish, L"english only", 1},
        {6, kCatalogJapanese, L"ja first", 0},
        {6, kCatalogEnglish, L"en", 0},
        {6, kCatalogJapanese, L"ja second", 0},
    };
    // Number 5 has only an English row, so a Japanese lookup falls back to it; for 6 the first row
    // of the asked language wins over the later Japanese duplicate.
    EXPECT_STREQ(FindCatalogEntry(rows, 5, kCatalogJapanese)->Text, L"english only");
    EXPECT_STREQ(FindCatalogEntry(rows, 6, kCatalogJapanese)->Text, L"ja first");
    EXPECT_STREQ(FindCatalogEntry(rows, 6, kCatalogEnglish)->Text, L"en");
    EXPECT_EQ(FindCatalogEntry(rows, 7, kCatalogEnglish), nullptr);
    // Every built-in number has exactly one row per language.
    for (const auto& row : MessageCatalog()) {
        int count = 0;
        for (const auto& other : MessageCatalog())
            count += other.Id == row.Id && other.Language == row.Language;
        EXPECT_EQ(count, 1) << row.Id;
        // 1 - row.Language takes the two language constants to be 0 and 1; each built-in number
        // must then also have a row in the other language.
        EXPECT_NE(FindCatalogEntry(MessageCatalog(), row.Id, 1 - row.Language), nullptr) << row.Id;
    }
}

TEST(CatalogMessages, ShownWithTheCatalogKind) {
    testsupport::ScopedEnv env("BREVOK_UI_LANGUAGE", "1041");
    os::MessageBoxRecorder recorder({os::IDCANCEL});
    ShowCatalogMessage(0);
    EXPECT_TRUE(recorder.boxes().empty());
    // Number 0 shows no box, and asking it returns 2; the single box counted after message 7 shows
    // that nothing was added here.
    EXPECT_EQ(AskCatalogMessage(0), 2);
    ShowCatalogMessage(7);
    ASSERT_EQ(recorder.boxes().size(), 1u);
    EXPECT_EQ(recorder.boxes()[0].text, GetCatalogMessage(7));
    // Message 7 is of the error kind, so it gets only an OK button and the error icon, under the
    // tool's fixed caption.
    EXPECT_EQ(recorder.boxes()[0].style, os::MB_OK | os::MB_ICONERROR);
    EXPECT_EQ(recorder.boxes()[0].caption, L"Morvel Lustravene for Unity");
    recorder.answer_next(os::IDCANCEL);
    EXPECT_EQ(AskCatalogMessage(20), os::IDCANCEL);
    EXPECT_EQ(recorder.boxes().back().style, os::MB_OKCANCEL) << "plain kind: no icon, OK the default";
}

} // namespace
