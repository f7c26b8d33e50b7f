// The settings store: settings.xml, an XML document whose root element "BrevokSetting" holds one child
// element per key with the value as text.
//
// Every access takes the named mutex "BrevokSettingMutex" for itself, since several converter processes
// may read the file while another program writes it. Every set saves at once.
#pragma once

#include <memory>
#include <string>

class BrevokSetting {
public:
    // Opens the store on that file. A missing or malformed file gives an empty store (every read
    // yields its default); so does one that is there but cannot be read whole, which Readable tells.
    explicit BrevokSetting(const std::wstring& path);
    // Saves once more when a value was set since the store was opened.
    virtual ~BrevokSetting();
    BrevokSetting(const BrevokSetting&) = delete;
    BrevokSetting& operator=(const BrevokSetting&) = delete;

    // The text of the first element of that name, or the default when there is none.
    std::wstring GetString(const std::wstring& key, const std::wstring& def);
    // Replaces the first element of that name by a new one at the end, then saves the file.
    // False only when the element could not be made; a failed save is not reported.
    bool SetString(const std::wstring& key, const std::wstring& value);
    // The value as a strict decimal integer ([+-]digits within the int range); empty or other text gives
    // the default.
    int GetInteger(const std::wstring& key, int def);
    bool SetInteger(const std::wstring& key, int value);

    // False when the file is there but could not be read whole (memory ran short, a read failed, no
    // permission): the user's values are then unknown, and the defaults every read gives are no answer.
    bool Readable() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
