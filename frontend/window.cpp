#include "frontend/window_module.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "frontend/board_panel.h"
#include "frontend/console.h"
#include "frontend/port_panel.h"
#include "frontend/host_loop.h"
#include "frontend/program.h"
#include "sim/keypad_sim.h"
#include "sim/files.h"
#include "sim/net_bridge.h"
#include "sim/notice.h"
#include "sim/sim_event.h"

namespace {

const char TITLE[] = "Zeltrov Environment";
const char VERSION_LINE[] = "Zeltrov Environment V1.3";
const char SECOND_LINE[] = "devsim " DEVSIM_VERSION ": the DEMO9S12NE64 board on this PC";
const char THANKS[] = "Thank you for using the Zeltrov environment.";
const char REBOOT_HINT[] = "Started with --reboot, devsim starts the device again by itself "
                           "after a reset.";

// Menu commands.
enum {
    CMD_INFO = 104,
    CMD_EXIT = 105,
    CMD_UART0_HELLO = 32772,
    CMD_PLAYBACK = 32800,
    CMD_SELECT_NIC = 32801,
    CMD_UART1_HELLO = 32802,
    CMD_UART2_HELLO = 32803,
    CMD_ENUMERATION = 32804,
};
// The host sends it for the enumeration command; the device ignores it.
const uint32_t SIM_USB_ENUMERATION = 80;

struct MenuItem {
    const char *menu;  // starts a new menu when not null
    const char *item;
    int command;
};

const MenuItem menu_table[] = {
    {"_File", "_Exit", CMD_EXIT},
    {"_UARTs", "Simulate a receive message on UART_0", CMD_UART0_HELLO},
    {nullptr, "Simulate a receive message on UART_1", CMD_UART1_HELLO},
    {nullptr, "Simulate a receive message on UART_2", CMD_UART2_HELLO},
    {"_Ethereal", "_Load Ethereal file to play back", CMD_PLAYBACK},
    {"_LAN", "Select working NIC", CMD_SELECT_NIC},
    {"USB", "Enumeration", CMD_ENUMERATION},
    {"_Help", "_Info...", CMD_INFO},
};
// The UARTs menu: the consoles follow the table's items.
const char UARTS_MENU[] = "_UARTs";

const HostOptions *run_options;
GtkWidget *main_window;
GtkWidget *board_area;
GtkWidget *board_paned;  // board above the console; null without a console
GtkWidget *message_bar, *message_label;
GdkCursor *cross_cursor;
bool quit;

void send_event(uint32_t event)
{
    SimEventData none = {{nullptr, nullptr, nullptr}};
    sim_event(event, &none);
}

// A modal dialog: its texts in a group box above an OK button.
GtkWidget *dialog_new(const char *title, const std::vector<const char *> &texts)
{
    GtkWidget *dialog = gtk_dialog_new_with_buttons(title, GTK_WINDOW(main_window),
                                                    GTK_DIALOG_MODAL, "_OK", GTK_RESPONSE_OK,
                                                    nullptr);
    GtkWidget *frame = gtk_frame_new(nullptr);
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(box), 10);
    for (const char *text : texts) {
        GtkWidget *label = gtk_label_new(text);
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    }
    gtk_container_add(GTK_CONTAINER(frame), box);
    GtkWidget *content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(content), 10);
    gtk_box_pack_start(GTK_BOX(content), frame, TRUE, TRUE, 0);
    return dialog;
}

