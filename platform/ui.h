// The user interface under the dialogs: a Renderer draws dialogs from templates and posts the
// player's actions to the dialog's window (kMessageCommand with the control id, kMessageClose).
// Backends beside this file: ui_window.cpp (FLTK), ui_terminal.cpp, ui_headless.cpp. A renderer
// belongs to the thread that created it (the dialog thread); its owner frees it, and every
// template passed to CreateDialog must outlive its dialog.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/window.h"

namespace platform::ui {

enum class ControlKind {
    PushButton,
    Picture,
    GroupBox,
    Static,
    ProgressBar,
    EditBox,  // multi-line, read-only, vertical scroll bar
};

// What a control is for, where a renderer treats it specially.
enum class ControlRole {
    Plain,
    Cancel,     // Ctrl-C on a terminal
    Accept,     // Enter on a terminal
    Status,     // the line a headless run prints on every change
    ChangeLog,  // the text a headless run prints once
};

// An XPM image: the lines of the format, as an XPM file holds them.
using Image = const char* const*;

struct Control {
    int id = -1;  // -1: no id
    ControlKind kind = ControlKind::Static;
    ControlRole role = ControlRole::Plain;
    int x = 0, y = 0, width = 0, height = 0;  // dialog units
    std::string text;
    Image image = nullptr;  // pictures only
};

struct DialogTemplate {
    int resourceId = 0;
    std::string title;
    int width = 0, height = 0;  // dialog units
    std::vector<Control> controls;
};

enum class Answer { No, Yes };

class Renderer {
  public:
    virtual ~Renderer() = default;
    virtual const char* Name() const = 0;

    // Builds a hidden dialog for window from the template; false when it cannot be built.
    virtual bool CreateDialog(WindowHandle window, const DialogTemplate& dialog) = 0;
    virtual void DestroyDialog(WindowHandle window) = 0;
    // Centres the dialog on the screen and shows it.
    virtual void Show(WindowHandle window) = 0;
    virtual void SetTitle(WindowHandle window, const std::string& title) = 0;
    virtual void SetControlText(WindowHandle window, int controlId, const std::string& text) = 0;
    // Bars run from 0 to 100.
    virtual void SetProgress(WindowHandle window, int controlId, int position) = 0;
    // The icon of every window shown from now on.
    virtual void SetIcon(Image icon) = 0;
    // Takes the toolkit's pending input without waiting; actions become posted messages.
    virtual void ProcessEvents() = 0;

    // Modal message boxes. Ask shows the question icon with Yes and No.
    virtual Answer Ask(const std::string& caption, const std::string& text) = 0;
    virtual void Tell(const std::string& caption, const std::string& text) = 0;
    // A problem to act upon: the error icon and one button per choice, left to right (in a
    // window Return takes the middle one of three, else the first; Escape the last). Answers the
    // index of the choice taken, or -1 when nobody can answer (headless: the text and the
    // choices are printed).
    virtual int Choose(const std::string& caption, const std::string& text,
                       const std::vector<std::string>& choices) = 0;
};

// Chooses by CROWNFALL_FRONTEND (window, terminal, headless) or else by what the process has: a
// window when a display opens, a terminal when standard input and output are one, headless
// otherwise. A requested window without a display falls back the same way.
std::unique_ptr<Renderer> CreateRenderer();

// Null when no display can be opened.
std::unique_ptr<Renderer> CreateWindowRenderer();
// Null when standard input or output is not a terminal. The terminal is restored when the
// renderer goes away, at exit(), and when SIGTERM, SIGHUP, SIGINT or SIGQUIT ends the process;
// the owner destroys the renderer before it ends the process with _exit.
std::unique_ptr<Renderer> CreateTerminalRenderer();
// Writes lines to out; questions are answered by answer, or declined when there is none
// (CROWNFALL_ANSWER unset).
std::unique_ptr<Renderer> CreateHeadlessRenderer(std::FILE* out, const char* answer);

// The terminal's lines of text at most width characters wide: broken at line feeds (a carriage
// return before one is dropped) and after the last blank that fits, so words stay whole; a word
// longer than a line is cut at the width. The blanks at a break go.
std::vector<std::string> WrapText(const std::string& text, size_t width);

// Dialog units of MS Sans Serif 8 in pixels.
inline int DialogUnitsToPixelsX(int units) {
    return units * 6 / 4;
}
inline int DialogUnitsToPixelsY(int units) {
    return units * 13 / 8;
}

}  // namespace platform::ui
