/*
 * Answers the monitor's requests. monitor_request() parses a line, finds its command in a table,
 * checks the argument names and lets the command's function fill a reply or leave an error. step
 * and quit are answered later: they occupy the single pending slot, which monitor_step_take(),
 * monitor_step_cancel() and monitor_commands_end() empty through monitor_send(). In the other
 * direction, taps set by monitor_commands_start() collect UART output for uart_read and queue
 * events for subscribers. A tapped key is counted down by monitor_before_tick(), so the host loop
 * has to call that once per tick.
 */
#include "frontend/monitor_commands.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include <nlohmann/json.hpp>

#include "frontend/board_panel.h"
#include "frontend/board_state.h"
#include "frontend/host_loop.h"
#include "frontend/monitor.h"
#include "frontend/tick_clock.h"
#include "frontend/port_panel.h"
#include "sim/com_bridge.h"
#include "sim/device_access.h"
#include "sim/files.h"
#include "sim/flash_file.h"
#include "sim/keypad_sim.h"
#include "sim/lcd_model.h"
#include "sim/net_bridge.h"
#include "sim/peripherals.h"
#include "sim/pin_tables.h"
#include "sim/recording.h"
#include "sim/sim_event.h"

using Json = nlohmann::ordered_json;

namespace {

// Output kept per UART for uart_read; beyond it the oldest bytes go.
const size_t UART_KEEP = 1 << 20;
// A tapped key stays down for this many ticks: three scans of the keypad.
const int KEY_TAP_TICKS = 6;
// The most ticks one step request may ask for. Like the other limits given to whole(), it lies far
// below 2^63, which the sign check there relies on.
const uint64_t STEP_MAX = 1000000000;
// The device's SCIs: UART0 and UART1.
const int UART_WITH_SCI = 2;

// Key index column * 4 + row, as the keypad is wired.
const char key_names[] = "147*2580369#ABCD";
// Indexed by the simulator's port number, the same index that board_state, port_panel_mask and
// PORT_AD use, so the order must follow those numbers.
const char *const port_letters[SIM_PORT_COUNT] = {"A", "B", "E", "G", "H", "J",
                                                  "K", "L", "S", "T", "AD"};

// Output since the last uart_read: what is still held, and how many older bytes were pushed out.
// Reading resets both.
struct UartCollection {
    std::string bytes;
    uint64_t dropped = 0;
};
UartCollection collected[SIM_UART_COUNT];
bool uart_events[SIM_UART_COUNT];
// Atomic because the main thread sets it while on_frame_sent() reads it on the thread that runs
// the firmware.
std::atomic<bool> frame_events{false};
int key_release_in[SIM_KEY_COUNT];  // ticks until a tapped key is released; 0 none
// Equals the number of non-zero entries in key_release_in. set_key() and the tap in command_key()
// change the two together; if they drifted apart, monitor_before_tick() would stop too early or
// scan for nothing.
int keys_tapped;                    // keys with a release to come

// The reply that waits: a step until its ticks have run, quit until the end.
enum PendingKind { PENDING_NONE, PENDING_STEP, PENDING_QUIT };
// There is one slot, so one request can wait at a time. Another step or quit handled meanwhile
// would replace the id, which monitor_reply_pending() lets the caller avoid. ticks_left and
// start_ticks matter for PENDING_STEP alone.
struct Pending {
    PendingKind kind = PENDING_NONE;
    Json id;
    uint64_t ticks_left = 0, start_ticks = 0;
} pending;

// --- replies -------------------------------------------------------------------

std::string line_of(const Json &j)
{
    // Without an indent the dump has no line breaks, and a newline inside a string comes out
    // escaped, so a reply is always one line. Text that is not valid UTF-8, as a file path may be,
    // gets replacement characters; the default handler would throw instead.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The start of a successful reply. ordered_json keeps the order of insertion, so id and ok come
// first and the command's own fields follow.
Json ok_reply(const Json &id)
{
    return Json{{"id", id}, {"ok", true}};
}

std::string error_line(const Json &id, const std::string &error)
{
    return line_of(Json{{"id", id}, {"ok", false}, {"error", error}});
}

const char *speed_name(HostSpeed speed)
{
    switch (speed) {
    case SPEED_FAST:
        return "fast";
    case SPEED_PAUSED:
        return "paused";
    default:
        return "realtime";
    }
}

const char *device_state_name()
{
    switch (host_device_end()) {
    case RUN_GOING:
        return "running";
    case RUN_WATCHDOG_RESET:
        return "watchdog";
    case RUN_REPLAY_DIVERGED:
        return "diverged";
    default:
        return "reset";
    }
}

// --- bytes as text ---------------------------------------------------------------

std::string hex_of(const uint8_t *bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; i++) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Pairs of hex digits; blanks, ':' and '-' may stand between bytes.
bool bytes_of_hex(const std::string &text, std::string &bytes)
{
    // high holds the first digit of a pair, or -1 between bytes. "0A:ff" gives the bytes 0x0A and
    // 0xFF; "0 A" fails because the blank splits a pair.
    bytes.clear();
    int high = -1;
    for (char c : text) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) {
            if (high >= 0 || !strchr(" \t:-", c))
                return false;
            continue;
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes += (char)(high << 4 | digit);
            high = -1;
        }
    }
    // A digit left without its partner, as in "123", makes the whole text invalid, although bytes
    // already holds 0x12.
    return high < 0;
}

