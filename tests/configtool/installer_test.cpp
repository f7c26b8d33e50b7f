/*
 * Tests the engine that swaps Brevok in for the tool and back, InstallConverterFiles and
 * UninstallConverterFiles, along with its report texts and its elevated launch. The Engine fixture
 * builds a ToolFolder, registers a Brevok image as the embedded resource, and routes file work
 * through FaultyFiles so a single step can fail. snapshot() records the tools folder, so failure
 * cases can demand it unchanged. The tests cover permissions, refusals when both names reach one
 * file, the hard-link and copy paths, temporary leftovers, locking and removal. TearDown expects
 * WOW64 redirection to be back on after every test.
 */
#include "lustravene/installer.h"
#include "os/file_system.h"
#include "os/folder_lock.h"
#include "os/message_box.h"
#include "os/module.h"
#include "os/resources.h"
#include "os/text.h"
#include "os/wow64.h"
#include "tool_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <new>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace lustravene;
using namespace std::chrono_literals;
using configtest::brevok_stub;
using configtest::outside_tool_script;

// Makes single steps of the engine's file work fail.
class FaultyFiles : public os::FileSystem {
public:
    // Each optional fault fires only for an equal path; left empty, the call goes to the real file
    // system.
    std::optional<fs::path> fail_remove_of;
    std::optional<fs::path> fail_rename_from; // a path, or the tool path for the final rename of a temp file
    std::optional<std::errc> link_error;      // the hard link fails with this
    std::optional<fs::path> fail_status_of;   // the status query of this path fails
    // Lets a test change the disk just before a query sees it, for example by moving a file away.
    std::function<void(const fs::path&)> before_status; // runs before each status query
    bool fail_final_rename = false;
    bool fail_create = false;
    std::optional<fs::path> fail_create_of; // only the new file for this path cannot be created
    bool fail_write = false;
    bool fail_close = false;

    // A forced failure reports io_error with file_type::none instead of querying the disk.
    fs::file_status status(const fs::path& path, std::error_code& ec) override {
        if (before_status)
            before_status(path);
        if (fail_status_of == path) {
            ec = std::make_error_code(std::errc::io_error);
            return fs::file_status(fs::file_type::none);
        }
        return os::FileSystem::status(path, ec);
    }
    // A set link_error fails every link, whatever the paths.
    void link(const fs::path& from, const fs::path& to, std::error_code& ec) override {
        if (link_error) {
            ec = std::make_error_code(*link_error);
            return;
        }
        os::FileSystem::link(from, to, ec);
    }

    bool remove(const fs::path& path, std::error_code& ec) override {
        if (fail_remove_of == path) {
            ec = std::make_error_code(std::errc::permission_denied);
            return false;
        }
        return os::FileSystem::remove(path, ec);
    }
    void rename(const fs::path& from, const fs::path& to, std::error_code& ec) override {
        if (fail_rename_from == from) {
            ec = std::make_error_code(std::errc::permission_denied);
            return;
        }
        os::FileSystem::rename(from, to, ec);
    }
    // Creation faults fire before any real file exists, so they leave nothing on disk. Otherwise
    // the real replacement is wrapped so write, close and commit can fail later.
    std::unique_ptr<os::PendingFile> create_replacement(const fs::path& target,
                                                        std::optional<fs::perms> perms,
                                                        os::ReplacementFile::Links links,
                                                        std::error_code& ec) override {
        if (fail_create || fail_create_of == target) {
            ec = std::make_error_code(std::errc::permission_denied);
            return nullptr;
        }
        struct Pending : os::PendingFile {
            std::unique_ptr<os::PendingFile> real;
            const FaultyFiles& faults;
            Pending(std::unique_ptr<os::PendingFile> r, const FaultyFiles& f)
                : real(std::move(r)), faults(f) {}
            bool write(const void* data, std::size_t size) override {
                if (faults.fail_write) // a short write: some bytes reach the disk
                    return real->write(data, size / 2) && false;
                return real->write(data, size);
            }
            // The real close runs first, so the file is closed even when a failure is reported.
            bool close() override { return real->close() && !faults.fail_close; }
            // With fail_final_rename the real commit never runs, and the temporary file is left
            // for the engine to discard.
            bool commit() override { return close() && !faults.fail_final_rename && real->commit(); }
        };
        auto real = os::FileSystem::create_replacement(target, perms, links, ec);
        return real ? std::make_unique<Pending>(std::move(real), *this) : nullptr;
    }
};

