#include "plugins/clipboard.h"

#include <gtk/gtk.h>

namespace velmora::framework::plugins {

void clipboard_read_text(Reply reply) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Asynchronous: the owner of the clipboard may be another program that answers later.
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer data) {
            auto* pending = static_cast<Reply*>(data);
            pending->resolve(text ? std::string(text) : std::string());
            delete pending;
        },
        new Reply(std::move(reply)));
}

void clipboard_write_text(const nlohmann::json& args, Reply reply) {
    auto it = args.find("text");
    if (it == args.end() || !it->is_string()) {
        reply.reject("clipboard.write_text expects `text`, a text");
        return;
    }
    const std::string& text = it->get_ref<const std::string&>();
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    // Hand the text to a clipboard manager, when one runs, so it outlives the program.
    gtk_clipboard_store(clipboard);
    reply.resolve(nullptr);
}

}  // namespace velmora::framework::plugins
