/*
 * Tests for the configuration tool's helpers. AppMessageBoxStyle folds a dialog kind, its button
 * set and its default button into one style value. AppMessageBox passes the caption and the active
 * window as owner to a recorded message box. ReadRegistryString reads from an ini file named by an
 * environment variable and falls back to a default. Language and folder lookups follow environment
 * variables, each scoped to its test.
 */
#include "lustravene/app.h"
#include "os/message_box.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace lustravene;

// The default button adds DEFBUTTON2 or DEFBUTTON3 by its place in the set. A set that fits no
// button style falls back to MB_OK.
TEST(AppMessageBox, StyleFromKindButtonsAndDefault) {
    struct Case {
        TMsgDlgType kind;
        TMsgDlgButtons buttons;
        TMsgDlgBtn def;
        unsigned expected;
    } cases[] = {
        {mtInformation, MakeButtons({mbOK}), mbOK, os::MB_OK | os::MB_ICONINFORMATION},
        {mtWarning, MakeButtons({mbOK, mbCancel}), mbOK, os::MB_OKCANCEL | os::MB_ICONWARNING},
        {mtError, MakeButtons({mbOK, mbCancel}), mbCancel,
         os::MB_OKCANCEL | os::MB_DEFBUTTON2 | os::MB_ICONERROR},
        {mtConfirmation, MakeButtons({mbYes, mbNo, mbCancel}), mbCancel,
         os::MB_YESNOCANCEL | os::MB_DEFBUTTON3 | os::MB_ICONQUESTION},
        {mtCustom, MakeButtons({mbYes, mbNo, mbCancel}), mbNo, os::MB_YESNOCANCEL | os::MB_DEFBUTTON2},
        {mtCustom, MakeButtons({mbOK, mbCancel, mbRetry}), mbOK, os::MB_RETRYCANCEL}, // the later rule wins
        {mtCustom, MakeButtons({mbYes}), mbYes, os::MB_OK},
        {mtCustom, MakeButtons({mbYes, mbNo}), mbNo, os::MB_YESNO | os::MB_DEFBUTTON2},
        {mtCustom, MakeButtons({mbAbort, mbRetry, mbIgnore}), mbIgnore,
         os::MB_ABORTRETRYIGNORE | os::MB_DEFBUTTON3},
        {mtCustom, MakeButtons({mbOK, mbHelp}), mbOK, os::MB_OK | os::MB_HELP},
        {static_cast<TMsgDlgType>(7), MakeButtons({mbOK}), mbOK, os::MB_OK}, // unknown kind: no icon
    };
    // The failure message streams the kind, buttons and default, so a failing row can be told
    // apart.
    for (const auto& c : cases)
        EXPECT_EQ(AppMessageBoxStyle(c.kind, c.buttons, c.def), c.expected)
            << int(c.kind) << " " << c.buttons << " " << int(c.def);
}

// Read by a lambda that captures nothing, so it lives at namespace scope.
os::WindowHandle active_window = 0;

TEST(AppMessageBox, CarriesTheTitleAndTheActiveWindowAsOwner) {
    // Records every box shown. The first call returns the queued IDCANCEL.
    os::MessageBoxRecorder recorder({os::IDCANCEL});
    EXPECT_EQ(AppMessageBox(L"text", mtWarning, MakeButtons({mbOK, mbCancel}), 0, mbOK), os::IDCANCEL);
    active_window = 0x4711;
    SetActiveWindowProvider([] { return active_window; });
    AppMessageBox(L"owned", mtInformation, MakeButtons({mbOK}), 0, mbOK);
    // Reset so that later tests run without an active window provider.
    SetActiveWindowProvider(nullptr);
    ASSERT_EQ(recorder.boxes().size(), 2u);
    EXPECT_EQ(recorder.boxes()[0].caption, L"Morvel Lustravene for Unity");
    EXPECT_EQ(recorder.boxes()[0].owner, 0u) << "no active window: no owner";
    EXPECT_EQ(recorder.boxes()[1].owner, 0x4711u);
}

