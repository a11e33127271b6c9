// Window renderer: each dialog a real window drawn with FLTK from its template, sized from dialog
// units. Buttons and the close box post their messages to the dialog's window; message boxes
// are FLTK's modal ones with the caption given.
// Our header comes first: X11's headers define macros (Status, None) that would rename its names.
#include "platform/ui.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Pixmap.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace platform::ui {
namespace {

constexpr int kFontSize = 11;

// A group box as the player knows it: an etched frame whose caption interrupts its top line.
class GroupFrame : public Fl_Box {
  public:
    GroupFrame(int x, int y, int width, int height) : Fl_Box(x, y, width, height) {
        box(FL_NO_BOX);
    }

  protected:
    void draw() override {
        fl_font(labelfont(), labelsize());
        const int lineY = y() + labelsize() / 2;
        fl_draw_box(FL_ENGRAVED_FRAME, x(), lineY, w(), h() - (lineY - y()), FL_BACKGROUND_COLOR);
        if (label() == nullptr || label()[0] == '\0') {
            return;
        }
        int textWidth = 0;
        int textHeight = 0;
        fl_measure(label(), textWidth, textHeight, 0);
        fl_color(FL_BACKGROUND_COLOR);
        fl_rectf(x() + 6, y(), textWidth + 4, labelsize() + 2);
        fl_color(FL_FOREGROUND_COLOR);
        fl_draw(label(), x() + 8, y() + labelsize() - 1);
    }
};

// The images and text buffers outlive the window whose widgets use them.
struct Dialog {
    std::vector<std::unique_ptr<Fl_Pixmap>> images;
    std::map<int, std::unique_ptr<Fl_Text_Buffer>> texts;
    std::unique_ptr<Fl_Double_Window> window;
    std::map<int, Fl_Widget*> controls;  // owned by the window
    WindowHandle handle = kNoWindow;
};

// FLTK reads "@" in a label as the start of a symbol name; a doubled one is shown as itself.
std::string LabelText(const std::string& text) {
    std::string label;
    for (char c : text) {
        label += c;
        if (c == '@') {
            label += '@';
        }
    }
    return label;
}

// A message box grows as wide as its longest line: long lines are broken between words.
constexpr size_t kBoxLineLength = 72;

std::string WrapForBox(const std::string& text) {
    std::string wrapped;
    size_t lineStart = 0;
    size_t lastBlank = std::string::npos;
    for (char c : text) {
        wrapped += c;
        if (c == '\n') {
            lineStart = wrapped.size();
            lastBlank = std::string::npos;
        } else if (c == ' ') {
            lastBlank = wrapped.size() - 1;
        }
        if (wrapped.size() - lineStart > kBoxLineLength && lastBlank != std::string::npos) {
            wrapped[lastBlank] = '\n';
            lineStart = lastBlank + 1;
            lastBlank = std::string::npos;
        }
    }
    return wrapped;
}

void PostCommand(Fl_Widget*, void* data) {
    auto* target = static_cast<std::pair<WindowHandle, int>*>(data);
    PostMessage(target->first, kMessageCommand, static_cast<uintptr_t>(target->second), 0);
}

void PostClose(Fl_Widget*, void* data) {
    PostMessage(*static_cast<WindowHandle*>(data), kMessageClose, 0, 0);
}

class WindowRenderer : public Renderer {
  public:
    WindowRenderer() {
        Fl::scheme("gtk+");
        Fl::visual(FL_DOUBLE | FL_INDEX);
        FL_NORMAL_SIZE = kFontSize;
        fl_message_font(FL_HELVETICA, 12);
    }
    ~WindowRenderer() override {
        dialogs_.clear();
        Fl::check();
    }
    const char* Name() const override { return "window"; }

