// Data built into the running program: the stand-in for the resources of the running module.
//
// A program embeds files with the CMake function brevok_embed_resources (EmbedResources.cmake), which
// registers each under its name and type when the program starts. Names are looked up without regard to
// ASCII case, as resource names are.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace os {

// The type of raw data resources (RCDATA on the original platform).
inline constexpr unsigned kResourceTypeRcdata = 10;

// Raised by find_resource for a name that no resource has.
class ResourceNotFound : public std::runtime_error {
public:
    explicit ResourceNotFound(std::wstring_view name);
};

// The bytes of the resource; they live as long as the program. Raises ResourceNotFound when there is none
// of that name and type, and whatever the resource's provider raises (std::bad_alloc when memory is short).
std::span<const std::byte> find_resource(std::wstring_view name, unsigned type);

// Registers a resource for the lifetime of the object. `provider` gives the bytes at each lookup. A later
// registration of the same name and type hides an earlier one until it ends, so tests can put their own
// data in place of what the program embeds.
class ResourceRegistration {
public:
    using Provider = std::function<std::span<const std::byte>()>;
    ResourceRegistration(std::wstring name, unsigned type, Provider provider);
    ResourceRegistration(std::wstring name, unsigned type, std::span<const std::byte> bytes);
    ~ResourceRegistration();
    ResourceRegistration(const ResourceRegistration&) = delete;
    ResourceRegistration& operator=(const ResourceRegistration&) = delete;

private:
    std::wstring name_;
    unsigned type_;
    Provider provider_;
};

} // namespace os
