// The message catalogue: numbered texts built into the tool, each in Japanese and English, each with the
// kind of message box that suits it. The language is chosen at each lookup.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace lustravene {

struct CatalogEntry {
    std::int32_t Id;
    std::int32_t Language; // 0 Japanese, 1 English
    const wchar_t* Text;
    std::int32_t Kind; // 0 plain, 1 information, 2 warning, 3 error, 4 question
};

inline constexpr std::int32_t kCatalogJapanese = 0;
inline constexpr std::int32_t kCatalogEnglish = 1;

// The built-in rows.
std::span<const CatalogEntry> MessageCatalog();

// 0 when the interface language is Japanese, else 1; asked anew at every call.
int GetCatalogLanguage();

// The first row of that number in that language, else the first of that number in any language, else
// nullptr.
const CatalogEntry* FindCatalogEntry(std::span<const CatalogEntry> rows, int id, int language);

// The text of the number, "????" when it has none.
std::wstring GetCatalogMessage(int id);
// The message box kind (TMsgDlgType, app.h) for the number's row: plain 4 (no icon), information 2,
// warning 0, error 1, question 3; 4 when the number has none.
std::uint8_t GetCatalogMessageKind(int id);
// The same translation for a row's Kind.
std::uint8_t CatalogKindToDialogType(std::int32_t kind);

} // namespace lustravene