void dialog_show(const char *title, const std::vector<const char *> &texts)
{
    GtkWidget *dialog = dialog_new(title, texts);
    // gtk_dialog_run shows the dialog but not the widgets packed into it, so they are shown here
    // first.
    gtk_widget_show_all(dialog);
    // This runs a nested main loop. When it is opened from the menu, poll_message does not return
    // until the dialog closes, and the loop in window_module_run makes no pass meanwhile.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// Problems the user can act on, shown above the board until closed (they
// are on stderr as well); the latest few when several came.
const size_t MESSAGES_SHOWN = 4;
std::vector<std::string> messages_shown;

void message_show(const std::string &text)
{
    messages_shown.push_back(text);
    if (messages_shown.size() > MESSAGES_SHOWN)
        messages_shown.erase(messages_shown.begin());
    std::string all;
    for (const std::string &m : messages_shown)
        all += (all.empty() ? "" : "\n") + m;
    gtk_label_set_text(GTK_LABEL(message_label), all.c_str());
    gtk_widget_show(message_bar);
}

void on_message_closed(GtkInfoBar *bar, gint, gpointer)
{
    messages_shown.clear();
    gtk_widget_hide(GTK_WIDGET(bar));
}

GtkWidget *message_bar_new()
{
    message_bar = gtk_info_bar_new();
    gtk_info_bar_set_message_type(GTK_INFO_BAR(message_bar), GTK_MESSAGE_WARNING);
    gtk_info_bar_set_show_close_button(GTK_INFO_BAR(message_bar), TRUE);
    message_label = gtk_label_new("");
    gtk_label_set_selectable(GTK_LABEL(message_label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(message_label), 0);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(message_bar))),
                      message_label);
    g_signal_connect(message_bar, "response", G_CALLBACK(on_message_closed), nullptr);
    gtk_widget_show_all(message_bar);
    gtk_widget_set_no_show_all(message_bar, TRUE);
    gtk_widget_hide(message_bar);
    return message_bar;
}

// An address or a web site on a line of its own: a wrapped line never
// breaks inside it.
void info_dialog()
{
    dialog_show("Info", {VERSION_LINE, SECOND_LINE, "For help write to support@zeltrov.example",
                         "or see https://zeltrov.example/help", THANKS});
}

// Notices that came when there is no window to show them in: before it
// opened (a run that cannot start) or after it closed (the flash image not
// saved). A dialog says them; it is not left to stderr alone.
void notices_dialog(const char *title)
{
    std::vector<std::string> texts;
    std::string text;
    while (sim_notice_take(text))
        texts.push_back(text);
    if (texts.empty())
        return;
    std::vector<const char *> lines = {VERSION_LINE};
    for (const std::string &t : texts)
        lines.push_back(t.c_str());
    dialog_show(title, lines);
}

void reset_dialog(RunEnd end)
{
    if (end == RUN_WATCHDOG_RESET)
        dialog_show("WATCHDOG RESET",
                    {VERSION_LINE, SECOND_LINE,
                     "The simulated device has just experienced a Watchdog timeout which lead "
                     "to a reset. If this was not intentional there is probably a coding "
                     "error!!",
                     "Please restart the simulator if the device should restart.", REBOOT_HINT,
                     THANKS});
    else
        dialog_show("RESET", {VERSION_LINE, SECOND_LINE,
                              "The simulated processor has just been reset. Please restart "
                              "the simulator if required.",
                              REBOOT_HINT, THANKS});
}

// Entry 0 of the list is "no device", so entry n stands for device n - 1 and entry 0 gives -1. The
// pointer leads to a local of nic_dialog, which stays alive while the dialog runs.
void nic_changed(GtkComboBox *combo, gpointer chosen)
{
    *(int *)chosen = gtk_combo_box_get_active(combo) - 1;
}

