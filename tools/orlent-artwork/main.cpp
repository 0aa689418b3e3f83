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

// A ring of ticks every 6 degrees, inward from `inset` inside the canvas's edge: long every 90,
// medium every 30, short else, as fractions of the side; wide on multiples of 30.
// Degrees within `gap` of the top have none.
struct Ticks {
    double inset, shortLength, mediumLength, longLength, narrow, wide;
    int gap = -1;
};

Draw ticks(const Ticks &t) {
    return [t](cairo_t *cr, double size) {
        const double c = size / 2, outer = c - t.inset * size;
        cairo_set_source_rgb(cr, 1, 1, 1);
        for (int degree = 0; degree < 360; degree += 6) {
            if (degree <= t.gap || 360 - degree <= t.gap) {
                continue;
            }
            const double length = degree % 90 == 0 ? t.longLength : degree % 30 == 0 ? t.mediumLength : t.shortLength;
            const double a = degree * kPi / 180;
            cairo_set_line_width(cr, (degree % 30 == 0 ? t.wide : t.narrow) * size);
            cairo_move_to(cr, c + std::sin(a) * outer, c - std::cos(a) * outer);
            cairo_line_to(cr, c + std::sin(a) * (outer - length * size), c - std::cos(a) * (outer - length * size));
            cairo_stroke(cr);
        }
    };
}

// A triangle on the vertical through the centre, from a base `half` wide each side at `base` to
// a tip at `tip`, both signed distances above the centre as fractions of the side.
Draw triangle(double base, double half, double tip, double r, double g, double b, double alpha = 1) {
    return [=](cairo_t *cr, double size) {
        const double c = size / 2;
        cairo_set_source_rgba(cr, r, g, b, alpha);
        cairo_move_to(cr, c - half * size, c - base * size);
        cairo_line_to(cr, c, c - tip * size);
        cairo_line_to(cr, c + half * size, c - base * size);
        cairo_close_path(cr);
        cairo_fill(cr);
    };
}

Draw both(Draw a, Draw b) {
    return [a, b](cairo_t *cr, double size) {
        a(cr, size);
        b(cr, size);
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
    // The round dials are as wide as the smaller round slot, 94 px; their texts sit inside the
    // ring, so the ring keeps to the outer 8 % of the side.
    const Ticks ring{0.0106, 0.037, 0.053, 0.074, 0.013, 0.019};
    bool ok = true;
    // The wind gauge: the ring on the face, open at the top where the view's "N", drawn under it,
    // shows; the arrow rides the ring, pointing in.
    ok &= draw(folder, "Background", 94, 94, ticks({ring.inset, 0.032, 0.053, 0.074, ring.narrow, ring.wide, 6}));
    ok &= draw(folder, "Arrow", 94, 94, triangle(0.489, 0.043, 0.394, 1, 1, 1));
    // The rectangular tape's needle, pointing up at the tape from under its letters.
    ok &= draw(folder, "RichRectangular Needle Shadow", 20, 14, [](cairo_t *cr, double) {
        cairo_set_source_rgba(cr, 0, 0, 0, 0.45);
        cairo_move_to(cr, 1, 13);
        cairo_line_to(cr, 19, 13);
        cairo_line_to(cr, 10, 1);
        cairo_close_path(cr);
        cairo_fill(cr);
    });
    ok &= draw(folder, "RichRectangular Needle", 20, 14, [&](cairo_t *cr, double) {
        cairo_set_source_rgb(cr, red[0], red[1], red[2]);
        cairo_move_to(cr, 3, 12);
        cairo_line_to(cr, 17, 12);
        cairo_line_to(cr, 10, 2);
        cairo_close_path(cr);
        cairo_fill(cr);
    });
    // The circular dial prints the heading in its middle: its needle is a pointer at each end,
    // on the ring, north red and south grey.
    ok &= draw(folder, "RichCircular Ticks", 94, 94, ticks(ring));
    ok &= draw(folder, "RichCircular Needle North", 94, 94, triangle(0.383, 0.053, 0.489, red[0], red[1], red[2]));
    ok &= draw(folder, "RichCircular Needle South", 94, 94, triangle(-0.383, 0.053, -0.489, 0.95, 0.95, 0.95));
    ok &= draw(folder, "RichCircular Needle Shadow", 94, 94,
               both(triangle(0.372, 0.064, 0.495, 0, 0, 0, 0.45), triangle(-0.372, 0.064, -0.495, 0, 0, 0, 0.45)));
    // The corner and bezel dials: a needle through the middle, a dot over its pivot.
    const struct {
        const char *family;
        int size;
        bool shadow;
    } dials[] = {{"RichCorner", 60, false}, {"RichBezel", 94, true}};
    for (const auto &d : dials) {
        const std::string family = d.family;
        ok &= draw(folder, family + " Ticks", d.size, d.size, ticks({0, 0.035, 0.06, 0.09, 0.01, 0.018}));
        ok &= draw(folder, family + " Needle North", d.size, d.size, triangle(0, 0.05, 0.36, red[0], red[1], red[2]));
        ok &= draw(folder, family + " Needle South", d.size, d.size, triangle(0, 0.05, -0.36, 0.95, 0.95, 0.95));
        if (d.shadow) {
            ok &= draw(folder, family + " Needle Shadow", d.size, d.size, shadow(0.38));
        }
        ok &= draw(folder, family + " Dot", d.size, d.size, dot());
    }
    return ok ? 0 : 1;
}