// Bytes as text: each byte one character U+0000-U+00FF, so nothing is lost.
std::string text_of(const std::string &bytes)
{
    std::string text;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            text += (char)c;
        } else {
            // The two-byte UTF-8 form. 0xE9 becomes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. The
            // shift binds tighter than the |.
            text += (char)(0xC0 | c >> 6);
            text += (char)(0x80 | (c & 0x3F));
        }
    }
    return text;
}

// The reverse: characters up to U+00FF become one byte each.
bool bytes_of_text(const std::string &text, std::string &bytes)
{
    bytes.clear();
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x80) {
            // U+0080 to U+00FF have the lead bytes C2 and C3 in UTF-8, and any other lead byte
            // means a character too large for one byte. C3 A9 gives 3 << 6 | 0x29 = 0xE9. The
            // parser has already refused malformed UTF-8, so the second byte is not checked here.
            bytes += (char)c;
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
            bytes += (char)((c & 0x03) << 6 | ((unsigned char)text[++i] & 0x3F));
        } else {
            return false;
        }
    }
    return true;
}

// --- arguments -------------------------------------------------------------------

// A class of its own, so that a bool cannot pass for one.
enum class Outcome { DONE, FAILED, LATER };

// What a command works on: the request, the reply it fills and the error it leaves. args is const,
// and indexing a const object with an absent name is undefined in the JSON library, so has() must
// come before whole(), text() or flag() for the same name.
struct Request {
    const Json &args;
    Json &reply;
    std::string error;

    bool has(const char *name) const { return args.contains(name); }

    // Returns false so that a check can set its message and give up in one return statement;
    // refuse() does the same for a command's Outcome.
    bool fail(const std::string &text)
    {
        error = text;
        return false;
    }
    Outcome refuse(const std::string &text)
    {
        error = text;
        return Outcome::FAILED;
    }

    bool whole(const char *name, uint64_t low, uint64_t high, uint64_t &value)
    {
        const Json &v = args[name];
        // Floating-point values are refused, even 3.0. The sign is tested first because a negative
        // number read as unsigned would turn into a huge one; after that the unsigned comparisons
        // are sound.
        if (!v.is_number_integer() || (v.is_number_integer() && v.get<int64_t>() < 0) ||
            v.get<uint64_t>() < low || v.get<uint64_t>() > high)
            return fail(std::string("'") + name + "' must be a whole number from " +
                        std::to_string(low) + " to " + std::to_string(high));
        value = v.get<uint64_t>();
        return true;
    }

    bool text(const char *name, std::string &value)
    {
        if (!args[name].is_string())
            return fail(std::string("'") + name + "' must be a string");
        value = args[name].get<std::string>();
        return true;
    }

    bool flag(const char *name, bool &value)
    {
        if (!args[name].is_boolean())
            return fail(std::string("'") + name + "' must be true or false");
        value = args[name].get<bool>();
        return true;
    }

    bool uart(uint8_t &channel)
    {
        uint64_t n;
        if (!has("uart"))
            return fail("'uart' is missing (0 or 1)");
        // The message from whole() is replaced by one that says why the range ends at 1.
        if (!whole("uart", 0, UART_WITH_SCI - 1, n))
            return fail("'uart' must be 0 or 1: the device has UART0 and UART1");
        channel = (uint8_t)n;
        return true;
    }

