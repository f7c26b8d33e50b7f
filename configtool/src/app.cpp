/*
 * Turns dialog kinds and button sets into platform message-box styles and shows boxes under the
 * window that the registered provider reports. It also gathers small lookups: a registry string
 * copied into a caller's buffer, the documents and data folders, a path beside the executable, the
 * UI language code, and GUI text with its key as fallback. The provider is process-wide state set
 * by SetActiveWindowProvider; until one is set, boxes have no owner.
 */
#include "lustravene/app.h"

#include "lustravene/gui_strings.h"
#include "os/folders.h"
#include "os/message_box.h"
#include "os/module.h"
#include "os/text.h"
#include "os/ui_language.h"

#include <algorithm>
#include <cwchar>

namespace lustravene {

namespace {

// A function-local static, so the provider is null before any caller sets it, whatever the order
// of static initialisation.
ActiveWindowProvider& active_window_provider() {
    static ActiveWindowProvider provider = nullptr;
    return provider;
}

// Button sets are bit masks indexed by button value: bit n is set when button n is in the set.
bool has(TMsgDlgButtons set, TMsgDlgBtn button) {
    return (set >> button) & 1u;
}

// Copies at most capacity - 1 characters so the terminator always fits; capacity must be at least
// 1, which ReadRegistryString checks before calling.
void copy_terminated(wchar_t* buffer, std::size_t capacity, std::wstring_view text) {
    const std::size_t n = std::min(text.size(), capacity - 1);
    std::copy_n(text.data(), n, buffer);
    buffer[n] = L'\0';
}

} // namespace

unsigned AppMessageBoxStyle(TMsgDlgType kind, TMsgDlgButtons buttons, TMsgDlgBtn default_button) {
    unsigned icon = 0;
    switch (kind) {
    case mtWarning:
        icon = os::MB_ICONWARNING;
        break;
    case mtError:
        icon = os::MB_ICONERROR;
        break;
    case mtInformation:
        icon = os::MB_ICONINFORMATION;
        break;
    case mtConfirmation:
        icon = os::MB_ICONQUESTION;
        break;
    default:
        break;
    }

    // Later tests override earlier ones, so the largest matching combination wins. For example,
    // Yes, No and Cancel first match the Yes/No test, then the three-button test gives
    // YESNOCANCEL, with DEFBUTTON3 when Cancel is the default. A set with none of these
    // combinations stays a single OK.
    unsigned style = os::MB_OK;
    unsigned def = 0;
    if (has(buttons, mbOK) && has(buttons, mbCancel)) {
        style = os::MB_OKCANCEL;
        def = default_button == mbCancel ? os::MB_DEFBUTTON2 : 0;
    }
    if (has(buttons, mbRetry) && has(buttons, mbCancel)) {
        style = os::MB_RETRYCANCEL;
        def = default_button == mbCancel ? os::MB_DEFBUTTON2 : 0;
    }
    if (has(buttons, mbYes) && has(buttons, mbNo)) {
        style = os::MB_YESNO;
        def = default_button == mbNo ? os::MB_DEFBUTTON2 : 0;
    }
    if (has(buttons, mbYes) && has(buttons, mbNo) && has(buttons, mbCancel)) {
        style = os::MB_YESNOCANCEL;
        def = default_button == mbNo ? os::MB_DEFBUTTON2 : default_button == mbCancel ? os::MB_DEFBUTTON3 : 0;
    }
    if (has(buttons, mbAbort) && has(buttons, mbRetry) && has(buttons, mbIgnore)) {
        style = os::MB_ABORTRETRYIGNORE;
        def = default_button == mbRetry    ? os::MB_DEFBUTTON2
              : default_button == mbIgnore ? os::MB_DEFBUTTON3
                                           : 0;
    }
    // Help is added on top of whichever layout was chosen.
    if (has(buttons, mbHelp))
        style |= os::MB_HELP;
    return style | def | icon;
}

int AppMessageBox(std::wstring_view text, TMsgDlgType kind, TMsgDlgButtons buttons, int /*help_context*/,
                  TMsgDlgBtn default_button) {
    // The provider is read once, so the owner is asked for at most once per box; with no provider
    // the box has owner 0.
    const ActiveWindowProvider provider = active_window_provider();
    const os::WindowHandle owner = provider ? provider() : 0;
    return os::message_box(owner, text, kProductTitle, AppMessageBoxStyle(kind, buttons, default_button));
}

void SetActiveWindowProvider(ActiveWindowProvider provider) {
    active_window_provider() = provider;
}

int ReadRegistryString(os::RegistryRoot root, const wchar_t* subkey, const wchar_t* value, wchar_t* buffer,
                       std::size_t capacity, const wchar_t* def) {
    // Returns 1 only when the value was read and fits whole with its terminator; otherwise the
    // buffer gets the default, truncated if needed, and 0 is returned.
    if (!buffer || capacity == 0)
        return 0;
    // The buffer is emptied first so it holds a terminated string even when subkey is null.
    buffer[0] = L'\0';
    if (!subkey)
        return 0;
    const std::wstring_view fallback = def ? def : L"";
    const auto text = os::registry_read_string(root, subkey, value ? value : L"");
    // A value of exactly capacity characters counts as too long: with capacity 4, "abcd" gives the
    // default, while "abc" is copied.
    if (!text || text->size() >= capacity) {
        copy_terminated(buffer, capacity, fallback);
        return 0;
    }
    copy_terminated(buffer, capacity, *text);
    return 1;
}

bool GetDocumentsFolder(std::wstring& folder) {
    const auto docs = os::documents_folder();
    if (!docs)
        return false;
    folder = os::from_path(*docs);
    return true;
}

// Empty when the documents folder is unknown, so callers never build the data path from the root.
std::optional<std::filesystem::path> GetDataFolder() {
    std::wstring docs;
    if (!GetDocumentsFolder(docs))
        return std::nullopt;
    return os::to_path(docs) / os::to_path(kDataFolderName);
}

// Without a module folder the result is the bare file name, which is resolved against the current
// directory.
std::filesystem::path GetPathBesideExe(std::wstring_view file_name) {
    const auto folder = os::module_folder();
    return folder.value_or(std::filesystem::path()) / os::to_path(file_name);
}

// Every UI language other than Japanese gives "en".
std::wstring GetUiLanguageCode() {
    return os::user_default_ui_language() == os::kLanguageJapanese ? L"ja" : L"en";
}

// The key comes back only when the table holds it with an empty value; a key absent from the table
// gets GetGuiText's "(null)".
std::wstring GetGuiTextOrKey(const std::wstring& key) {
    std::wstring text = GetGuiText(key);
    return text.empty() ? key : text;
}

} // namespace lustravene
