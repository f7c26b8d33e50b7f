/*
 * Checks the resource registry through its public calls. A registration object makes a named,
 * typed byte span findable for its own lifetime. find_resource matches the name without regard to
 * case and the type exactly, throws ResourceNotFound when nothing matches, and passes on whatever
 * a provider function throws.
 */
#include "os/resources.h"

#include <gtest/gtest.h>

#include <new>

namespace {

// Views the caller's characters as bytes without copying them, so the registered span points into
// the static arrays of the test.
std::span<const std::byte> bytes_of(const char* text, std::size_t size) {
    return {reinterpret_cast<const std::byte*>(text), size};
}

TEST(Resources, NamesMatchWithoutCaseAndLaterRegistrationsHideEarlierOnes) {
    static const char first[] = "first";
    static const char second[] = "second";
    os::ResourceRegistration a(L"GUIXML_JA", os::kResourceTypeRcdata, bytes_of(first, 5));
    EXPECT_EQ(os::find_resource(L"GUIXML_ja", os::kResourceTypeRcdata).size(), 5u);
    {
        os::ResourceRegistration b(L"guixml_ja", os::kResourceTypeRcdata, bytes_of(second, 6));
        EXPECT_EQ(os::find_resource(L"GUIXML_JA", os::kResourceTypeRcdata).size(), 6u);
    }
    // Comparing the data pointer shows that the first registration answers again once the second
    // has gone out of scope.
    EXPECT_EQ(os::find_resource(L"GUIXML_JA", os::kResourceTypeRcdata).data(),
              reinterpret_cast<const std::byte*>(first));
    EXPECT_THROW(os::find_resource(L"GUIXML_JA", 3), os::ResourceNotFound) << "the type counts";
    EXPECT_THROW(os::find_resource(L"GUIXML_EN", os::kResourceTypeRcdata), os::ResourceNotFound);
}

TEST(Resources, ProviderErrorsReachTheCaller) {
    os::ResourceRegistration r(L"IDR_TEST", os::kResourceTypeRcdata,
                               []() -> std::span<const std::byte> { throw std::bad_alloc(); });
    EXPECT_THROW(os::find_resource(L"idr_test", os::kResourceTypeRcdata), std::bad_alloc);
}

} // namespace
