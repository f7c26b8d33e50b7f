/*
 * Tests the licence check run at startup. The text file beside the executable is hashed, and a
 * record under the documents folder holds an agreement flag and the hash of the accepted text; the
 * dialog is shown only when the record does not match. The fixture moves the module path and the
 * documents folder into a temporary tree. start() runs one check and returns how often the dialog
 * was shown and any abort message number.
 */
#include "lustravene/eula.h"
#include "os/module.h"
#include "os/text.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace lustravene;

std::uint32_t hash_of(const std::string& text) {
    // Hashes the raw bytes, so line ends and encoding count.
    return EulaTextHash({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(EulaHash, KnownValues) {
    // The empty text's hash, 0x2143C1, is 2180033 in decimal, the value the record cases below
    // use.
    EXPECT_EQ(hash_of(""), 0x2143C1u);
    EXPECT_EQ(hash_of("abc"), 0xC99F95u);
    EXPECT_NE(hash_of("a\r\nb"), hash_of("a\nb")) << "line ends are part of the text";
}

// Decimal, 0x or $ hexadecimal and a sign are accepted, and hexadecimal wraps into 32 bits, so
// $FFFFFFFF is -1. Decimal outside the int32 range, more than 32 bits of hex, trailing characters,
// an empty text, a lone prefix or a space after the sign give the default.
TEST(EulaHash, ParseIniIntegerAsTheRecordReadsIt) {
    struct Case {
        const char* text;
        std::int32_t expected; // default 0
    } cases[] = {
        {"2180033", 2180033},
        {"0x2143C1", 2180033},
        {"$2143c1", 2180033},
        {"-1", -1},
        {"$FFFFFFFF", -1},
        {"-$10", -16},
        {"+7", 7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", 0},
        {"$1FFFFFFFF", 0},
        {"12a", 0},
        {"", 0},
        {"0x", 0},
        {"- 1", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseIniInteger(c.text, 0), c.expected) << c.text;
}

// One start of the tool: how often the dialog was shown, and how the step ended.
struct Start {
    int shown;
    // Empty when the check returned normally, otherwise the number carried by StartupAbort; 0
    // means the tool ends without a message.
    std::optional<int> abort;
    bool operator==(const Start&) const = default;
};

class ScriptedDialog : public EulaDialog {
public:
    explicit ScriptedDialog(int result) : result_(result) {}
    int ShowModal() override {
        ++shown;
        if (result_ < 0)
            throw std::runtime_error("dialog broke");
        return result_;
    }
    int shown = 0;

private:
    int result_;
};

class Eula : public ::testing::Test {
protected:
    testsupport::TempDir root{"eula"};
    fs::path tool_dir = root / "Program Files ä";
    fs::path docs = root / "Documents ä";
    fs::path record = docs / "Morvel Lustravene for Unity 5" / "AgreementInfo.dat";
    // The record lives under this documents folder, so each test writes into its own temporary
    // tree.
    testsupport::ScopedEnv docs_env{"XDG_DOCUMENTS_DIR", docs.string()};
    std::optional<os::ScopedModulePath> module;

    void SetUp() override {
        fs::create_directories(tool_dir);
        module.emplace(tool_dir / "LustraveneConfig");
    }
    void text(const std::string& bytes) { testsupport::write_text(tool_dir / "eula_ja.txt", bytes); }
    Start start(int answer) {
        ScriptedDialog dialog(answer);
        try {
            CheckEulaAcceptance(dialog);
            return {dialog.shown, std::nullopt};
        } catch (const StartupAbort& e) {
            return {dialog.shown, e.MessageNumber()};
        }
    }
};

TEST_F(Eula, AcceptedOnceUntilTheTextChanges) {
    text("第1条\r\n");
    const Start first = start(1);
    EXPECT_EQ(first.shown, 1);
    EXPECT_EQ(first.abort, std::nullopt);
    // After acceptance the record holds an EULA section with Agree=1 and the text's hash in
    // decimal.
    EXPECT_EQ(testsupport::read_text(record),
              "[EULA]\nAgree=1\nRev_ja=" + std::to_string(hash_of("第1条\r\n")) + "\n");
    EXPECT_EQ(start(2).shown, 0) << "accepted: no dialog at the next start";

    // Turning CR LF into LF changes the hash, so the earlier acceptance no longer applies, and
    // answer 2 refuses.
    text("第1条\n"); // only the line end differs
    const Start changed = start(2);
    EXPECT_EQ(changed.shown, 1);
    EXPECT_EQ(changed.abort, 0) << "refused: the tool ends without a message";
    EXPECT_NE(testsupport::read_text(record).find("Agree=1"), std::string::npos) << "refusing writes nothing";
}

TEST_F(Eula, RecordVariants) {
    text("");
    fs::create_directories(record.parent_path());
    // Section and key names match in any case, and spaces around = and comment lines are allowed.
    // A hexadecimal hash is read by its value, and any record that does not match is rewritten by
    // the accepting start.
    struct Case {
        const char* name;
        std::string record;
        int shown;
    } cases[] = {
        {"agreed, right hash", "[EULA]\nAgree=1\nRev_ja=2180033\n", 0},
        {"hash written in hexadecimal", "; note\n[eula]\nagree = 1\nREV_JA=0x2143C1\n", 0},
        {"not agreed", "[EULA]\nAgree=0\nRev_ja=2180033\n", 1},
        {"another text's hash", "[EULA]\nAgree=1\nRev_ja=13213589\n", 1},
        {"agree is no number", "[EULA]\nAgree=yes\nRev_ja=2180033\n", 1},
        {"empty record", "", 1},
    };
    for (const auto& c : cases) {
        testsupport::write_text(record, c.record);
        EXPECT_EQ(start(1).shown, c.shown) << c.name;
    }
    EXPECT_EQ(testsupport::read_text(record), "[EULA]\nAgree=1\nRev_ja=2180033\n");
    testsupport::write_text(record, "[Other]\nx=1\n[EULA]\nAgree=0\n");
    start(1);
    EXPECT_EQ(testsupport::read_text(record), "[Other]\nx=1\n[EULA]\nAgree=1\nRev_ja=2180033\n")
        << "other sections and lines stay";
}

TEST_F(Eula, OversizedTextHashesAsMinusOne) {
    // 1048576 bytes is one more than 0xFFFFF. Such a text is stored with hash -1, and the same -1
    // counts as accepted at the next start, while 1048575 bytes still hash normally.
    text(std::string(1048576, 'a'));
    EXPECT_EQ(start(1).shown, 1);
    EXPECT_NE(testsupport::read_text(record).find("Rev_ja=-1\n"), std::string::npos);
    EXPECT_EQ(start(1).shown, 0) << "the same oversized text stays accepted";
    text(std::string(1048575, 'a'));
    EXPECT_EQ(HashEulaFile(os::from_path(tool_dir / "eula_ja.txt")), hash_of(std::string(1048575, 'a')));
}

TEST_F(Eula, MissingTextIsMessageSeven) {
    // Message 7 is the catalog's missing-file error; a folder of that name fails the same way,
    // while a link to a regular file is accepted.
    EXPECT_EQ(start(1).abort, 7);
    fs::create_directories(tool_dir / "eula_ja.txt");
    EXPECT_EQ(start(1).abort, 7) << "a folder is no text";
    fs::remove(tool_dir / "eula_ja.txt");
    testsupport::write_text(root / "real text", "");
    fs::create_symlink(root / "real text", tool_dir / "eula_ja.txt");
    EXPECT_EQ(start(1).abort, std::nullopt) << "a link to a file counts";
}

TEST_F(Eula, DialogErrorsBecomeAbortZero) {
    // A dialog that throws ends the check with abort 0, after it was shown once.
    text("x");
    const Start broken = start(-1);
    EXPECT_EQ(broken.shown, 1);
    EXPECT_EQ(broken.abort, 0);
}

TEST_F(Eula, ReadOnlyRecordShowsTheDialogAtEveryStart) {
    text("old");
    start(1);
    // The record is made read-only after the first acceptance. The new text is then accepted
    // without an abort, but the failed write brings the dialog back at every start.
    ASSERT_EQ(chmod(record.c_str(), 0444), 0);
    text("new");
    EXPECT_EQ(start(1), (Start{1, std::nullopt}));
    EXPECT_EQ(start(1).shown, 1) << "the acceptance could not be stored";
    chmod(record.c_str(), 0644);
}

// Where the data folder takes no new file, the user's writable record is written in place, so an accepted
// text is not asked for again; a record the file-size limit keeps from growing keeps its bytes, and the
// dialog comes back. Run by an unprivileged user.
TEST_F(Eula, RecordInAFolderTheUserCannotWrite) {
    testsupport::TempDir base("eula ro", testsupport::reachable_temp_base());
    const fs::path tools = base / "Program Files ä";
    const fs::path documents = base / "Documents ä";
    const fs::path data = documents / "Morvel Lustravene for Unity 5";
    fs::create_directories(tools);
    fs::create_directories(data);
    testsupport::write_text(tools / "eula_ja.txt", "第1条\r\n");
    testsupport::ScopedEnv docs("XDG_DOCUMENTS_DIR", documents.string());
    module.emplace(tools / "LustraveneConfig");
    const std::string old_record = "[EULA]\nAgree=0\n";
    struct Case {
        const char* what;
        std::uintmax_t limit; // of the files the tool writes; 0: none
        std::string record;   // afterwards
        int shown_again;
    } cases[] = {
        {"written in place", 0, "[EULA]\nAgree=1\nRev_ja=" + std::to_string(hash_of("第1条\r\n")) + "\n", 0},
        {"refused by the file-size limit", 8, old_record, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::write_text(data / "AgreementInfo.dat", old_record);
        testsupport::give_to_unprivileged(base.path());
        // The data folder takes no new file, so only an in-place write of the existing record can
        // store the acceptance.
        ASSERT_EQ(chmod(data.c_str(), 0555), 0);
        EXPECT_TRUE(testsupport::run_unprivileged([&] {
            if (c.limit) {
                // With SIGXFSZ ignored, a write past the size limit fails with an error instead of
                // ending the process.
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{c.limit, c.limit};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            // Both starts run as the unprivileged user: the first must show the dialog and finish,
            // and the second shows it again only when the record was not updated.
            return start(1) == Start{1, std::nullopt} && start(1).shown == c.shown_again;
        }));
        ASSERT_EQ(chmod(data.c_str(), 0755), 0);
        EXPECT_EQ(testsupport::read_text(data / "AgreementInfo.dat"), c.record);
        EXPECT_EQ(testsupport::count_entries(data), 1);
    }
}

TEST_F(Eula, NoDataFolderMeansNoRecord) {
    // With neither the documents variable nor HOME there is no record path, so nothing is read or
    // written, and the dialog comes back at each start.
    testsupport::ScopedEnv no_docs("XDG_DOCUMENTS_DIR", std::nullopt);
    testsupport::ScopedEnv no_home("HOME", std::nullopt);
    text("x");
    EXPECT_EQ(start(1).shown, 1);
    EXPECT_EQ(AgreementFilePath(), L"");
    EXPECT_EQ(start(1).shown, 1) << "nothing was stored anywhere";
    EXPECT_FALSE(ReadIniBool("EULA", "Agree"));
    EXPECT_FALSE(fs::exists("/AgreementInfo.dat"));
}

TEST_F(Eula, UnreadableTextHashesAsEmpty) {
    // A missing file or a folder hashes like the empty text.
    EXPECT_EQ(HashEulaFile(os::from_path(tool_dir / "missing")), 0x2143C1u);
    EXPECT_EQ(HashEulaFile(os::from_path(tool_dir)), 0x2143C1u) << "a folder does not open";
}

} // namespace
