// Headless renderer: scripted installs, servers and CI. One line per change of a dialog's status,
// the change log once, every message box as lines; no escape codes, nothing read from input.
#include <cstring>
#include <map>

#include "platform/ui.h"

namespace platform::ui {
namespace {

// Reports dialogs as plain lines on a stream and never waits for anybody. CreateDialog, the
// setters and Show share the dialogs_ map: the title and the change log are kept until Show prints
// them, so both have to be set before it, while a new status is printed as soon as it arrives,
// shown or not. Setters and Show ignore a window without an entry. Ask answers from the string
// given at construction, and Choose always declines.
class HeadlessRenderer : public Renderer {
  public:
    HeadlessRenderer(std::FILE* out, const char* answer) : out_(out) {
        // Null and an empty string both leave answer_ empty, which Ask treats as nobody being
        // there.
        if (answer != nullptr && answer[0] != '\0') {
            answer_ = answer;
        }
    }
    const char* Name() const override { return "headless"; }

    bool CreateDialog(WindowHandle window, const DialogTemplate& dialog) override {
        // Assignment replaces an entry left under the same handle, so a new dialog never inherits
        // an old status or change log.
        dialogs_[window] = Dialog{&dialog, {}, {}, {}};
        return true;
    }
    void DestroyDialog(WindowHandle window) override { dialogs_.erase(window); }
    void Show(WindowHandle window) override {
        auto found = dialogs_.find(window);
        if (found == dialogs_.end()) {
            return;
        }
        Line("== " + found->second.title + " ==");
        PrintChangeLog(found->second.changeLog);
        // A dialog that only waits to be read is read at once: nobody is there to press it.
        bool canCancel = false;
        int accept = -1;
        // The last Accept control decides, and an id of -1 posts nothing. A dialog whose only
        // button is an Accept with id 1 gets kMessageCommand with 1, as if it had been pressed.
        for (const Control& control : found->second.layout->controls) {
            canCancel = canCancel || control.role == ControlRole::Cancel;
            accept = control.role == ControlRole::Accept ? control.id : accept;
        }
        if (!canCancel && accept >= 0) {
            PostMessage(window, kMessageCommand, static_cast<uintptr_t>(accept), 0);
        }
    }
    void SetTitle(WindowHandle window, const std::string& title) override {
        auto found = dialogs_.find(window);
        if (found != dialogs_.end()) {
            found->second.title = title;
        }
    }
    void SetControlText(WindowHandle window, int controlId, const std::string& text) override {
        auto found = dialogs_.find(window);
        if (found == dialogs_.end()) {
            return;
        }
        Dialog& dialog = found->second;
        for (const Control& control : dialog.layout->controls) {
            if (control.id != controlId) {
                continue;
            }
            // lastStatus starts empty, so the same status set twice in a row gives one line, and
            // an empty first status gives none.
            if (control.role == ControlRole::Status && text != dialog.lastStatus) {
                dialog.lastStatus = text;
                Line(text);
            } else if (control.role == ControlRole::ChangeLog) {
                dialog.changeLog = text;  // printed below the title when shown
            }
        }
    }
    void SetProgress(WindowHandle, int, int) override {}
    void SetIcon(Image) override {}
    void ProcessEvents() override {}

    Answer Ask(const std::string& caption, const std::string& text) override {
        Line(caption + ": " + text);
        // The comparison is exact: "Yes" or "y" ends in the last branch and declines.
        if (answer_ == "yes") {
            Line("Answered yes (CROWNFALL_ANSWER=yes).");
            return Answer::Yes;
        }
        if (answer_ == "no") {
            Line("Answered no (CROWNFALL_ANSWER=no).");
        } else {
            Line("Answered no: nobody can answer here. Set CROWNFALL_ANSWER=yes to accept.");
        }
        return Answer::No;
    }
    void Tell(const std::string& caption, const std::string& text) override {
        Line(caption + ": " + text);
    }

    int Choose(const std::string& caption, const std::string& text,
               const std::vector<std::string>& choices) override {
        Line(caption + ": " + text);
        std::string offered;
        for (const std::string& choice : choices) {
            offered += (offered.empty() ? "" : " / ") + choice;
        }
        if (choices.size() > 1) {
            Line("Choices: " + offered + ". Nobody can choose here: the patcher ends.");
        }
        // No choice has this index, so the caller can tell a missing answer from the first choice.
        return -1;
    }

  private:
    // CreateDialog fills this by position, so a changed field order must be matched there.
    struct Dialog {
        const DialogTemplate* layout;
        std::string title;
        std::string lastStatus;
        std::string changeLog;
    };

    // Line breaks inside a text become blanks so that every report stays one line.
    void Line(const std::string& text) {
        std::string line;
        for (char c : text) {
            if (c == '\r') {
                continue;
            }
            line += c == '\n' ? ' ' : c;
        }
        // The flush lets a reader at the other end of a pipe see each line when it happens, not
        // when the buffer fills.
        std::fprintf(out_, "%s\n", line.c_str());
        std::fflush(out_);
    }
    void PrintChangeLog(const std::string& text) {
        size_t start = 0;
        // Unlike Line, this keeps the line structure: "a\r\nb\n" prints "  a" and "  b". The final
        // line feed adds no blank line, because start then equals the size.
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            std::fprintf(out_, "  %s\n", line.c_str());
            start = end + 1;
        }
        std::fflush(out_);
    }

    // Borrowed: the stream is never closed here and must stay open as long as the renderer.
    std::FILE* out_;
    std::string answer_;
    std::map<WindowHandle, Dialog> dialogs_;
};

}  // namespace

std::unique_ptr<Renderer> CreateHeadlessRenderer(std::FILE* out, const char* answer) {
    return std::make_unique<HeadlessRenderer>(out, answer);
}

}  // namespace platform::ui