    // Bytes from "hex" or "text"; false (error set) when neither is valid.
    bool bytes(std::string &value, bool &given)
    {
        // given separates an empty string from an absent one: "text":"" sets it and yields no
        // bytes. Without either argument value stays as it was and the result is still true, so
        // the caller decides whether that is enough.
        given = has("hex") || has("text");
        if (has("hex") && has("text"))
            return fail("give 'hex' or 'text', not both");
        std::string source;
        if (has("hex"))
            return text("hex", source) &&
                   (bytes_of_hex(source, value) || fail("'hex' must be pairs of hex digits"));
        if (has("text"))
            return text("text", source) &&
                   (bytes_of_text(source, value) ||
                    fail("'text' holds a character beyond U+00FF; send such bytes as 'hex'"));
        return true;
    }
};

// --- the device's paths ------------------------------------------------------------

void send_key_state()
{
    SimEventData keys = {{keypad_sim_state(), nullptr, nullptr}};
    sim_event(SIM_KEYPAD, &keys);
}

void set_key(int key, int action)
{
    // Any explicit action on a key cancels the release still due from an earlier tap, so a press
    // after a tap stays down, and a second tap is not counted twice in keys_tapped.
    if (key_release_in[key]) {
        key_release_in[key] = 0;
        keys_tapped--;
    }
    keypad_sim_set(key, action);
    send_key_state();
}

void on_uart_output(uint8_t uart, const uint8_t *bytes, uint32_t count)
{
    // Bytes are collected whether or not a client has subscribed, so uart_read also returns what
    // the device wrote earlier. The event carries just the new bytes.
    if (uart >= SIM_UART_COUNT || count == 0)
        return;
    UartCollection &c = collected[uart];
    c.bytes.append((const char *)bytes, count);
    if (c.bytes.size() > UART_KEEP) {
        // The oldest bytes make room. With 1048570 bytes held, 10 more make 1048580; the first 4
        // are erased and dropped grows by 4.
        size_t excess = c.bytes.size() - UART_KEEP;
        c.bytes.erase(0, excess);
        c.dropped += excess;
    }
    if (uart_events[uart]) {
        std::string data((const char *)bytes, count);
        monitor_queue_event(line_of(Json{{"event", "uart"},
                                         {"uart", uart},
                                         {"text", text_of(data)},
                                         {"hex", hex_of(bytes, count)}}));
    }
}

// On whichever thread runs the firmware.
void on_frame_sent(const uint8_t *frame, uint16_t length)
{
    if (frame_events)
        monitor_queue_event(
            line_of(Json{{"event", "frame"}, {"length", length}, {"hex", hex_of(frame, length)}}));
}

// A pin by name ("PS3", "PAD5") or by "port" and "bit".
bool pin_of(Request &r, int &port, int &bit)
{
    std::string name;
    if (r.has("pin")) {
        if (r.has("port") || r.has("bit"))
            return r.fail("give 'pin', or 'port' and 'bit'");
        if (!r.text("pin", name))
            return false;
        for (char &c : name)
            c = (char)toupper((unsigned char)c);
        // Three characters is the shortest name: P, a port letter and the bit digit.
        if (name.size() < 3 || name[0] != 'P' || name.back() < '0' || name.back() > '7')
            return r.fail("'" + name + "' is not a pin name such as PS3 or PAD5");
        bit = name.back() - '0';
        // Cuts off the P and the digit, leaving the port's letters: "PAD5" gives bit 5 and "AD",
        // "PS3" gives bit 3 and "S". From here both ways of naming a pin share the same lookup.
        name = name.substr(1, name.size() - 2);
    } else {
        uint64_t b;
        if (!r.has("port") || !r.has("bit"))
            return r.fail("give 'pin' (such as PS3), or 'port' and 'bit'");
        if (!r.text("port", name) || !r.whole("bit", 0, 7, b))
            return false;
        for (char &c : name)
            c = (char)toupper((unsigned char)c);
        bit = (int)b;
    }
    // port is the caller's result as well as the loop counter. Without a match it ends at
    // SIM_PORT_COUNT, one past the arrays, so it may be used only after a true return.
    for (port = 0; port < SIM_PORT_COUNT; port++)
        if (name == port_letters[port])
            break;
    if (port == SIM_PORT_COUNT)
        return r.fail("there is no port " + name +
                      " (ports A, B, E, G, H, J, K, L, S, T, AD)");
    // A set bit in the mask marks a pin that this package lacks. The shift is done before the &.
    if (port_panel_mask[port] & 1u << bit)
        return r.fail("P" + name + std::to_string(bit) + " is not on the " +
                      std::to_string(pin_package) + "-pin package");
    return true;
}

