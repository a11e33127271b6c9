// The front end's own artwork (Source/art/*.xpm): the banner, the two logos and the three window
// icons. Constant data, readable from any thread.
#pragma once

#include "platform/ui.h"

platform::ui::Image BannerImage();
platform::ui::Image PublisherLogoImage();
platform::ui::Image DeveloperLogoImage();
// One of the three window icons, 0 to 2.
platform::ui::Image WindowIconImage(int which);
