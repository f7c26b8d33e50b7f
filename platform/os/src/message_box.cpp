/*
 * Routes message boxes to a backend and maps a box style to its buttons and default answer.
 * message_box tries, in order, a backend installed by ScopedMessageBoxBackend, a process-wide
 * recorder set up from BREVOK_MESSAGE_BOX_LOG, a registered GUI backend when it reports itself
 * available, and finally a line on stderr. Recorders answer from a script of results and fall back
 * to the style's default button once the script runs out. read_message_box_log reads back the log
 * the environment recorder writes.
 */
#include "os/message_box.h"

#include "os/files.h"
#include "os/text.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace os {

namespace {

// Holds the innermost scoped backend; each ScopedMessageBoxBackend saves and restores it, so
// scopes must end in the reverse order of their creation.
MessageBoxBackend*& scoped_backend() {
    static MessageBoxBackend* backend = nullptr;
    return backend;
}

MessageBoxBackend*& gui_backend() {
    static MessageBoxBackend* backend = nullptr;
    return backend;
}

// Consumes one scripted answer per box, in order; once the script is empty, each later box gets
// the style's default button.
int answer_from_script(std::deque<int>& answers, unsigned style) {
    if (answers.empty())
        return message_box_default_result(style);
    const int result = answers.front();
    answers.pop_front();
    return result;
}

// Appends one record: five fields, each ended by a NUL byte (owner, style, caption, text, result), so that
// texts may hold any character but NUL.
class EnvironmentRecorder : public MessageBoxBackend {
public:
    EnvironmentRecorder(std::filesystem::path log, std::deque<int> answers)
        : log_(std::move(log)), answers_(std::move(answers)) {}
    int show(const MessageBoxRequest& request) override {
        const int result = answer_from_script(answers_, request.style);
        std::string record;
        record += std::to_string(request.owner) + '\0';
        record += std::to_string(request.style) + '\0';
        record += to_utf8(request.caption) + '\0';
        record += to_utf8(request.text) + '\0';
        record += std::to_string(result) + '\0';
        if (std::FILE* out = open_stream(log_, "ab")) {
            std::fwrite(record.data(), 1, record.size(), out);
            std::fclose(out);
        }
        return result;
    }

private:
    std::filesystem::path log_;
    std::deque<int> answers_;
};

// Items that do not begin with a number are skipped, so "1,x,7" yields 1 and 7, and "7abc" still
// yields 7.
std::deque<int> parse_answers(const char* text) {
    std::deque<int> answers;
    if (!text)
        return answers;
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        int value = 0;
        if (std::from_chars(item.data(), item.data() + item.size(), value).ec == std::errc())
            answers.push_back(value);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return answers;
}

// The environment recorder keeps its place in the answer script for the whole process.
MessageBoxBackend* environment_recorder() {
    // Built once, on the first box that reaches it, so later changes to the environment are not
    // seen; with no log path it stays null and message_box moves on to the next backend.
    static std::unique_ptr<EnvironmentRecorder> recorder = []() -> std::unique_ptr<EnvironmentRecorder> {
        const char* log = std::getenv("BREVOK_MESSAGE_BOX_LOG");
        if (!log || !*log)
            return nullptr;
        return std::make_unique<EnvironmentRecorder>(
            log, parse_answers(std::getenv("BREVOK_MESSAGE_BOX_ANSWERS")));
    }();
    return recorder.get();
}

class StderrBackend : public MessageBoxBackend {
public:
    int show(const MessageBoxRequest& request) override {
        const std::string line = to_utf8(request.caption) + ": " + to_utf8(request.text) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return message_box_default_result(request.style);
    }
};

} // namespace

std::vector<int> message_box_buttons(unsigned style) {
    // Only the type bits pick the buttons; any other type, MB_OK included, gives a single OK
    // button.
    switch (style & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
        return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
        return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
        return {IDYES, IDNO};
    case MB_RETRYCANCEL:
        return {IDRETRY, IDCANCEL};
    default:
        return {IDOK};
    }
}

int message_box_default_result(unsigned style) {
    const auto buttons = message_box_buttons(style);
    std::size_t index = 0;
    // For MB_YESNO with MB_DEFBUTTON2 the index is 1 and the result IDNO; MB_DEFBUTTON3 on a
    // two-button style is out of range and falls back to the first button, IDYES.
    if ((style & MB_DEFMASK) == MB_DEFBUTTON2)
        index = 1;
    else if ((style & MB_DEFMASK) == MB_DEFBUTTON3)
        index = 2;
    return index < buttons.size() ? buttons[index] : buttons.front();
}

int message_box(WindowHandle owner, std::wstring_view text, std::wstring_view caption, unsigned style) {
    const MessageBoxRequest request{owner, std::wstring(text), std::wstring(caption), style};
    if (MessageBoxBackend* backend = scoped_backend())
        return backend->show(request);
    if (MessageBoxBackend* backend = environment_recorder())
        return backend->show(request);
    if (MessageBoxBackend* backend = gui_backend(); backend && backend->available())
        return backend->show(request);
    // Built only when a box reaches this last fallback.
    static StderrBackend console;
    return console.show(request);
}

void set_gui_message_box_backend(MessageBoxBackend* backend) {
    gui_backend() = backend;
}

ScopedMessageBoxBackend::ScopedMessageBoxBackend(MessageBoxBackend& backend) : previous_(scoped_backend()) {
    scoped_backend() = &backend;
}

ScopedMessageBoxBackend::~ScopedMessageBoxBackend() {
    scoped_backend() = previous_;
}

MessageBoxRecorder::MessageBoxRecorder(std::deque<int> answers) : answers_(std::move(answers)) {}

int MessageBoxRecorder::show(const MessageBoxRequest& request) {
    const int result = answer_from_script(answers_, request.style);
    boxes_.push_back({request.owner, request.style, request.caption, request.text, result});
    return result;
}

std::vector<RecordedMessageBox> read_message_box_log(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A missing or unreadable file gives no bytes and so an empty list.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\0') {
            fields.push_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    }
    std::vector<RecordedMessageBox> boxes;
    // Fields after the last complete group of five, and bytes after the last NUL, are dropped.
    for (std::size_t i = 0; i + 5 <= fields.size(); i += 5) {
        RecordedMessageBox box;
        // strtoul reads 0 from a field that is not a number, so a damaged record still yields a
        // box.
        box.owner = static_cast<WindowHandle>(std::strtoul(fields[i].c_str(), nullptr, 10));
        box.style = static_cast<unsigned>(std::strtoul(fields[i + 1].c_str(), nullptr, 10));
        box.caption = from_utf8(fields[i + 2]);
        box.text = from_utf8(fields[i + 3]);
        box.result = std::atoi(fields[i + 4].c_str());
        boxes.push_back(std::move(box));
    }
    return boxes;
}

} // namespace os
