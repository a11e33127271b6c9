// Terminal renderer: the shown dialog as a full-screen text view on the alternate screen,
// redrawn in place when something changed (at most ten times a second). Keys: Ctrl-C presses the
// dialog's Cancel button (or closes it), Enter its accepting button; questions take y or n.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/thread.h"
#include "platform/ui.h"

namespace platform::ui {
namespace {

// Paints one dialog at a time as text and turns single key presses into posted messages or
// answers. The setters only store values and mark the view dirty; ProcessEvents reads the waiting
// keys and repaints, while Show and the prompts paint at once. Layout turns the template and the
// stored values into lines, and Draw writes them with the prompt as one string. The constructor
// switches the terminal to raw input and the alternate screen, and RestoreTerminal undoes both
// from the destructor, at exit or from a signal handler. Ask, Tell and Choose block on the
// keyboard, so no dialog is updated while they wait.
constexpr char kEnterScreen[] = "\x1b[?1049h\x1b[?25l";
constexpr char kLeaveScreen[] = "\x1b[?25h\x1b[?1049l";
// A redraw starts at the top left and writes over the old text. kClearLine after each line and
// kClearToEnd at the end remove what is left of a longer old view, so the screen is never blanked
// first and does not flicker.
constexpr char kHome[] = "\x1b[H";
constexpr char kClearToEnd[] = "\x1b[J";
constexpr char kClearLine[] = "\x1b[K";
constexpr uint32_t kRedrawMillis = 100;
// The byte a terminal delivers for Ctrl-C. It reaches ReadKey as ordinary input because the
// constructor turns ISIG off.
constexpr char kCtrlC = 3;
constexpr int kRestoringSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// The saved terminal state is global so that a signal handler can put it back.
struct termios savedTerminal;
// True while there is something to put back. It is atomic because a signal handler reads and
// changes it too.
std::atomic<bool> terminalChanged{false};

// write may take fewer bytes than it was offered, so the loop goes on with the rest. When it fails
// the remainder is dropped; the next Draw paints the whole view again anyway.
void WriteAll(const char* data, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, length);
        if (written <= 0) {
            return;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
}

void WriteText(const std::string& text) {
    WriteAll(text.data(), text.size());
}

// Async-signal-safe: write and tcsetattr only.
void RestoreTerminal() {
    // The exchange lets only the first caller do the work: the destructor, the exit handler and a
    // signal handler can all come here, and the later ones find false.
    if (terminalChanged.exchange(false)) {
        WriteAll(kLeaveScreen, sizeof(kLeaveScreen) - 1);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    }
}

// With the terminal back in order, the signal gets its default action and is raised again, so the
// parent process sees an end by that signal and not an ordinary exit.
void RestoreAndReraise(int signalNumber) {
    RestoreTerminal();
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

// Rounds down and clamps: 45 percent of width 50 gives 22 marks and 28 dashes, and 120 is shown as
// 100%. The brackets, the blank and the number add up to 7 characters to width, which must not be
// negative.
std::string Bar(int percent, int width) {
    percent = std::clamp(percent, 0, 100);
    const int filled = percent * width / 100;
    return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] " +
           std::to_string(percent) + "%";
}

// Tests the centre only, so a control that sticks out of its frame a little still belongs to it.
// The right and bottom edges are outside: in a frame at x 10 with width 100, a centre at 110 does
// not count.
bool Inside(const Control& outer, const Control& inner) {
    const int centreX = inner.x + inner.width / 2;
    const int centreY = inner.y + inner.height / 2;
    return centreX >= outer.x && centreX < outer.x + outer.width && centreY >= outer.y &&
           centreY < outer.y + outer.height;
}

class TerminalRenderer : public Renderer {
  public:
    TerminalRenderer() {
        ::tcgetattr(STDIN_FILENO, &savedTerminal);
        struct termios raw = savedTerminal;
        // No echo, no line editing, and Ctrl-C arrives as a key instead of a signal.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
        // With both at zero, read returns at once even when no byte is there; waiting is left to
        // poll in ReadKey.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
        // Set before the handlers are installed and the screen is switched, since RestoreTerminal
        // does nothing while this is false.
        terminalChanged.store(true);
        for (int signalNumber : kRestoringSignals) {
            ::signal(signalNumber, RestoreAndReraise);
        }
        // A library that ends the process with exit() (FLTK on a lost display) passes here.
        static const bool registered = std::atexit(RestoreTerminal) == 0;
        (void)registered;
        WriteAll(kEnterScreen, sizeof(kEnterScreen) - 1);
    }
    ~TerminalRenderer() override {
        // The terminal goes back while the handlers are still installed. The other way round, a
        // signal in between would end the process with the terminal still raw.
        RestoreTerminal();
        for (int signalNumber : kRestoringSignals) {
            ::signal(signalNumber, SIG_DFL);
        }
    }
    const char* Name() const override { return "terminal"; }