class Engine : public ::testing::Test {
public: // the case tables arrange through an Engine&
    configtest::ToolFolder folder;
    // A large payload, so copying and the half-write fault act on a file of real size.
    const std::string brevok = brevok_stub("embedded converter ", std::string(100000, 'b'));
    // The span points into brevok; brevok is declared earlier, so it is destroyed after the
    // registration.
    os::ResourceRegistration image{
        kBrevokResourceName, os::kResourceTypeRcdata,
        std::span(reinterpret_cast<const std::byte*>(brevok.data()), brevok.size())};
    FaultyFiles faults;
    // Declared after faults, so this scope ends before the faults it was built with.
    os::ScopedFileSystem files{faults};

    // Names and contents of the tools folder: what "nothing changed" compares.
    std::map<std::string, std::string> snapshot() {
        // A map sorted by file name, so the comparison does not depend on directory iteration
        // order.
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(folder.tools)) {
            // Links are not followed: a link is recorded by its target text, and a self-loop does
            // not throw here.
            const auto type = fs::symlink_status(e.path()).type();
            files[e.path().filename().string()] =
                type == fs::file_type::regular   ? folder.read(e.path())
                : type == fs::file_type::symlink ? "<link to " + fs::read_symlink(e.path()).string() + ">"
                                                 : "<other>";
        }
        return files;
    }
    InstallResult install() { return InstallConverterFiles(folder.tool, folder.outside); }
    InstallResult remove() { return UninstallConverterFiles(folder.tool, folder.outside); }
    void TearDown() override { EXPECT_TRUE(os::wow64_redirection_enabled()) << "redirection back on"; }
};

// Mode 0750 must carry over to Brevok. A second install must report already installed and leave
// the kept copy as it is.
TEST_F(Engine, InstallSwapsTheToolAndKeepsItsPermissions) {
    folder.outside_tool_in_place();
    fs::permissions(folder.tool, fs::perms(0750));
    ASSERT_EQ(install(), RESULT_DONE);
    EXPECT_EQ(folder.read(folder.tool), brevok) << "byte for byte the built-in image";
    EXPECT_EQ(folder.read(folder.outside), outside_tool_script());
    EXPECT_EQ(fs::status(folder.tool).permissions(), fs::perms(0750)) << "Brevok must stay executable";
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"PVRTexTool.exe", "PVRTexTool_org.exe"}));

    EXPECT_EQ(install(), RESULT_ALREADY_INSTALLED)
        << "a second install must not move Brevok over the original";
    EXPECT_EQ(folder.read(folder.outside), outside_tool_script());
}

TEST_F(Engine, InstallReplacesAStaleOriginal) {
    folder.outside_tool_in_place();
    folder.put(folder.outside, "stale");
    ASSERT_EQ(install(), RESULT_DONE);
    EXPECT_EQ(folder.read(folder.outside), outside_tool_script());
    EXPECT_EQ(folder.read(folder.tool), brevok);
}

