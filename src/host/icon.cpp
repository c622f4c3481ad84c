// The windows' icon, drawn in code.
#include <cstdlib>

#include "host/gtk_host.hpp"

namespace tolvany::gtkhost {

GdkPixbuf* make_icon() {
    // 32 x 32 RGBA: a rounded violet square with a light dot.
    auto* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
    int stride = gdk_pixbuf_get_rowstride(pb);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            guchar* p = px + y * stride + x * 4;
            int dx = x - 16, dy = y - 16;
            bool corner = (std::abs(dx) > 12 && std::abs(dy) > 12);
            bool dot = dx * dx + dy * dy < 36;
            p[0] = dot ? 255 : 110;
            p[1] = dot ? 240 : 70;
            p[2] = dot ? 200 : 200;
            p[3] = corner ? 0 : 255;
        }
    return pb;
}

}  // namespace tolvany::gtkhost