    // The template remains the source of positions, kinds and roles; the title, texts and bar
    // positions live in the map entry, where the setters change them. Nothing is drawn before
    // Show.
    bool CreateDialog(WindowHandle window, const DialogTemplate& dialog) override {
        Dialog& state = dialogs_[window];
        state.layout = &dialog;
        state.title = dialog.title;
        for (const Control& control : dialog.controls) {
            state.texts[control.id] = control.text;
        }
        return true;
    }
    void DestroyDialog(WindowHandle window) override {
        dialogs_.erase(window);
        // shown_ is reset before drawing, so Draw finds no dialog and clears the screen.
        // Destroying a dialog that is not shown needs no redraw.
        if (shown_ == window) {
            shown_ = kNoWindow;
            Draw();  // no stale dialog under the next question
        }
    }
    // Replaces whichever dialog was shown before and draws without regard to the redraw interval.
    void Show(WindowHandle window) override {
        shown_ = window;
        dirty_ = true;
        Draw();
    }
    void SetTitle(WindowHandle window, const std::string& title) override {
        if (Dialog* dialog = Find(window)) {
            dialog->title = title;
            dirty_ = true;
        }
    }
    void SetControlText(WindowHandle window, int controlId, const std::string& text) override {
        if (Dialog* dialog = Find(window)) {
            dialog->texts[controlId] = text;
            dirty_ = true;
        }
    }
    // Like the other setters, this leaves the drawing to ProcessEvents: fifty positions set
    // between two redraws cost one redraw, which shows the last of them.
    void SetProgress(WindowHandle window, int controlId, int position) override {
        if (Dialog* dialog = Find(window)) {
            dialog->positions[controlId] = position;
            dirty_ = true;
        }
    }
    void SetIcon(Image) override {}

    void ProcessEvents() override {
        char key = 0;
        // Takes all the waiting keys before drawing.
        while (ReadKey(&key, 0)) {
            HandleKey(key);
        }
        // A change that comes too soon after the last draw stays dirty and is painted by a later
        // call, so this must be called regularly for the last change to appear.
        if (dirty_ && GetTickCount() - lastDraw_ >= kRedrawMillis) {
            Draw();
        }
    }

    Answer Ask(const std::string& caption, const std::string& text) override {
        DrawPrompt(caption, text, "Press y for Yes or n for No.");
        for (;;) {
            char key = 0;
            // The end of input counts as No; without this test the loop would spin forever on a
            // closed terminal.
            if (!ReadKey(&key, -1)) {
                return Answer::No;
            }
            if (key == 'y' || key == 'Y') {
                return Finish(Answer::Yes);
            }
            if (key == 'n' || key == 'N' || key == kCtrlC) {
                return Finish(Answer::No);
            }
        }
    }
    void Tell(const std::string& caption, const std::string& text) override {
        DrawPrompt(caption, text, "Press Enter to continue.");
        for (;;) {
            char key = 0;
            if (!ReadKey(&key, -1) || key == '\r' || key == '\n' || key == kCtrlC) {
                // Called for its redraw, which removes the prompt; the answer is thrown away.
                Finish(Answer::Yes);
                return;
            }
        }
    }

