#include "plugins/dialog.h"

#include <filesystem>
#include <string>

#include <gtk/gtk.h>

namespace velmora::framework::plugins {
namespace {

std::string text_option(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return (it != o.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

bool bool_option(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

void add_filters(GtkFileChooser* chooser, const nlohmann::json& options) {
    auto it = options.find("filters");
    if (it == options.end() || !it->is_array()) return;
    for (const auto& f : *it) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text_option(f, "name").c_str());
        if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array()) {
            for (const auto& e : *ex) {
                if (!e.is_string()) continue;
                std::string ext = e.get<std::string>();
                // "*" means every file; otherwise match "*.ext" without regard to case.
                if (ext == "*") {
                    gtk_file_filter_add_pattern(filter, "*");
                    continue;
                }
                std::string pattern = "*.";
                for (char c : ext) {
                    if (g_ascii_isalpha(c)) {
                        pattern += '[';
                        pattern += g_ascii_tolower(c);
                        pattern += g_ascii_toupper(c);
                        pattern += ']';
                    } else {
                        pattern += c;
                    }
                }
                gtk_file_filter_add_pattern(filter, pattern.c_str());
            }
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool save) {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::path p(path);
    if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
        return;
    }
    if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    if (save && p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    else if (std::filesystem::exists(p, ec)) gtk_file_chooser_select_filename(chooser, p.c_str());
}

struct Pending {
    Reply reply;
    bool multiple = false;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    nlohmann::json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (pending->multiple) {
            result = nlohmann::json::array();
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* f = files; f; f = f->next) {
                result.push_back(static_cast<char*>(f->data));
                g_free(f->data);
            }
            g_slist_free(files);
        } else if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
            result = file;
            g_free(file);
        }
    }
    pending->reply.resolve(std::move(result));
    delete pending;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void run_chooser(GtkWindow* parent, const nlohmann::json& options, Reply reply, bool save) {
    bool directory = !save && bool_option(options, "directory");
    bool multiple = !save && bool_option(options, "multiple");
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = text_option(options, "title");
    if (title.empty()) title = save ? "Save" : (directory ? "Select Folder" : "Open");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    save ? "_Save" : (directory ? "_Select" : "_Open"),
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    // No overwrite question here: the page asks before a download replaces a local file,
    // the same way in every host, and a second question from GTK would follow it.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    if (!directory) add_filters(chooser, options);
    apply_default_path(chooser, text_option(options, "defaultPath"), save);
    auto* pending = new Pending{std::move(reply), multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_widget_show(dialog);
}

}  // namespace

void dialog_open(GtkWindow* parent, const nlohmann::json& options, Reply reply) {
    run_chooser(parent, options.is_object() ? options : nlohmann::json::object(), std::move(reply), false);
}

void dialog_save(GtkWindow* parent, const nlohmann::json& options, Reply reply) {
    run_chooser(parent, options.is_object() ? options : nlohmann::json::object(), std::move(reply), true);
}

}  // namespace velmora::framework::plugins