void nic_dialog()
{
    GtkWidget *dialog =
        dialog_new("Info", {"Please select one of the following NICs for use with the simulator",
                            "When selecting a NIC for the first time it will immediately be "
                            "activated. Changes are otherwise valid the next time the "
                            "simulation is started (terminate the simulation normally to save "
                            "the setting)"});
    GtkWidget *combo = gtk_combo_box_text_new();
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), "No Device used for simulation");
    std::vector<std::string> devices = pcap_bridge_descriptions();
    for (const std::string &d : devices)
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), d.c_str());
    int initial = pcap_bridge_current_index();
    int chosen = initial;
    // Device 2 of three is preselected as entry 3. An index outside the list, such as 5 of three,
    // falls back to entry 0.
    int position = initial + 1;
    if (position < 0 || position > (int)devices.size())
        position = 0;
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), position);
    // Connected after the preselection, so setting it does not count as a choice: chosen keeps the
    // initial index, even one outside the list, until the user picks something.
    g_signal_connect(combo, "changed", G_CALLBACK(nic_changed), &chosen);
    GtkWidget *content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_box_pack_start(GTK_BOX(content), combo, FALSE, FALSE, 6);
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(combo);
    // Closing the dialog any other way drops the choice.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK)
        pcap_bridge_dialog_ok(initial, chosen);
    gtk_widget_destroy(dialog);
}

// The capture to play back: a file chooser in the working directory with
// ethernet.eth selected, so that Return plays it as ever; another capture
// chosen plays the same way. Without ethernet.eth the window says so and
// the chooser still offers the directory.
void playback_dialog()
{
    std::string fallback = sim_file_path(CAPTURE_FILE), why;
    gchar *absolute = g_canonicalize_filename(fallback.c_str(), nullptr);
    int fd = sim_open_regular(fallback, O_RDONLY, &why);
    if (fd < 0) {
        fprintf(stderr, "devsim: playback: %s: %s\n", fallback.c_str(), why.c_str());
        message_show("Nothing to play back: " + fallback + ": " + why +
                     " (put a capture there, e.g. one saved by --pcap-out)");
    } else {
        close(fd);
    }
    GtkWidget *chooser = gtk_file_chooser_dialog_new(
        "Load Ethereal file to play back", GTK_WINDOW(main_window), GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Play", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    GtkFileFilter *captures = gtk_file_filter_new();
    gtk_file_filter_set_name(captures, "Captures (*.eth, *.pcap, *.pcapng)");
    for (const char *pattern : {"*.eth", "*.pcap", "*.pcapng"})
        gtk_file_filter_add_pattern(captures, pattern);
    GtkFileFilter *everything = gtk_file_filter_new();
    gtk_file_filter_set_name(everything, "All files");
    gtk_file_filter_add_pattern(everything, "*");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), captures);
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), everything);
    if (fd >= 0) {
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), absolute);
    } else {
        gchar *directory = g_path_get_dirname(absolute);
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), directory);
        g_free(directory);
    }
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        gchar *chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        if (chosen) {
            // The default stays the default: a later run plays ethernet.eth.
            capture_play_choose(strcmp(chosen, absolute) == 0 ? "" : chosen);
            pcap_bridge_suspend();
            capture_play_step(true);
            g_free(chosen);
        }
    }
    gtk_widget_destroy(chooser);
    g_free(absolute);
}

void on_command(GtkMenuItem *, gpointer data)
{
    switch (GPOINTER_TO_INT(data)) {
    case CMD_EXIT:
        gtk_widget_destroy(main_window);
        break;
    case CMD_UART0_HELLO:
        send_event(SIM_UART0_HELLO);
        break;
    case CMD_UART1_HELLO:
        send_event(SIM_UART1_HELLO);
        break;
    case CMD_UART2_HELLO:
        send_event(SIM_UART2_HELLO);
        break;
    case CMD_PLAYBACK:
        playback_dialog();
        break;
    case CMD_SELECT_NIC:
        nic_dialog();
        break;
    case CMD_ENUMERATION:
        send_event(SIM_USB_ENUMERATION);
        break;
    case CMD_INFO:
        info_dialog();
        break;
    }
}

// The interface dialog is for --net pcap only: in its place the menu says
// why it is not there.
const char *nic_item_refusal(NetKind kind)
{
    // A null answer means the entry is usable; menu_bar_new takes both the label and the
    // sensitivity from it.
    return kind == NET_USER   ? "Select working NIC (not with --net user: start with --net pcap)"
           : kind == NET_NONE ? "Select working NIC (not with --net none: start with --net pcap)"
                              : nullptr;
}