std::string pin_name(int port, int bit)
{
    return std::string("P") + port_letters[port] + std::to_string(bit);
}

// --- the commands ------------------------------------------------------------------

Outcome command_status(Request &r)
{
    DeviceStatus d = sim_device_status();
    char ip[16], mac[18];
    snprintf(ip, sizeof ip, "%u.%u.%u.%u", d.ip[0], d.ip[1], d.ip[2], d.ip[3]);
    snprintf(mac, sizeof mac, "%02X-%02X-%02X-%02X-%02X-%02X", d.mac[0], d.mac[1], d.mac[2],
             d.mac[3], d.mac[4], d.mac[5]);
    // The kernel's task states by number.
    static const char *const task_states[] = {"waiting", "running", "stopped", "?", "woken"};
    Json tasks = Json::array();
    for (int i = 0; i < d.kernel.task_count; i++) {
        const SimTaskState &t = d.kernel.tasks[i];
        // The state is checked against the table's five entries before it is used as an index; an
        // unknown one is reported as "?".
        tasks.push_back(
            {{"name", t.name}, {"state", t.state < 5 ? task_states[t.state] : "?"}});
    }
    r.reply["ticks"] = host_ticks();
    r.reply["kernel_ticks"] = d.kernel.tick_count;
    r.reply["speed"] = speed_name(host_speed());
    // Stalls of the host longer than the real-time catch-up allows.
    r.reply["clock_reanchors"] = host_tick_clock().reanchors;
    r.reply["state"] = device_state_name();
    r.reply["package"] = pin_package;
    r.reply["mac"] = mac;
    r.reply["ip"] = ip;
    r.reply["network"] = board_state.network_status;
    // The user-mode network's forwards as they listen (the ports taken).
    Json forwards = Json::array();
    for (const NetForward &f : net_user_forwards())
        forwards.push_back({{"proto", f.udp ? "udp" : "tcp"},
                            {"host_port", f.host_port},
                            {"guest_port", f.guest_port}});
    r.reply["forwards"] = forwards;
    r.reply["heap"] = {{"used", d.kernel.heap_used}, {"size", d.kernel.heap_size}};
    r.reply["tasks"] = tasks;
    return Outcome::DONE;
}

Outcome command_lcd(Request &r)
{
    bool glyphs = false;
    if (r.has("glyphs") && !r.flag("glyphs", glyphs))
        return Outcome::FAILED;
    LcdView view = lcd_model_view();
    Json lines = Json::array(), codes = Json::array(), patterns = Json::array();
    for (int line = 0; line < view.lines; line++) {
        std::string text;
        Json line_codes = Json::array(), line_patterns = Json::array();
        for (int column = 0; column < view.columns; column++) {
            uint8_t code = view.codes[line][column];
            text += lcd_rom_text(code);
            line_codes.push_back(code);
            // Copies the 8 rows of the character cell's pattern as numbers. The patterns are
            // gathered on every call but join the reply only when glyphs was asked for.
            line_patterns.push_back(Json(std::vector<uint32_t>(
                view.glyphs[line][column], view.glyphs[line][column] + 8)));
        }
        lines.push_back(text);
        codes.push_back(line_codes);
        patterns.push_back(line_patterns);
    }
    r.reply["lines"] = lines;
    r.reply["codes"] = codes;
    r.reply["cursor"] = {{"row", view.cursor_row}, {"column", view.cursor_column}};
    r.reply["display"] = view.display_on;
    r.reply["underline"] = view.cursor_on;
    r.reply["blink"] = view.blink_on;
    if (glyphs)
        r.reply["glyphs"] = patterns;
    return Outcome::DONE;
}

Outcome command_key(Request &r)
{
    std::string action, name;
    if (!r.has("action") || !r.has("key"))
        return r.refuse("give 'action' (press, release or tap) and 'key'");
    if (!r.text("action", action) || !r.text("key", name))
        return Outcome::FAILED;
    // A name that is not one character long gives 0, which must not reach strchr(): it would match
    // the string's closing zero and yield an index past the last key. Lower-case a to d are
    // accepted.
    int upper = name.size() == 1 ? toupper((unsigned char)name[0]) : 0;
    const char *at = upper ? strchr(key_names, upper) : nullptr;
    if (!at)
        return r.refuse("'" + name + "' is not a key: 0-9, *, #, A-D");
    // "5" is found at 5, which is column 1, row 1; "#" is found at 11, column 2, row 3.
    int key = (int)(at - key_names);
    if (action == "press" || action == "tap") {
        set_key(key, KEY_PRESS);
        if (action == "tap") {
            // Must follow set_key(), which clears this key's count. Set before it, the count would
            // be wiped and the key would stay down.
            key_release_in[key] = KEY_TAP_TICKS;
            keys_tapped++;
        }
    } else if (action == "release") {
        set_key(key, KEY_RELEASE);
    } else {
        return r.refuse("'action' must be press, release or tap");
    }
    r.reply["key"] = std::string(1, key_names[key]);
    r.reply["pressed"] = keypad_sim_state()[key] != 0;
    if (action == "tap")
        r.reply["release_after_ticks"] = KEY_TAP_TICKS;
    return Outcome::DONE;
}

