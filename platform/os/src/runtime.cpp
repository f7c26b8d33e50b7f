/*
 * Switches the C locale to one with a UTF-8 codeset, trying the environment's locale, then
 * C.UTF-8. Otherwise it settles on "C" and returns false.
 */
#include "os/runtime.h"

#include <clocale>
#include <cstring>
#include <langinfo.h>

namespace os {

bool init_utf8_locale() {
    auto is_utf8 = [] {
        const char* codeset = nl_langinfo(CODESET);
        return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    };
    if (std::setlocale(LC_ALL, "") && is_utf8())
        return true;
    if (std::setlocale(LC_ALL, "C.UTF-8") && is_utf8())
        return true;
    std::setlocale(LC_ALL, "C");
    return false;
}

void remove_current_dir_from_library_search() {}

} // namespace os
