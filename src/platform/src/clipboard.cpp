#include "velmora/platform/clipboard.h"

#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <string>

#include "velmora/base/lines.h"

namespace velmora::platform {

namespace {

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

bool local_host(const char* host) {
    if (!host || !*host) return true;
    if (std::strcmp(host, "localhost") == 0) return true;
    const char* own = g_get_host_name();
    return own && std::strcmp(host, own) == 0;
}

// GTK needs a display. The window host has opened it; the loopback host has not, so the
// first clipboard read opens the default display ($DISPLAY) here, on the UI thread.
bool have_display() {
    if (gdk_display_get_default()) return true;
    return gtk_init_check(nullptr, nullptr) && gdk_display_get_default();
}

template <typename T>
T* take(gpointer data) {
    return static_cast<T*>(data);
}

}  // namespace

std::vector<std::filesystem::path> local_paths_from_uri_list(std::string_view text) {
    std::vector<std::filesystem::path> paths;
    for (auto raw : split_lines(text)) {
        std::string line(raw);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        line.erase(0, first);
        if (line.front() == '#') continue;
        // Only file: URIs; GLib refuses every other scheme, an escaped "/" and an escaped NUL.
        char* host_raw = nullptr;
        GText file(g_filename_from_uri(line.c_str(), &host_raw, nullptr));
        GText host(host_raw);
        if (!file || !local_host(host.get())) continue;
        std::filesystem::path path(file.get());
        if (!path.is_absolute()) continue;
        paths.push_back(std::move(path));
    }
    return paths;
}

void request_clipboard_files(std::function<void(std::vector<std::filesystem::path>)> done) {
    if (!have_display()) return done({});
    using Done = std::function<void(std::vector<std::filesystem::path>)>;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_request_contents(
        clipboard, gdk_atom_intern_static_string("text/uri-list"),
        [](GtkClipboard*, GtkSelectionData* data, gpointer user) {
            std::unique_ptr<Done> pending(take<Done>(user));
            std::vector<std::filesystem::path> paths;
            const gint length = data ? gtk_selection_data_get_length(data) : -1;
            if (length > 0) {
                const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
                paths = local_paths_from_uri_list(std::string_view(bytes, static_cast<std::size_t>(length)));
            }
            (*pending)(std::move(paths));
        },
        new Done(std::move(done)));
}

void request_clipboard_image(std::function<void(ErrorOr<ClipboardImage>)> done) {
    if (!have_display()) return done(fail("no display"));
    using Done = std::function<void(ErrorOr<ClipboardImage>)>;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_request_image(
        clipboard,
        [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer user) {
            std::unique_ptr<Done> pending(take<Done>(user));
            if (!pixbuf) return (*pending)(fail("the clipboard holds no image"));
            const int width = gdk_pixbuf_get_width(pixbuf);
            const int height = gdk_pixbuf_get_height(pixbuf);
            const int channels = gdk_pixbuf_get_n_channels(pixbuf);
            const int stride = gdk_pixbuf_get_rowstride(pixbuf);
            const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
            if (width <= 0 || height <= 0 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
                gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || channels != (alpha ? 4 : 3)) {
                return (*pending)(fail("unsupported image layout"));
            }
            ClipboardImage image;
            image.width = static_cast<std::uint32_t>(width);
            image.height = static_cast<std::uint32_t>(height);
            image.rgba.resize(std::size_t{4} * image.width * image.height);
            const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
            std::uint8_t* out = image.rgba.data();
            for (int y = 0; y < height; ++y) {
                const guint8* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
                for (int x = 0; x < width; ++x, out += 4) {
                    const guint8* px = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
                    out[0] = px[0];
                    out[1] = px[1];
                    out[2] = px[2];
                    out[3] = alpha ? px[3] : 0xff;
                }
            }
            (*pending)(std::move(image));
        },
        new Done(std::move(done)));
}

}  // namespace velmora::platform
