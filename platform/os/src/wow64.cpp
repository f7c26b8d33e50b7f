/*
 * Keeps only a per-thread flag that the disable and revert calls save and restore; no redirection
 * happens, and each call reports success.
 */
#include "os/wow64.h"

namespace os {

namespace {
thread_local bool redirection_enabled = true;
}

bool wow64_disable_redirection(Wow64RedirectionState& previous) {
    previous.enabled = redirection_enabled;
    redirection_enabled = false;
    return true;
}

bool wow64_revert_redirection(const Wow64RedirectionState& previous) {
    redirection_enabled = previous.enabled;
    return true;
}

bool wow64_redirection_enabled() {
    return redirection_enabled;
}

} // namespace os