void on_console_item(GtkMenuItem *, gpointer port)
{
    console_show((char)GPOINTER_TO_INT(port));
}

// "Console of COM1" and so on, for the ports shown in the window.
void console_items_add(GtkWidget *menu)
{
    bool first = true;
    for (char port = '1'; port <= '9'; port++) {
        if (com_console_fd(port) < 0)
            continue;
        if (first)
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        first = false;
        std::string text = std::string("_Console of COM") + port;
        GtkWidget *item = gtk_menu_item_new_with_mnemonic(text.c_str());
        g_signal_connect(item, "activate", G_CALLBACK(on_console_item), GINT_TO_POINTER(port));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
}

// The board's zoom: a fixed one of the View menu, or fit, where the board
// fills the space the window gives it. The canvas is drawn at the zoom
// times the display's scale factor, so that every pixel of the screen is
// drawn, not stretched; the mouse's points are taken back to board pixels
// for the keypad and the port panel.
const double ZOOM_FIT = 0;
struct ZoomItem {
    const char *label;
    double zoom;
};
const ZoomItem zoom_items[] = {
    {"Zoom _100 %", 1}, {"Zoom 1_50 %", 1.5}, {"Zoom _200 %", 2}, {"Zoom to _fit the window", ZOOM_FIT},
};
double zoom_choice = ZOOM_FIT;
double zoom = 1;         // window pixels per board pixel
CanvasRect board_size;   // in board pixels

double zoom_for_allocation()
{
    if (zoom_choice != ZOOM_FIT)
        return zoom_choice;
    GtkAllocation a;
    gtk_widget_get_allocation(board_area, &a);
    double fit = std::min((double)a.width / board_size.right, (double)a.height / board_size.bottom);
    return std::max(fit, 1.0);
}

// Draws the canvas anew when the zoom or the display's scale changed.
void zoom_apply()
{
    double wanted = zoom_for_allocation();
    double scale = wanted * gtk_widget_get_scale_factor(board_area);
    zoom = wanted;
    {
        CanvasLock hold(canvas_lock());
        if (canvas_scale() != scale) {
            canvas_create(board_size.right, board_size.bottom, scale);
            canvas_invalidate(board_size, false);
        }
    }
    gtk_widget_queue_draw(board_area);
}

void on_board_allocated(GtkWidget *, GdkRectangle *, gpointer)
{
    zoom_apply();
}

void on_scale_factor(GObject *, GParamSpec *, gpointer)
{
    zoom_apply();
}

// Fit with the console below: when the window's size changes the divider
// goes where the board at the window's width ends, the console keeping at
// least its own height; moved by hand it stays until the next change.
GdkRectangle paned_fitted;

void on_paned_allocated(GtkWidget *paned, GdkRectangle *a, gpointer)
{
    if (zoom_choice != ZOOM_FIT ||
        (a->width == paned_fitted.width && a->height == paned_fitted.height))
        return;
    paned_fitted = *a;
    int console_height = 0;
    gtk_widget_get_preferred_height(gtk_paned_get_child2(GTK_PANED(paned)), nullptr,
                                    &console_height);
    int wanted = (int)((double)a->width * board_size.bottom / board_size.right);
    int position = std::max(std::min(wanted, a->height - console_height), board_size.bottom);
    gtk_paned_set_position(GTK_PANED(paned), position);
}

// A fixed zoom sizes the board and the window around it; fit lets the board
// take the room the window has.
void zoom_choose(double choice)
{
    zoom_choice = choice;
    double z = choice == ZOOM_FIT ? 1 : choice;
    gtk_widget_set_size_request(board_area, (int)std::ceil(board_size.right * z),
                                (int)std::ceil(board_size.bottom * z));
    if (board_paned) {
        // The divider follows the board's size again.
        g_object_set(board_paned, "position-set", FALSE, nullptr);
        paned_fitted = {0, 0, 0, 0};
    }
    if (choice != ZOOM_FIT)
        gtk_window_resize(GTK_WINDOW(main_window), 1, 1);  // as small as the board lets it
    else if (board_paned)
        gtk_widget_queue_resize(board_paned);
    zoom_apply();
}

void on_zoom_item(GtkCheckMenuItem *item, gpointer index)
{
    if (gtk_check_menu_item_get_active(item))
        zoom_choose(zoom_items[GPOINTER_TO_INT(index)].zoom);
}

GtkWidget *view_menu_new()
{
    GtkWidget *top = gtk_menu_item_new_with_mnemonic("_View");
    GtkWidget *menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    GSList *group = nullptr;
    for (size_t i = 0; i < sizeof zoom_items / sizeof zoom_items[0]; i++) {
        GtkWidget *item = gtk_radio_menu_item_new_with_mnemonic(group, zoom_items[i].label);
        group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(item));
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item),
                                       zoom_items[i].zoom == zoom_choice);
        g_signal_connect(item, "toggled", G_CALLBACK(on_zoom_item), GINT_TO_POINTER((int)i));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    return top;
}