Outcome command_keys(Request &r)
{
    Json pressed = Json::array();
    for (int key = 0; key < SIM_KEY_COUNT; key++)
        if (keypad_sim_state()[key])
            pressed.push_back(std::string(1, key_names[key]));
    r.reply["pressed"] = pressed;
    return Outcome::DONE;
}

Outcome command_pin(Request &r)
{
    int port, bit;
    uint64_t level;
    if (!pin_of(r, port, bit))
        return Outcome::FAILED;
    if (!r.has("level"))
        return r.refuse("'level' is missing (0 or 1)");
    if (!r.whole("level", 0, 1, level))
        return Outcome::FAILED;
    // As the port panel shows it: an output (for port AD a pin of the
    // converter's mask) keeps what the device drives.
    uint32_t driven = port == PORT_AD ? board_state.port_owned[port]
                                      : board_state.port_direction[port];
    if (driven & 1u << bit)
        return r.refuse(pin_name(port, bit) + " is an output: the device drives it");
    // The simulator counts pins from the top bit, so PS3 goes in as 7 - 3 = 4. A change here must
    // match the same conversion in command_ports().
    sim_port_drive((uint8_t)port, (uint8_t)(7 - bit), level ? SIM_PIN_HIGH : SIM_PIN_LOW);
    r.reply["pin"] = pin_name(port, bit);
    r.reply["level"] = level;
    return Outcome::DONE;
}

Outcome command_ports(Request &r)
{
    Json ports = Json::array();
    for (int port = 0; port < SIM_PORT_COUNT; port++) {
        uint32_t value = board_state.port_value[port], direction = board_state.port_direction[port],
                 owned = board_state.port_owned[port];
        char line[17];
        port_panel_line(port, value, direction, owned, line);
        Json pins = Json::array();
        // Pins are listed from bit 7 down to bit 0. Those the package lacks are listed too, with
        // present false.
        for (int bit = 7; bit >= 0; bit--) {
            char description[PIN_DESCRIPTION_LENGTH + 1];
            port_sim_describe(port, 7 - bit, direction, owned, sim_pin_function_reported[port],
                              description);
            std::string text = description;
            // Drops the trailing blanks. For a text of blanks alone the search returns npos, and
            // npos + 1 wraps to 0, so everything is erased.
            text.erase(text.find_last_not_of(' ') + 1);
            Json pin = {{"pin", pin_name(port, bit)},
                        {"present", !(port_panel_mask[port] & 1u << bit)},
                        {"direction", direction & 1u << bit ? "out" : "in"},
                        {"level", value >> bit & 1},
                        {"owner", nullptr},
                        {"text", text}};
            // The owner stays null unless a peripheral has the pin; the name then comes from the
            // function last reported for that bit.
            if (owned & 1u << bit)
                pin["owner"] = pin_function_name(port, bit, sim_pin_function_reported[port][bit]);
            pins.push_back(pin);
        }
        ports.push_back({{"port", port_letters[port]},
                         {"panel", std::string(line + PORT_PANEL_LABEL, 8)},
                         {"value", value},
                         {"direction", direction},
                         {"owned", owned},
                         {"pins", pins}});
    }
    r.reply["ports"] = ports;
    return Outcome::DONE;
}

