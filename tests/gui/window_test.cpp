// The real program with its window on a virtual display: the title, clicks
// on the keypad and the port panel with xdotool, closing the window. Checks
// are made on screenshots of the display at known places of the board, and
// on the menus and dialogs as a screen reader reads them (the accessibility
// bus of a session bus of the test's own).
#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "draw/canvas.h"
#include "sim/sim_hooks.h"
#include "tests/support/temp_dir.h"

namespace {

const char TITLE[] = "Zeltrov Environment - Zeltrov Demo project [DEMO9S12NE64 : 50.0MHz]";
const uint32_t LCD_GREEN = 0x3CDC3C;
const uint32_t KEY_PEN = 0xB4B4B4;
const uint32_t PORT_TEXT = 0x7F0000;
// Generous: a slow machine must not fail a test; nothing here measures time.
const auto PATIENCE = std::chrono::seconds(30);

bool on_path(const char *program)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos
                                                                       : end - start);
        if (access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

bool wait_for(const std::function<bool()> &condition)
{
    auto until = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < until) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// A program with its standard input and output on /dev/null (unless it is
// to write to keep_fd) and its errors where errors names, if it does. With
// own_network it starts in a network namespace of its own, where no other
// test adds or removes interfaces (the display and the buses are reached
// through sockets in the file system).
pid_t spawn(const std::vector<std::string> &args, const std::string &display, int keep_fd = -1,
            const std::string &errors = "", bool own_network = false)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (own_network && unshare(CLONE_NEWNET) != 0)
            _exit(126);
        if (!display.empty())
            setenv("DISPLAY", display.c_str(), 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        if (keep_fd < 0)
            dup2(null, 1);
        if (!errors.empty())
            dup2(open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The first line a program writes to the pipe it was given, or "".
std::string first_line(int fd)
{
    std::string line;
    char c;
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 30000) > 0 && read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    close(fd);
    return line;
}

class Window : public ::testing::Test {
protected:
    // What a fixture of its own sets before SetUp.
    std::string network = "none";
    std::string com1 = "none";  // empty: the default
    bool accessibility = false;
    bool own_network = false;  // honoured when the test runs as root
    int screen_width = 1280, screen_height = 1024;
    int zoom = 1;  // window pixels per board pixel, as the View menu sets it

    pid_t xvfb = -1, device = -1, session_bus = -1;
    std::string display_name;
    TempDir temp{"gui"};
    std::string directory = temp.path();
    Display *display = nullptr;
    ::Window board = 0;
    int ox = 0, oy = 0;  // where the board canvas lies on the screen
    int char_width = 0, line_height = 0;
    AtspiAccessible *application = nullptr;  // with accessibility: the program on the bus

    void SetUp() override
    {
        if (!on_path("Xvfb"))
            GTEST_SKIP() << "Xvfb is not installed: the window tests cannot run";
        if (!on_path("xdotool"))
            GTEST_SKIP() << "xdotool is not installed: the window tests cannot run";
        if (accessibility)
            start_session_bus();
        if (IsSkipped() || HasFatalFailure())
            return;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                      std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24",
                      "-nolisten", "tcp"},
                     "", fds[1]);
        close(fds[1]);
        std::string number = first_line(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        display_name = ":" + number;
        display = XOpenDisplay(display_name.c_str());
        ASSERT_NE(display, nullptr);

        for (const char *picture : {"ne64.bmp", "keypad.bmp"})
            ASSERT_EQ(system(("cp " DEVSIM_PICTURES "/" + std::string(picture) + " " + directory)
                                 .c_str()),
                      0);
        std::vector<std::string> args = {DEVSIM_PROGRAM, "--net", network, "--dir", directory,
                                         "--screenshot", directory + "/shot.png"};
        if (!com1.empty())
            args.insert(args.end(), {"--com1", com1});
        device = spawn(args, display_name, -1, errors(), own_network && geteuid() == 0);
        ASSERT_TRUE(wait_for([&] { return (board = find_window()) != 0; }))
            << "no window appeared";
        ASSERT_TRUE(wait_for([&] { return find_canvas(); })) << "the board was not drawn";

        // The port panel's characters as this machine's fonts draw them.
        canvas_create(32, 32);
        char_width = canvas_char_width(FONT_FIXED);
        line_height = canvas_line_height(FONT_FIXED);

        if (accessibility) {
            ASSERT_EQ(atspi_init(), 0);
            ASSERT_TRUE(wait_for([&] { return (application = find_application()) != nullptr; }))
                << "the window is not on the accessibility bus";
        }
    }

    // Where the program's messages go.
    std::string errors() const { return directory + "/devsim.err"; }

    std::string messages() const
    {
        std::ifstream in(errors());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void TearDown() override
    {
        if (application)
            g_object_unref(application);
        if (HasFailure())
            std::cerr << "devsim's messages:\n" << messages();
        if (device > 0 && waitpid(device, nullptr, WNOHANG) == 0) {
            kill(device, SIGKILL);
            waitpid(device, nullptr, 0);
        }
        if (display)
            XCloseDisplay(display);
        for (pid_t helper : {xvfb, session_bus})
            if (helper > 0) {
                kill(helper, SIGTERM);
                waitpid(helper, nullptr, 0);
            }
    }

    // A session bus for this test alone: the program's toolkit finds the
    // accessibility bus through it, and so does the test.
    void start_session_bus()
    {
        if (!on_path("dbus-daemon") || access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0)
            GTEST_SKIP() << "dbus-daemon or at-spi2-core is not installed: the menu tests "
                            "cannot read the window";
        // The accessibility bus's socket goes in the runtime directory: one of
        // the test's own, so that tests running at the same time do not take
        // each other's.
        std::string runtime = temp.file("runtime");
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        session_bus = spawn({"dbus-daemon", "--session", "--nofork",
                             "--print-address=" + std::to_string(fds[1])},
                            "", fds[1]);
        close(fds[1]);
        std::string address = first_line(fds[0]);
        ASSERT_FALSE(address.empty()) << "the session bus did not start";
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        unsetenv("NO_AT_BRIDGE");
    }

    std::string title_of(::Window w)
    {
        char *name = nullptr;
        std::string title;
        if (XFetchName(display, w, &name) && name) {
            title = name;
            XFree(name);
        }
        return title;
    }

    ::Window find_window()
    {
        ::Window root = DefaultRootWindow(display), parent, *children = nullptr;
        unsigned count = 0;
        ::Window found = 0;
        if (XQueryTree(display, root, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && !found; i++)
                if (title_of(children[i]).rfind("Zeltrov Environment", 0) == 0)
                    found = children[i];
            XFree(children);
        }
        return found;
    }

    // The screen's pixels in a rectangle, 0xRRGGBB.
    std::vector<uint32_t> grab(int x, int y, int w, int h)
    {
        XImage *image = XGetImage(display, DefaultRootWindow(display), x, y, w, h, AllPlanes,
                                  ZPixmap);
        std::vector<uint32_t> pixels;
        if (!image)
            return pixels;
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++)
                pixels.push_back(XGetPixel(image, i, j) & 0xFFFFFF);
        XDestroyImage(image);
        return pixels;
    }

    // The LCD frame (426, 62)-(804, 164) of the board, at the zoom, tells
    // where the canvas is.
    bool find_canvas()
    {
        const int W = screen_width, H = screen_height;
        std::vector<uint32_t> screen = grab(0, 0, W, H);
        int left = W, top = H, right = -1;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                if (screen.size() == (size_t)W * H && screen[y * W + x] == LCD_GREEN) {
                    left = std::min(left, x);
                    top = std::min(top, y);
                    right = std::max(right, x);
                }
        if (right - left + 1 != (804 - 426) * zoom)
            return false;
        ox = left - 426 * zoom;
        oy = top - 62 * zoom;
        return true;
    }

    // The screen at board point (x, y).
    uint32_t pixel(int x, int y) { return grab(ox + x * zoom, oy + y * zoom, 1, 1).at(0); }

    // Port panel character `index` of line `port` is drawn as `c`.
    bool panel_shows(int port, int index, char c)
    {
        canvas_create(char_width, line_height, zoom);
        CanvasLock hold(canvas_lock());
        char text[2] = {c, 0};
        canvas_text(0, 0, text, FONT_FIXED, PORT_TEXT, CANVAS_WINDOW_COLOUR);
        cairo_surface_t *s = canvas_surface();
        const int w = char_width * zoom, h = line_height * zoom;
        std::vector<uint32_t> expected;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                expected.push_back(*(uint32_t *)(cairo_image_surface_get_data(s) +
                                                 y * cairo_image_surface_get_stride(s) + x * 4) &
                                   0xFFFFFF);
        return grab(ox + (180 + index * char_width) * zoom, oy + (280 + 20 * port) * zoom, w,
                    h) == expected;
    }

    void xdotool(const std::string &commands)
    {
        std::string line = "DISPLAY=" + display_name + " xdotool " + commands;
        ASSERT_EQ(system(line.c_str()), 0) << line;
    }

    // At board point (x, y) of the window.
    void click_at(int x, int y, const std::string &action)
    {
        xdotool("mousemove " + std::to_string(ox + x * zoom) + " " +
                std::to_string(oy + y * zoom) + " " + action);
    }

    // The program as the accessibility bus shows it (a new reference), or
    // null while it is not there yet.
    AtspiAccessible *find_application()
    {
        AtspiAccessible *desktop = atspi_get_desktop(0), *found = nullptr;
        int count = atspi_accessible_get_child_count(desktop, nullptr);
        for (int i = 0; i < count && !found; i++) {
            AtspiAccessible *child = atspi_accessible_get_child_at_index(desktop, i, nullptr);
            if (child && atspi_accessible_get_process_id(child, nullptr) == (guint)device)
                found = child;
            else if (child)
                g_object_unref(child);
        }
        g_object_unref(desktop);
        return found;
    }

    static std::string name_of(AtspiAccessible *object)
    {
        gchar *name = atspi_accessible_get_name(object, nullptr);
        std::string text = name ? name : "";
        g_free(name);
        return text;
    }

    // Every object of `role` under `root` down to `depth` levels (new
    // references), not looking inside those found: each question is a round
    // trip to the program, which answers once per pass of its loop.
    static void collect(AtspiAccessible *root, AtspiRole role,
                        std::vector<AtspiAccessible *> &found, int depth = 16)
    {
        int count = atspi_accessible_get_child_count(root, nullptr);
        for (int i = 0; i < count; i++) {
            AtspiAccessible *child = atspi_accessible_get_child_at_index(root, i, nullptr);
            if (!child)
                continue;
            if (atspi_accessible_get_role(child, nullptr) == role) {
                found.push_back(child);
            } else {
                if (depth > 1)
                    collect(child, role, found, depth - 1);
                g_object_unref(child);
            }
        }
    }

    static std::vector<std::string> names_under(AtspiAccessible *root, AtspiRole role)
    {
        std::vector<AtspiAccessible *> objects;
        collect(root, role, objects);
        std::vector<std::string> names;
        for (AtspiAccessible *o : objects) {
            names.push_back(name_of(o));
            g_object_unref(o);
        }
        return names;
    }

    // The first object of `role` named `name` under `root`, or null.
    static AtspiAccessible *find_named(AtspiAccessible *root, AtspiRole role,
                                       const std::string &name, int depth = 16)
    {
        std::vector<AtspiAccessible *> objects;
        collect(root, role, objects, depth);
        AtspiAccessible *found = nullptr;
        for (AtspiAccessible *o : objects)
            if (!found && name_of(o) == name)
                found = o;
            else
                g_object_unref(o);
        return found;
    }

    static bool sensitive(AtspiAccessible *object)
    {
        AtspiStateSet *states = atspi_accessible_get_state_set(object);
        bool yes = atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
        g_object_unref(states);
        return yes;
    }

    // Waits for the program to end; its exit status, or -1.
    int exit_status()
    {
        int status = 0;
        bool ended = wait_for([&] { return waitpid(device, &status, WNOHANG) == device; });
        device = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(Window, StartsWithItsTitleAndTheBoard)
{
    EXPECT_EQ(title_of(board), TITLE);
    EXPECT_EQ(pixel(430, 110), LCD_GREEN);
    EXPECT_TRUE(panel_shows(PORT_H, 8, '-'));
}

TEST_F(Window, LeftClickOnAKeyReachesTheFirmware)
{
    // Key "A": column 3, row 0 of the 200 x 200 keypad at (500, 179). The
    // firmware's scan of column 3 pulls row 0 (port AD bit 4) low.
    const int cx = 500 + 25 + 150, cy = 179 + 25;
    EXPECT_TRUE(panel_shows(PORT_AD, 8 + 3, '^'));
    EXPECT_NE(pixel(cx - 12, cy), KEY_PEN);
    click_at(cx, cy, "mousedown 1");
    EXPECT_TRUE(wait_for([&] { return pixel(cx - 12, cy) == KEY_PEN; })) << "no outline";
    EXPECT_EQ(pixel(cx + 11, cy + 11), KEY_PEN);
    EXPECT_TRUE(wait_for([&] { return panel_shows(PORT_AD, 8 + 3, 'v'); }))
        << "the key scan did not see the key";
    EXPECT_TRUE(panel_shows(PORT_AD, 8 + 2, '^'));
    click_at(cx, cy, "mouseup 1");
    EXPECT_TRUE(wait_for([&] { return pixel(cx - 12, cy) != KEY_PEN; }));
    EXPECT_TRUE(wait_for([&] { return panel_shows(PORT_AD, 8 + 3, '^'); }));
}

// A held key sinks in as a button does: its face moves down and to the right
// and darkens, with a shadow along its upper and left edges; let go, it is
// drawn as before.
TEST_F(Window, AHeldKeyIsDrawnPressed)
{
    // Key 5: column 1, row 1, its quarter of the 200 x 200 keypad at (500, 179).
    const int left = 550, top = 229, size = 50, depth = 2;
    auto brightness = [](uint32_t rgb) { return (rgb >> 16 & 0xFF) + (rgb >> 8 & 0xFF) + (rgb & 0xFF); };
    std::vector<uint32_t> up = grab(ox + left, oy + top, size, size), down;
    ASSERT_EQ(up.size(), (size_t)size * size);
    click_at(left + size / 2, top + size / 2, "mousedown 1");
    ASSERT_TRUE(wait_for([&] {
        down = grab(ox + left, oy + top, size, size);
        return down.size() == up.size() && down[size / 2 * size + 13] == KEY_PEN;
    })) << "the key was not drawn held";
    int label = 0, darker = 0;
    for (int y = 0; y + depth < size; y++)
        for (int x = 0; x + depth < size; x++) {
            uint32_t before = up[y * size + x], after = down[(y + depth) * size + x + depth];
            if (after == KEY_PEN)
                continue;  // the outline
            EXPECT_LE(brightness(after), brightness(before)) << "at " << x << ", " << y;
            darker += brightness(after) < brightness(before);
            label += before == 0xFFFFFF;
        }
    EXPECT_GT(label, 50) << "no label on the key";
    EXPECT_GT(darker, (size - depth) * (size - depth) / 2) << "the key is not darker";
    for (int i = 0; i < size; i++) {
        EXPECT_EQ(down[i], 0u) << "no shadow along the top at " << i;
        EXPECT_EQ(down[i * size], 0u) << "no shadow along the left at " << i;
    }
    click_at(left + size / 2, top + size / 2, "mouseup 1");
    EXPECT_TRUE(wait_for([&] { return grab(ox + left, oy + top, size, size) == up; }))
        << "the key stays drawn pressed";
}

TEST_F(Window, ClickOnAnInputPinTogglesIt)
{
    // Port A bit 0, an input reading 1.
    const int x = 180 + 15 * char_width + char_width / 2, y = 280 + 20 * PORT_A + 8;
    ASSERT_TRUE(panel_shows(PORT_A, 15, '^'));
    click_at(x, y, "click 1");
    EXPECT_TRUE(wait_for([&] { return panel_shows(PORT_A, 15, 'v'); }));
    EXPECT_TRUE(panel_shows(PORT_A, 14, '^'));
    click_at(x, y, "click 1");
    EXPECT_TRUE(wait_for([&] { return panel_shows(PORT_A, 15, '^'); }));
}

TEST_F(Window, ClosingTheWindowEndsTheRunAndSavesTheImage)
{
    XEvent close;
    memset(&close, 0, sizeof close);
    close.xclient.type = ClientMessage;
    close.xclient.window = board;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, board, False, NoEventMask, &close);
    XFlush(display);
    EXPECT_EQ(exit_status(), 0);
    struct stat st;
    ASSERT_EQ(stat((directory + "/FLASH_NE64.ini").c_str(), &st), 0) << "no flash image";
    EXPECT_EQ(st.st_size, 16384);
    EXPECT_EQ(stat((directory + "/shot.png").c_str(), &st), 0) << "no screenshot";
    cairo_surface_t *shot = cairo_image_surface_create_from_png((directory + "/shot.png").c_str());
    EXPECT_EQ(cairo_surface_status(shot), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(shot);
}


// The interface item of the LAN menu: usable with --net pcap only; in its
// place the item says why. Read as a screen reader reads the menu bar.
struct NicItemCase {
    const char *name;
    const char *network;
    const char *text;
    bool usable;
};

void PrintTo(const NicItemCase &c, std::ostream *out)
{
    *out << "--net " << c.network;
}

class WindowMenus : public Window, public ::testing::WithParamInterface<NicItemCase> {
protected:
    WindowMenus()
    {
        network = GetParam().network;
        accessibility = true;
        own_network = true;
    }

    // The interfaces the device sees: those of its network namespace.
    std::vector<std::string> device_interfaces()
    {
        std::ifstream in("/proc/" + std::to_string(device) + "/net/dev");
        std::vector<std::string> names;
        std::string line;
        while (std::getline(in, line)) {
            size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            size_t start = line.find_first_not_of(' ');
            names.push_back(line.substr(start, colon - start));
        }
        return names;
    }

    // The item of the LAN menu (a new reference), or null.
    AtspiAccessible *nic_item()
    {
        AtspiAccessible *menu = find_named(application, ATSPI_ROLE_MENU, "LAN");
        if (!menu)
            return nullptr;
        std::vector<AtspiAccessible *> items;
        collect(menu, ATSPI_ROLE_MENU_ITEM, items);
        g_object_unref(menu);
        for (size_t i = 1; i < items.size(); i++)
            g_object_unref(items[i]);
        return items.empty() ? nullptr : items[0];
    }
};

TEST_P(WindowMenus, TheInterfaceItemIsUsableOnlyWithARealInterface)
{
    AtspiAccessible *item = nic_item();
    ASSERT_NE(item, nullptr) << "no item in the LAN menu";
    EXPECT_EQ(name_of(item), GetParam().text);
    EXPECT_EQ(sensitive(item), GetParam().usable);
    g_object_unref(item);
    EXPECT_EQ(names_under(application, ATSPI_ROLE_MENU),
              (std::vector<std::string>{"File", "View", "UARTs", "Ethereal", "LAN", "USB", "Help"}));
    if (!GetParam().usable)
        return;

    // Opened from the keyboard as a user would: the dialog lists the
    // interfaces by the names the kernel knows, and "any" plainly.
    xdotool("windowfocus --sync " + std::to_string(board) + " key alt+l Return");
    AtspiAccessible *dialog = nullptr;
    ASSERT_TRUE(wait_for([&] {
        return (dialog = find_named(application, ATSPI_ROLE_DIALOG, "Info", 1)) != nullptr;
    })) << "the interface dialog did not open";
    EXPECT_EQ(names_under(dialog, ATSPI_ROLE_LABEL),
              (std::vector<std::string>{
                  "Please select one of the following NICs for use with the simulator",
                  "When selecting a NIC for the first time it will immediately be activated. "
                  "Changes are otherwise valid the next time the simulation is started "
                  "(terminate the simulation normally to save the setting)"}));
    std::vector<std::string> choices = names_under(dialog, ATSPI_ROLE_MENU_ITEM);
    ASSERT_FALSE(choices.empty());
    EXPECT_EQ(choices[0], "No Device used for simulation");
    std::vector<std::string> interfaces = device_interfaces();
    bool any = false, loopback = false;
    for (size_t i = 1; i < choices.size(); i++) {
        const std::string &choice = choices[i];
        any = any || choice == "any: every interface at once";
        std::string name = choice.substr(0, choice.find(": "));
        loopback = loopback || name == "lo";
        EXPECT_TRUE(name == "any" ||
                    std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end())
            << "'" << choice << "' is not an interface of the device's machine";
    }
    EXPECT_TRUE(any) << "\"any\" is not offered";
    EXPECT_TRUE(loopback) << "the loopback interface is not offered";

    AtspiAccessible *ok = find_named(dialog, ATSPI_ROLE_PUSH_BUTTON, "OK");
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(atspi_action_do_action(ATSPI_ACTION(ok), 0, nullptr));
    g_object_unref(ok);
    g_object_unref(dialog);
    EXPECT_TRUE(wait_for([&] {
        AtspiAccessible *still = find_named(application, ATSPI_ROLE_DIALOG, "Info", 1);
        if (still)
            g_object_unref(still);
        return still == nullptr;
    })) << "OK did not close the dialog";
}

INSTANTIATE_TEST_SUITE_P(
    Networks, WindowMenus,
    ::testing::Values(
        NicItemCase{"user", "user,restrict=on",
                    "Select working NIC (not with --net user: start with --net pcap)", false},
        NicItemCase{"none", "none",
                    "Select working NIC (not with --net none: start with --net pcap)", false},
        // No interface is chosen (no NIC.ini), so nothing is opened.
        NicItemCase{"pcap", "pcap", "Select working NIC", true}),
    [](const ::testing::TestParamInfo<NicItemCase> &info) {
        return std::string(info.param.name);
    });
// The board's command line in the window: the console of COM1, the default
// with a window, read as a screen reader reads the terminal.
class WindowConsole : public Window {
protected:
    WindowConsole()
    {
        com1 = "";
        accessibility = true;
    }

    // The text of the console's terminal, or "" while it is not there.
    std::string console_text()
    {
        std::vector<AtspiAccessible *> terminals;
        collect(application, ATSPI_ROLE_TERMINAL, terminals);
        std::string text;
        for (AtspiAccessible *t : terminals) {
            AtspiText *content = atspi_accessible_get_text_iface(t);
            if (content && text.empty()) {
                gchar *all = atspi_text_get_text(content, 0, -1, nullptr);
                text = all ? all : "";
                g_free(all);
            }
            if (content)
                g_object_unref(content);
            g_object_unref(t);
        }
        return text;
    }

    bool console_shows(const std::string &wanted)
    {
        return wait_for([&] { return console_text().find(wanted) != std::string::npos; });
    }

    // Typed at the keyboard into the window, as a user types.
    void type(const std::string &text)
    {
        // xdotool's type takes all that follows as text: Return on its own.
        if (!text.empty())
            xdotool("windowfocus --sync " + std::to_string(board) + " type --delay 30 '" + text +
                    "'");
        xdotool("windowfocus --sync " + std::to_string(board) + " key Return");
    }
};

TEST_F(WindowConsole, TheCommandLineIsInTheWindow)
{
    std::vector<std::string> tabs;
    ASSERT_TRUE(wait_for([&] {
        tabs = names_under(application, ATSPI_ROLE_PAGE_TAB);
        return tabs == std::vector<std::string>{"COM1 \u2014 UART1 19200 8N1"};
    })) << "the console's tab: " << (tabs.empty() ? "none" : tabs[0]);
    type("");
    EXPECT_TRUE(console_shows("User name:")) << console_text();
    type("ADMIN");
    EXPECT_TRUE(console_shows("Password:")) << console_text();
    type(TEST_FACTORY_PASSWORD);
    EXPECT_TRUE(console_shows("Main menu")) << console_text();
    type("help");
    EXPECT_TRUE(console_shows("Go to administration menu")) << console_text();
    // The board still takes its keys: Escape in the console is the line's.
    EXPECT_EQ(title_of(board), TITLE);
}

// What goes wrong is said in the window too, not on stderr alone.
class WindowMessages : public Window {
protected:
    WindowMessages() { accessibility = true; }
};

TEST_F(WindowMessages, PlaybackWithoutACaptureSaysSoInTheWindow)
{
    const std::string said = "Nothing to play back: " + directory +
                             "/ethernet.eth: No such file or directory (put a capture there, "
                             "e.g. one saved by --pcap-out)";
    xdotool("windowfocus --sync " + std::to_string(board) + " key alt+e Return");
    AtspiAccessible *label = nullptr;
    EXPECT_TRUE(wait_for([&] {
        return (label = find_named(application, ATSPI_ROLE_LABEL, said)) != nullptr;
    })) << "no message in the window";
    if (label)
        g_object_unref(label);
    EXPECT_NE(messages().find("devsim: playback: " + directory + "/ethernet.eth: "),
              std::string::npos);
}

// The notices of a run: said in the window while there is one, in a dialog
// when there is none, and on stderr too.
TEST_F(WindowMessages, AFlashImageThatIsNotSavedIsSaidInADialog)
{
    // A directory where the image belongs: the save at the end fails.
    ASSERT_EQ(mkdir((directory + "/FLASH_NE64.ini").c_str(), 0755), 0);
    XEvent close;
    memset(&close, 0, sizeof close);
    close.xclient.type = ClientMessage;
    close.xclient.window = board;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSendEvent(display, board, False, NoEventMask, &close);
    XFlush(display);
    const std::string said = "the flash image was not saved to " + directory + "/FLASH_NE64.ini: ";
    AtspiAccessible *dialog = nullptr;
    ASSERT_TRUE(wait_for([&] {
        return (dialog = find_named(application, ATSPI_ROLE_DIALOG, "devsim", 1)) != nullptr;
    })) << "no dialog after the window closed";
    std::vector<std::string> labels = names_under(dialog, ATSPI_ROLE_LABEL);
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](const std::string &l) {
        return l.rfind(said, 0) == 0;
    })) << (labels.empty() ? "no text" : labels.back());
    EXPECT_EQ(waitpid(device, nullptr, WNOHANG), 0) << "the run ended before the dialog was read";
    AtspiAccessible *ok = find_named(dialog, ATSPI_ROLE_PUSH_BUTTON, "OK");
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(atspi_action_do_action(ATSPI_ACTION(ok), 0, nullptr));
    g_object_unref(ok);
    g_object_unref(dialog);
    EXPECT_EQ(exit_status(), 1);
    EXPECT_NE(messages().find("devsim: " + said), std::string::npos);
}

