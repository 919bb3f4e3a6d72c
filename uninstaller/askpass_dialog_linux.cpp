/*
 * Asks for a password in a GTK dialog and passes it on through standard output and the return
 * value. The data file is read first, so a broken file ends the run before a display is opened. A
 * failure at either step returns 1, the same status as a cancel, so only 0 means that a password
 * was printed.
 */
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

#include "uninstaller/askpass_dialog.h"
#include "uninstaller/removal.h"

namespace wm::uninstaller {

int run_askpass_dialog(const std::filesystem::path& data_file) {
  auto data = read_askpass_data(data_file);
  if (!data) {
    std::fprintf(stderr, "%s\n", data.error().message().c_str());
    return 1;
  }
  // Its own class, so that it is told apart from the uninstaller's window.
  g_set_prgname("wendmere-client-uninstaller-askpass");
  // Returns false without a display instead of ending the process. The program name must be set by
  // now, because GTK derives the window class from it here.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), data->title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  for (auto [label, response] :
       {std::pair{"Cancel", GTK_RESPONSE_CANCEL}, std::pair{"OK", GTK_RESPONSE_OK}}) {
    // Dialog buttons come with underline mnemonics on; with them off the labels are shown
    // literally.
    gtk_button_set_use_underline(
        GTK_BUTTON(gtk_dialog_add_button(GTK_DIALOG(dialog), label, response)), FALSE);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(row), 12);
  // The path is data here: whatever it holds, it names a file and nothing else.
  g_autoptr(GError) error = nullptr;
  // Fits the icon into 64x64 and keeps its proportions: 128x64 becomes 64x32.
  g_autoptr(GdkPixbuf) icon =
      gdk_pixbuf_new_from_file_at_scale(data->icon.c_str(), 64, 64, TRUE, &error);
  // An icon that cannot be loaded is no failure: the dialog opens without it.
  if (icon != nullptr) {
    gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_pixbuf(icon), FALSE, FALSE, 0);
    gtk_window_set_icon(GTK_WINDOW(dialog), icon);
  }
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  GtkWidget* message = gtk_label_new(data->message.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_xalign(GTK_LABEL(message), 0);
  gtk_box_pack_start(GTK_BOX(column), message, FALSE, FALSE, 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  // With OK as the default response, Enter in the entry acts as OK.
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_box_pack_start(GTK_BOX(column), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), column, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), row, TRUE, TRUE, 0);
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(entry);

  int status = 1;
  // Closing the window gives a response other than OK, so it takes the cancel branch.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK) {
    std::printf("%s\n", gtk_entry_get_text(GTK_ENTRY(entry)));
    std::fflush(stdout);
    status = 0;
  } else {
    std::fprintf(stderr, "User canceled.\n");
  }
  gtk_widget_destroy(dialog);
  return status;
}

}  // namespace wm::uninstaller