    // Keys 1 to n; Ctrl-C and the end of input take the last choice.
    int Choose(const std::string& caption, const std::string& text,
               const std::vector<std::string>& choices) override {
        if (choices.empty()) {
            return -1;
        }
        // With one choice there is nothing to decide, so Enter is enough and the index is 0.
        if (choices.size() == 1) {
            Tell(caption, text);
            return 0;
        }
        std::string keys = "Press";
        // Three choices Retry, Skip and Quit give "Press 1 for Retry, 2 for Skip or 3 for Quit."
        for (size_t i = 0; i < choices.size(); ++i) {
            keys += (i == 0                    ? " "
                     : i + 1 == choices.size() ? " or "
                                               : ", ") +
                    std::to_string(i + 1) + " for " + choices[i];
        }
        // The temporary string lives until the call returns, which is enough because DrawPrompt
        // copies it into prompt_.
        DrawPrompt(caption, text, (keys + ".").c_str());
        const int last = static_cast<int>(choices.size()) - 1;
        for (;;) {
            char key = 0;
            if (!ReadKey(&key, -1) || key == kCtrlC) {
                Finish(Answer::No);
                return last;
            }
            // A choice is a single byte, so the digits serve up to nine choices. With three
            // choices last is 2, the keys '1' to '3' pass, and '3' returns 2.
            if (key >= '1' && key <= '1' + last) {
                Finish(Answer::Yes);
                return key - '1';
            }
        }
    }

  private:
    // The current contents of a dialog. A bar without an entry in positions is drawn at 0.
    struct Dialog {
        const DialogTemplate* layout = nullptr;
        std::string title;
        std::map<int, std::string> texts;
        std::map<int, int> positions;
    };

    // The pointer goes into the map and stays valid until that dialog is erased. Null lets the
    // setters ignore an unknown window.
    Dialog* Find(WindowHandle window) {
        auto found = dialogs_.find(window);
        return found != dialogs_.end() ? &found->second : nullptr;
    }

    // timeoutMillis -1 waits for a key. False at the end of input or on a time-out.
    static bool ReadKey(char* key, int timeoutMillis) {
        struct pollfd poll = {STDIN_FILENO, POLLIN, 0};
        // A hang-up also ends the wait with a positive result; the read below then gets no byte
        // and reports false.
        if (::poll(&poll, 1, timeoutMillis) <= 0) {
            return false;
        }
        return ::read(STDIN_FILENO, key, 1) == 1;
    }

    void HandleKey(char key) {
        Dialog* dialog = Find(shown_);
        if (dialog == nullptr) {
            return;
        }
        // Keys other than Ctrl-C and Enter get Accept here as well, but the next test drops them
        // before it is used.
        const ControlRole wanted = key == kCtrlC ? ControlRole::Cancel : ControlRole::Accept;
        if (key != kCtrlC && key != '\r' && key != '\n') {
            return;
        }
        // The first matching button wins. Without one, Ctrl-C asks the window to close and Enter
        // does nothing.
        for (const Control& control : dialog->layout->controls) {
            if (control.kind == ControlKind::PushButton && control.role == wanted) {
                PostMessage(shown_, kMessageCommand, static_cast<uintptr_t>(control.id), 0);
                return;
            }
        }
        if (key == kCtrlC) {
            PostMessage(shown_, kMessageClose, 0, 0);
        }
    }

    // DrawPrompt has already emptied prompt_, so this draw shows the dialog without the question.
    Answer Finish(Answer answer) {
        dirty_ = true;
        Draw();
        return answer;
    }

    // Asked again at each use, so a resized terminal is followed at the next draw. A failed call
    // or a width of 20 or less gives 80, so callers can count on at least 21 columns when they
    // subtract margins.
    static int Columns() {
        struct winsize size = {};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20) {
            return size.ws_col;
        }
        return 80;
    }