// An interface that cannot be had is said in the message bar.
class WindowNicMessage : public WindowMessages {
protected:
    WindowNicMessage() { network = "pcap"; }
    void SetUp() override
    {
        std::ofstream(directory + "/NIC.ini") << "9";  // no tenth interface in the namespace
        WindowMessages::SetUp();
    }
};

TEST_F(WindowNicMessage, AnInterfaceThatIsNotThereIsSaidInTheWindow)
{
    const std::string said = "--net pcap: the interface NIC.ini chooses is not there; no "
                             "network (name one with --net pcap:IFNAME)";
    AtspiAccessible *label = nullptr;
    EXPECT_TRUE(wait_for([&] {
        return (label = find_named(application, ATSPI_ROLE_LABEL, said)) != nullptr;
    })) << "no message in the window";
    if (label)
        g_object_unref(label);
    EXPECT_NE(messages().find("devsim: " + said), std::string::npos);
}

// A capture of `frames` broadcast frames 50 ms apart, which the device takes
// (its receive LED lights).
void write_capture(const std::string &path, int frames)
{
    std::ofstream out(path, std::ios::binary);
    auto word = [&](uint32_t v) { out.write((const char *)&v, 4); };
    auto half = [&](uint16_t v) { out.write((const char *)&v, 2); };
    word(0xA1B2C3D4);
    half(2);
    half(4);
    word(0);
    word(0);
    word(65535);
    word(1);  // Ethernet
    std::vector<uint8_t> frame(60, 0);
    memset(frame.data(), 0xFF, 6);
    const uint8_t source[6] = {0x02, 0, 0, 0, 0, 0x01};
    memcpy(frame.data() + 6, source, 6);
    frame[12] = 0x88;  // a local experimental EtherType: nothing answers it
    frame[13] = 0xB5;
    for (int i = 0; i < frames; i++) {
        word(1000 + i / 20);
        word(i % 20 * 50000);
        word((uint32_t)frame.size());
        word((uint32_t)frame.size());
        out.write((const char *)frame.data(), frame.size());
    }
}