// For every failure the engine must return the given result and leave the folder exactly as
// arranged.
TEST_F(Engine, InstallFailuresLeaveTheFolderAsItWas) {
    struct Case {
        const char* name;
        std::function<void(Engine&)> arrange;
        InstallResult expected;
    } cases[] = {
        {"original cannot be deleted",
         [](Engine& e) {
             e.folder.put(e.folder.outside, "stale");
             e.faults.fail_remove_of = e.folder.outside;
         },
         RESULT_RENAME_FAILED},
        {"original is a folder with files",
         [](Engine& e) {
             fs::create_directories(e.folder.outside);
             e.folder.put(e.folder.outside / "inside", "x");
         },
         RESULT_RENAME_FAILED},
        {"the outside tool gets no second name", [](Engine& e) { e.faults.link_error = std::errc::io_error; },
         RESULT_RENAME_FAILED},
        {"no hard links and the copy cannot be made",
         [](Engine& e) {
             e.faults.link_error = std::errc::operation_not_permitted;
             e.faults.fail_create_of = e.folder.outside;
         },
         RESULT_RENAME_FAILED},
        {"the permissions of the tool cannot be read",
         [](Engine& e) { e.faults.fail_status_of = e.folder.tool; }, RESULT_RENAME_FAILED},
        {"new tool cannot be created", [](Engine& e) { e.faults.fail_create = true; }, RESULT_OPEN_FAILED},
        {"short write", [](Engine& e) { e.faults.fail_write = true; }, RESULT_WRITE_FAILED},
        {"close fails (full disk)", [](Engine& e) { e.faults.fail_close = true; }, RESULT_WRITE_FAILED},
        {"final rename fails", [](Engine& e) { e.faults.fail_final_rename = true; }, RESULT_WRITE_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        folder.clear();
        // Resetting by assignment keeps the same object that files was built with, so the new
        // faults take effect.
        faults = FaultyFiles();
        folder.outside_tool_in_place();
        c.arrange(*this);
        // Taken after arrange, so each case's own setup is the baseline.
        const auto before = snapshot();
        EXPECT_EQ(install(), c.expected);
        EXPECT_EQ(snapshot(), before) << "no half-done folder, no stray temporary file";
    }
}

// Without a regular file at the tool path, the install refuses and the only copy stays intact.
TEST_F(Engine, InstallWithoutAToolTouchesNothing) {
    folder.put(folder.outside, outside_tool_script()); // the only copy of the outside tool
    EXPECT_EQ(install(), RESULT_RENAME_FAILED);
    EXPECT_EQ(folder.read(folder.outside), outside_tool_script());
    fs::create_directories(folder.tool); // a folder is no tool either
    EXPECT_EQ(install(), RESULT_RENAME_FAILED);
    EXPECT_EQ(folder.read(folder.outside), outside_tool_script());
}

// Where both names lead to one file, moving "the outside tool" aside would lose it, and the install would
// then stand Brevok where the tool was.
TEST_F(Engine, InstallRefusesWhenBothNamesAreOneFileThroughALink) {
    struct Case {
        const char* name;
        std::function<void(Engine&)> arrange;
    } cases[] = {
        {"tool is a relative link to the kept name",
         [](Engine& e) { fs::create_symlink("PVRTexTool_org.exe", e.folder.tool); }},
        {"tool is an absolute link to the kept name",
         [](Engine& e) { fs::create_symlink(e.folder.outside, e.folder.tool); }},
        {"kept name is a link to the tool",
         [](Engine& e) {
             e.folder.put(e.folder.tool, outside_tool_script());
             fs::remove(e.folder.outside);
             fs::create_symlink("PVRTexTool.exe", e.folder.outside);
         }},
        {"both through a link to a tool elsewhere",
         [](Engine& e) {
             fs::remove(e.folder.outside);
             e.folder.put(e.folder.root / "real tool", outside_tool_script());
             fs::create_symlink(e.folder.root / "real tool", e.folder.tool);
             fs::create_symlink(e.folder.root / "real tool", e.folder.outside);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        folder.clear();
        // The kept name holds an executable script before arrange. In the first two cases the tool
        // link points at it.
        folder.put(folder.outside, outside_tool_script(), fs::perms(0755));
        c.arrange(*this);
        const auto before = snapshot();
        EXPECT_EQ(install(), RESULT_RENAME_FAILED);
        EXPECT_EQ(snapshot(), before) << "nothing touched";
    }
}

// A hard link gives the outside tool a second name without a second copy: that is the state an install
// cut short after its link leaves, and the install completes it.
TEST_F(Engine, InstallCompletesWhereTheOutsideToolAlreadyHasItsSecondName) {
    folder.outside_tool_in_place();
    fs::create_hard_link(folder.tool, folder.outside);
    ASSERT_EQ(install(), RESULT_DONE);
    EXPECT_EQ(folder.read(folder.tool), brevok);
    EXPECT_EQ(folder.read(folder.outside), outside_tool_script());
    // A count of 1 shows the kept name no longer shares its file with the tool path once Brevok is
    // written there.
    EXPECT_EQ(fs::hard_link_count(folder.outside), 1u);
}

// Only a PVRTexTool.exe known to be the outside tool may replace what is kept beside it: next to a foreign
// program, PVRTexTool_org.exe may be the only copy of the original.
TEST_F(Engine, InstallRefusesAForeignToolBesideAKeptOne) {
    folder.put(folder.tool, "some other program");
    folder.put(folder.outside, outside_tool_script());
    const auto before = snapshot();
    EXPECT_EQ(install(), RESULT_RENAME_FAILED);
    EXPECT_EQ(snapshot(), before);
}

// Setuid, setgid, sticky and others-write are cleared for Brevok, e.g. 0777 to 0775, 04755 to
// 0755, 07777 to 0775. The kept copy keeps the tool's full mode.
TEST_F(Engine, BrevokNeverTakesSpecialOrOthersWriteBits) {
    struct Case {
        unsigned tool;
        unsigned brevok;
    } cases[] = {
        {0750, 0750},  {0755, 0755},  {0700, 0700},  {0775, 0775},  {0777, 0775},
        {04755, 0755}, {02755, 0755}, {01777, 0775}, {07777, 0775},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        folder.clear();
        folder.outside_tool_in_place();
        fs::permissions(folder.tool, fs::perms(c.tool));
        ASSERT_EQ(install(), RESULT_DONE);
        EXPECT_EQ(fs::status(folder.tool).permissions(), fs::perms(c.brevok));
        EXPECT_EQ(fs::status(folder.outside).permissions(), fs::perms(c.tool)) << "the tool keeps its own";
    }
}

// The outside tool moved away by someone else while the install asks about it, at each of its status
// queries in turn: a refusal or a proper install, never permissions guessed from a failed query.
TEST_F(Engine, ToolThatVanishesWhileItIsLookedAtIsNeverGuessedAt) {
    const fs::path away = folder.root / "moved away";
    // For each n from 1 to 8, the hook moves the tool or the kept file away at the nth status
    // query of either path.
    for (int n = 1; n <= 8; ++n) {
        SCOPED_TRACE("gone at status query " + std::to_string(n));
        folder.clear();
        fs::remove(away);
        folder.outside_tool_in_place();
        int queries = 0;
        faults.before_status = [&](const fs::path& path) {
            // Only a regular file is moved, so once a name is a link or gone, later queries leave
            // it alone.
            if ((path == folder.tool || path == folder.outside) && ++queries == n &&
                fs::is_regular_file(fs::symlink_status(path)))
                fs::rename(path, away);
        };
        const InstallResult result = install();
        // Cleared before the locals it captures by reference go out of scope.
        faults.before_status = nullptr;
        for (const auto& e : fs::directory_iterator(folder.tools)) {
            const auto perms = fs::symlink_status(e.path()).permissions();
            // Whatever the outcome, no entry may carry special bits or others-write.
            EXPECT_EQ(perms & (fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit |
                               fs::perms::others_write),
                      fs::perms::none)
                << e.path().filename() << " result " << result;
        }
        if (result == RESULT_DONE) {
            EXPECT_EQ(folder.read(folder.tool), brevok);
        }
        // If the file was moved away, the engine must not have reported done.
        if (fs::exists(away)) {
            EXPECT_EQ(folder.read(away), outside_tool_script());
            EXPECT_NE(result, RESULT_DONE) << "installed over a tool that was gone";
        }
    }
}

// A link refused with operation_not_permitted makes the engine copy the tool instead, with the
// tool's mode 0751.
TEST_F(Engine, WithoutHardLinksTheOutsideToolIsKeptAsACopy) {
    folder.outside_tool_in_place();
    fs::permissions(folder.tool, fs::perms(0751));
    faults.link_error = std::errc::operation_not_permitted;
    ASSERT_EQ(install(), RESULT_DONE);
    EXPECT_EQ(folder.read(folder.tool), brevok);
    EXPECT_EQ(folder.read(folder.outside), outside_tool_script());
    EXPECT_EQ(fs::status(folder.outside).permissions(), fs::perms(0751));
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"PVRTexTool.exe", "PVRTexTool_org.exe"}));
}