Outcome command_uart(Request &r)
{
    uint8_t uart;
    std::string bytes;
    bool given, subscribe = false;
    // All arguments are read before anything is done, so a bad subscribe value leaves nothing
    // written.
    if (!r.uart(uart) || !r.bytes(bytes, given) ||
        (r.has("subscribe") && !r.flag("subscribe", subscribe)))
        return Outcome::FAILED;
    if (!given && !r.has("subscribe"))
        return r.refuse("give 'text' or 'hex' to write, or 'subscribe'");
    // The chip drops what arrives while the receiver is off; a reply that
    // counted the bytes as written would hide that they are lost.
    if (!bytes.empty() && !sim_uart_receiving(uart))
        return r.refuse("UART" + std::to_string(uart) +
                        "'s receiver is off (the firmware has not set the UART up yet, or has "
                        "switched it off): nothing is written");
    // In batches of what one receive event carries.
    for (size_t at = 0; at < bytes.size(); at += UINT16_MAX) {
        // The count of a receive event has 16 bits, which sets the batch size. A request within
        // MONITOR_LINE_LIMIT cannot hold more than one batch, since the JSON around the data takes
        // up part of the line.
        uint16_t count = (uint16_t)std::min<size_t>(UINT16_MAX, bytes.size() - at);
        SimEventData data = {{&count, &bytes[at], nullptr}};
        sim_event(SIM_UART0_RX + uart, &data);
    }
    if (r.has("subscribe"))
        uart_events[uart] = subscribe;
    r.reply["uart"] = uart;
    r.reply["written"] = bytes.size();
    r.reply["subscribed"] = uart_events[uart];
    return Outcome::DONE;
}

Outcome command_uart_read(Request &r)
{
    uint8_t uart;
    if (!r.uart(uart))
        return Outcome::FAILED;
    UartCollection &c = collected[uart];
    r.reply["uart"] = uart;
    r.reply["text"] = text_of(c.bytes);
    r.reply["hex"] = hex_of((const uint8_t *)c.bytes.data(), c.bytes.size());
    r.reply["dropped"] = c.dropped;
    // Empties the collection and sets dropped back to 0, so the next read reports only what came
    // or was lost after this one.
    c = UartCollection();
    return Outcome::DONE;
}

Outcome command_frame(Request &r)
{
    std::string frame;
    bool given, subscribe = false;
    // bytes() would also take "text", but the command table does not list it for frame, so
    // monitor_request() refuses it beforehand.
    if (!r.bytes(frame, given) || (r.has("subscribe") && !r.flag("subscribe", subscribe)))
        return Outcome::FAILED;
    if (!given && !r.has("subscribe"))
        return r.refuse("give 'hex' to send a frame, or 'subscribe'");
    if (given && (frame.empty() || frame.size() > NET_RECEIVE_LIMIT))
        return r.refuse("a frame is 1 to " + std::to_string(NET_RECEIVE_LIMIT) +
                        " bytes (the device's receive buffers)");
    // Takes effect before the frame is offered, so a frame the device sends in answer is already
    // reported as an event.
    if (r.has("subscribe"))
        frame_events = subscribe;
    // A frame that is not taken is no error: the reply is still ok, with accepted false.
    if (given)
        r.reply["accepted"] = net_offer((const uint8_t *)frame.data(), (uint32_t)frame.size(),
                                        NET_RECEIVE_LIMIT) != 0;
    r.reply["subscribed"] = frame_events.load();
    return Outcome::DONE;
}

Outcome command_screenshot(Request &r)
{
    std::string path;
    if (!r.has("path"))
        return r.refuse("'path' is missing: where the PNG goes");
    if (!r.text("path", path))
        return Outcome::FAILED;
    double scale = 1;
    if (r.has("scale")) {
        const Json &v = r.args["scale"];
        // The comparisons are negated so that a value that compares false with everything, such as
        // a NaN, is refused as well.
        if (!v.is_number() || !(v.get<double>() >= SCREENSHOT_SCALE_MIN) ||
            !(v.get<double>() <= SCREENSHOT_SCALE_MAX))
            return r.refuse("'scale' must be a number from 0.25 to 8");
        scale = v.get<double>();
    }
    // A relative path is the working directory's, where the run's files
    // are, whatever directory devsim was started in.
    if (!path.empty() && path[0] != '/')
        path = sim_file_path(path.c_str());
    if (path.empty() || !host_screenshot(path, scale))
        return r.refuse("cannot write the PNG file '" + path + "'");
    // Gives back the path actually written, which for a relative request is the resolved one.
    r.reply["path"] = path;
    return Outcome::DONE;
}

Outcome command_save(Request &r)
{
    if (!sim_flash_write_now())
        return r.refuse(std::string("the flash image was not saved: ") + strerror(errno));
    r.reply["file"] = sim_file_path(FLASH_FILE_NAME);
    return Outcome::DONE;
}

Outcome command_reset(Request &r)
{
    host_device_reset();
    r.reply["state"] = device_state_name();
    return Outcome::DONE;
}

