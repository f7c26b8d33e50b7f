// Small helpers that the tool's windows, start-up, texts and settings share: the tool's one message box,
// a registry string read, the Documents and data folders, paths beside the executable, the interface
// language code and the GUI text with the key as fallback. None keeps state between calls.
#pragma once

#include "os/registry.h"
#include "os/window_message.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace lustravene {

// The caption of every message box of the tool.
inline constexpr wchar_t kProductTitle[] = L"Morvel Lustravene for Unity";
// The folder in the user's Documents folder that holds settings.xml, log.txt and AgreementInfo.dat.
inline constexpr wchar_t kDataFolderName[] = L"Morvel Lustravene for Unity 5";

// Message kinds and buttons, with the values of the original class library's message dialogs.
enum TMsgDlgType : std::uint8_t {
    mtWarning = 0,
    mtError = 1,
    mtInformation = 2,
    mtConfirmation = 3,
    mtCustom = 4
};
enum TMsgDlgBtn : std::uint8_t {
    mbYes = 0,
    mbNo = 1,
    mbOK = 2,
    mbCancel = 3,
    mbAbort = 4,
    mbRetry = 5,
    mbIgnore = 6,
    mbAll = 7,
    mbNoToAll = 8,
    mbYesToAll = 9,
    mbHelp = 10,
    mbClose = 11
};
// A set of buttons: bit n set = button n present.
using TMsgDlgButtons = std::uint16_t;
constexpr TMsgDlgButtons MakeButtons(std::initializer_list<TMsgDlgBtn> buttons) {
    TMsgDlgButtons set = 0;
    for (TMsgDlgBtn b : buttons)
        set = static_cast<TMsgDlgButtons>(set | (1u << b));
    return set;
}

// The message box style (buttons, default button, icon, help) that AppMessageBox shows for these values.
// Icons: warning, error, information, question, none for custom and for any other kind. Buttons: the last
// matching of OK+Cancel, Retry+Cancel, Yes+No, Yes+No+Cancel, Abort+Retry+Ignore (else OK alone), with the
// default button where that set has it (else the first).
unsigned AppMessageBoxStyle(TMsgDlgType kind, TMsgDlgButtons buttons, TMsgDlgBtn default_button);

// The tool's modal message box: caption kProductTitle, owned by the active window (see
// SetActiveWindowProvider). Returns the box's result (1 OK, 2 Cancel, 6 Yes, 7 No, ...; 0 when no box
// could be shown). `help_context` is not used; callers pass 0.
int AppMessageBox(std::wstring_view text, TMsgDlgType kind, TMsgDlgButtons buttons, int help_context,
                  TMsgDlgBtn default_button);

// The window layer tells the helpers which of its windows is active (the owner of the tool's boxes).
// Without a provider, or when it answers 0, boxes have no owner.
using ActiveWindowProvider = os::WindowHandle (*)();
void SetActiveWindowProvider(ActiveWindowProvider provider);

// Reads a string value of the registry (the stand-in of os/registry.h) into `buffer` of `capacity`
// characters, always terminated. Returns 1 when the value was read; 0 otherwise, with `def` (empty when
// null) copied in as far as it fits. A value that does not fit (capacity - 1 characters and more) counts
// as not read.
int ReadRegistryString(os::RegistryRoot root, const wchar_t* subkey, const wchar_t* value, wchar_t* buffer,
                       std::size_t capacity, const wchar_t* def = nullptr);

// The user's Documents folder. False, `folder` untouched, when it cannot be determined.
bool GetDocumentsFolder(std::wstring& folder);

// The data folder (kDataFolderName in the Documents folder), or nullopt when there is no Documents folder.
// Neither is created here.
std::optional<std::filesystem::path> GetDataFolder();

// The file name joined to the folder of the tool's own executable. Paths are not limited in length here,
// so the original's two forms (one bounded by its 260-character buffer) are one.
std::filesystem::path GetPathBesideExe(std::wstring_view file_name);

// "ja" when the user's interface language is Japanese (1041), "en" for every other language.
std::wstring GetUiLanguageCode();

// GetGuiText(key) when that is not empty, else the key itself.
std::wstring GetGuiTextOrKey(const std::wstring& key);

} // namespace lustravene
