// Files dragged onto the web view reach the page as the "window:drag-drop" event
// ({type: "enter"|"over"|"drop"|"leave", paths, position: {x, y}}) instead of the web view's
// own drop. Drags that carry no file list (text, links inside the page) are left to WebKit.
#include <string>
#include <vector>

#include "window/window_host.h"

namespace velmora::framework {

// Turns four GTK drag signals of one widget into page events. The first motion of a file drag asks
// for the URI list, which arrives in on_data; that sends enter, and from then on motions send
// over. A drop asks for the list again, and on_data sends drop, ends the drag with GTK and resets
// the state. A leave is held back until an idle callback, which a further motion or a drop
// cancels. The signal handlers and the idle callback hold a raw pointer, so the object must keep
// its address until FileDropDeleter has detached them.
struct FileDropHandler {
    WindowHost* host = nullptr;
    GtkWidget* widget = nullptr;
    std::vector<gulong> handlers;
    bool active = false;  // a file drag is over the view
    bool have_paths = false;
    // Set once enter has been sent; over and leave are sent only while it holds, so the page sees
    // them only after an enter.
    bool entered = false;
    bool dropping = false;
    bool requested = false;  // data asked for and not yet received
    // Id of the idle source that will report a leave; 0 when none is waiting.
    guint leave_idle = 0;
    std::vector<std::string> paths;
    int x = 0, y = 0;

    static GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

    static bool offers_files(GdkDragContext* context) {
        for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
            if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
        return false;
    }

    nlohmann::json payload(const char* type) const {
        return {{"type", type}, {"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
    }

    void reset() {
        active = have_paths = entered = dropping = requested = false;
        paths.clear();
    }

    static gboolean on_motion(GtkWidget* w, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
        auto* self = static_cast<FileDropHandler*>(data);
        if (!offers_files(context)) return FALSE;
        if (self->leave_idle) {  // moved back in before the leave was reported
            g_source_remove(self->leave_idle);
            self->leave_idle = 0;
        }
        self->active = true;
        self->x = x;
        self->y = y;
        if (!self->have_paths && !self->requested) {
            // Set before the request, because on_data ignores any list while this is false; it
            // also keeps further motions from asking again.
            self->requested = true;
            gtk_drag_get_data(w, context, uri_list(), time);
        } else if (self->entered) {
            self->host->emit("window:drag-drop", self->payload("over"));
        }
        gdk_drag_status(context, GDK_ACTION_COPY, time);
        return TRUE;
    }

    static gboolean report_leave(gpointer data) {
        auto* self = static_cast<FileDropHandler*>(data);
        self->leave_idle = 0;
        // A drag that leaves before its list arrived has not sent enter, so it ends silently; the
        // reset also makes on_data ignore the late list.
        if (self->entered) self->host->emit("window:drag-drop", self->payload("leave"));
        self->reset();
        return G_SOURCE_REMOVE;
    }

    static void on_leave(GtkWidget* w, GdkDragContext*, guint, gpointer data) {
        auto* self = static_cast<FileDropHandler*>(data);
        if (!self->active) return;
        g_signal_stop_emission_by_name(w, "drag-leave");
        // GTK reports a leave right before a drop as well; the leave counts only when no
        // drop follows.
        if (!self->dropping && !self->leave_idle) self->leave_idle = g_idle_add(report_leave, self);
    }

    static gboolean on_drop(GtkWidget* w, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
        auto* self = static_cast<FileDropHandler*>(data);
        if (!offers_files(context)) return FALSE;
        // GTK's leave just before this drop may have queued the report; left in place, it could
        // reset the state before the list arrives, and the drop would be lost.
        if (self->leave_idle) {
            g_source_remove(self->leave_idle);
            self->leave_idle = 0;
        }
        self->active = true;
        self->dropping = true;
        self->x = x;
        self->y = y;
        self->requested = true;
        gtk_drag_get_data(w, context, uri_list(), time);
        return TRUE;
    }

    static void on_data(GtkWidget* w, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                        guint time, gpointer data) {
        auto* self = static_cast<FileDropHandler*>(data);
        // Data this object did not ask for, or of another type, passes on to the widget's other
        // handlers.
        if (!self->requested || gtk_selection_data_get_target(selection) != uri_list()) return;
        g_signal_stop_emission_by_name(w, "drag-data-received");
        self->requested = false;
        self->paths.clear();
        if (gchar** uris = gtk_selection_data_get_uris(selection)) {
            for (gchar** u = uris; *u; ++u) {
                // URIs that name no local file, such as an https link, give null and are skipped,
                // so paths may end up empty and the event is still sent.
                if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
                    self->paths.emplace_back(file);
                    g_free(file);
                }
            }
            g_strfreev(uris);
        }
        self->have_paths = true;
        if (self->dropping) {
            self->host->emit("window:drag-drop", self->payload("drop"));
            // Reports success without asking the source to delete the dragged data, since the drop
            // is a copy.
            gtk_drag_finish(context, TRUE, FALSE, time);
            self->reset();
            return;
        }
        if (!self->entered) {
            self->entered = true;
            self->host->emit("window:drag-drop", self->payload("enter"));
        }
    }
};

void FileDropDeleter::operator()(FileDropHandler* handler) const {
    if (!handler) return;
    if (handler->leave_idle) g_source_remove(handler->leave_idle);
    if (GTK_IS_WIDGET(handler->widget))
        for (gulong h : handler->handlers) g_signal_handler_disconnect(handler->widget, h);
    delete handler;
}

std::unique_ptr<FileDropHandler, FileDropDeleter> attach_file_drops(WindowHost& host) {
    std::unique_ptr<FileDropHandler, FileDropDeleter> h(new FileDropHandler);
    h->host = &host;
    h->widget = GTK_WIDGET(host.view());
    auto* self = h.get();
    h->handlers = {
        g_signal_connect(h->widget, "drag-motion", G_CALLBACK(&FileDropHandler::on_motion), self),
        g_signal_connect(h->widget, "drag-leave", G_CALLBACK(&FileDropHandler::on_leave), self),
        g_signal_connect(h->widget, "drag-drop", G_CALLBACK(&FileDropHandler::on_drop), self),
        g_signal_connect(h->widget, "drag-data-received", G_CALLBACK(&FileDropHandler::on_data), self),
    };
    return h;
}

}  // namespace velmora::framework