// A tool path that links to a tool elsewhere: the link is kept as the outside tool's name, the tool it
// names is never written, and the removal puts the link back.
TEST_F(Engine, ToolThatLinksToAToolElsewhereKeepsItsLink) {
    const fs::path real = folder.root / "real tool";
    folder.put(real, outside_tool_script());
    fs::create_symlink(real, folder.tool);
    ASSERT_EQ(install(), RESULT_DONE);
    // The tool name itself becomes a regular file; Brevok is not written through the link.
    EXPECT_EQ(fs::symlink_status(folder.tool).type(), fs::file_type::regular);
    EXPECT_EQ(folder.read(folder.tool), brevok);
    EXPECT_EQ(fs::read_symlink(folder.outside), real);
    EXPECT_EQ(folder.read(real), outside_tool_script());

    // Removal must restore the link as it was, and the linked file must stay untouched.
    ASSERT_EQ(remove(), RESULT_DONE);
    EXPECT_EQ(fs::read_symlink(folder.tool), real);
    EXPECT_EQ(folder.read(real), outside_tool_script());
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"PVRTexTool.exe"});
}

// Files a killed run staged under their temporary names go with the next run that gets through, and only
// they: a file under such a name that holds anything but a beginning of Brevok or of the kept tool is the
// user's, and a file of a process that still runs may still be written.
TEST_F(Engine, LeftoversOfAKilledRunGoWithTheNextOneAndNothingElse) {
    // Uses this process's own pid, so it names a file of a running process and must survive.
    const std::string live = "PVRTexTool.exe.tmp" + std::to_string(getpid()) + "-7";
    // A file is removed only if it has a .tmp<number>-<number> name and its content is a prefix of
    // Brevok or of the kept tool, empty or whole included. Longer content, other text, a
    // non-numeric suffix or a live pid keep it.
    struct Case {
        std::string name;
        std::string bytes;
        bool leftover;
    } cases[] = {
        {"PVRTexTool.exe.tmp2147483646-0", brevok, true},
        {"PVRTexTool.exe.tmp2147483646-1", brevok.substr(0, 4096), true},
        {"PVRTexTool.exe.tmp2147483646-2", "", true},
        {"PVRTexTool_org.exe.tmp2147483646-0", outside_tool_script(), true},
        {"PVRTexTool_org.exe.tmp2147483646-1", outside_tool_script().substr(0, 20), true},
        {"PVRTexTool.exe.tmp2147483646-3", "my notes", false},
        {"PVRTexTool_org.exe.tmp2147483646-4", outside_tool_script() + "my notes", false},
        {"PVRTexTool.exe.tmp2147483646-5", brevok + "x", false},
        {live, brevok, false},
        {"PVRTexTool.exe.tmpnotes", brevok, false},
    };
    // Both the install and the removal must clear the same leftovers.
    for (const bool install_first : {true, false}) {
        SCOPED_TRACE(install_first ? "install" : "removal");
        folder.clear();
        if (install_first)
            folder.outside_tool_in_place();
        else
            folder.installed();
        for (const auto& c : cases)
            folder.put(folder.tools / c.name, c.bytes);
        ASSERT_EQ(install_first ? install() : remove(), RESULT_DONE);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.leftover) {
                EXPECT_FALSE(fs::exists(folder.tools / c.name));
            } else {
                ASSERT_TRUE(fs::exists(folder.tools / c.name));
                EXPECT_EQ(folder.read(folder.tools / c.name), c.bytes);
            }
        }
    }
}

