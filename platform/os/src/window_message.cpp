/*
 * Carries window messages between processes over Unix stream sockets in the abstract namespace,
 * one address per window handle. A sender connects, writes a 20-byte message (32-bit id, 64-bit
 * wparam and lparam, host byte order) and waits for an 8-byte result. A channel listens on a
 * random or given handle and answers one connection per dispatch by running the handler. Each
 * connection carries exactly one message.
 */
#include "os/window_message.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace os {

namespace {

// Sizes must match the put and take sequences in send_message and dispatch.
constexpr std::size_t kMessageBytes = 4 + 8 + 8;
constexpr std::size_t kReplyBytes = 8;
constexpr int kMessageReadTimeoutMs = 1000;

// Abstract address: a leading NUL, then the name (no terminator; the length says where it ends).
socklen_t make_address(WindowHandle id, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    char name[32];
    // The handle is cut to unsigned and printed as at least eight hex digits after a fixed prefix.
    const int length = std::snprintf(name, sizeof name, "brevok-window-%08x", static_cast<unsigned>(id));
    std::memcpy(address.sun_path + 1, name, static_cast<std::size_t>(length));
    // The length covers the leading NUL and the name but no terminator; sender and listener must
    // compute the same name.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(length));
}

// Closes its descriptor when it goes out of scope; copying is disabled so only one owner closes
// it.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero return would otherwise loop forever.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes; with a timeout (ms, -1 for none) for each wait.
bool read_all(int fd, unsigned char* data, std::size_t size, int timeout_ms) {
    while (size > 0) {
        pollfd p{fd, POLLIN, 0};
        // The timeout restarts for each wait, so a peer that trickles bytes can take longer in
        // total.
        const int ready = ::poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the peer closed before all bytes arrived.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

template <typename T> void put(unsigned char*& out, T value) {
    // Values go in host byte order and layout, so both ends must agree on them.
    std::memcpy(out, &value, sizeof value);
    out += sizeof value;
}

template <typename T> T take(const unsigned char*& in) {
    T value;
    std::memcpy(&value, in, sizeof value);
    in += sizeof value;
    return value;
}

} // namespace

std::optional<std::int64_t> send_message(WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                                         std::int64_t lparam) {
    // Handle 0 is never bound by a channel, so it names no window.
    if (window == 0)
        return std::nullopt;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return std::nullopt;
    sockaddr_un address;
    const socklen_t length = make_address(window, address);
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return std::nullopt;

    unsigned char buffer[kMessageBytes];
    unsigned char* out = buffer;
    put(out, message);
    put(out, wparam);
    put(out, lparam);
    if (!write_all(fd.get(), buffer, sizeof buffer))
        return std::nullopt;
    unsigned char reply[kReplyBytes];
    // Blocks without a limit until the receiver replies or closes.
    if (!read_all(fd.get(), reply, sizeof reply, -1))
        return std::nullopt;
    const unsigned char* in = reply;
    return take<std::int64_t>(in);
}

WindowMessageChannel::WindowMessageChannel() {
    std::random_device seed;
    std::mt19937 random(seed());
    // Tries up to 64 random non-zero handles; binding fails while another socket holds a name. If
    // all attempts fail, the channel stays unbound and dispatch returns false.
    for (int attempt = 0; attempt < 64 && fd_ < 0; ++attempt) {
        const auto id = static_cast<WindowHandle>(random());
        if (id != 0)
            bind_to(id);
    }
}

WindowMessageChannel::WindowMessageChannel(WindowHandle id) {
    if (id != 0)
        bind_to(id);
}

WindowMessageChannel::~WindowMessageChannel() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool WindowMessageChannel::bind_to(WindowHandle id) {
    // Non-blocking, so accept in dispatch returns at once when no client waits.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    sockaddr_un address;
    const socklen_t length = make_address(id, address);
    // Abstract names vanish when the socket closes, leaving no file to remove.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    id_ = id;
    return true;
}

bool WindowMessageChannel::dispatch(const Handler& handler) {
    if (fd_ < 0)
        return false;
    int client;
    do {
        client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR);
    if (client < 0)
        return false;
    Fd connection(client);
    unsigned char buffer[kMessageBytes];
    // A client that connects but doesn't send within the timeout is dropped, freeing the caller's
    // loop.
    if (!read_all(connection.get(), buffer, sizeof buffer, kMessageReadTimeoutMs))
        return false;
    const unsigned char* in = buffer;
    WindowMessage message;
    message.message = take<std::uint32_t>(in);
    message.wparam = take<std::uint64_t>(in);
    message.lparam = take<std::int64_t>(in);
    const std::int64_t result = handler(message);
    unsigned char reply[kReplyBytes];
    unsigned char* out = reply;
    put(out, result);
    // A failed reply is ignored: the handler has already run, so the call still returns true.
    write_all(connection.get(), reply, sizeof reply);
    return true;
}

bool WindowMessageChannel::dispatch_next(const Handler& handler, std::chrono::milliseconds timeout) {
    if (fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    // False covers a timeout, a poll error and a failed accept or read alike.
    return ready > 0 && dispatch(handler);
}

} // namespace os
