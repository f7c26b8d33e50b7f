// The tool's settings store over settings.xml (the shared document of brevok/setting_document.h).
//
// Unlike the converter's store it takes no named mutex, sets values in memory only and saves once, when
// it is destroyed after a successful set. A store that was only read leaves the file untouched (bytes and
// time stamp). A failed save (the folder missing, the file or folder read-only, a write error, an empty
// path) shows "設定の保存に失敗しました。" in the tool's message box; the values are then lost. So does a
// save over a file that was there but could not be read whole (memory ran short, a read failed): the
// values it holds are unknown, and the file is kept as it is rather than lose them.
#pragma once

#include "brevok/setting_document.h"

#include <string>

namespace lustravene {

// Keys and the tool's defaults for them.
inline constexpr wchar_t kKeyEnabled[] = L"Enabled";
inline constexpr wchar_t kKeyPvrtcNormal[] = L"pvrtcnormal";
inline constexpr wchar_t kKeyPvrtcFast[] = L"pvrtcfast";
inline constexpr wchar_t kKeyPvrtcBest[] = L"pvrtcbest";
inline constexpr wchar_t kKeyLimitImageSize[] = L"LimitImageSize";
inline constexpr wchar_t kKeyOnly32bit[] = L"Only32bit";
inline constexpr wchar_t kKeyUseDebugConvert[] = L"UseDebugConvert";
inline constexpr wchar_t kKeyUnityPath[] = L"UnityPath";
inline constexpr int kDefaultEnabled = 1;
inline constexpr int kDefaultPvrtcNormal = 0;
inline constexpr int kDefaultPvrtcFast = 0;
inline constexpr int kDefaultPvrtcBest = 1;
inline constexpr int kDefaultLimitImageSize = 1024;
inline constexpr int kDefaultOnly32bit = 1;
inline constexpr int kDefaultUseDebugConvert = 0;

inline constexpr wchar_t kSaveFailedMessage[] = L"設定の保存に失敗しました。";

class BrevokSetting {
public:
    explicit BrevokSetting(const std::wstring& path);
    // Saves when something was set, and reports a failed save.
    virtual ~BrevokSetting();
    BrevokSetting(const BrevokSetting&) = delete;
    BrevokSetting& operator=(const BrevokSetting&) = delete;

    std::wstring GetString(const std::wstring& key, const std::wstring& def);
    // Changes the document in memory only; true when the element was set.
    bool SetString(const std::wstring& key, const std::wstring& value);
    // The strict decimal form of the shared store; empty or other text gives the default.
    int GetInteger(const std::wstring& key, int def);
    bool SetInteger(const std::wstring& key, int value);

    // The same for the window library's UTF-16 strings; a null pointer counts as empty.
    std::u16string GetString(const char16_t* key, const char16_t* def);
    bool SetString(const char16_t* key, const char16_t* value);

private:
    brevok::SettingDocument doc_;
    bool changed_ = false;
    bool readable_ = true;
};

} // namespace lustravene