// A window point in board pixels.
int board_x(double x)
{
    return (int)std::floor(x / zoom);
}

int board_y(double y)
{
    return (int)std::floor(y / zoom);
}

GtkWidget *menu_bar_new(NetKind network)
{
    GtkWidget *bar = gtk_menu_bar_new();
    GtkWidget *menu = nullptr, *uarts = nullptr;
    for (const MenuItem &m : menu_table) {
        if (m.menu) {
            if (menu && menu == uarts)
                console_items_add(uarts);
            GtkWidget *top = gtk_menu_item_new_with_mnemonic(m.menu);
            menu = gtk_menu_new();
            if (strcmp(m.menu, UARTS_MENU) == 0)
                uarts = menu;
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
            gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
        }
        const char *refusal = m.command == CMD_SELECT_NIC ? nic_item_refusal(network) : nullptr;
        GtkWidget *item = gtk_menu_item_new_with_mnemonic(refusal ? refusal : m.item);
        gtk_widget_set_sensitive(item, refusal == nullptr);
        g_signal_connect(item, "activate", G_CALLBACK(on_command), GINT_TO_POINTER(m.command));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_menu_shell_insert(GTK_MENU_SHELL(bar), view_menu_new(), 1);  // after File
    return bar;
}

void set_cross_cursor(bool cross)
{
    GdkWindow *window = gtk_widget_get_window(board_area);
    // There is no GDK window before the widget is realised. A null cursor returns to the one
    // inherited from the parent.
    if (window)
        gdk_window_set_cursor(window, cross ? cross_cursor : nullptr);
}

gboolean on_draw(GtkWidget *widget, cairo_t *cr, gpointer)
{
    board_panel_refresh();
    // What the board does not cover is the board's own background.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    CanvasLock hold(canvas_lock());
    // One canvas pixel to each pixel of the screen.
    double factor = gtk_widget_get_scale_factor(widget);
    cairo_scale(cr, 1 / factor, 1 / factor);
    cairo_set_source_surface(cr, canvas_surface(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    return TRUE;
}

gboolean on_motion(GtkWidget *, GdkEventMotion *event, gpointer)
{
    int x = board_x(event->x), y = board_y(event->y);
    if (keypad_sim_hit(x, y, KEY_TEST))
        set_cross_cursor(true);
    else
        set_cross_cursor(false);
    if (port_sim_hit(x, y, PORT_HIT_TEST))
        port_sim_hit(x, y, PORT_HIT_HOVER);
    if (port_sim.hovered_port != port_sim.drawn_port ||
        port_sim.hovered_pin != port_sim.drawn_pin) {
        port_sim.drawn_port = port_sim.hovered_port;
        port_sim.drawn_pin = port_sim.hovered_pin;
        canvas_invalidate(port_panel_rect(), false);
    }
    return TRUE;
}

gboolean on_button_press(GtkWidget *, GdkEventButton *event, gpointer)
{
    if (event->type != GDK_BUTTON_PRESS)
        return FALSE;  // double and triple clicks: nothing of ours
    int x = board_x(event->x), y = board_y(event->y);
    int hit = 0;
    if (event->button == 1) {
        // Flags are only added here: a pass sends and clears them all.
        host_ui_flags |= port_sim_hit(x, y, PORT_HIT_CLICK) ? UI_PIN_CLICKED : 0;
        hit = keypad_sim_hit(x, y, KEY_PRESS);
    } else if (event->button == 3) {
        hit = keypad_sim_hit(x, y, KEY_TOGGLE);
    }
    if (hit) {
        host_ui_flags |= UI_KEYS_CHANGED;
        set_cross_cursor(true);
    }
    return TRUE;
}

gboolean on_button_release(GtkWidget *, GdkEventButton *event, gpointer)
{
    if (event->button == 1 && keypad_sim_hit(board_x(event->x), board_y(event->y), KEY_RELEASE))
        host_ui_flags |= UI_KEYS_CHANGED;
    return TRUE;
}

gboolean on_key_press(GtkWidget *, GdkEventKey *event, gpointer)
{
    // In the console Escape is a key of the serial line.
    if (event->keyval != GDK_KEY_Escape || console_has_focus(GTK_WINDOW(main_window)))
        return FALSE;
    if (keypad_sim_hit(-1, -1, KEY_RELEASE))
        host_ui_flags |= UI_KEYS_CHANGED;
    return TRUE;
}

void on_destroy(GtkWidget *, gpointer)
{
    main_window = nullptr;
    quit = true;
}

void window_create(const CanvasRect &client, NetKind network)
{
    std::string title = std::string(TITLE) + " - " + board_project_text;
    main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(main_window), title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(main_window), TRUE);
    board_area = gtk_drawing_area_new();
    board_size = client;
    gtk_widget_set_size_request(board_area, client.right, client.bottom);
    gtk_widget_add_events(board_area, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                          GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(board_area, "draw", G_CALLBACK(on_draw), nullptr);
    g_signal_connect(board_area, "size-allocate", G_CALLBACK(on_board_allocated), nullptr);
    g_signal_connect(board_area, "notify::scale-factor", G_CALLBACK(on_scale_factor), nullptr);
    g_signal_connect(board_area, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
    g_signal_connect(board_area, "button-press-event", G_CALLBACK(on_button_press), nullptr);
    g_signal_connect(board_area, "button-release-event", G_CALLBACK(on_button_release),
                     nullptr);
    g_signal_connect(main_window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
    g_signal_connect(main_window, "destroy", G_CALLBACK(on_destroy), nullptr);

    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), menu_bar_new(network), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), message_bar_new(), FALSE, FALSE, 0);
    // The serial console below the board, the divider between them movable.
    GtkWidget *console = console_new();
    if (console) {
        board_paned = gtk_paned_new(GTK_ORIENTATION_VERTICAL);
        gtk_paned_pack1(GTK_PANED(board_paned), board_area, FALSE, FALSE);
        g_signal_connect(board_paned, "size-allocate", G_CALLBACK(on_paned_allocated), nullptr);
        gtk_paned_pack2(GTK_PANED(board_paned), console, TRUE, TRUE);
        gtk_box_pack_start(GTK_BOX(box), board_paned, TRUE, TRUE, 0);
    } else {
        gtk_box_pack_start(GTK_BOX(box), board_area, TRUE, TRUE, 0);
    }
    gtk_container_add(GTK_CONTAINER(main_window), box);
    cross_cursor = gdk_cursor_new_for_display(gdk_display_get_default(), GDK_CROSSHAIR);
    gtk_widget_show_all(main_window);
    // Typing goes to the command line from the start.
    for (char port = '1'; port <= '9'; port++)
        if (com_console_fd(port) >= 0) {
            console_show(port);
            break;
        }
}

// A display that goes away (the X server ended, the connection cut) ends the
// window, not the run: the device goes on headless and the run ends as a
// headless one does, saving its flash image. Xlib ends the process when this
// returns, so it does not return; nothing of the window system is touched
// again.
int on_display_lost(Display *)
{
    fprintf(stderr, "devsim: the display went away; the device runs on headless "
                    "(Ctrl-C or SIGTERM ends the run and saves the flash image)\n");
    // The run has already been started, so host_run_to_end only continues and finishes it.
    // host_program_end then still honours --reboot, as after any other run.
    exit(host_program_end(*run_options, host_run_to_end()));
}

// Dispatches a pass takes at most, so that a flood of events cannot hold
// the device's ticks back.
const int DISPATCHES_PER_PASS = 32;

// The window's messages: what the canvas asks to show is queued for
// drawing, then what is pending is dispatched without waiting. One
// iteration alone would not do: it dispatches only the sources of the
// highest priority ready, and the board's redraws are ready nearly every
// pass, so that work of idle priority (the console's terminal handles what
// it was fed there, GTK lays out there) would never run.
void poll_message()
{
    CanvasRect r;
    if (board_area && canvas_take_presented(r)) {
        // Board pixels to window pixels, every window pixel they touch.
        int left = (int)std::floor(r.left * zoom), top = (int)std::floor(r.top * zoom);
        int right = (int)std::ceil(r.right * zoom), bottom = (int)std::ceil(r.bottom * zoom);
        gtk_widget_queue_draw_area(board_area, left, top, right - left, bottom - top);
    }
    console_update();
    std::string notice;
    while (sim_notice_take(notice))
        message_show(notice);
    for (int i = 0; i < DISPATCHES_PER_PASS && g_main_context_iteration(nullptr, FALSE); i++) {
    }
}

}  // namespace

bool window_module_available()
{
    // Unlike gtk_init, this answers false when no display can be opened instead of ending the
    // process, which leaves the caller free to run headless.
    if (!gtk_init_check(nullptr, nullptr))
        return false;
    // Only an X11 display reports its loss through Xlib; on another backend the handler is not
    // installed.
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default()))
        XSetIOErrorHandler(on_display_lost);
    return true;
}

