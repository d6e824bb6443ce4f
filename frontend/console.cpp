/*
 * Gives each COM port that has a window console a VTE terminal on its own notebook tab. Typed text
 * goes from the terminal's commit signal to the port's socket, and a main-loop watch on the same
 * descriptor feeds the device's output back. console_new must run first, as it builds the notebook
 * and the table that the other calls look up by port digit. Closing a tab only hides its page, so
 * the terminal goes on receiving and console_show can bring it back with its text.
 */
#include "frontend/console.h"

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vte/vte.h>

#include <string>

#include "sim/com_bridge.h"

namespace {

// Lines kept above the screen for scrolling back.
const long SCROLLBACK_LINES = 10000;
// The terminal's size until the user resizes the pane.
const long COLUMNS = 80, ROWS = 16;

// Signal handlers and the descriptor watch keep pointers to these entries, so they must stay at a
// fixed address; the static array provides that.
struct Console {
    int fd = -1;  // the window's end of the line; -1: no console for the port
    GtkWidget *terminal = nullptr;
    GtkWidget *page = nullptr;
    GtkWidget *label = nullptr;
    std::string title;
};

// By COM port digit.
Console consoles[10];
GtkWidget *notebook;

// The port must be a digit from '0' to '9', as the index is not checked: '3' gives entry 3.
Console &console_of(char port)
{
    return consoles[port - '0'];
}

// Typed or pasted: to the UART's line at once. What the line does not take
// now (the device reads nothing for a long while) is lost, as on a line.
void on_commit(VteTerminal *, gchar *text, guint size, gpointer data)
{
    // The flags keep the window alive and responsive: a closed far end raises no SIGPIPE, and a
    // full line does not block the main loop.
    send(((Console *)data)->fd, text, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// What the device sent, as the UART sent it.
gboolean on_device_output(gint fd, GIOCondition, gpointer data)
{
    Console *c = (Console *)data;
    char bytes[4096];
    ssize_t n;
    // Drains all that is waiting in pieces of up to 4096 bytes. The descriptor must be
    // non-blocking, or the last read would hold up the window.
    while ((n = read(fd, bytes, sizeof bytes)) > 0)
        vte_terminal_feed(VTE_TERMINAL(c->terminal), bytes, n);
    // Zero means that the far end has closed. The watch is then removed, since a closed descriptor
    // stays readable and would call this again without end. An error such as "nothing more now"
    // keeps it.
    return n == 0 ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

void copy(VteTerminal *terminal)
{
    vte_terminal_copy_clipboard_format(terminal, VTE_FORMAT_TEXT);
}

void on_copy(GtkMenuItem *, gpointer terminal)
{
    copy(VTE_TERMINAL(terminal));
}

void on_paste(GtkMenuItem *, gpointer terminal)
{
    vte_terminal_paste_clipboard(VTE_TERMINAL(terminal));
}

// Copy and paste as terminals have them: Ctrl+Shift+C and V, and a menu on
// the right button (the middle button pastes the selection).
gboolean on_key(GtkWidget *terminal, GdkEventKey *event, gpointer)
{
    // The mask drops Caps Lock and Num Lock, which would otherwise spoil the exact comparison.
    GdkModifierType mods = (GdkModifierType)(event->state & gtk_accelerator_get_default_mod_mask());
    if (mods != (GDK_CONTROL_MASK | GDK_SHIFT_MASK))
        return FALSE;
    // With Shift held the key arrives as a capital, hence the lowering. TRUE keeps the key from
    // the terminal; FALSE lets it through, so plain Ctrl+C still reaches the device.
    guint key = gdk_keyval_to_lower(event->keyval);
    if (key == GDK_KEY_c) {
        copy(VTE_TERMINAL(terminal));
        return TRUE;
    }
    if (key == GDK_KEY_v) {
        vte_terminal_paste_clipboard(VTE_TERMINAL(terminal));
        return TRUE;
    }
    return FALSE;
}

gboolean on_button(GtkWidget *terminal, GdkEventButton *event, gpointer)
{
    // Double and triple clicks arrive as other event types and open no second menu.
    if (event->type != GDK_BUTTON_PRESS || event->button != 3)
        return FALSE;
    GtkWidget *menu = gtk_menu_new();
    GtkWidget *copy_item = gtk_menu_item_new_with_mnemonic("_Copy");
    // Copy is greyed out while nothing is selected.
    gtk_widget_set_sensitive(copy_item, vte_terminal_get_has_selection(VTE_TERMINAL(terminal)));
    g_signal_connect(copy_item, "activate", G_CALLBACK(on_copy), terminal);
    GtkWidget *paste_item = gtk_menu_item_new_with_mnemonic("_Paste");
    g_signal_connect(paste_item, "activate", G_CALLBACK(on_paste), terminal);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), copy_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), paste_item);
    gtk_menu_attach_to_widget(GTK_MENU(menu), terminal, nullptr);
    g_signal_connect(menu, "deactivate", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(menu);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), (GdkEvent *)event);
    return TRUE;
}

