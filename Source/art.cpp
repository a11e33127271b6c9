/*
 * Compiles the six pixmaps into this one source file and hands them out as images.
 */
#include "Source/art.h"

namespace {
#include "Source/art/banner.xpm"
#include "Source/art/developer.xpm"
#include "Source/art/icon1.xpm"
#include "Source/art/icon2.xpm"
#include "Source/art/icon3.xpm"
#include "Source/art/publisher.xpm"
}  // namespace

platform::ui::Image BannerImage() {
    return banner;
}

platform::ui::Image PublisherLogoImage() {
    return publisher;
}

platform::ui::Image DeveloperLogoImage() {
    return developer;
}

platform::ui::Image WindowIconImage(int which) {
    static const platform::ui::Image kIcons[] = {icon1, icon2, icon3};
    // An index outside 0 to 2 falls back to the first icon: 3 gives icon1.
    return kIcons[which >= 0 && which < 3 ? which : 0];
}
