// Process-wide run-time set-up of the console programs.
#pragma once

namespace os {

// Selects a UTF-8 locale for all categories, so wide text written to the console and to files reaches
// them as UTF-8 (the original selected the Japanese code page). Falls back to "C.UTF-8", then leaves the
// "C" locale in place. Returns true when a UTF-8 locale is active.
bool init_utf8_locale();

// Takes the current folder out of the shared-library search order. On Linux the loader never searches
// the current folder unless told to, so there is nothing to do; kept so the start-up reads the same on
// every platform.
void remove_current_dir_from_library_search();

} // namespace os