Outcome command_quit(Request &)
{
    // Only asks the host loop to stop. The reply needs the exit code, so monitor_commands_end()
    // sends it.
    host_request_stop();
    return Outcome::LATER;
}

// Guards step and run, which need a device that is still going. pause has no such check and works
// after the end too.
bool device_can_run(Request &r)
{
    if (host_device_end() == RUN_GOING)
        return true;
    return r.fail(std::string("the device has ended (") + device_state_name() +
                  "); quit ends the run");
}

Outcome command_step(Request &r)
{
    uint64_t ticks = 1;
    if (r.has("ticks") && !r.whole("ticks", 1, STEP_MAX, ticks))
        return Outcome::FAILED;
    if (!device_can_run(r))
        return Outcome::FAILED;
    if (host_speed() != SPEED_PAUSED)
        return r.refuse("step runs ticks while paused; send pause first");
    // Only the counts are stored here; the slot becomes a waiting step when monitor_request() sees
    // LATER and sets kind and id.
    pending.ticks_left = ticks;
    pending.start_ticks = host_ticks();
    return Outcome::LATER;
}

Outcome command_run(Request &r)
{
    std::string speed = "realtime";
    if (r.has("speed") && !r.text("speed", speed))
        return Outcome::FAILED;
    if (speed != "realtime" && speed != "fast")
        return r.refuse("'speed' must be realtime or fast");
    if (!device_can_run(r))
        return Outcome::FAILED;
    host_set_speed(speed == "fast" ? SPEED_FAST : SPEED_REALTIME);
    r.reply["speed"] = speed;
    return Outcome::DONE;
}

Outcome command_pause(Request &r)
{
    host_set_speed(SPEED_PAUSED);
    r.reply["speed"] = "paused";
    r.reply["ticks"] = host_ticks();
    return Outcome::DONE;
}

// One row of the command table. later is used only when run returns LATER, and arguments lists the
// names accepted besides id and cmd.
struct Command {
    const char *name;
    Outcome (*run)(Request &r);
    PendingKind later;
    std::vector<const char *> arguments;
};

// A new argument must be listed here as well as read by its command, or monitor_request() refuses
// it as unknown. The lists cover names only; whether an argument is required and what type it has
// is checked in the command.
const Command commands[] = {
    {"status", command_status, PENDING_NONE, {}},
    {"lcd", command_lcd, PENDING_NONE, {"glyphs"}},
    {"key", command_key, PENDING_NONE, {"action", "key"}},
    {"keys", command_keys, PENDING_NONE, {}},
    {"pin", command_pin, PENDING_NONE, {"pin", "port", "bit", "level"}},
    {"ports", command_ports, PENDING_NONE, {}},
    {"uart", command_uart, PENDING_NONE, {"uart", "text", "hex", "subscribe"}},
    {"uart_read", command_uart_read, PENDING_NONE, {"uart"}},
    {"frame", command_frame, PENDING_NONE, {"hex", "subscribe"}},
    {"screenshot", command_screenshot, PENDING_NONE, {"path", "scale"}},
    {"save", command_save, PENDING_NONE, {}},
    {"reset", command_reset, PENDING_NONE, {}},
    {"quit", command_quit, PENDING_QUIT, {}},
    {"step", command_step, PENDING_STEP, {"ticks"}},
    {"run", command_run, PENDING_NONE, {"speed"}},
    {"pause", command_pause, PENDING_NONE, {}},
};

std::string command_names()
{
    std::string names;
    for (const Command &c : commands)
        names += std::string(names.empty() ? "" : ", ") + c.name;
    return names;
}

}  // namespace

// Installs the taps. Output that the device produces before this call is neither collected nor
// reported.
void monitor_commands_start()
{
    com_output_tap = on_uart_output;
    net_sent_tap = on_frame_sent;
}

// For errors where no request could be read, so the id is null.
std::string monitor_error_line(const std::string &error)
{
    return error_line(nullptr, error);
}

