// brevokepext: the extension of the product's setup program.
//
// The setup program loads the library (brevokepext.so) and calls its one export, EXEpressExtensionW, at
// points of its work, each named by an event code. The extension acts on two events of the product's
// removal: it refuses to go on while the Unity editor runs, and it has the configuration tool take Brevok
// out of the editor again. Each call stands alone; the library keeps no state between calls.
#pragma once

#include <cstdint>

// The record that the setup program passes; its layout is the host's. The path pointer keeps its offset and
// is as wide as a pointer (8 bytes on 64-bit systems).
struct ExtensionEvent {
    std::uint32_t size;   // bytes in the record as the host made it; records below 48 bytes are refused
    std::uint32_t event;  // what the setup program is doing
    std::uint32_t owner;  // the host's window: owner of a message box
    std::uint32_t unused; // not read
    // A file in the installation folder, UTF-16, NUL-terminated; the configuration tool is looked for
    // in its folder.
    const char16_t* path;
};

namespace brevokepext {

// A record smaller than this is not trusted: the setup program is told to stop.
inline constexpr std::uint32_t kMinimumEventSize = 48;

// The events the extension acts on; every other code is answered with kContinue and nothing else.
// Before the removal: refused while the editor runs.
inline constexpr std::uint32_t kEventRemovalCheck = 2000;
// During the removal: the configuration tool beside the setup file runs with "/Unregister".
inline constexpr std::uint32_t kEventRemoval = 2003;

// Answers to the setup program.
inline constexpr int kContinue = 0;
inline constexpr int kStop = 1;

} // namespace brevokepext

// The extension's entry: kStop tells the setup program to stop, kContinue to go on. A null record or one
// below kMinimumEventSize bytes gives kStop and nothing else is read from it.
extern "C" __attribute__((visibility("default"))) int EXEpressExtensionW(const ExtensionEvent* event) noexcept;
