#include "brevokepext/extension.h"

#include "brevokepext/removal.h"
#include "os/message_box.h"
#include "os/text.h"

#include <cstddef>
#include <cstring>
#include <string>

// The host reads these offsets whatever the compiler would choose.
static_assert(offsetof(ExtensionEvent, size) == 0);
static_assert(offsetof(ExtensionEvent, event) == 4);
static_assert(offsetof(ExtensionEvent, owner) == 8);
static_assert(offsetof(ExtensionEvent, path) == 16);
static_assert(sizeof(ExtensionEvent) <= brevokepext::kMinimumEventSize);

namespace brevokepext {

namespace {

constexpr wchar_t kEditorRunningText[] = L"Unityを終了した状態で実行してください。";
constexpr wchar_t kEditorRunningCaption[] = L"アンインストール";

int on_removal_check(const ExtensionEvent& event) {
    if (!IsUnityRunning())
        return kContinue;
    os::message_box(event.owner, kEditorRunningText, kEditorRunningCaption, os::MB_OK | os::MB_ICONERROR);
    return kStop;
}

// The tool's result does not matter: a tool that is missing, fails or hangs must not stop the removal.
int on_removal(const ExtensionEvent& event) {
    if (!event.path)
        return kContinue;
    const std::u16string_view setup_file(event.path);
    if (const auto tool = ConfigToolBeside(os::to_path(os::wide_from_utf16(setup_file))))
        RunConfigUnregister(*tool);
    return kContinue;
}

} // namespace

} // namespace brevokepext

int EXEpressExtensionW(const ExtensionEvent* event) noexcept {
    using namespace brevokepext;
    if (!event)
        return kStop;
    // Only the size field is known to be there until the size says more.
    std::uint32_t size = 0;
    std::memcpy(&size, event, sizeof size);
    if (size < kMinimumEventSize)
        return kStop;
    try {
        switch (event->event) {
        case kEventRemovalCheck:
            return on_removal_check(*event);
        case kEventRemoval:
            return on_removal(*event);
        default:
            return kContinue;
        }
    } catch (...) {
        // Nothing may escape into the host. A failure here (out of memory) leaves the removal to go on, as
        // a process list that cannot be read or a tool that cannot be started does.
        return kContinue;
    }
}