class WindowPlayback : public Window {
protected:
    WindowPlayback() { accessibility = true; }

    bool receive_led(bool on)
    {
        return wait_for([&] { return (pixel(181, 116) == 0x00FF00) == on; });
    }

    // The chooser of Ethereal / Load Ethereal file, opened from the keyboard.
    void open_chooser()
    {
        xdotool("windowfocus --sync " + std::to_string(board) + " key alt+e Return");
        AtspiAccessible *chooser = nullptr;
        ASSERT_TRUE(wait_for([&] {
            return (chooser = find_named(application, ATSPI_ROLE_FILE_CHOOSER,
                                         "Load Ethereal file to play back", 1)) != nullptr;
        })) << "no file chooser";
        g_object_unref(chooser);
    }
};

TEST_F(WindowPlayback, TheChooserOffersEthernetEthAndPlaysAnotherCaptureChosen)
{
    // Return plays what the chooser has selected: ethernet.eth.
    write_capture(directory + "/ethernet.eth", 40);
    ASSERT_NE(pixel(181, 116), 0x00FF00u) << "the receive LED is lit before playback";
    open_chooser();
    xdotool("key --delay 100 Return");
    EXPECT_TRUE(receive_led(true)) << "ethernet.eth was not played";
    EXPECT_TRUE(receive_led(false));

    // Without it the window says so; a name typed into the chooser is one of
    // the working directory, and that capture plays.
    ASSERT_EQ(unlink((directory + "/ethernet.eth").c_str()), 0);
    write_capture(directory + "/other.pcap", 40);
    open_chooser();
    xdotool("key --delay 100 ctrl+l");
    xdotool("type --delay 30 other.pcap");
    xdotool("key --delay 100 Return");
    // The message bar above the board moved it down.
    const int before = oy;
    ASSERT_TRUE(wait_for([&] { return find_canvas() && oy > before; }));
    EXPECT_TRUE(receive_led(true)) << "the chosen capture was not played";
    AtspiAccessible *label = find_named(
        application, ATSPI_ROLE_LABEL,
        "Nothing to play back: " + directory +
            "/ethernet.eth: No such file or directory (put a capture there, e.g. one saved by "
            "--pcap-out)");
    EXPECT_NE(label, nullptr) << "the missing ethernet.eth is not said";
    if (label)
        g_object_unref(label);
}

