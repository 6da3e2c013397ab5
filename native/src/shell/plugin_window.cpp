// The toolkit's part of the window family: starting a move of the window from where the pointer
// is, as a press on a title bar would.
#include <gtk/gtk.h>

#include "host/plugins.h"
#include "shell/main_queue.h"
#include "shell/window_plugins.h"

namespace korvo::shell {

host::Plugin window_plugin() {
  return host::window_plugin([](const host::PluginContext& ctx) -> Status {
    GtkWindow* window = toolkit_window(ctx);
    return call_on_main([window]() -> Status {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
      GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return err("no pointer to drag the window with");
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
      return ok_status();
    });
  });
}

}  // namespace korvo::shell
