/*
 * Tests window-message channels. A WindowMessageChannel owns a handle. send_message blocks until a
 * dispatch call on that channel has run the handler, and returns the handler's result, or nullopt
 * when no answer comes. The cases are the zero handle, a closed channel, a handler that throws,
 * and clients that connect but never send.
 */
#include "os/window_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

TEST(WindowMessage, HandleZeroAndUnknownWindowsNeverConnect) {
    // Handle 0 names no channel, so the send fails without waiting.
    EXPECT_EQ(os::send_message(0, 0x8065, 0, 0), std::nullopt);
    os::WindowHandle unused;
    {
        os::WindowMessageChannel gone;
        ASSERT_TRUE(gone.valid());
        // The handle is kept past the channel's scope to show that it stops answering once the
        // channel is destroyed.
        unused = gone.handle();
    }
    EXPECT_EQ(os::send_message(unused, 0x8065, 0, 0), std::nullopt) << "the channel closed with its window";
    EXPECT_FALSE(os::WindowMessageChannel(0).valid());
}

TEST(WindowMessage, SenderWaitsUntilTheWindowHasHandledTheMessage) {
    os::WindowMessageChannel window;
    ASSERT_TRUE(window.valid());
    EXPECT_NE(window.handle(), 0u);
    // A second channel on a handle already in use is refused.
    EXPECT_FALSE(os::WindowMessageChannel(window.handle()).valid()) << "one window per id";

    std::atomic<bool> handled{false};
    os::WindowMessage received;
    std::thread receiver([&] {
        window.dispatch_next(
            [&](const os::WindowMessage& m) {
                received = m;
                // Sleeping before the flag is set makes a send that returns early show up as
                // handled still false.
                std::this_thread::sleep_for(200ms);
                handled = true;
                return std::int64_t{-7};
            },
            10s);
    });
    // An all-ones wparam and a negative lparam check that both values arrive at full width and
    // with their sign.
    const auto answer = os::send_message(window.handle(), 0x8065, 0xFFFFFFFFFFFFFFFFu, -2);
    EXPECT_TRUE(handled) << "the send returned before the handler had finished";
    receiver.join();
    EXPECT_EQ(answer, -7);
    EXPECT_EQ(received.message, 0x8065u);
    EXPECT_EQ(received.wparam, 0xFFFFFFFFFFFFFFFFu);
    EXPECT_EQ(received.lparam, -2);
}

TEST(WindowMessage, HandlerErrorReleasesTheSender) {
    os::WindowMessageChannel window;
    ASSERT_TRUE(window.valid());
    std::thread receiver([&] {
        EXPECT_THROW(
            window.dispatch_next(
                [](const os::WindowMessage&) -> std::int64_t { throw std::runtime_error("x"); }, 10s),
            std::runtime_error);
    });
    // When the handler throws, the sender gets nullopt instead of waiting, and the exception
    // leaves dispatch_next in the receiving thread.
    EXPECT_EQ(os::send_message(window.handle(), 1, 0, 0), std::nullopt);
    receiver.join();
}

TEST(WindowMessage, SilentOrAbsentSendersDoNotHoldTheWindow) {
    os::WindowMessageChannel window;
    ASSERT_TRUE(window.valid());
    int calls = 0;
    const auto handler = [&](const os::WindowMessage&) { return std::int64_t{++calls}; };
    // dispatch answers false at once when no client waits; dispatch_next answers false once its
    // timeout has passed.
    EXPECT_FALSE(window.dispatch(handler)) << "nobody waits: no blocking";
    EXPECT_FALSE(window.dispatch_next(handler, 10ms));

    // A client that connects and says nothing is dropped after a while.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    char name[32];
    // Builds the channel's socket name from its handle, written as eight hex digits.
    const int length = std::snprintf(name, sizeof name, "brevok-window-%08x", window.handle());
    // sun_path[0] stays zero from the value-initialisation, which puts the name in the Linux
    // abstract namespace; the length counts that zero and the name, with no terminator.
    std::memcpy(address.sun_path + 1, name, static_cast<std::size_t>(length));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)),
              0);
    // The silent connection must not lead to a handler call: dispatch_next answers false and calls
    // stays 0.
    EXPECT_FALSE(window.dispatch_next(handler, 5s));
    ::close(fd);
    EXPECT_EQ(calls, 0);
}

} // namespace