TEST(ReadRegistryString, DefaultsAndLimits) {
    testsupport::TempDir dir;
    testsupport::write_text(dir / "registry.ini", "[HKEY_CURRENT_USER\\Software\\U]\n"
                                                  "Location=/opt/Unity\n"
                                                  "Exact=1234567890\n");
    // Points the registry reader at the file written above, for this test only.
    testsupport::ScopedEnv env("BREVOK_REGISTRY_FILE", (dir / "registry.ini").string());
    // Eleven wide characters: ten characters and the terminator, so "1234567890" fits exactly.
    wchar_t buffer[11];
    const auto read = [&](const wchar_t* subkey, const wchar_t* value, const wchar_t* def) {
        const int rc = ReadRegistryString(os::RegistryRoot::CurrentUser, subkey, value, buffer, 11, def);
        return std::make_pair(rc, std::wstring(buffer));
    };
    EXPECT_EQ(read(L"Software\\U", L"Location", L"d"), std::make_pair(1, std::wstring(L"/opt/Unity")));
    EXPECT_EQ(read(L"Software\\U", L"Missing", L"default"), std::make_pair(0, std::wstring(L"default")));
    EXPECT_EQ(read(L"Software\\None", L"Location", nullptr), std::make_pair(0, std::wstring()));
    EXPECT_EQ(read(L"Software\\U", L"Missing", L"a default that is too long"),
              std::make_pair(0, std::wstring(L"a default ")))
        << "cut to the buffer, terminated";
    EXPECT_EQ(read(L"Software\\U", L"Exact", nullptr).first, 1) << "ten characters and the terminator fit";
    // A capacity of 5 cannot hold "/opt/Unity" and its terminator, so the call returns 0 and
    // copies the default "x" instead.
    EXPECT_EQ(ReadRegistryString(os::RegistryRoot::CurrentUser, L"Software\\U", L"Location", buffer, 5, L"x"),
              0)
        << "a value that does not fit is not read";
    EXPECT_EQ(std::wstring(buffer), L"x");
    // With no subkey the buffer is emptied, not filled with the default.
    EXPECT_EQ(ReadRegistryString(os::RegistryRoot::CurrentUser, nullptr, L"Location", buffer, 11, L"x"), 0);
    EXPECT_EQ(std::wstring(buffer), L"") << "no subkey: the buffer is emptied, the default not copied";
    EXPECT_EQ(
        ReadRegistryString(os::RegistryRoot::CurrentUser, L"Software\\U", L"Location", nullptr, 11, L"x"), 0);
}

TEST(AppHelpers, LanguageCodeAndFolders) {
    // Of these ids only 1041 gives "ja"; both 1033 and 1031 give "en".
    for (auto [id, code] : {std::pair{"1041", L"ja"}, {"1033", L"en"}, {"1031", L"en"}}) {
        testsupport::ScopedEnv env("BREVOK_UI_LANGUAGE", id);
        EXPECT_EQ(GetUiLanguageCode(), code) << id;
    }
    testsupport::ScopedEnv docs("XDG_DOCUMENTS_DIR", "/home/u/Dokumente ä");
    std::wstring folder = L"untouched";
    ASSERT_TRUE(GetDocumentsFolder(folder));
    EXPECT_EQ(folder, L"/home/u/Dokumente ä");
    // The data folder is the documents folder joined with the product folder name.
    EXPECT_EQ(GetDataFolder(), std::filesystem::path("/home/u/Dokumente ä/Morvel Lustravene for Unity 5"));

    // With both variables unset there is no documents folder. The earlier value of folder is left
    // as it was, and no data folder is found.
    testsupport::ScopedEnv no_docs("XDG_DOCUMENTS_DIR", std::nullopt);
    testsupport::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_FALSE(GetDocumentsFolder(folder));
    EXPECT_EQ(folder, L"/home/u/Dokumente ä");
    EXPECT_EQ(GetDataFolder(), std::nullopt);
}

} // namespace