// With a window the first COM port's default is the console in it: the
// board's command line is where the board is. A port named on the command
// line keeps what it was given.
static HostOptions windowed_options(const HostOptions &options)
{
    HostOptions windowed = options;
    for (auto &port : windowed.com)
        if (port.second.kind == ComEndpoint::STDIO && !port.second.given)
            port.second.kind = ComEndpoint::WINDOW;
    return windowed;
}

int window_module_run(const HostOptions &given)
{
    static HostOptions options;  // on_display_lost runs on with them
    options = windowed_options(given);
    run_options = &options;
    sim_notice_keep();
    CanvasRect client = host_start(options);
    if (host_start_failed()) {
        // No window for a run that cannot go on: a dialog says why.
        notices_dialog("devsim cannot start");
        return host_finish(RUN_SETUP_ERROR);
    }
    window_create(client, options.net.kind);
    RunEnd end = RUN_GOING;
    while (!quit) {
        poll_message();
        end = host_pass();
        if (end != RUN_GOING)
            break;
    }
    if (!quit && !options.reboot && (end == RUN_DEVICE_RESET || end == RUN_WATCHDOG_RESET))
        reset_dialog(end);
    if (main_window)
        gtk_widget_destroy(main_window);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_object_unref(cross_cursor);
    int code = host_finish(end);
    notices_dialog("devsim");
    return code;
}
