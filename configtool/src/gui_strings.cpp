/*
 * Loads the GUI string table from XML and answers lookups by key. The first GetGuiText while the
 * table is empty tries gui.<lang>.xml beside the executable, then gui.en.xml, then the built-in
 * resource for the language or English. It puts each Item's Key and Value found under any
 * StringTable element into a process-wide map. The language code is fixed during static
 * initialisation; ResetGuiStringsForTests replaces it and empties the map so the next lookup
 * reloads.
 */
#include "lustravene/gui_strings.h"

#include "lustravene/app.h"
#include "os/file_system.h"
#include "os/resources.h"
#include "os/text.h"

#include <pugixml.hpp>

#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace lustravene {

namespace {

std::wstring& ui_language_code() {
    // Asked of the system once, on first use.
    static std::wstring code = GetUiLanguageCode();
    return code;
}

// Filled from static initialisation on, like the original's process-wide map.
std::map<std::wstring, std::wstring>& gui_string_table() {
    static std::map<std::wstring, std::wstring> table;
    return table;
}

// Computed before the entry runs, as the original's static initialiser does.
const bool language_initialised = (ui_language_code(), true);

// Recurses through the whole subtree, so Items nested inside other elements are taken too. A later
// duplicate Key overwrites the earlier value, a missing Value stores an empty string, and a
// missing Key throws and ends the load.
void ReadStringItems(const pugi::xml_node& node) {
    if (node.type() == pugi::node_element && std::strcmp(node.name(), "Item") == 0) {
        const pugi::xml_attribute key = node.attribute("Key");
        if (!key)
            throw std::runtime_error("GUI string table: an Item has no Key");
        const pugi::xml_attribute value = node.attribute("Value");
        gui_string_table()[os::from_utf8(key.value())] =
            value ? os::from_utf8(value.value()) : std::wstring();
    }
    for (const pugi::xml_node& child : node.children())
        ReadStringItems(child);
}

// Outside StringTable elements it only descends; a table's children go to ReadStringItems, which
// scans each of them whole.
void ReadStringTables(const pugi::xml_node& node) {
    const bool is_table = node.type() == pugi::node_element && std::strcmp(node.name(), "StringTable") == 0;
    for (const pugi::xml_node& child : node.children()) {
        if (is_table)
            ReadStringItems(child);
        else
            ReadStringTables(child);
    }
}

// Loads the table file at the path; false to go on with the next source. Only a regular file is read (a
// pipe planted there must not hold the tool).
bool load_file(pugi::xml_document& doc, const std::filesystem::path& path) {
    const auto bytes = os::read_regular_file(path);
    // False when the file is missing, not regular, unreadable or not XML, so the caller moves on
    // to the next source.
    return bytes && doc.load_buffer(bytes->data(), bytes->size(), pugi::parse_default, pugi::encoding_auto);
}

} // namespace

const std::wstring& UiLanguageCode() {
    return ui_language_code();
}

std::span<const std::byte> OpenGuiTableResource() {
    try {
        // Falls back to the English resource only when the language's resource is not found; other
        // errors propagate.
        return os::find_resource(L"GUIXML_" + UiLanguageCode(), os::kResourceTypeRcdata);
    } catch (const os::ResourceNotFound&) {
        return os::find_resource(L"GUIXML_en", os::kResourceTypeRcdata);
    }
}

void LoadGuiStringTable() {
    pugi::xml_document doc;
    if (!load_file(doc, GetPathBesideExe(L"gui." + UiLanguageCode() + L".xml")) &&
        !load_file(doc, GetPathBesideExe(L"gui.en.xml"))) {
        const auto bytes = OpenGuiTableResource();
        // The built-in table is the last source, so a parse failure here throws instead of leaving
        // the table empty.
        if (!doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto))
            throw std::runtime_error("GUI string table: the built-in table is not XML");
    }
    ReadStringTables(doc.document_element());
}

std::wstring GetGuiText(const std::wstring& key) {
    // An empty map means not loaded, so a table with no Items is loaded again at every lookup.
    if (gui_string_table().empty())
        LoadGuiStringTable();
    const auto& table = gui_string_table();
    const auto it = table.find(key);
    // A missing key gives "(null)" rather than an empty string.
    return it == table.end() ? L"(null)" : it->second;
}

void ResetGuiStringsForTests(const std::wstring& language_code) {
    (void)language_initialised;
    ui_language_code() = language_code;
    gui_string_table().clear();
}

} // namespace lustravene