    static void AddWrapped(std::vector<std::string>* lines, const std::string& text,
                           const std::string& indent, int columns) {
        // Leaves the last column free, the same limit at which Draw cuts. With 80 columns and an
        // indent of 2, the text gets 77.
        const size_t width = static_cast<size_t>(std::max(10, columns - 1)) - indent.size();
        for (const std::string& line : WrapText(text, width)) {
            lines->push_back(indent + line);
        }
    }

    void AddControl(std::vector<std::string>* lines, const Dialog& dialog, const Control& control,
                    const std::string& indent, int columns) const {
        // A text in the dialog's map takes precedence over the one in the template.
        const auto text = dialog.texts.find(control.id);
        const std::string value = text != dialog.texts.end() ? text->second : control.text;
        switch (control.kind) {
            case ControlKind::Static:
                lines->push_back(indent + value);
                break;
            case ControlKind::ProgressBar: {
                const auto position = dialog.positions.find(control.id);
                // At 80 columns the bar is 50 wide, at 40 it is 24, and at the least width Columns
                // returns it is still 5.
                lines->push_back(indent +
                                 Bar(position != dialog.positions.end() ? position->second : 0,
                                     std::min(50, columns - 16)));
                break;
            }
            case ControlKind::EditBox:
                AddWrapped(lines, value, indent, columns);
                break;
            default:
                break;
        }
    }

    std::vector<std::string> Layout(const Dialog& dialog, int columns) const {
        std::vector<const Control*> order;
        for (const Control& control : dialog.layout->controls) {
            order.push_back(&control);
        }
        // Reading order: top to bottom, then left to right. The stable sort keeps controls at the
        // same position in template order.
        std::stable_sort(order.begin(), order.end(), [](const Control* a, const Control* b) {
            return a->y != b->y ? a->y < b->y : a->x < b->x;
        });
        std::vector<std::string> lines;
        std::vector<const Control*> placed;
        // placed holds the controls already taken into a group box, so the loop below does not
        // print them again on their own.
        auto isPlaced = [&placed](const Control* control) {
            return std::find(placed.begin(), placed.end(), control) != placed.end();
        };
        for (const Control* control : order) {
            if (isPlaced(control) || control->kind == ControlKind::Picture ||
                control->kind == ControlKind::PushButton) {
                continue;
            }
            if (control->kind != ControlKind::GroupBox) {
                AddControl(&lines, dialog, *control, "", columns);
                continue;
            }
            std::vector<const Control*> children;
            // Frames are not nested: a group box is never a child of another. A control within two
            // frames goes to the one that comes first in reading order.
            for (const Control* inner : order) {
                if (inner != control && inner->kind != ControlKind::Picture &&
                    inner->kind != ControlKind::PushButton &&
                    inner->kind != ControlKind::GroupBox && !isPlaced(inner) &&
                    Inside(*control, *inner)) {
                    children.push_back(inner);
                }
            }
            if (children.empty()) {
                continue;  // a frame around a picture only
            }
            placed.insert(placed.end(), children.begin(), children.end());
            const auto text = dialog.texts.find(control->id);
            const std::string caption = text != dialog.texts.end() ? text->second : control->text;
            // A frame around a single static text becomes one line: the caption "Status" around
            // "Ready" gives "Status: Ready".
            if (children.size() == 1 && children[0]->kind == ControlKind::Static) {
                const auto value = dialog.texts.find(children[0]->id);
                lines.push_back(caption + ": " +
                                (value != dialog.texts.end() ? value->second : children[0]->text));
                continue;
            }
            lines.push_back(caption);
            for (const Control* child : children) {
                AddControl(&lines, dialog, *child, "  ", columns);
            }
        }
        std::string keys;
        // Buttons have no place of their own in the view; they close it as key hints in template
        // order, for example "Ctrl-C: Cancel   Enter: OK".
        for (const Control& control : dialog.layout->controls) {
            if (control.kind == ControlKind::PushButton) {
                keys += (keys.empty() ? "" : "   ");
                keys +=
                    (control.role == ControlRole::Cancel ? "Ctrl-C: " : "Enter: ") + control.text;
            }
        }
        lines.push_back("");
        lines.push_back(keys);
        return lines;
    }

