/* A window that drags one file (its path is the first argument) as text/uri-list: the window test
 * drops it on the program's window with xdotool. */
#include <gtk/gtk.h>

static gchar* uri;

static void onGet(GtkWidget* w, GdkDragContext* c, GtkSelectionData* data, guint info, guint time, gpointer p) {
  gchar* uris[] = {uri, NULL};
  gtk_selection_data_set_uris(data, uris);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) return 2;
  uri = g_filename_to_uri(argv[1], NULL, NULL);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "drag source");
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_move(GTK_WINDOW(win), atoi(argv[2]), atoi(argv[3]));
  gtk_window_set_default_size(GTK_WINDOW(win), 200, 200);
  GtkWidget* button = gtk_button_new_with_label("drag me");
  GtkTargetEntry targets[] = {{"text/uri-list", 0, 0}};
  gtk_drag_source_set(button, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(button, "drag-data-get", G_CALLBACK(onGet), NULL);
  gtk_container_add(GTK_CONTAINER(win), button);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
