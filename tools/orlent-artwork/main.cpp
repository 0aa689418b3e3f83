// orlent-artwork <folder>: draws the compass's image catalogue into <folder>/Compass/, as PNGs at
// scale 2, by the geometry of orlent/Resources/ARTWORK.md. Each family's images share one square
// canvas with the dial's centre at its centre, so that a view can stack them at one origin and turn
// the needle about its middle.
#include <cairo.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace {

constexpr double kPi = 3.14159265358979323846;

using Draw = std::function<void(cairo_t *, double size)>;

bool draw(const std::string &folder, const std::string &name, int width, int height, const Draw &paint) {
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t *cr = cairo_create(surface);
    paint(cr, width);
    cairo_destroy(cr);
    const std::string path = folder + "/" + name + ".png";
    const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    if (!ok) {
        std::fprintf(stderr, "orlent-artwork: cannot write %s\n", path.c_str());
    }
    return ok;
}

// A ring of ticks: long every 90 degrees, medium every 30, short every 6.
Draw ticks(double inset) {
    return [inset](cairo_t *cr, double size) {
        const double c = size / 2, outer = c - inset;
        cairo_set_source_rgb(cr, 1, 1, 1);
        for (int degree = 0; degree < 360; degree += 6) {
            const double length = degree % 90 == 0 ? size * 0.09 : degree % 30 == 0 ? size * 0.06 : size * 0.035;
            const double a = degree * kPi / 180;
            cairo_set_line_width(cr, degree % 30 == 0 ? size * 0.018 : size * 0.01);
            cairo_move_to(cr, c + std::sin(a) * outer, c - std::cos(a) * outer);
            cairo_line_to(cr, c + std::sin(a) * (outer - length), c - std::cos(a) * (outer - length));
            cairo_stroke(cr);
        }
    };
}

// One half of a needle from the centre: north up, south down.
Draw needleHalf(bool north, double reach, double r, double g, double b, double alpha = 1) {
    return [=](cairo_t *cr, double size) {
        const double c = size / 2, half = size * 0.05, tip = size * reach;
        cairo_set_source_rgba(cr, r, g, b, alpha);
        cairo_move_to(cr, c - half, c);
        cairo_line_to(cr, c, north ? c - tip : c + tip);
        cairo_line_to(cr, c + half, c);
        cairo_close_path(cr);
        cairo_fill(cr);
    };
}

Draw shadow(double reach) {
    return [reach](cairo_t *cr, double size) {
        const double c = size / 2, half = size * 0.07, tip = size * reach;
        cairo_set_source_rgba(cr, 0, 0, 0, 0.45);
        cairo_move_to(cr, c - half, c);
        cairo_line_to(cr, c, c - tip);
        cairo_line_to(cr, c + half, c);
        cairo_line_to(cr, c, c + tip);
        cairo_close_path(cr);
        cairo_fill(cr);
    };
}

Draw dot() {
    return [](cairo_t *cr, double size) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_arc(cr, size / 2, size / 2, size * 0.05, 0, 2 * kPi);
        cairo_fill(cr);
    };
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orlent-artwork <folder>\n");
        return 2;
    }
    const std::string folder = std::string(argv[1]) + "/Compass";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "orlent-artwork: cannot make %s: %s\n", folder.c_str(), ec.message().c_str());
        return 1;
    }
    const double red[3] = {237 / 255.0, 38 / 255.0, 24 / 255.0};
    bool ok = true;
    // The wind gauge.
    ok &= draw(folder, "Background", 168, 168, [](cairo_t *cr, double size) {
        cairo_set_source_rgb(cr, 0.12, 0.12, 0.12);
        cairo_arc(cr, size / 2, size / 2, size / 2, 0, 2 * kPi);
        cairo_fill(cr);
        ticks(size * 0.04)(cr, size);
        // Open at the top, where the view's "N" shows from below.
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_rectangle(cr, size * 0.4, 0, size * 0.2, size * 0.13);
        cairo_fill(cr);
    });
    ok &= draw(folder, "Arrow", 168, 168, [](cairo_t *cr, double size) {
        const double c = size / 2;
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_move_to(cr, c, size * 0.05);
        cairo_line_to(cr, c - size * 0.06, size * 0.17);
        cairo_line_to(cr, c + size * 0.06, size * 0.17);
        cairo_close_path(cr);
        cairo_fill(cr);
    });
    // The rectangular tape's needle.
    ok &= draw(folder, "RichRectangular Needle Shadow", 28, 36, [](cairo_t *cr, double) {
        cairo_set_source_rgba(cr, 0, 0, 0, 0.45);
        cairo_move_to(cr, 2, 4);
        cairo_line_to(cr, 26, 4);
        cairo_line_to(cr, 14, 34);
        cairo_close_path(cr);
        cairo_fill(cr);
    });
    ok &= draw(folder, "RichRectangular Needle", 28, 36, [&](cairo_t *cr, double) {
        cairo_set_source_rgb(cr, red[0], red[1], red[2]);
        cairo_move_to(cr, 4, 2);
        cairo_line_to(cr, 24, 2);
        cairo_line_to(cr, 14, 30);
        cairo_close_path(cr);
        cairo_fill(cr);
    });
    // The circular, corner and bezel dials.
    const struct {
        const char *family;
        int size;
        bool shadow;
        bool dot;
    } dials[] = {{"RichCircular", 168, true, false}, {"RichCorner", 96, false, true}, {"RichBezel", 168, true, true}};
    for (const auto &d : dials) {
        const std::string family = d.family;
        ok &= draw(folder, family + " Ticks", d.size, d.size, ticks(0));
        ok &= draw(folder, family + " Needle North", d.size, d.size, needleHalf(true, 0.36, red[0], red[1], red[2]));
        ok &= draw(folder, family + " Needle South", d.size, d.size, needleHalf(false, 0.36, 0.95, 0.95, 0.95));
        if (d.shadow) {
            ok &= draw(folder, family + " Needle Shadow", d.size, d.size, shadow(0.38));
        }
        if (d.dot) {
            ok &= draw(folder, family + " Dot", d.size, d.size, dot());
        }
    }
    return ok ? 0 : 1;
}