// View / Zoom 200 %: the board drawn at twice its size, sharp, and the keypad
// and the port panel where they are drawn.
class WindowZoom : public Window {
protected:
    WindowZoom()
    {
        screen_width = 2048;
        screen_height = 1536;
        com1 = "pty:" + directory + "/com1";  // the board says its key events there
    }

    // Waits for `wanted` on COM1's line.
    bool com1_says(const std::string &wanted)
    {
        int fd = open((directory + "/com1").c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0)
            return false;
        struct termios raw;
        tcgetattr(fd, &raw);
        cfmakeraw(&raw);
        tcsetattr(fd, TCSANOW, &raw);
        std::string said;
        auto until = std::chrono::steady_clock::now() + PATIENCE;
        char buffer[256];
        struct pollfd p = {fd, POLLIN, 0};
        while (said.find(wanted) == std::string::npos &&
               std::chrono::steady_clock::now() < until) {
            if (poll(&p, 1, 100) > 0) {
                ssize_t got = read(fd, buffer, sizeof buffer);
                if (got > 0)
                    said.append(buffer, got);
            }
        }
        close(fd);
        return said.find(wanted) != std::string::npos;
    }
};

TEST_F(WindowZoom, AtTwoHundredPercentTheDotsAreTwiceAsLargeAndKeysHitWhereDrawn)
{
    xdotool("windowfocus --sync " + std::to_string(board) + " key alt+v key 2");
    zoom = 2;
    ASSERT_TRUE(wait_for([&] { return find_canvas(); })) << "the board is not drawn at 200 %";

    // Inside the LCD frame only the background and the dots, no blend of
    // them; every dot 6 x 8 pixels on the 6 x 8 grid of its cell.
    const int left = ox + 2 * 430, top = oy + 2 * 66, w = 2 * 370, h = 2 * 94;
    std::vector<uint32_t> lcd;
    ASSERT_TRUE(wait_for([&] {
        lcd = grab(left, top, w, h);
        return std::count(lcd.begin(), lcd.end(), 0u) > 0;
    })) << "no dots on the LCD";
    int runs = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint32_t p = lcd[y * w + x];
            ASSERT_TRUE(p == LCD_GREEN || p == 0) << "blended pixel " << std::hex << p;
            bool starts_row = p == 0 && (x == 0 || lcd[y * w + x - 1] != 0);
            if (starts_row) {
                int end = x;
                while (end < w && lcd[y * w + end] == 0)
                    end++;
                EXPECT_EQ((end - x) % 6, 0) << "a dot row " << end - x << " pixels wide";
                runs++;
            }
            if (p == 0 && (y == 0 || lcd[(y - 1) * w + x] != 0) && y > 0) {
                int end = y;
                while (end < h && lcd[end * w + x] == 0)
                    end++;
                if (end < h) {
                    EXPECT_EQ((end - y) % 8, 0) << "a dot column " << end - y << " pixels high";
                }
            }
        }
    EXPECT_GT(runs, 10);

    // A click on key 5 (column 1, row 1) at its scaled place: the board's
    // key scan sees 5.
    EXPECT_TRUE(panel_shows(PORT_AD, 8 + 2, '^'));
    std::thread click([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        click_at(575, 254, "mousedown 1 sleep 0.3 mouseup 1");
    });
    EXPECT_TRUE(com1_says("Key 5 pressed\r\nKey 5 released\r\n")) << "the board saw no 5";
    click.join();
    // Port A bit 0, an input, toggled by a click at its scaled place.
    ASSERT_TRUE(panel_shows(PORT_A, 15, '^'));
    click_at(180 + 15 * char_width + char_width / 2, 280 + 20 * PORT_A + 8, "click 1");
    EXPECT_TRUE(wait_for([&] { return panel_shows(PORT_A, 15, 'v'); }));
    EXPECT_TRUE(panel_shows(PORT_A, 14, '^'));
}

