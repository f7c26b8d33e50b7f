// The converter's procedure: take the call when every rule passes and the conversion succeeds, otherwise
// hand it, unchanged, to the outside tool kept beside the converter as "PVRTexTool_org.exe".
#pragma once

#include "brevok/mutex.h"

#include <optional>
#include <string>

struct BrevokSettings;
struct CONVERT_OPTIONS;

// Carries a debug request from main_proc to the hand-over: repaint the source PNG before the outside tool
// reads it ("DebugConvertOnRedirect").
struct BREVOK_SRCCONV {
    bool debug_convert_on_redirect = true;
    std::wstring source_png;
};

// True when the output file was written (the call is handled); false to decline it.
bool main_proc(int argc, wchar_t** argv, BREVOK_SRCCONV& srcconv);

// Runs the outside tool from the folder of argv[0] (of Brevok's own executable when argv[0] is a bare name)
// with argv[1..] exactly as received and returns its exit code; -1 when it is missing, cannot be started,
// or its exit code cannot be read. Without a PVRTexTool_org.exe there, a file at Brevok's own name that is
// not Brevok (the outside tool, put back by a removal during the call) takes the call. A start that finds
// the file gone or open for writing, or Brevok at its own name where the folder changed meanwhile, looks
// at the folder again (a few times at most, well under a second): the call goes to whatever is the outside
// tool then, and -1 only when neither name holds one. Never throws: where memory is too short to look or
// to start, the tool takes this process's place (and its exit code is the process's).
int call_original(int argc, wchar_t** argv, BREVOK_SRCCONV& srcconv);

// How the conversion of an eligible call ended.
enum class ConvertOutcome {
    Converted,        // the texture was written: the call is handled
    Declined,         // the outside tool takes the call (the settings' rules, or a failed encode)
    SourceUnreadable, // the same, and the source could not be decoded: it is not one to repaint
};

// The conversion of an eligible call: decode, size and alpha rules, encode. `init_lock` is the held lock on
// "BrevokInitializeMutex"; the conversion releases it once decoding is done. `limit` is the largest side
// allowed, negative for no limit of its own; a side above what the texture library takes is refused in any
// case, before the image is decoded.
ConvertOutcome convert_texture(const BrevokSettings& settings, const CONVERT_OPTIONS& options, int limit,
                               std::optional<BrevokLock>& init_lock);

// Whether the paths of a call can only be handed over: an input that is no regular file (a FIFO, device or
// folder, through links too, or nothing at all), or an output that exists as something other than a
// regular file. Such a call is known from its command line alone, so it need not wait for the lock.
bool special_input(const wchar_t* input);
bool special_output(const wchar_t* output);

// Paints the source PNG green and writes it back, so textures made by the outside tool stand out.
// True when the file was rewritten.
bool convert_source_png(const std::wstring& path);
