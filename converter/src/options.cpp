/*
 * Checks a texture tool command line against the few switches Brevok can convert and records what
 * it finds in CONVERT_OPTIONS. A call is eligible only when no argument is rejected and it names a
 * listed format, a ".png" input and a ".pvr" output. A quality switch must name a level that the
 * settings switch on. The BrevokSetting overload reads the settings and then uses the same rules,
 * and is_parent_unity checks which program started the process.
 */
#include "converter/options.h"

#include "brevok/setting.h"
#include "converter/settings.h"
#include "os/process.h"
#include "os/text.h"

#include <string_view>

namespace {

// Both tables end in nullptr, which is where find_in_table stops.
constexpr const wchar_t* sg_valid_format_tbl[] = {L"PVRTC1_4", L"PVRTC1_4_RGB", nullptr};
// Each quality level is also the settings key that switches it on or off.
constexpr const wchar_t* sg_valid_quality_tbl[] = {L"pvrtcfast", L"pvrtcnormal", L"pvrtcbest", nullptr};

// Returns the table's own spelling, not the caller's text, so the result can be used as a settings
// key.
const wchar_t* find_in_table(const wchar_t* const* table, std::wstring_view value) {
    for (; *table; ++table) {
        if (os::iequals_ascii(*table, value))
            return *table;
    }
    return nullptr;
}

// True when the text from the last "." on equals `ext`, ignoring letter case.
bool has_extension(std::wstring_view path, std::wstring_view ext) {
    // For "tex.PNG" the last dot gives ".PNG", which matches ".png". For "x.png.bak" it gives
    // ".bak", and a name with no dot never matches.
    const size_t dot = path.rfind(L'.');
    return dot != std::wstring_view::npos && os::iequals_ascii(path.substr(dot), ext);
}

} // namespace

bool parse_options(BrevokSetting& setting, int argc, wchar_t** argv, CONVERT_OPTIONS* options) {
    return parse_options(read_settings(setting), argc, argv, options);
}

bool parse_options(const BrevokSettings& settings, int argc, wchar_t** argv, CONVERT_OPTIONS* options) {
    // Without at least one argument after the program name there is nothing to convert.
    if (argc < 2 || !argv || !options)
        return false;
    bool rejected = false;
    bool format_ok = false;
    bool input_ok = false;
    bool output_ok = false;

    for (int i = 1; i < argc; ++i) {
        const std::wstring_view arg = argv[i] ? argv[i] : L"";
        // A null next argument counts as missing, so a value switch before it falls through to the
        // final else and rejects the call.
        const bool has_next = i + 1 < argc && argv[i + 1];
        const wchar_t* next = has_next ? argv[i + 1] : nullptr;

        if (arg.empty() || arg[0] != L'-') {
            rejected = true;
        } else if (os::iequals_ascii(arg, L"-shh")) {
            options->shh = 1;
        } else if (os::iequals_ascii(arg, L"-flip") && has_next && os::iequals_ascii(next, L"y")) {
            options->flip = 1;
            ++i;
        } else if (os::iequals_ascii(arg, L"-l")) {
            options->l = 1;
        } else if (os::iequals_ascii(arg, L"-f") && has_next) {
            // The value is stored before it is checked, so a rejected call still reports what it
            // asked for.
            options->format = next;
            if (find_in_table(sg_valid_format_tbl, next)) {
                format_ok = true;
                ++i;
            } else {
                rejected = true;
            }
        } else if (os::iequals_ascii(arg, L"-q") && has_next) {
            options->quality = next;
            // The gate reads the table's own spelling, so "-q PVRTCBEST" obeys a switched-off "pvrtcbest".
            const wchar_t* level = find_in_table(sg_valid_quality_tbl, next);
            const int* enabled = level ? settings.find(level) : nullptr;
            if (enabled && *enabled != 0)
                ++i;
            else
                rejected = true;
        } else if (os::iequals_ascii(arg, L"-i") && has_next) {
            // main_proc takes options.input for the source repaint even from a rejected call,
            // which is why it is stored first.
            options->input = next;
            if (has_extension(next, L".png")) {
                input_ok = true;
                ++i;
            } else {
                rejected = true;
            }
        } else if (os::iequals_ascii(arg, L"-o") && has_next) {
            options->output = next;
            if (has_extension(next, L".pvr")) {
                output_ok = true;
                ++i;
            } else {
                rejected = true;
            }
        } else {
            rejected = true;
        }
    }
    // "-q" is optional. For example, "-f PVRTC1_4 -i a.png -o b.pvr" is accepted, and so is the
    // same line with "-shh" or "-l" added.
    return !rejected && format_ok && input_ok && output_ok;
}

bool is_parent_unity() {
    try {
        const auto image = os::parent_process_image();
        // Only the file name is compared, exactly and with its case.
        return image && image->filename() == "Unity.exe";
    } catch (...) {
        return false;
    }
}
