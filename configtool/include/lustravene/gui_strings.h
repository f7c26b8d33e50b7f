// The GUI string table: keyed texts of the tool's windows in Japanese or English.
//
// The table is an XML document ("ApplicationGUI" root) whose "Item" elements with "Key" and optional
// "Value" attributes, at any depth inside "StringTable" elements, are the entries; the last Item of a key
// wins. The first usable of these sources fills it, once per process:
//   1. "gui.<language>.xml" beside the tool's executable;
//   2. "gui.en.xml" beside the tool's executable;
//   3. the resource "GUIXML_<language>" built into the tool, else "GUIXML_en".
// A missing, unreadable or malformed file is passed over silently. A load that gives no entries is tried
// again at the next lookup.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace lustravene {

// "ja" or "en", from the user's interface language when the process started; never changes afterwards.
const std::wstring& UiLanguageCode();

// The text of the key: empty when its Item has no Value, "(null)" when the key has no entry. Loads the
// table when it is empty. Raises what the last source raises: os::ResourceNotFound when neither resource
// exists, std::runtime_error when the resource is no XML or an Item has no Key (entries read before it
// stay).
std::wstring GetGuiText(const std::wstring& key);

// Fills the table from the first usable source. Called by GetGuiText.
void LoadGuiStringTable();

// The bytes of the built-in table for UiLanguageCode(), else the English one.
std::span<const std::byte> OpenGuiTableResource();

// For tests: empties the table and sets the language code, as a fresh process with that language would
// start.
void ResetGuiStringsForTests(const std::wstring& language_code);

} // namespace lustravene