TEST_F(Window, ALostDisplayEndsTheWindowButNotTheRun)
{
    XCloseDisplay(display);
    display = nullptr;
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    xvfb = -1;
    EXPECT_TRUE(wait_for([&] {
        return messages().find("devsim: the display went away; the device runs on headless") !=
               std::string::npos;
    }));
    ASSERT_EQ(waitpid(device, nullptr, WNOHANG), 0) << "the run ended with the display";
    kill(device, SIGTERM);
    EXPECT_EQ(exit_status(), 0);
    struct stat st;
    EXPECT_EQ(stat((directory + "/FLASH_NE64.ini").c_str(), &st), 0) << "no flash image";
    EXPECT_EQ(stat((directory + "/shot.png").c_str(), &st), 0) << "no screenshot";
}

}  // namespace

namespace {

// Without a display the program runs headless and still keeps the board, at
// the scale asked for.
struct ShotCase {
    const char *scale;  // empty: the default
    int width, height;
};

class HeadlessShot : public ::testing::TestWithParam<ShotCase> {};

TEST_P(HeadlessShot, ScreenshotOptionWritesTheBoard)
{
    const ShotCase &c = GetParam();
    TempDir temp("headless");
    std::string directory = temp.path(), shot = temp.file("board.png");
    std::vector<std::string> args = {DEVSIM_PROGRAM, "--headless", "--net", "none", "--speed",
                                     "fast", "--ticks", "20", "--dir", directory,
                                     "--screenshot", shot};
    if (*c.scale)
        args.insert(args.end(), {"--screenshot-scale", c.scale});
    pid_t pid = spawn(args, "");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    cairo_surface_t *image = cairo_image_surface_create_from_png(shot.c_str());
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(image), c.width);
    EXPECT_EQ(cairo_image_surface_get_height(image), c.height);
    // Board point (430, 110) on the LCD.
    double scale = c.width / 824.0;
    uint32_t lcd = *(uint32_t *)(cairo_image_surface_get_data(image) +
                                 (int)(110 * scale) * cairo_image_surface_get_stride(image) +
                                 (int)(430 * scale) * 4);
    EXPECT_EQ(lcd & 0xFFFFFF, LCD_GREEN);
    cairo_surface_destroy(image);
}

INSTANTIATE_TEST_SUITE_P(Scales, HeadlessShot,
                         ::testing::Values(ShotCase{"", 824, 580}, ShotCase{"2", 1648, 1160},
                                           ShotCase{"1.5", 1236, 870},
                                           ShotCase{"0.5", 412, 290}));

TEST(Headless, AScaleOutOfRangeIsRefused)
{
    for (const char *scale : {"0", "9", "two", "", "1x"}) {
        pid_t pid = spawn({DEVSIM_PROGRAM, "--headless", "--net", "none", "--ticks", "1",
                           "--screenshot", "/dev/null", "--screenshot-scale", scale},
                          "");
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "'" << scale << "'";
    }
}

}  // namespace
