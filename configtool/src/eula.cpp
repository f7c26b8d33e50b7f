/*
 * Checks at startup that the user has accepted the licence text beside the executable.
 * CheckEulaAcceptance sets the process-wide record path under the data folder, creates an empty
 * record if none exists, and hashes the text file. It then compares the hash with the stored Agree
 * flag and Rev_ja value; on a mismatch it shows the dialog and stores the new values once the user
 * accepts. The ini reads and writes use that path and do nothing while no record file exists, so
 * they depend on the path being set up first. A failed start ends in StartupAbort: 7 for missing
 * text, 0 when the user declines or on any other error.
 */
#include "lustravene/eula.h"

#include "lustravene/app.h"
#include "lustravene/file_stream.h"
#include "os/ini_file.h"
#include "os/text.h"

#include <charconv>
#include <memory>
#include <new>

namespace lustravene {

namespace fs = std::filesystem;

namespace {

// Empty until CheckEulaAcceptance sets it.
std::wstring& agreement_file_path() {
    static std::wstring path;
    return path;
}

// Where the record lives now: nothing without a path, and only when a file is there (links followed).
bool record_exists() {
    const std::wstring& path = agreement_file_path();
    return !path.empty() && SimpleFileStream::Exists(path, true);
}

} // namespace

// A bitwise shift-register hash: each byte is folded into bits 8 to 15 and then shifted through
// eight steps. The result is masked to 24 bits so it fits a positive int32 when stored; an empty
// input gives 0x2143C1.
std::uint32_t EulaTextHash(std::span<const std::uint8_t> bytes) {
    std::uint32_t h = 0x822143C1u;
    for (std::uint8_t b : bytes) {
        h ^= static_cast<std::uint32_t>(b) << 8;
        for (int bit = 0; bit < 8; ++bit)
            h = (h & 0x80000000u) ? (h << 1) ^ 0x11020101u : h << 1;
    }
    return h & 0xFFFFFFu;
}

std::uint32_t HashEulaFile(const std::wstring& path) {
    std::uint32_t hash = kEulaHashUnavailable;
    SimpleFileStream stream;
    try {
        stream.Open(path, 0, 0);
        const std::int64_t size = stream.GetSize();
        // A file larger than kMaxEulaTextSize keeps the unavailable hash.
        if (size >= 0 && static_cast<std::uint64_t>(size) <= kMaxEulaTextSize) {
            std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[static_cast<std::size_t>(size) + 1]);
            int read = 0;
            stream.Read(buffer.get(), static_cast<int>(size), read);
            // Only the bytes actually read are hashed.
            hash = EulaTextHash(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(read)));
        }
    } catch (...) {
        // Memory ran out: the hash stays unavailable.
    }
    // Closed outside the try so the file is released even after a failed allocation.
    stream.Close();
    return hash;
}

const std::wstring& AgreementFilePath() {
    return agreement_file_path();
}

// Accepts an optional sign, then decimal digits or hex digits after $ or 0x; empty digits,
// trailing text or an out-of-range value give def. Examples: "$FFFFFFFF" gives -1, "2147483648"
// gives def, and "-2147483648" gives INT32_MIN.
std::int32_t ParseIniInteger(std::string_view text, std::int32_t def) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (!text.empty() && text[0] == '$') {
        base = 16;
        text.remove_prefix(1);
    } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return def;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (ec != std::errc() || end != text.data() + text.size())
        return def;
    if (base == 16) {
        if (magnitude > 0xFFFFFFFFu)
            return def;
        // Hexadecimal values are 32-bit patterns: $FFFFFFFF is -1.
        const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(magnitude));
        // Negation is done in unsigned arithmetic and wraps, so "-$80000000" gives INT32_MIN
        // without signed overflow.
        return negative ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(value)) : value;
    }
    // The negative limit is one larger so that INT32_MIN can be reached.
    if (magnitude > (negative ? 2147483648ull : 2147483647ull))
        return def;
    return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                    : static_cast<std::int32_t>(magnitude);
}

bool ReadIniBool(const char* section, const char* key) {
    return ReadIniInt(section, key) != 0;
}

void WriteIniBool(const char* section, const char* key, bool value) {
    WriteIniInt(section, key, value ? 1 : 0);
}

// Every failure (null names, no record, a missing key, bad text, a thrown error) reads as 0, so a
// lost record means not agreed.
std::int32_t ReadIniInt(const char* section, const char* key) {
    try {
        if (!section || !key || !record_exists())
            return 0;
        const auto value = os::ini_read(os::to_path(agreement_file_path()), section, key);
        return value ? ParseIniInteger(*value, 0) : 0;
    } catch (...) {
        return 0;
    }
}

// Writes only into a record that already exists; it never creates one.
void WriteIniInt(const char* section, const char* key, std::int32_t value) {
    try {
        if (section && key && record_exists())
            os::ini_write(os::to_path(agreement_file_path()), section, key, std::to_string(value));
    } catch (...) {
        // A record that cannot be written is not an error: the dialog comes back at the next start.
    }
}

void CheckEulaAcceptance(EulaDialog& dialog) {
    // 1. The record. Without a data folder there is none (never a file at the file-system root).
    const auto data_folder = GetDataFolder();
    // Reset on each call. Without a data folder the path is empty, record_exists is false and
    // Agree reads as false, so the dialog is shown at every start.
    agreement_file_path() = data_folder ? os::from_path(*data_folder / os::to_path(kAgreementFileName)) : L"";
    if (data_folder) {
        std::error_code ec;
        // Errors are ignored here; if the folder cannot be made, the open below fails and later
        // reads give 0.
        fs::create_directories(*data_folder, ec);
        if (!SimpleFileStream::Exists(agreement_file_path(), true)) {
            SimpleFileStream record;
            // Mode 1 creates an empty record, and only when no regular file is there, so an
            // existing record is never truncated.
            record.Open(agreement_file_path(), 1, 2);
            record.Close();
        }
    }

    // 2-3. The text.
    const std::wstring text_path = os::from_path(GetPathBesideExe(kEulaTextName));
    if (!SimpleFileStream::Exists(text_path, true))
        throw StartupAbort(7);

    // 4. Its hash.
    const std::uint32_t hash = HashEulaFile(text_path);

    // 5-7. The record, then the dialog.
    try {
        const bool agreed = ReadIniBool("EULA", "Agree");
        const std::int32_t stored = ReadIniInt("EULA", "Rev_ja");
        // The hash is compared as its int32 bit pattern; being 24 bits, it is stored as a positive
        // value.
        if (stored == static_cast<std::int32_t>(hash) && agreed)
            return;
        // Only a modal result of 1 counts as acceptance.
        if (dialog.ShowModal() != 1)
            throw StartupAbort(0);
        WriteIniBool("EULA", "Agree", true);
        WriteIniInt("EULA", "Rev_ja", static_cast<std::int32_t>(hash));
    } catch (const StartupAbort&) {
        throw;
    } catch (...) {
        throw StartupAbort(0);
    }
}

} // namespace lustravene
