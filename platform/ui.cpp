// Choice of the renderer for this process.
#include <cstdlib>
#include <cstring>

#include "platform/ui.h"

namespace platform::ui {

// Tries the renderers from the richest to the plainest: window, terminal, headless. A request for
// headless returns at once; any other value except window skips the window and starts at the
// terminal. Headless is the last resort.
std::unique_ptr<Renderer> CreateRenderer() {
    const char* requested = std::getenv("CROWNFALL_FRONTEND");
    const char* answer = std::getenv("CROWNFALL_ANSWER");
    const std::string choice = requested != nullptr ? requested : "";
    if (choice == "headless") {
        return CreateHeadlessRenderer(stdout, answer);
    }
    std::unique_ptr<Renderer> renderer;
    if (choice.empty() || choice == "window") {
        renderer = CreateWindowRenderer();
    }
    if (!renderer) {
        renderer = CreateTerminalRenderer();
    }
    if (!renderer) {
        renderer = CreateHeadlessRenderer(stdout, answer);
    }
    return renderer;
}

}  // namespace platform::ui
