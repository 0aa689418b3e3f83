/*
 * Backs the small value and lifetime parts of the UI library: a colour's text form, images decoded
 * from PNG files, and the process-wide application with its key window. An Image owns one Cairo
 * surface from decoding to destruction and derives its sizes from it. The application sits in one
 * slot behind a mutex, and its key window is guarded by a second mutex of its own.
 */
#include <cstring>
#include <string_view>

#include "platform/format.h"
#include "platform/log.h"
#include "platform/regular_file.h"
#include "platform/ui/application.h"
#include "platform/ui/color.h"
#include "platform/ui/image.h"

namespace platform::ui {
namespace {

struct SharedApplication {
    std::mutex mutex;
    std::shared_ptr<Application> application;
};

SharedApplication &sharedApplication() {
    static auto *slot = new SharedApplication; // never destroyed: views may ask at exit
    return *slot;
}

} // namespace

std::string Color::description() const { return format("rgba(%.3f, %.3f, %.3f, %.3f)", red, green, blue, alpha); }

std::shared_ptr<const Image> Image::fromFile(const std::string &path, double scale) {
    // Written as a negation so that a NaN scale is turned down too, besides zero and below; size()
    // divides by it.
    if (!(scale > 0)) {
        return nullptr;
    }
    // Read as a regular file first: Cairo would wait on a FIFO.
    RegularFileRead read = readRegularFile(path, kMaxFileSize);
    if (read.status != RegularFileRead::Status::Ok) {
        // A missing file is an ordinary answer and stays out of the log; other failures are
        // logged. Both give null.
        if (read.status != RegularFileRead::Status::Missing) {
            log::platformChannel().error("image: %s: %s", path, read.error);
        }
        return nullptr;
    }
    // Only a view of read.bytes, shortened by the callback as Cairo consumes it, so read has to
    // live until decoding ends.
    std::string_view bytes = read.bytes;
    cairo_surface_t *surface = cairo_image_surface_create_from_png_stream(
        [](void *closure, unsigned char *data, unsigned int length) {
            auto *rest = static_cast<std::string_view *>(closure);
            // A file cut short fails here instead of being copied past its end; the error then
            // shows in the surface's status.
            if (rest->size() < length) {
                return CAIRO_STATUS_READ_ERROR;
            }
            std::memcpy(data, rest->data(), length);
            rest->remove_prefix(length);
            return CAIRO_STATUS_SUCCESS;
        },
        &bytes);
    // Cairo hands back an error surface rather than null, and that one has to be destroyed too.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        log::platformChannel().error("image: %s is no PNG: %s", path,
                                     cairo_status_to_string(cairo_surface_status(surface)));
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return std::shared_ptr<const Image>(new Image(surface, scale, path));
}

Image::Image(cairo_surface_t *surface, double scale, std::string path)
    : fSurface(surface), fScale(scale), fPath(std::move(path)) {}

Image::~Image() { cairo_surface_destroy(fSurface); }

std::string Image::description() const {
    return format("<Image: %s %dx%d @%gx>", fPath, pixelWidth(), pixelHeight(), fScale);
}

int Image::pixelWidth() const { return cairo_image_surface_get_width(fSurface); }
int Image::pixelHeight() const { return cairo_image_surface_get_height(fSurface); }
Size Image::size() const { return {pixelWidth() / fScale, pixelHeight() / fScale}; }

std::shared_ptr<Application> Application::shared() {
    // The caller gets its own reference, so an application taken here outlives a removeShared() on
    // another thread.
    std::lock_guard<std::mutex> lock(sharedApplication().mutex);
    return sharedApplication().application;
}

std::shared_ptr<Application> Application::makeShared(LayoutDirection direction) {
    auto application = std::make_shared<Application>(direction);
    std::lock_guard<std::mutex> lock(sharedApplication().mutex);
    sharedApplication().application = application;
    return application;
}

void Application::removeShared() {
    std::lock_guard<std::mutex> lock(sharedApplication().mutex);
    sharedApplication().application.reset();
}

std::shared_ptr<Window> Application::keyWindow() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fKeyWindow;
}

void Application::setKeyWindow(std::shared_ptr<Window> window) {
    std::lock_guard<std::mutex> lock(fMutex);
    fKeyWindow = std::move(window);
}

} // namespace platform::ui