    bool CreateDialog(WindowHandle window, const DialogTemplate& layout) override {
        auto dialog = std::make_unique<Dialog>();
        dialog->handle = window;
        dialog->window = std::make_unique<Fl_Double_Window>(DialogUnitsToPixelsX(layout.width),
                                                            DialogUnitsToPixelsY(layout.height));
        dialog->window->copy_label(layout.title.c_str());
        for (const Control& control : layout.controls) {
            AddControl(dialog.get(), control);
        }
        dialog->window->end();
        dialog->window->callback(PostClose, &dialog->handle);
        dialogs_[window] = std::move(dialog);
        return true;
    }
    void DestroyDialog(WindowHandle window) override {
        commands_.erase(window);
        dialogs_.erase(window);
        if (shown_ == window) {
            shown_ = kNoWindow;
        }
        Fl::check();
    }
    void Show(WindowHandle window) override {
        Dialog* dialog = Find(window);
        if (dialog == nullptr) {
            return;
        }
        Fl_Window& shown = *dialog->window;
        shown.position(std::max(0, (Fl::w() - shown.w()) / 2),
                       std::max(0, (Fl::h() - shown.h()) / 2));
        if (icon_) {
            shown.icon(icon_.get());
        }
        shown.show();
        shown_ = window;
        Fl::check();
    }
    void SetTitle(WindowHandle window, const std::string& title) override {
        if (Dialog* dialog = Find(window)) {
            dialog->window->copy_label(title.c_str());
        }
    }
    void SetControlText(WindowHandle window, int controlId, const std::string& text) override {
        Dialog* dialog = Find(window);
        if (dialog == nullptr) {
            return;
        }
        auto buffer = dialog->texts.find(controlId);
        if (buffer != dialog->texts.end()) {
            // The display wants line feeds alone.
            std::string lines;
            for (char c : text) {
                if (c != '\r') {
                    lines += c;
                }
            }
            buffer->second->text(lines.c_str());
            return;
        }
        auto widget = dialog->controls.find(controlId);
        if (widget != dialog->controls.end()) {
            const std::string label = LabelText(text);
            const char* old = widget->second->label();
            if (old == nullptr || label != old) {
                widget->second->copy_label(label.c_str());
                // A static's old, longer text must be cleared along with its background.
                if (widget->second->parent() != nullptr) {
                    widget->second->parent()->redraw();
                }
            }
        }
    }
    void SetProgress(WindowHandle window, int controlId, int position) override {
        Dialog* dialog = Find(window);
        if (dialog == nullptr) {
            return;
        }
        auto widget = dialog->controls.find(controlId);
        if (widget != dialog->controls.end()) {
            if (auto* bar = dynamic_cast<Fl_Progress*>(widget->second)) {
                bar->value(static_cast<float>(std::clamp(position, 0, 100)));
            }
        }
    }
    void SetIcon(Image icon) override {
        if (icon == nullptr) {
            return;
        }
        Fl_Pixmap pixmap(icon);
        icon_ = std::make_unique<Fl_RGB_Image>(&pixmap, FL_GRAY);
    }
    void ProcessEvents() override { Fl::check(); }

    Answer Ask(const std::string& caption, const std::string& text) override {
        CentreNextMessage(text);
        fl_message_title(caption.c_str());
        fl_message_icon()->label("?");
        return fl_choice("%s", "No", "Yes", nullptr, text.c_str()) == 1 ? Answer::Yes : Answer::No;
    }
    void Tell(const std::string& caption, const std::string& text) override {
        CentreNextMessage(text);
        fl_message_title(caption.c_str());
        fl_message_icon()->label("i");
        fl_choice("%s", nullptr, "OK", nullptr, WrapForBox(text).c_str());
    }
    int Choose(const std::string& caption, const std::string& text,
               const std::vector<std::string>& choices) override {
        if (choices.empty() || choices.size() > 3) {
            return -1;
        }
        fl_message_title(caption.c_str());
        fl_message_icon()->label("!");
        fl_message_icon()->labelcolor(FL_WHITE);
        fl_message_icon()->color(FL_RED);
        // fl_choice lays its buttons out from right to left and answers their number.
        const char* button[3] = {nullptr, nullptr, nullptr};
        const size_t count = choices.size();
        if (count == 1) {
            button[1] = choices[0].c_str();
        } else {
            for (size_t i = 0; i < count; ++i) {
                button[count - 1 - i] = choices[i].c_str();
            }
        }
        const int pressed =
            fl_choice("%s", button[0], button[1], button[2], WrapForBox(text).c_str());
        fl_message_icon()->color(FL_WHITE);
        fl_message_icon()->labelcolor(FL_BLUE);
        fl_message_icon()->label("i");
        return count == 1 ? 0 : static_cast<int>(count) - 1 - pressed;
    }

  private:
    Dialog* Find(WindowHandle window) {
        auto found = dialogs_.find(window);
        return found != dialogs_.end() ? found->second.get() : nullptr;
    }