// A bad_alloc from the resource becomes RESULT_NO_MEMORY, while ResourceNotFound and a link loop
// propagate as exceptions. Each leaves the folder unchanged.
TEST_F(Engine, InstallErrorsThatItDoesNotHandleLeaveTheFolderAsItWas) {
    folder.outside_tool_in_place();
    const auto before = snapshot();
    {
        os::ResourceRegistration starved(kBrevokResourceName, os::kResourceTypeRcdata,
                                         []() -> std::span<const std::byte> { throw std::bad_alloc(); });
        EXPECT_EQ(install(), RESULT_NO_MEMORY);
        EXPECT_EQ(snapshot(), before);
    }
    {
        // The resource lookup ignores case: the miss needs a name nothing has.
        os::ResourceRegistration missing(
            kBrevokResourceName, os::kResourceTypeRcdata,
            []() -> std::span<const std::byte> { throw os::ResourceNotFound(L"x"); });
        EXPECT_THROW(install(), os::ResourceNotFound);
        EXPECT_EQ(snapshot(), before);
    }
    // The status query of a self-loop fails, and the install throws rather than guessing.
    fs::create_symlink(folder.outside, folder.outside); // a loop: neither there nor absent
    const auto with_loop = snapshot();
    EXPECT_THROW(install(), fs::filesystem_error);
    EXPECT_EQ(snapshot(), with_loop);
}

