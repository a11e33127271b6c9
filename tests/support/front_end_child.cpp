// front_end_child: the patcher's program (the same start-up and front end as Source/main.cpp)
// with the platform layer's fault seam armed from the environment, and with a player who answers
// the problem boxes and presses Cancel as a player in a window would. The tests copy it into a
// game directory under the patcher's name. A restart starts it again with the same environment,
// so a fault lasts across restarts as it would on a player's machine.
//
//   CROWNFALL_TEST_FREE_SPACE=BYTES   the free disk space every query reports
//   CROWNFALL_TEST_DISK_FULL=BYTES    writes succeed for that many bytes in all, then the disk
//                                     is full
//   CROWNFALL_TEST_LOCKED=PATH        opening PATH (relative to the game directory) for writing
//                                     and renaming over it fail, as for a read-only file
//   CROWNFALL_TEST_CHOICES=N,M,...    the answers to the problem boxes in turn (0: the first
//                                     button); none left: nobody answers
//   CROWNFALL_TEST_CANCEL=TITLE       Cancel is pressed as soon as the dialog of that title shows
//
// Everything is printed as a headless run prints it; the exit status is the program's.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Source/dialogs.h"
#include "Source/front_end.h"
#include "Source/startup.h"
#include "platform/fault.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "platform/window.h"

namespace {

using platform::WindowHandle;
using platform::ui::Renderer;

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The headless renderer, with scripted answers to the problem boxes and a scripted Cancel.
class PlayerRenderer : public Renderer {
  public:
    PlayerRenderer()
        : inner_(platform::ui::CreateHeadlessRenderer(stdout, std::getenv("CROWNFALL_ANSWER"))),
          cancelTitle_(Environment("CROWNFALL_TEST_CANCEL")) {
        std::stringstream list(Environment("CROWNFALL_TEST_CHOICES"));
        for (std::string item; std::getline(list, item, ',');) {
            choices_.push_back(std::atoi(item.c_str()));
        }
    }
    const char* Name() const override { return "headless"; }
    bool CreateDialog(WindowHandle window, const platform::ui::DialogTemplate& dialog) override {
        return inner_->CreateDialog(window, dialog);
    }
    void DestroyDialog(WindowHandle window) override { inner_->DestroyDialog(window); }
    void Show(WindowHandle window) override {
        inner_->Show(window);
        if (!cancelTitle_.empty() && titles_[window] == cancelTitle_) {
            platform::PostMessage(window, platform::kMessageCommand, kControlCancel, 0);
        }
    }
    void SetTitle(WindowHandle window, const std::string& title) override {
        titles_[window] = title;
        inner_->SetTitle(window, title);
    }
    void SetControlText(WindowHandle window, int id, const std::string& text) override {
        inner_->SetControlText(window, id, text);
    }
    void SetProgress(WindowHandle window, int id, int position) override {
        inner_->SetProgress(window, id, position);
    }
    void SetIcon(platform::ui::Image icon) override { inner_->SetIcon(icon); }
    void ProcessEvents() override { inner_->ProcessEvents(); }
    platform::ui::Answer Ask(const std::string& caption, const std::string& text) override {
        return inner_->Ask(caption, text);
    }
    void Tell(const std::string& caption, const std::string& text) override {
        inner_->Tell(caption, text);
    }
    int Choose(const std::string& caption, const std::string& text,
               const std::vector<std::string>& choices) override {
        if (next_ >= choices_.size()) {
            return inner_->Choose(caption, text, choices);
        }
        const int choice = choices_[next_++];
        // A restarted patcher goes on with the answers not given yet.
        std::string rest;
        for (size_t i = next_; i < choices_.size(); ++i) {
            rest += (rest.empty() ? "" : ",") + std::to_string(choices_[i]);
        }
        setenv("CROWNFALL_TEST_CHOICES", rest.c_str(), 1);
        std::printf("%s: %s\nChose: %s\n", caption.c_str(), text.c_str(),
                    choice >= 0 && static_cast<size_t>(choice) < choices.size()
                        ? choices[static_cast<size_t>(choice)].c_str()
                        : "?");
        std::fflush(stdout);
        return choice;
    }

  private:
    std::unique_ptr<Renderer> inner_;
    std::string cancelTitle_;
    std::vector<int> choices_;
    size_t next_ = 0;
    std::map<WindowHandle, std::string> titles_;
};

// Armed once the game directory is the working directory, so that paths are taken from there.
void ArmFaults() {
    using platform::fault::Operation;
    if (const std::string free = Environment("CROWNFALL_TEST_FREE_SPACE"); !free.empty()) {
        platform::fault::SetFreeDiskSpace(std::strtoull(free.c_str(), nullptr, 10));
    }
    if (const std::string full = Environment("CROWNFALL_TEST_DISK_FULL"); !full.empty()) {
        platform::fault::ArmDiskFull("", std::strtoll(full.c_str(), nullptr, 10));
    }
    if (const std::string locked = Environment("CROWNFALL_TEST_LOCKED"); !locked.empty()) {
        platform::fault::Arm(Operation::OpenWrite, locked, -1);
        platform::fault::Arm(Operation::Rename, locked, -1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    platform::InitProcess(argc, argv);
    SetRenderer(std::make_unique<PlayerRenderer>());
    StartupState state;
    RunStartup(&state);
    ArmFaults();
    const int exitStatus = RunAfterStartup(state);
    ReleaseRenderer();
    return exitStatus;
}