    void Draw() {
        dirty_ = false;
        lastDraw_ = GetTickCount();
        // The view is collected in one string and written in one go, so a half-built screen is
        // hardly ever seen. Without a shown dialog only the prompt remains.
        std::string screen = kHome;
        if (const Dialog* dialog = Find(shown_)) {
            const int columns = Columns();
            screen += "\x1b[1m" + dialog->title + "\x1b[0m" + kClearLine + "\r\n";
            screen +=
                std::string(std::min<size_t>(dialog->title.size(), 60), '=') + kClearLine + "\r\n";
            for (const std::string& line : Layout(*dialog, columns)) {
                // A line that ran on into a second row would push down everything below it, so it
                // is cut one short of the width.
                screen += line.substr(0, static_cast<size_t>(columns - 1)) + kClearLine + "\r\n";
            }
        }
        screen += prompt_;
        screen += kClearToEnd;
        WriteText(screen);
    }

    void DrawPrompt(const std::string& caption, const std::string& text, const char* keys) {
        std::vector<std::string> lines;
        // Wrapped before anything is drawn, for the width at this moment; the prompt is not laid
        // out again while the question waits.
        AddWrapped(&lines, text, "  ", Columns());
        prompt_ =
            std::string(kClearLine) + "\r\n\x1b[7m " + caption + " \x1b[0m" + kClearLine + "\r\n";
        for (const std::string& line : lines) {
            prompt_ += line + kClearLine + "\r\n";
        }
        prompt_ += std::string("  ") + keys + kClearLine + "\r\n";
        Draw();
        // The prompt exists for this one draw. It stays visible because the waiting loops do not
        // draw, and the next Draw wipes it.
        prompt_.clear();
    }

    std::map<WindowHandle, Dialog> dialogs_;
    WindowHandle shown_ = kNoWindow;
    bool dirty_ = false;
    uint32_t lastDraw_ = 0;
    std::string prompt_;
};

}  // namespace

// Each pass of the outer loop takes one line of the text, and the inner loop cuts that into
// pieces. "hello world foo" at width 8 gives "hello", "world" and "foo", as "world foo" is 9 long.
std::vector<std::string> WrapText(const std::string& text, size_t width) {
    std::vector<std::string> lines;
    // A width of 0 would cut nothing off a long word, and the inner loop would never end.
    width = std::max<size_t>(width, 1);
    size_t start = 0;
    // The comparison includes the size, so an empty text gives one empty line and a final line
    // feed gives an empty last line.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        do {
            size_t cut = line.size();
            if (line.size() > width) {
                // The search starts at index width, not one before it, so a word that fills the
                // line exactly is kept whole: "hello world" at width 5 breaks at index 5. A blank
                // at index 0 is no use as a break.
                const size_t blank = line.rfind(' ', width);
                cut = blank != std::string::npos && blank > 0 ? blank : width;
            }
            // The blanks before a break go with it.
            const size_t kept = line.find_last_not_of(' ', cut == 0 ? 0 : cut - 1);
            lines.push_back(
                line.substr(0, kept == std::string::npos ? 0 : std::min(cut, kept + 1)));
            // The next piece starts at the first character that is not a blank; if only blanks
            // remain, the line is finished.
            const size_t next = line.find_first_not_of(' ', cut);
            line.erase(0, next == std::string::npos ? line.size() : next);
        } while (!line.empty());
        start = end + 1;
    }
    return lines;
}

std::unique_ptr<Renderer> CreateTerminalRenderer() {
    // Both ends are checked before construction, because the constructor changes the input mode
    // and writes escape codes at once.
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        return nullptr;
    }
    return std::make_unique<TerminalRenderer>();
}

}  // namespace platform::ui
