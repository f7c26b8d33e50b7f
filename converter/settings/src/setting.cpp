/*
 * Wraps a SettingDocument with the named settings mutex. The constructor loads under the lock, and
 * each get and set takes the lock for its own call. A successful set saves at once and marks the
 * store changed, so the destructor saves once more.
 */
#include "brevok/setting.h"

#include "brevok/mutex.h"
#include "brevok/setting_document.h"
#include "os/text.h"

struct BrevokSetting::Impl {
    brevok::SettingDocument doc;
    BrevokMutex mutex{kBrevokSettingMutexName};
    bool changed = false;
    bool readable = true;
};

BrevokSetting::BrevokSetting(const std::wstring& path) : impl_(std::make_unique<Impl>()) {
    BrevokLock lock(impl_->mutex);
    // Only an unreadable file clears the flag; a missing or malformed file still counts as
    // readable, with every read giving its default.
    impl_->readable = impl_->doc.load(os::to_path(path)) != brevok::SettingDocument::Loaded::unreadable;
}

bool BrevokSetting::Readable() const {
    return impl_->readable;
}

BrevokSetting::~BrevokSetting() {
    if (impl_->changed) {
        BrevokLock lock(impl_->mutex);
        impl_->doc.save();
    }
}

std::wstring BrevokSetting::GetString(const std::wstring& key, const std::wstring& def) {
    BrevokLock lock(impl_->mutex);
    return impl_->doc.get_string(key, def);
}

bool BrevokSetting::SetString(const std::wstring& key, const std::wstring& value) {
    BrevokLock lock(impl_->mutex);
    if (!impl_->doc.set_string(key, value))
        return false;
    // Marked before the save and whatever the save returns.
    impl_->changed = true;
    impl_->doc.save();
    return true;
}

int BrevokSetting::GetInteger(const std::wstring& key, int def) {
    BrevokLock lock(impl_->mutex);
    return impl_->doc.get_integer(key, def);
}

bool BrevokSetting::SetInteger(const std::wstring& key, int value) {
    // For example, -5 is stored as "-5", which GetInteger's strict parse reads back.
    return SetString(key, std::to_wstring(value));
}