// Removal renames the kept copy back with its 0751 mode. A missing tool beside a present kept copy
// still succeeds.
TEST_F(Engine, RemovalPutsTheOriginalBack) {
    folder.installed();
    fs::permissions(folder.outside, fs::perms(0751));
    ASSERT_EQ(remove(), RESULT_DONE);
    EXPECT_EQ(folder.read(folder.tool), outside_tool_script());
    EXPECT_EQ(fs::status(folder.tool).permissions(), fs::perms(0751));
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"PVRTexTool.exe"});

    folder.installed();
    fs::remove(folder.tool);
    EXPECT_EQ(remove(), RESULT_DONE) << "a missing PVRTexTool.exe with the original present";
    EXPECT_EQ(folder.read(folder.tool), outside_tool_script());
}

// Each case must return its result and leave every file as arranged, so Brevok or the kept tool
// always survives.
TEST_F(Engine, RemovalFailuresNeverLoseATool) {
    struct Case {
        const char* name;
        std::function<void(Engine&)> arrange;
        InstallResult expected;
    } cases[] = {
        {"original missing: Brevok stays", [](Engine& e) { fs::remove(e.folder.outside); },
         RESULT_COPY_FAILED},
        {"original is a folder",
         [](Engine& e) {
             fs::remove(e.folder.outside);
             fs::create_directories(e.folder.outside);
         },
         RESULT_COPY_FAILED},
        {"tool is not Brevok", [](Engine& e) { e.folder.put(e.folder.tool, outside_tool_script()); },
         RESULT_NOT_INSTALLED},
        {"tool is a folder with files",
         [](Engine& e) {
             fs::remove(e.folder.tool);
             fs::create_directories(e.folder.tool);
             e.folder.put(e.folder.tool / "inside", "x");
         },
         RESULT_NOT_INSTALLED},
        {"tool is a link loop",
         [](Engine& e) {
             fs::remove(e.folder.tool);
             fs::create_symlink(e.folder.tool, e.folder.tool);
         },
         RESULT_NOT_INSTALLED},
        {"original cannot be renamed into place",
         [](Engine& e) { e.faults.fail_rename_from = e.folder.outside; }, RESULT_COPY_FAILED},
        {"original is Brevok itself by a hard link",
         [](Engine& e) {
             fs::remove(e.folder.outside);
             fs::create_hard_link(e.folder.tool, e.folder.outside);
         },
         RESULT_COPY_FAILED},
        {"original is a link to the tool",
         [](Engine& e) {
             fs::remove(e.folder.outside);
             fs::create_symlink("PVRTexTool.exe", e.folder.outside);
         },
         RESULT_COPY_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        folder.clear();
        faults = FaultyFiles();
        folder.installed();
        c.arrange(*this);
        const auto before = snapshot();
        EXPECT_EQ(remove(), c.expected);
        EXPECT_EQ(snapshot(), before) << "nothing deleted, no stray temporary file";
    }
}

// The outside tool is renamed back in one step: there is no deletion left to fail half way.
TEST_F(Engine, RemovalNeedsNoDeletion) {
    // Succeeds despite a failing remove of the kept copy, since the rename back needs no deletion.
    folder.installed();
    faults.fail_remove_of = folder.outside;
    ASSERT_EQ(remove(), RESULT_DONE);
    EXPECT_EQ(folder.read(folder.tool), outside_tool_script());
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"PVRTexTool.exe"});
}

