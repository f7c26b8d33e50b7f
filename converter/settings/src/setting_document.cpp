/*
 * Keeps a pugixml document, the path it came from and the root element that settings live under.
 * load reads the file through load_regular_file, empties the document on any answer but a parsed
 * file, and finds or appends the root, so reads and sets work on that root. save writes the whole
 * document to memory first and hands the bytes to os::save_file.
 */
#include "brevok/setting_document.h"

#include "os/file_system.h"
#include "os/files.h"
#include "os/text.h"

#include <pugixml.hpp>

#include <new>
#include <string>

namespace brevok {

namespace fs = std::filesystem;

namespace {

// A document with no element of this name gets one appended in load.
constexpr char kRootName[] = "BrevokSetting";

// pugixml writer that collects the saved document.
class StringWriter : public pugi::xml_writer {
public:
    // Collects every piece pugixml hands over, so the whole text exists before any file is
    // touched.
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
    std::string text;
};

// Only a regular file is read: a pipe or a device planted as settings.xml must neither hold the program in
// open() nor feed it endless data. Read under the file's lock, so a save in place is never read half done.
// A file that is there but cannot be read whole is no missing one: its values are unknown, not defaults.
SettingDocument::Loaded load_regular_file(pugi::xml_document& doc, const fs::path& path) {
    using Loaded = SettingDocument::Loaded;
    if (path.empty())
        return Loaded::no_file;
    std::error_code why;
    const auto bytes = os::read_saved_file(path, why);
    if (!bytes) {
        // Only these three errors count as no file; any other, such as a denied permission, is
        // unreadable.
        const bool no_file = why == std::errc::no_such_file_or_directory ||
                             why == std::errc::not_a_directory || why == std::errc::invalid_argument;
        return no_file ? Loaded::no_file : Loaded::unreadable;
    }
    const pugi::xml_parse_result parsed = doc.load_buffer(bytes->data(), bytes->size());
    // Parsing that ran out of memory says nothing about the file's values, so this is unreadable
    // rather than empty.
    if (parsed.status == pugi::status_out_of_memory)
        return Loaded::unreadable;
    if (!parsed)
        doc.reset(); // malformed: no settings
    return Loaded::file;
}

} // namespace

struct SettingDocument::Impl {
    pugi::xml_document doc;
    fs::path path;
    pugi::xml_node root;
};

SettingDocument::SettingDocument() : impl_(std::make_unique<Impl>()) {
    // An empty path gives no_file and an empty document with its root in memory; save then returns
    // false.
    load({});
}

SettingDocument::Loaded SettingDocument::load(fs::path path) {
    impl_->path = std::move(path);
    const Loaded loaded = load_regular_file(impl_->doc, impl_->path);
    // Clears whatever a failed load may have left in the document.
    if (loaded != Loaded::file)
        impl_->doc.reset();
    impl_->root = impl_->doc.child(kRootName);
    if (!impl_->root)
        impl_->root = impl_->doc.append_child(kRootName);
    return loaded;
}

SettingDocument::~SettingDocument() = default;

std::wstring SettingDocument::get_string(const std::wstring& key, const std::wstring& def) const {
    const pugi::xml_node node = impl_->root.child(os::to_utf8(key).c_str());
    if (!node)
        return def;
    // child_value is empty for an element without text, so that case yields an empty string, not
    // the default.
    return os::from_utf8(node.child_value());
}

int SettingDocument::get_integer(const std::wstring& key, int def) const {
    int value = def;
    // A missing element gives "", which the parse rejects, so def is returned; "+7" gives 7, while
    // " 42" fails on the space.
    return parse_setting_integer(get_string(key, L""), value) ? value : def;
}

bool SettingDocument::set_string(const std::wstring& key, const std::wstring& value) {
    const std::string name = os::to_utf8(key);
    // Only the first element of that name is removed before the new one goes at the end.
    if (pugi::xml_node old = impl_->root.child(name.c_str()))
        impl_->root.remove_child(old);
    pugi::xml_node node = impl_->root.append_child(name.c_str());
    if (!node)
        return false;
    // The new element is taken out again, so no element without its text is left behind.
    if (!node.append_child(pugi::node_pcdata).set_value(os::to_utf8(value).c_str())) {
        impl_->root.remove_child(node);
        return false;
    }
    return true;
}

bool SettingDocument::save() const {
    // A document with no path saves nothing.
    if (impl_->path.empty())
        return false;
    StringWriter writer;
    // Appending to the writer's string can throw std::bad_alloc; it is turned into a false answer.
    try {
        impl_->doc.save(writer, "\t", pugi::format_default, pugi::encoding_utf8);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return os::save_file(impl_->path, writer.text);
}

const fs::path& SettingDocument::path() const {
    return impl_->path;
}

// "-" alone and "" fail at the digit check. "2147483648" passes the loop but fails the final range
// check, while "-2147483648" gives INT_MIN.
bool parse_setting_integer(const std::wstring& text, int& value) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    if (i == text.size())
        return false;
    long long magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < L'0' || text[i] > L'9')
            return false;
        magnitude = magnitude * 10 + (text[i] - L'0');
        // Stopping here keeps the long long from overflowing on long runs of digits.
        if (magnitude > 2147483648LL)
            return false;
    }
    const long long result = negative ? -magnitude : magnitude;
    if (result > 2147483647LL)
        return false;
    value = static_cast<int>(result);
    return true;
}

} // namespace brevok