void on_hide(GtkButton *, gpointer data)
{
    gtk_widget_hide(((Console *)data)->page);
    // The notebook goes as well once its last visible page is hidden, so no empty frame is left.
    for (const Console &c : consoles)
        if (c.page && gtk_widget_get_visible(c.page))
            return;
    gtk_widget_hide(notebook);
}

// Asks for the line's state on every call, which lets console_update notice when the device opens
// or changes it.
std::string title_of(char port)
{
    std::string line = com_line_text(port);
    return std::string("COM") + port + " \u2014 " +
           (line.empty() ? "not opened by the device yet" : line);
}

void console_add(char port, int fd)
{
    Console &c = console_of(port);
    c.fd = fd;
    c.terminal = vte_terminal_new();
    VteTerminal *terminal = VTE_TERMINAL(c.terminal);
    vte_terminal_set_scrollback_lines(terminal, SCROLLBACK_LINES);
    vte_terminal_set_size(terminal, COLUMNS, ROWS);
    vte_terminal_set_scroll_on_output(terminal, TRUE);
    vte_terminal_set_scroll_on_keystroke(terminal, TRUE);
    g_signal_connect(c.terminal, "commit", G_CALLBACK(on_commit), &c);
    g_signal_connect(c.terminal, "key-press-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(c.terminal, "button-press-event", G_CALLBACK(on_button), nullptr);
    // Runs on_device_output from the main loop, so the terminal is touched by the GTK thread only.
    g_unix_fd_add(fd, G_IO_IN, on_device_output, &c);

    c.page = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkWidget *scrollbar = gtk_scrollbar_new(
        GTK_ORIENTATION_VERTICAL, gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(c.terminal)));
    gtk_box_pack_start(GTK_BOX(c.page), c.terminal, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(c.page), scrollbar, FALSE, FALSE, 0);
    c.title = title_of(port);
    c.label = gtk_label_new(c.title.c_str());
    // The tab's close button hides the console; the UARTs menu shows it again.
    GtkWidget *tab = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    GtkWidget *close = gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_MENU);
    gtk_button_set_relief(GTK_BUTTON(close), GTK_RELIEF_NONE);
    gtk_widget_set_tooltip_text(close, "Hide the console (UARTs menu shows it again)");
    g_signal_connect(close, "clicked", G_CALLBACK(on_hide), &c);
    gtk_box_pack_start(GTK_BOX(tab), c.label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(tab), close, FALSE, FALSE, 0);
    // A tab label is not shown along with its page, so its parts are made visible here. The page
    // itself is left hidden.
    gtk_widget_show_all(tab);
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), c.page, tab);
}

}  // namespace

// Answers null when no port from 1 to 9 has a window console; the notebook is made for the first
// one found. Call it once, as a second call would add the same ports again.
GtkWidget *console_new()
{
    for (char port = '1'; port <= '9'; port++) {
        int fd = com_console_fd(port);
        if (fd < 0)
            continue;
        if (!notebook)
            notebook = gtk_notebook_new();
        console_add(port, fd);
    }
    return notebook;
}

void console_show(char port)
{
    Console &c = console_of(port);
    // A port without a console is ignored. This also covers the case where no notebook exists.
    if (!c.page)
        return;
    gtk_widget_show(notebook);
    // Must come before the switch below, since a GTK notebook refuses to turn to a page that is
    // hidden.
    gtk_widget_show(c.page);
    gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook),
                                  gtk_notebook_page_num(GTK_NOTEBOOK(notebook), c.page));
    gtk_widget_grab_focus(c.terminal);
}

bool console_has_focus(GtkWindow *window)
{
    GtkWidget *focus = gtk_window_get_focus(window);
    return focus && VTE_IS_TERMINAL(focus);
}

// Meant to be called repeatedly: it compares each title with the one last shown and touches the
// label only when they differ.
void console_update()
{
    for (char port = '1'; port <= '9'; port++) {
        Console &c = console_of(port);
        if (!c.label)
            continue;
        std::string title = title_of(port);
        if (title != c.title) {
            c.title = title;
            gtk_label_set_text(GTK_LABEL(c.label), title.c_str());
        }
    }
}
