// Acceptance of the end-user licence agreement.
//
// The agreement is eula_ja.txt beside the tool's executable, whatever the interface language. A 24-bit
// hash of its bytes names the revision. The acceptance record AgreementInfo.dat in the data folder, an INI
// file, keeps in section "EULA" the key "Agree" (1 when accepted) and "Rev_ja" (the hash accepted, as
// signed decimal). When the record does not show an agreement to the present text, the agreement dialog is
// shown; accepting records it, anything else ends the tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <string>

namespace lustravene {

inline constexpr wchar_t kEulaTextName[] = L"eula_ja.txt";
inline constexpr wchar_t kAgreementFileName[] = L"AgreementInfo.dat";
// Texts up to this size are hashed; a larger one gets kEulaHashUnavailable.
inline constexpr std::uint64_t kMaxEulaTextSize = 0xFFFFF;
inline constexpr std::uint32_t kEulaHashUnavailable = 0xFFFFFFFF;

// The failure signal of the acceptance step: the catalogue message to show (7: the text file is missing;
// 0: not accepted, show nothing). The tool ends after it.
class StartupAbort : public std::exception {
public:
    explicit StartupAbort(int message_number) : message_number_(message_number) {}
    int MessageNumber() const { return message_number_; }
    const char* what() const noexcept override { return "start-up aborted"; }

private:
    int message_number_;
};

// The agreement dialog, shown modally; the window layer provides it.
class EulaDialog {
public:
    virtual ~EulaDialog() = default;
    // 1 when the user accepted; anything else refuses.
    virtual int ShowModal() = 0;
};

// The program's own check value over the bytes, 0 .. 0xFFFFFF (each byte enters the register at bits 8 to
// 15, so no library CRC gives the same values). The empty text gives 0x2143C1.
std::uint32_t EulaTextHash(std::span<const std::uint8_t> bytes);

// The hash of the text file: kEulaHashUnavailable for a text over kMaxEulaTextSize or when memory runs
// out; the hash of the empty text when the file does not open or its read fails.
std::uint32_t HashEulaFile(const std::wstring& path);

// The path of the acceptance record; empty until CheckEulaAcceptance has set it, and empty when there is
// no data folder (the record is then not used: reads give false and 0, writes are dropped).
const std::wstring& AgreementFilePath();

// The record's keys. Reads give false / 0 when the file is missing, the key is absent or its value is no
// integer; writes happen only when the file exists. No error leaves them.
bool ReadIniBool(const char* section, const char* key);
void WriteIniBool(const char* section, const char* key, bool value);
std::int32_t ReadIniInt(const char* section, const char* key);
void WriteIniInt(const char* section, const char* key, std::int32_t value);

// An INI integer as the original's class library reads it: an optional sign, then decimal digits or,
// after "$" or "0x", hexadecimal ones (up to 32 bits, taken as signed); `def` for anything else or for
// a decimal value beyond 32 bits.
std::int32_t ParseIniInteger(std::string_view text, std::int32_t def);

// Returns when the present text is accepted, before or during this call; otherwise raises StartupAbort.
// Prepares the record (creates the data folder and an empty record when missing), hashes the text, and
// shows `dialog` when the record does not show an agreement to it.
void CheckEulaAcceptance(EulaDialog& dialog);

} // namespace lustravene