// Returns the reply line without a newline, or an empty string when the reply comes later through
// monitor_send(). Bad input of any kind gives an error line that names the reason.
std::string monitor_request(const std::string &line)
{
    if (line.size() > MONITOR_LINE_LIMIT)
        return monitor_error_line("the request line is longer than " +
                                  std::to_string(MONITOR_LINE_LIMIT) + " bytes");
    // With exceptions switched off, malformed text yields a discarded value, which the next test
    // catches.
    Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded())
        return monitor_error_line("the line is not JSON");
    if (!request.is_object())
        return monitor_error_line("a request is a JSON object such as {\"cmd\":\"status\"}");
    // Read before the other checks so that their errors carry the client's id, whatever JSON type
    // it has.
    Json id = request.contains("id") ? request["id"] : Json(nullptr);
    if (!request.contains("cmd") || !request["cmd"].is_string())
        return error_line(id, "'cmd' is missing: one of " + command_names());
    std::string name = request["cmd"].get<std::string>();
    const Command *command = nullptr;
    for (const Command &c : commands)
        if (name == c.name)
            command = &c;
    if (!command)
        return error_line(id, "unknown command '" + name + "': one of " + command_names());
    // Unknown names are refused, not ignored, so a misspelt argument cannot pass unnoticed. This
    // runs before the command, which therefore has had no effect.
    for (const auto &item : request.items()) {
        if (item.key() == "id" || item.key() == "cmd")
            continue;
        bool known = false;
        for (const char *argument : command->arguments)
            known = known || item.key() == argument;
        if (!known)
            return error_line(id, name + " takes no argument '" + item.key() + "'");
    }
    // A replay is fed by its recording alone; reading the device stays open.
    bool injects = name == "key" || name == "pin" || name == "reset" ||
                   ((name == "uart" || name == "frame") &&
                    (request.contains("text") || request.contains("hex")));
    if (injects && replay_active())
        return error_line(id, name + ": a replay takes the recorded inputs alone");
    if (name == "save" && !recording_flash_may_save())
        return error_line(id, "save: a replay writes no flash image (unless --replay-save)");
    Json reply = ok_reply(id);
    Request r{request, reply, ""};
    switch (command->run(r)) {
    case Outcome::FAILED:
        // The error goes into a new line, so fields the command had already put into reply are not
        // sent.
        return error_line(id, r.error);
    case Outcome::LATER:
        pending.kind = command->later;
        pending.id = id;
        return "";
    case Outcome::DONE:
        break;
    }
    return line_of(reply);
}

bool monitor_reply_pending()
{
    return pending.kind != PENDING_NONE;
}

void monitor_before_tick()
{
    // Ends as soon as no release is due, so it costs nothing when no key was tapped. A count of 6
    // falls to 1 over five calls, and the sixth releases the key; set_key() then clears the count
    // and lowers keys_tapped.
    for (int key = 0; keys_tapped && key < SIM_KEY_COUNT; key++) {
        if (key_release_in[key] == 1)
            set_key(key, KEY_RELEASE);
        else if (key_release_in[key])
            key_release_in[key]--;
    }
}

// True while a tapped key still waits for its release, which needs further calls of
// monitor_before_tick().
bool monitor_input_pending()
{
    return keys_tapped > 0;
}

static void step_answer()
{
    // The reply is built before pending is cleared, since the id and the starting tick are stored
    // there. ticks is what really ran: a step of 10 begun at tick 500 and cancelled at 504 reports
    // 4, with a total of 504.
    Json reply = ok_reply(pending.id);
    reply["ticks"] = host_ticks() - pending.start_ticks;
    reply["total"] = host_ticks();
    reply["state"] = device_state_name();
    pending = Pending();
    monitor_send(line_of(reply));
}

// Asked once per pass; true allows one tick. For a step of 1, the first call takes the count to 0
// and returns true, and the next sends the answer and returns false, so the reply follows the last
// tick.
bool monitor_step_take()
{
    if (pending.kind != PENDING_STEP)
        return false;
    if (pending.ticks_left > 0) {
        pending.ticks_left--;
        return true;
    }
    step_answer();
    return false;
}

// Answers a step early with the ticks run so far. Without a waiting step it does nothing, and a
// waiting quit is left alone.
void monitor_step_cancel()
{
    if (pending.kind == PENDING_STEP)
        step_answer();
}

void monitor_commands_end(int exit_code)
{
    if (pending.kind == PENDING_NONE)
        return;
    // A step cut short by the end gets its usual answer, whose state field tells how the device
    // ended; the exit code goes to quit alone.
    if (pending.kind == PENDING_STEP) {
        step_answer();
        return;
    }
    Json reply = ok_reply(pending.id);
    reply["exit"] = exit_code;
    pending = Pending();
    monitor_send(line_of(reply));
}

// Subscriptions belong to the connection, so the next client starts with none. Collected UART
// output and key releases still due are kept.
void monitor_client_gone()
{
    for (bool &wanted : uart_events)
        wanted = false;
    frame_events = false;
}
