// The GTK3 mode's windows: each instance gets a top-level GtkWindow holding a
// real GtkSocket from the system's GTK 3, as GTK3 builds of Gecko-family
// browsers give an XEmbed plug-in. GTK runs on its own X connection; the
// host's event loop dispatches its events between its own.
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <gdk/gdkx.h>

#include "host/host.h"

namespace kivhost {

namespace {
bool gtkopen = false;

// The window manager's close button: the instance goes with its window, as
// the Xt shell's WM_DELETE_WINDOW does (host_window.cpp), so the engine
// ends and the host can exit once nothing is shown. The window is destroyed
// here rather than by GTK's default, so that nothing keeps a pointer to it.
gboolean Gtk3_DeleteEvent(GtkWidget *, GdkEvent *, gpointer data)
{
    auto *inst = static_cast<HostInstance *>(data);
    if (inst->created && !inst->destroyed)
        Host_DestroyInstance(inst);
    Window_Destroy(inst);
    return TRUE;
}
}  // namespace

bool Gtk3_Open(const char *displayname)
{
    if (gtkopen)
        return true;
    if (displayname)
        g_setenv("DISPLAY", displayname, TRUE);
    gdk_set_allowed_backends("x11");
    gtkopen = gtk_init_check(nullptr, nullptr);
    return gtkopen;
}

unsigned long Gtk3_CreateSocket(HostInstance *inst, unsigned width, unsigned height, const std::string &title)
{
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(width), static_cast<gint>(height));
    GtkWidget *socket = gtk_socket_new();
    gtk_widget_set_size_request(socket, static_cast<gint>(width), static_cast<gint>(height));
    gtk_container_add(GTK_CONTAINER(window), socket);
    g_signal_connect(window, "delete-event", G_CALLBACK(Gtk3_DeleteEvent), inst);
    gtk_widget_show_all(window);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    inst->gtkwindow = window;
    inst->gtksocket = socket;
    gdk_display_sync(gdk_display_get_default());
    return static_cast<unsigned long>(gtk_socket_get_id(GTK_SOCKET(socket)));
}

void Gtk3_Destroy(HostInstance *inst)
{
    if (!inst->gtkwindow)
        return;
    gtk_widget_destroy(static_cast<GtkWidget *>(inst->gtkwindow));
    inst->gtkwindow = nullptr;
    inst->gtksocket = nullptr;
    gdk_display_flush(gdk_display_get_default());
}

bool Gtk3_Resize(HostInstance *inst, unsigned width, unsigned height)
{
    if (!inst->gtkwindow)
        return false;
    gtk_widget_set_size_request(static_cast<GtkWidget *>(inst->gtksocket), static_cast<gint>(width),
                                static_cast<gint>(height));
    gtk_window_resize(GTK_WINDOW(inst->gtkwindow), static_cast<gint>(width), static_cast<gint>(height));
    Gtk3_Pump();
    return true;
}

void Gtk3_Pump()
{
    if (!gtkopen)
        return;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

int Gtk3_Fd()
{
    if (!gtkopen)
        return -1;
    return ConnectionNumber(gdk_x11_display_get_xdisplay(gdk_display_get_default()));
}

}  // namespace kivhost
