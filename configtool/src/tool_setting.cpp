/*
 * Reads and writes Brevok's setting document through brevok::SettingDocument, loaded once at
 * construction and saved at destruction only when a Set call changed it. The char16_t overloads
 * convert to wide strings, and a null pointer becomes an empty string.
 */
#include "lustravene/tool_setting.h"

#include "lustravene/app.h"
#include "os/text.h"

namespace lustravene {

namespace {
std::wstring wide(const char16_t* text) {
    return text ? os::wide_from_utf16(text) : std::wstring();
}
} // namespace

BrevokSetting::BrevokSetting(const std::wstring& path)
    : readable_(doc_.load(os::to_path(path)) != brevok::SettingDocument::Loaded::unreadable) {}

// A document that could not be read is never saved over; with changes pending, that case or a
// failed save brings up kSaveFailedMessage instead.
BrevokSetting::~BrevokSetting() {
    if (!changed_ || (readable_ && doc_.save()))
        return;
    try {
        AppMessageBox(kSaveFailedMessage, mtInformation, MakeButtons({mbOK}), 0, mbOK);
    } catch (...) {
        // Nothing may leave a destructor; a report that cannot be shown is lost.
    }
}

std::wstring BrevokSetting::GetString(const std::wstring& key, const std::wstring& def) {
    return doc_.get_string(key, def);
}

// Only a set the document accepts marks the setting changed, so a refused one alone causes no
// save.
bool BrevokSetting::SetString(const std::wstring& key, const std::wstring& value) {
    if (!doc_.set_string(key, value))
        return false;
    changed_ = true;
    return true;
}

int BrevokSetting::GetInteger(const std::wstring& key, int def) { return doc_.get_integer(key, def); }

bool BrevokSetting::SetInteger(const std::wstring& key, int value) {
    return SetString(key, std::to_wstring(value));
}

std::u16string BrevokSetting::GetString(const char16_t* key, const char16_t* def) {
    return os::utf16_from_wide(GetString(wide(key), wide(def)));
}

bool BrevokSetting::SetString(const char16_t* key, const char16_t* value) {
    return SetString(wide(key), wide(value));
}

} // namespace lustravene