    // FLTK opens a message box under the mouse pointer: it goes over the middle of the dialog
    // the player is looking at instead, or of the screen when none is shown. FLTK sizes the box
    // from the text only once it is asked, so the size is reckoned the same way beforehand
    // (the text's extent, at least 340 by 30, around it the icon, the buttons and margins).
    void CentreNextMessage(const std::string& text) {
        fl_message_hotspot(0);
        Fl_Window* box = fl_message_icon()->window();
        if (box == nullptr) {
            return;
        }
        int textWidth = 0;
        int textHeight = 0;
        fl_font(FL_HELVETICA, 12);
        fl_measure(text.c_str(), textWidth, textHeight, 0);
        const int width = std::max(textWidth + 10, 340) + 70;
        const int height = std::max(textHeight + 10, 30) + 55;
        int centreX = Fl::w() / 2;
        int centreY = Fl::h() / 2;
        if (const Dialog* dialog = Find(shown_); dialog != nullptr && dialog->window->shown()) {
            centreX = dialog->window->x() + dialog->window->w() / 2;
            centreY = dialog->window->y() + dialog->window->h() / 2;
        }
        box->position(std::max(0, centreX - width / 2), std::max(0, centreY - height / 2));
    }

    // A widget made while its dialog's window is the current group belongs to that window,
    // which deletes it; the analyzer cannot see the hand-over inside FLTK.
    // NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
    void AddControl(Dialog* dialog, const Control& control) {
        const int x = DialogUnitsToPixelsX(control.x);
        const int y = DialogUnitsToPixelsY(control.y);
        const int width = DialogUnitsToPixelsX(control.width);
        const int height = DialogUnitsToPixelsY(control.height);
        Fl_Widget* widget = nullptr;
        switch (control.kind) {
            case ControlKind::PushButton: {
                // The accepting button answers Enter, as a default button does.
                Fl_Button* button = control.role == ControlRole::Accept
                                        ? new Fl_Return_Button(x, y, width, height)
                                        : new Fl_Button(x, y, width, height);
                auto& target = commands_[dialog->handle][control.id];
                target = {dialog->handle, control.id};
                button->callback(PostCommand, &target);
                widget = button;
                break;
            }
            case ControlKind::Picture: {
                auto* box = new Fl_Box(x, y, width, height);
                if (control.image != nullptr) {
                    dialog->images.push_back(std::make_unique<Fl_Pixmap>(control.image));
                    box->image(dialog->images.back().get());
                }
                widget = box;
                break;
            }
            case ControlKind::GroupBox:
                widget = new GroupFrame(x, y, width, height);
                break;
            case ControlKind::Static: {
                auto* box = new Fl_Box(x, y, width, height);
                box->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
                widget = box;
                break;
            }
            case ControlKind::ProgressBar: {
                auto* bar = new Fl_Progress(x, y, width, height);
                bar->minimum(0);
                bar->maximum(100);
                bar->value(0);
                bar->color(FL_WHITE);
                bar->selection_color(fl_rgb_color(0, 84, 166));
                widget = bar;
                break;
            }
            case ControlKind::EditBox: {
                auto* display = new Fl_Text_Display(x, y, width, height);
                auto buffer = std::make_unique<Fl_Text_Buffer>();
                display->buffer(buffer.get());
                display->wrap_mode(Fl_Text_Display::WRAP_AT_BOUNDS, 0);
                display->textsize(kFontSize);
                display->scrollbar_align(FL_ALIGN_RIGHT);
                dialog->texts[control.id] = std::move(buffer);
                widget = display;
                break;
            }
        }
        widget->labelsize(kFontSize);
        if (control.kind != ControlKind::EditBox && control.kind != ControlKind::Picture &&
            control.kind != ControlKind::ProgressBar) {
            widget->copy_label(LabelText(control.text).c_str());
        }
        if (control.id >= 0) {
            dialog->controls[control.id] = widget;
        }
    }
    // NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)

    std::map<WindowHandle, std::unique_ptr<Dialog>> dialogs_;
    std::map<WindowHandle, std::map<int, std::pair<WindowHandle, int>>> commands_;
    std::unique_ptr<Fl_RGB_Image> icon_;
    WindowHandle shown_ = kNoWindow;  // the dialog shown last, over which messages open
};

}  // namespace

std::unique_ptr<Renderer> CreateWindowRenderer() {
    // FLTK ends the process when its display does not open: ask the display server first.
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || name[0] == '\0') {
        return nullptr;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return nullptr;
    }
    XCloseDisplay(display);
    return std::make_unique<WindowRenderer>();
}

}  // namespace platform::ui
