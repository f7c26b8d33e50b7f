/*
 * Keeps a process-wide table of named, typed resources. Registration objects add their entry on
 * construction and remove it on destruction. Lookups match type exactly and names ignoring ASCII
 * case. They take the most recent match and call its provider outside the lock to get the bytes.
 */
#include "os/resources.h"

#include "os/text.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace os {

namespace {

// The pointers aim at members of the owning registration and stay valid until its destructor
// erases the entry; owner is the key for that erase.
struct Entry {
    const std::wstring* name;
    unsigned type;
    const ResourceRegistration::Provider* provider;
    const ResourceRegistration* owner;
};

// Function-local statics: registrations run during static initialisation of other translation units.
std::mutex& table_mutex() {
    static std::mutex m;
    return m;
}
std::vector<Entry>& table() {
    static std::vector<Entry> entries;
    return entries;
}

} // namespace

ResourceNotFound::ResourceNotFound(std::wstring_view name)
    : std::runtime_error("resource not found: " + to_utf8(name)) {}

std::span<const std::byte> find_resource(std::wstring_view name, unsigned type) {
    ResourceRegistration::Provider provider;
    {
        std::lock_guard lock(table_mutex());
        const auto& entries = table();
        // Searching from the back lets a later registration of the same name and type shadow an
        // earlier one.
        const auto it = std::find_if(entries.rbegin(), entries.rend(), [&](const Entry& e) {
            return e.type == type && iequals_ascii(*e.name, name);
        });
        if (it == entries.rend())
            throw ResourceNotFound(name);
        // The provider is copied so it runs after the non-recursive mutex is released, letting a
        // provider look up or register resources itself.
        provider = *it->provider;
    }
    return provider();
}

ResourceRegistration::ResourceRegistration(std::wstring name, unsigned type, Provider provider)
    : name_(std::move(name)), type_(type), provider_(std::move(provider)) {
    std::lock_guard lock(table_mutex());
    // The entry stores addresses of this object's own members.
    table().push_back({&name_, type_, &provider_, this});
}

ResourceRegistration::ResourceRegistration(std::wstring name, unsigned type, std::span<const std::byte> bytes)
    : ResourceRegistration(std::move(name), type, [bytes] { return bytes; }) {}

ResourceRegistration::~ResourceRegistration() {
    std::lock_guard lock(table_mutex());
    auto& entries = table();
    entries.erase(
        std::remove_if(entries.begin(), entries.end(), [this](const Entry& e) { return e.owner == this; }),
        entries.end());
}

} // namespace os
