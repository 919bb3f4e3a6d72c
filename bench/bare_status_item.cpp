// The baseline of the tray benchmark: a status item with a small menu and nothing else. Prints
// "REPORT ready" once its menu is set and the item is shown.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <initializer_list>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  AppIndicator* indicator = app_indicator_new("bare-status-item", "network-idle",
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  GtkWidget* menu = gtk_menu_new();
  // The tray's shape: a status line, a separator and three entries.
  GtkWidget* status = gtk_menu_item_new_with_label("Connecting");
  gtk_widget_set_sensitive(status, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), status);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  for (const char* label : {"Open", "Create support archive", "About"}) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label(label));
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  std::printf("REPORT {\"name\":\"ready\"}\n");
  std::fflush(stdout);
  gtk_main();
  g_object_unref(indicator);
  return 0;
}