TEST_F(Engine, OperationsWaitForEachOther) {
    folder.outside_tool_in_place();
    // Another instance holds the tools folder.
    auto other = std::make_unique<os::FolderLock>(std::vector<fs::path>{folder.tools / "PVRTexTool.exe"});
    ASSERT_TRUE(other->held());
    std::atomic<bool> done{false};
    std::thread worker([&] {
        EXPECT_EQ(install(), RESULT_DONE);
        done = true;
    });
    // A 150 ms window: an install that ignored the lock would have written the tool by now.
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(done) << "the install ran while another operation held the lock";
    EXPECT_EQ(folder.read(folder.tool), outside_tool_script());
    // Releasing the lock lets the worker go on; join comes before reading done.
    other.reset();
    worker.join();
    EXPECT_TRUE(done);
}

// Each failure text is the failed-operation headline, a blank line, then a reason. A result
// without its own reason, like 1, gives the headline only.
TEST(InstallReport, TextsAndBoxes) {
    struct Case {
        bool install;
        InstallResult result;
        std::wstring text;
    } cases[] = {
        {true, RESULT_DONE, L"UnityへLustraveneを組み込みました。"},
        {false, RESULT_DONE, L"UnityからLustraveneを取り外しました。"},
        {true, RESULT_RENAME_FAILED,
         L"Lustraveneの組み込みに失敗しました。\n\nファイルのリネームができませんでした。"},
        {false, RESULT_COPY_FAILED,
         L"Lustraveneの取り外しに失敗しました。\n\nファイルのコピーができませんでした。"},
        {false, RESULT_DELETE_FAILED,
         L"Lustraveneの取り外しに失敗しました。\n\n不要となるファイルの削除ができませんでした。"},
        {true, RESULT_NO_MEMORY,
         L"Lustraveneの組み込みに失敗しました。\n\n処理に必要なメモリが不足しています。"},
        {true, RESULT_OPEN_FAILED,
         L"Lustraveneの組み込みに失敗しました。\n\nファイルを開くことができませんでした。"},
        {true, RESULT_WRITE_FAILED,
         L"Lustraveneの組み込みに失敗しました。\n\nファイルの書き込みができませんでした。"},
        {true, RESULT_ALREADY_INSTALLED,
         L"Lustraveneの組み込みに失敗しました。\n\nLustraveneはすでに組み込まれています。"},
        {false, RESULT_NOT_INSTALLED,
         L"Lustraveneの取り外しに失敗しました。\n\nLustraveneは組み込まれていません。"},
        {true, static_cast<InstallResult>(1), L"Lustraveneの組み込みに失敗しました。"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InstallReportText(c.install, c.result), c.text) << c.result;

    configtest::ToolFolder folder;
    os::MessageBoxRecorder recorder;
    // The folder is empty, so removal fails with RESULT_COPY_FAILED. Silent mode shows no box;
    // otherwise one error box is owned by the given handle.
    UninstallConverter(0xABCD, true, folder.tool, folder.outside);
    EXPECT_TRUE(recorder.boxes().empty()) << "silent";
    UninstallConverter(0xABCD, false, folder.tool, folder.outside);
    ASSERT_EQ(recorder.boxes().size(), 1u);
    EXPECT_EQ(recorder.boxes()[0].owner, 0xABCDu);
    EXPECT_EQ(recorder.boxes()[0].caption, L"Morvel Lustravene for Unity");
    EXPECT_EQ(recorder.boxes()[0].style, os::MB_OK | os::MB_ICONERROR);
    EXPECT_EQ(recorder.boxes()[0].text, InstallReportText(false, RESULT_COPY_FAILED));
}

TEST(RunElevated, ParametersAndLaunch) {
    // The empty /Silent slot leaves a double space. The handle is written as 0x plus eight
    // uppercase hex digits, and each path argument is quoted whole.
    EXPECT_EQ(ElevatedParameters(false, false, 0x12AB, L"C:\\U\\Editor\\Data\\Tools\\PVRTexTool.exe",
                                 L"C:\\U\\Editor\\Data\\Tools\\PVRTexTool_org.exe"),
              L"/Uninstall  /Hwnd:0x000012AB \"/Target:C:\\U\\Editor\\Data\\Tools\\PVRTexTool.exe\" "
              L"\"/TargetOrg:C:\\U\\Editor\\Data\\Tools\\PVRTexTool_org.exe\"");
    EXPECT_EQ(ElevatedParameters(true, true, 0xFFFFFFFF, L"a", L"b"),
              L"/Install /Silent /Hwnd:0xFFFFFFFF \"/Target:a\" \"/TargetOrg:b\"");

    // The launcher records what the shell started and where.
    configtest::ToolFolder folder;
    const fs::path record = folder.root / "record";
    const fs::path launcher = folder.root / "launcher.sh";
    // The script writes its working directory and arguments to a .part file, then renames it, so
    // the poll below never reads a half-written record.
    folder.put(launcher,
               "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; } > \"$0.part\"; mv \"$0.part\" \"$0.record\"\n");
    std::string value = "\"";
    value += launcher.string();
    value += "\"";
    // Points the launch at the recording script for the rest of this scope.
    testsupport::ScopedEnv env("BREVOK_RUNAS_LAUNCHER", value);
    const fs::path tool_dir = folder.root / "Tool Dir ä";
    fs::create_directories(tool_dir);
    os::ScopedModulePath module(tool_dir / "LustraveneConfig");
    // Here the flags come in the other order: false, true yields /Install without /Silent.
    RunElevated(false, true, 0xBEEF, os::from_path(folder.tool), os::from_path(folder.outside));
    const fs::path recorded = folder.root / "launcher.sh.record";
    // Up to 500 polls of 10 ms, 5 s in all, since the launch does not wait for the script.
    for (int i = 0; i < 500 && !fs::exists(recorded); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(recorded));
    // Expected: the working directory is the module's folder, the script gets the module path
    // first, then unquoted arguments, with no empty one for the missing /Silent.
    EXPECT_EQ(folder.read(recorded), tool_dir.string() + "\n" + (tool_dir / "LustraveneConfig").string() +
                                         "\n/Install\n/Hwnd:0x0000BEEF\n/Target:" + folder.tool.string() +
                                         "\n/TargetOrg:" + folder.outside.string() + "\n");
}

} // namespace
