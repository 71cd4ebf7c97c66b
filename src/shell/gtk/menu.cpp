// Window menu bars: one GtkMenuItem per item, activations routed to the menu-event handlers.

#include "shell/gtk/application.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/signal.hpp"

namespace norvo::shell::gtk {
GtkWidget* create_menu_bar(GtkApp& app, const Menu& menu) {
  GtkWidget* bar = gtk_menu_bar_new();
  GtkAccelGroup* accel = nullptr;
  for (const auto& sub : menu.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.text.c_str());
    gtk_widget_set_sensitive(top, sub.enabled);
    GtkWidget* list = gtk_menu_new();
    for (const auto& item : sub.items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      // As long as the item lives; the application outlives every window.
      connect<void(GtkMenuItem*)>(entry, "activate", [app = &app, id = item.id](GtkMenuItem*) {
        app->menu_activated(id);
      }).detach();
      if (item.accelerator) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(item.accelerator->c_str(), &key, &mods);
        if (key != 0) {
          if (!accel) accel = gtk_accel_group_new();
          gtk_widget_add_accelerator(entry, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(list), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), list);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  if (accel) {
    // Attached once the bar is in a toplevel window; the handler owns the group, and lives as
    // long as the bar.
    connect<void(GtkWidget*, GtkWidget*)>(
        bar, "hierarchy-changed",
        [group = GObjectPtr<GtkAccelGroup>(accel)](GtkWidget* widget, GtkWidget*) {
          GtkWidget* top = gtk_widget_get_toplevel(widget);
          if (GTK_IS_WINDOW(top)) {
            GSList* groups = gtk_accel_groups_from_object(G_OBJECT(top));
            if (!g_slist_find(groups, group.get())) {
              gtk_window_add_accel_group(GTK_WINDOW(top), group.get());
            }
          }
        })
        .detach();
  }
  return bar;
}

}  // namespace norvo::shell::gtk
