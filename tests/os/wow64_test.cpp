/*
 * Tests that Wow64RedirectionOff guards turn redirection off for the current thread only, that a
 * nested guard puts back the state it found, and that leaving by an exception restores it too.
 */
#include "os/wow64.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

TEST(Wow64, RedirectionIsPerThreadAndComesBackOnEveryWayOut) {
    ASSERT_TRUE(os::wow64_redirection_enabled());
    try {
        os::Wow64RedirectionOff off;
        EXPECT_FALSE(os::wow64_redirection_enabled());
        {
            os::Wow64RedirectionOff nested;
            EXPECT_FALSE(os::wow64_redirection_enabled());
        }
        EXPECT_FALSE(os::wow64_redirection_enabled()) << "the nested guard restores the state it found";
        bool other_thread = false;
        // A new thread still sees redirection on while this thread holds two guards.
        std::thread([&] { other_thread = os::wow64_redirection_enabled(); }).join();
        EXPECT_TRUE(other_thread);
        throw std::runtime_error("leave by an error");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(os::wow64_redirection_enabled());
}

} // namespace
