// The document of settings.xml, shared by the converter's settings store and the configuration tool's:
// an XML document whose root element "BrevokSetting" holds one child element per key with the value as
// text. Loading, reading, setting in memory and saving; locking and when to save are the stores' own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace brevok {

class SettingDocument {
public:
    // An empty document with no file.
    SettingDocument();
    ~SettingDocument();
    SettingDocument(const SettingDocument&) = delete;
    SettingDocument& operator=(const SettingDocument&) = delete;

    // What a load found.
    enum class Loaded {
        file,       // the file's document (a malformed one reads as an empty document)
        no_file,    // no file, or no regular file there (a folder, a pipe, a device); an empty path
        unreadable, // a file that could not be read whole (memory ran short, a read failed, no permission):
                    // its values are unknown, though the document is empty
    };

    // Loads the file, replacing what the document held. A missing, malformed, non-regular or unreadable
    // file, or an empty path, gives an empty document; the answer tells them apart. The root is the
    // document's "BrevokSetting" element, appended in memory when there is none. A save in place in
    // progress is waited for (os::read_saved_file), so a half-written file is never read.
    Loaded load(std::filesystem::path path);

    // The text of the root's first child element of that name (empty when it has no text), or the default
    // when there is none.
    std::wstring get_string(const std::wstring& key, const std::wstring& def) const;
    // get_string read as a strict decimal integer (parse_setting_integer); empty or other text gives the
    // default.
    int get_integer(const std::wstring& key, int def) const;
    // Removes the first child element of that name and appends a new one at the end with the value as its
    // text. False, the document unchanged, when the element or its text could not be made.
    bool set_string(const std::wstring& key, const std::wstring& value);

    // Writes the whole document (UTF-8, tab indentation, LF line ends) under a temporary name and renames
    // it over the file, so a reader sees the old settings or the new ones, never a part; in a folder that
    // takes no new file, an existing writable file is written in place (os::save_file). False when the file
    // may be neither (a read-only file, or no file in a read-only folder, see os::can_replace), the folder
    // is missing, or any write, flush or the rename failed; the file is then left as it was.
    bool save() const;

    const std::filesystem::path& path() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The strict integer form of the stores: an optional "+" or "-" and one or more decimal digits, nothing
// else, within the int range. False, `value` untouched, for any other text.
bool parse_setting_integer(const std::wstring& text, int& value);

} // namespace brevok
