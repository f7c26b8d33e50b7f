/*
 * Holds a fixed message catalogue keyed by id and language, and looks up the text and dialog kind
 * for the UI language. Both lookups go through FindCatalogEntry, which prefers the row in the
 * requested language and otherwise takes the first row with that id.
 */
#include "lustravene/catalog.h"

#include "lustravene/app.h"

namespace lustravene {

namespace {

// Each id has a Japanese and an English row; the last field is the catalogue kind, which
// CatalogKindToDialogType maps (3 gives an error box, 0 the custom kind).
constexpr CatalogEntry kRows[] = {
    {7, kCatalogJapanese,
     L"プログラムの実行に必要なファイルが見つかりません。\neula_ja."
     L"txt\nプログラムを再インストールしてください。\n",
     3},
    {7, kCatalogEnglish,
     L"Could not find file required to run the program.\neula_en.txt\nRe-install the program.\n", 3},
    {18, kCatalogJapanese, L"Morvel Lustravene for Unity 使用許諾契約", 0},
    {18, kCatalogEnglish, L"Morvel Lustravene for Unity License Agreement", 0},
    {19, kCatalogJapanese, L"以下の使用許諾契約書をお読みください。", 0},
    {19, kCatalogEnglish, L"Read the following License Agreement.", 0},
    {20, kCatalogJapanese, L"同意する", 0},
    {20, kCatalogEnglish, L"Agree", 0},
    {21, kCatalogJapanese, L"同意しない", 0},
    {21, kCatalogEnglish, L"Disagree", 0},
};

} // namespace

std::span<const CatalogEntry> MessageCatalog() {
    return kRows;
}

int GetCatalogLanguage() {
    return GetUiLanguageCode() == L"ja" ? kCatalogJapanese : kCatalogEnglish;
}

// Two passes: first the exact id and language, then any row with the id, so a missing translation
// falls back to the first listed row. For example, id 18 asked for in a third language gives the
// Japanese title.
const CatalogEntry* FindCatalogEntry(std::span<const CatalogEntry> rows, int id, int language) {
    for (const auto& row : rows) {
        if (row.Id == id && row.Language == language)
            return &row;
    }
    for (const auto& row : rows) {
        if (row.Id == id)
            return &row;
    }
    return nullptr;
}

std::wstring GetCatalogMessage(int id) {
    const CatalogEntry* row = FindCatalogEntry(MessageCatalog(), id, GetCatalogLanguage());
    return row ? row->Text : L"????";
}

// Kinds outside 1 to 4, such as the 0 of plain texts, map to the custom kind.
std::uint8_t CatalogKindToDialogType(std::int32_t kind) {
    switch (kind) {
    case 1:
        return mtInformation;
    case 2:
        return mtWarning;
    case 3:
        return mtError;
    case 4:
        return mtConfirmation;
    default:
        return mtCustom;
    }
}

std::uint8_t GetCatalogMessageKind(int id) {
    const CatalogEntry* row = FindCatalogEntry(MessageCatalog(), id, GetCatalogLanguage());
    return row ? CatalogKindToDialogType(row->Kind) : static_cast<std::uint8_t>(mtCustom);
}

} // namespace lustravene
