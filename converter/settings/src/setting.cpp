#include "brevok/setting.h"

#include "brevok/mutex.h"
#include "os/files.h"
#include "os/text.h"

#include <pugixml.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr char kRootName[] = "BrevokSetting";

// pugixml writer over a stdio stream that remembers whether every write succeeded.
class FileWriter : public pugi::xml_writer {
public:
    explicit FileWriter(FILE* file) : file_(file) {}
    void write(const void* data, size_t size) override {
        if (std::fwrite(data, 1, size, file_) != size)
            ok_ = false;
    }
    bool ok() const { return ok_; }

private:
    FILE* file_;
    bool ok_ = true;
};

// Replaces the file atomically, so a reader sees either the old or the new settings, never a half-written
// file (which would silently turn every switch back to its default).
bool save_atomically(const pugi::xml_document& doc, const fs::path& path) {
    os::ReplacementFile file(path);
    if (!file.valid())
        return false;
    FILE* stream = os::open_stream(file.temp_path(), "wb");
    if (!stream)
        return false;
    FileWriter writer(stream);
    doc.save(writer, "\t", pugi::format_default, pugi::encoding_utf8);
    const bool flushed = std::fflush(stream) == 0;
    const bool closed = std::fclose(stream) == 0;
    return writer.ok() && flushed && closed && file.commit();
}

struct StreamCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Loads the document from a regular file only: a FIFO in its place would block the open for ever, with the
// settings mutex held. Anything that is not a readable regular file leaves the document empty.
bool load_document(pugi::xml_document& doc, const fs::path& path) {
    const std::unique_ptr<FILE, StreamCloser> stream(os::open_regular_stream(path, "rb"));
    if (!stream)
        return false;
    std::vector<char> bytes;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stream.get())) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    if (std::ferror(stream.get()))
        return false;
    return doc.load_buffer(bytes.data(), bytes.size());
}

} // namespace

struct BrevokSetting::Impl {
    pugi::xml_document doc;
    fs::path path;
    pugi::xml_node root;
    BrevokMutex mutex{kBrevokSettingMutexName};
    bool changed = false;

    void save() { save_atomically(doc, path); }
};

BrevokSetting::BrevokSetting(const std::wstring& path) : impl_(std::make_unique<Impl>()) {
    BrevokLock lock(impl_->mutex);
    impl_->path = os::to_path(path);
    if (!load_document(impl_->doc, impl_->path))
        impl_->doc.reset();
    impl_->root = impl_->doc.child(kRootName);
    if (!impl_->root)
        impl_->root = impl_->doc.append_child(kRootName);
}

BrevokSetting::~BrevokSetting() {
    if (impl_->changed) {
        BrevokLock lock(impl_->mutex);
        impl_->save();
    }
}

std::wstring BrevokSetting::GetString(const std::wstring& key, const std::wstring& def) {
    BrevokLock lock(impl_->mutex);
    const pugi::xml_node node = impl_->root.child(os::to_utf8(key).c_str());
    if (!node)
        return def;
    return os::from_utf8(node.child_value());
}

bool BrevokSetting::SetString(const std::wstring& key, const std::wstring& value) {
    BrevokLock lock(impl_->mutex);
    const std::string name = os::to_utf8(key);
    if (pugi::xml_node old = impl_->root.child(name.c_str()))
        impl_->root.remove_child(old);
    pugi::xml_node node = impl_->root.append_child(name.c_str());
    if (!node)
        return false;
    if (!node.append_child(pugi::node_pcdata).set_value(os::to_utf8(value).c_str())) {
        impl_->root.remove_child(node);
        return false;
    }
    impl_->changed = true;
    impl_->save();
    return true;
}

int BrevokSetting::GetInteger(const std::wstring& key, int def) {
    int value = def;
    return brevok::parse_setting_integer(GetString(key, L""), value) ? value : def;
}

bool BrevokSetting::SetInteger(const std::wstring& key, int value) {
    return SetString(key, std::to_wstring(value));
}

namespace brevok {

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
