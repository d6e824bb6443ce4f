#include "sim/port_script.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "sim/files.h"
#include "sim/net_bridge.h"
#include "sim/sim_event.h"

namespace {

const uint64_t MS_PER_PASS = 34;
const int MAX_STAMP_DIGITS = 21;
const int KEYWORD_SIZE = 30;
const uint8_t NO_CHANNEL = 0xFF;
const uint8_t EVENT_SPI0 = 10;  // event codes that sim_event ignores
const uint8_t EVENT_SPI1 = 11;

const char *const keywords[] = {"UART", "SPI", "ETH", "PORT", "CAN", "USB", "CTS", "BREAK"};

void deliver(uint8_t keyword, uint8_t channel, const uint8_t *data, uint16_t count);

struct Script {
    FILE *file = nullptr;
    uint64_t time = 0;         // script time, ms
    uint64_t difference = 0;   // of the last time stamp, ms
    uint64_t pending = 0;      // passes until the pending command runs; 0: none
    uint8_t counter = 0;       // 0 idle, 1 due
    PortCommandAction action = deliver;
    uint32_t line = 1;         // of the character read last, for warnings
    uint32_t warned_line = 0;  // one warning per line
};
Script script;

int get()
{
    int c = getc(script.file);
    if (c == '\n')
        script.line++;
    return c;
}

void unget(int c)
{
    if (c == '\n')
        script.line--;
    ungetc(c, script.file);
}

// A line that cannot be read whole: said once, with its number; the script
// goes on.
void warn(const std::string &what, uint32_t line = script.line)
{
    if (script.warned_line == line)
        return;
    script.warned_line = line;
    fprintf(stderr, "devsim: %s line %u: %s\n", PORT_SCRIPT_NAME, line, what.c_str());
}

void deliver(uint8_t keyword, uint8_t channel, const uint8_t *data, uint16_t count)
{
    SimEventData event = {{&count, const_cast<uint8_t *>(data), nullptr}};
    switch (keyword) {
    case PORT_KEY_UART:
        if (count > 0 && channel <= 2)
            sim_event(SIM_UART0_RX + channel, &event);
        break;
    case PORT_KEY_SPI:
        if (channel <= 1)
            sim_event(channel == 0 ? EVENT_SPI0 : EVENT_SPI1, &event);
        break;
    case PORT_KEY_ETH:
        // At most 1,024 bytes: always within the 1,514 of a frame. Offered
        // as a received frame is: recorded, the RX LED lit when taken.
        if (count > 0)
            net_offer(data, count, PORT_SCRIPT_MAX_DATA);
        break;
    default:
        break;  // the other keywords have no action
    }
}

std::string hex_text(uint32_t value)
{
    char text[12];
    snprintf(text, sizeof text, "%X", value);
    return text;
}

// Script text as a message shows it: bytes that are not printable as \xNN.
std::string shown(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        char escape[5];
        snprintf(escape, sizeof escape, "\\x%02X", c);
        out += c >= ' ' && c < 0x7F ? std::string(1, (char)c) : std::string(escape);
    }
    return out;
}

bool line_end(int c)
{
    return c == '\n' || c == '\r';
}

void skip_line()
{
    int c;
    do
        c = get();
    while (c != EOF && !line_end(c));
}

int hex_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The number of a time stamp after its ":" or "+". False when it is
// malformed: a character above "9" inside it, more than 21 digits, or no
// number before the end of the file.
bool read_stamp(bool absolute)
{
    int c;
    do
        c = get();
    while (c != EOF && c < '0');
    uint64_t value = 0;
    int digits = 0;
    for (; c >= '0' && c <= '9'; c = get()) {
        if (++digits > MAX_STAMP_DIGITS) {
            warn("a time stamp of more than 21 digits ends the script");
            return false;
        }
        uint64_t digit = (uint64_t)(c - '0');
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    if (c > '9' || digits == 0) {
        if (c != EOF || digits > 0)
            warn("a malformed time stamp ends the script");
        return false;
    }
    // The character that ended the number belongs to the command: a line end
    // there means the stamp has no command.
    if (c != EOF)
        unget(c);
    if (absolute) {
        // A time already passed counts as the current time.
        script.difference = value > script.time ? value - script.time : 0;
        if (value > script.time)
            script.time = value;
    } else {
        script.difference = value;
        script.time = value > UINT64_MAX - script.time ? UINT64_MAX : script.time + value;
    }
    return true;
}

// Reads on to the next time stamp; false at the end of the script.
bool next_stamp()
{
    for (;;) {
        int c = get();
        if (c == EOF)
            return false;
        if (c == '/')
            skip_line();
        else if (c == ':' || c == '+')
            return read_stamp(c == ':');
    }
}

uint8_t keyword_lookup(const char *word, int length)
{
    if (length == 0)
        return 0;
    for (uint8_t k = 0; k < sizeof keywords / sizeof keywords[0]; k++) {
        int i = 0;
        for (; i < length && keywords[k][i]; i++) {
            char w = word[i] >= 'a' && word[i] <= 'z' ? (char)(word[i] - 'a' + 'A') : word[i];
            if (w != keywords[k][i])
                break;
        }
        if (i == length)
            return (uint8_t)(k + 1);
    }
    return 0;
}

// The command after a time stamp: keyword, channel digit, data values.
void execute()
{
    uint32_t line = script.line;
    char word[KEYWORD_SIZE];
    int length = 0;
    int c;
    for (;;) {
        c = get();
        if (c == EOF || line_end(c) || c == '/') {
            if (c != EOF)
                unget(c);  // a stamp alone on its line, or a comment
            return;
        }
        if (c == '-')
            break;
        if (c >= '0' && length < KEYWORD_SIZE - 1)
            word[length++] = (char)c;
    }
    uint8_t keyword = keyword_lookup(word, length);
    if (keyword == 0) {
        warn("unknown command '" + shown(std::string(word, (size_t)length)) +
             "' (UART, SPI, ETH, PORT, CAN, USB, CTS, BREAK); the line is skipped",
             line);
        skip_line();
        return;
    }

    uint8_t channel = NO_CHANNEL;
    c = get();
    if (c >= '0' && c <= '9')
        channel = (uint8_t)(c - '0');
    else if (c != EOF)
        unget(c);

    uint8_t data[PORT_SCRIPT_MAX_DATA];
    uint16_t count = 0;
    uint32_t value = 0;
    int digits = 0;
    for (;;) {
        c = get();
        int digit = hex_digit(c);
        if (digit >= 0) {
            value = value << 4 | (uint32_t)digit;
            digits++;
        }
        if (digit < 0 && c != ' ' && c != '\t' && c != ',' && c != ';' && c != EOF &&
            !line_end(c) && c != '/')
            warn("'" + shown(std::string(1, (char)c)) + "' is not a hexadecimal digit; it is skipped",
                 line);
        if (digits > 0 && (digit < 0 || digits == 8)) {
            if (value > 0xFF)
                warn("the value " + hex_text(value) + " is more than a byte; its last byte is sent",
                     line);
            if (count < PORT_SCRIPT_MAX_DATA)
                data[count++] = (uint8_t)value;
            value = 0;
            digits = 0;
        }
        if (c == EOF || line_end(c))
            break;
        if (c == '/') {
            skip_line();
            break;
        }
    }
    script.action(keyword, channel, data, count);
}

void stop()
{
    fclose(script.file);
    script.file = nullptr;
    script.line = 1;
    script.warned_line = 0;
    script.time = 0;
    script.difference = 0;
    script.pending = 0;
}

// Runs the commands that are due; 1 while a command waits, 0 at the end.
uint8_t read_script()
{
    if (!script.file) {
        std::string why;
        script.file = sim_fopen_regular(sim_file_path(PORT_SCRIPT_NAME), &why);
        if (!script.file) {
            if (errno != ENOENT)
                fprintf(stderr, "devsim: %s: %s; the script does not run\n", PORT_SCRIPT_NAME,
                        why.c_str());
            return 0;
        }
    }
    if (script.pending) {
        if (--script.pending != 0)
            return 1;
        execute();
    }
    for (;;) {
        if (!next_stamp()) {
            stop();
            return 0;
        }
        uint64_t passes = script.difference / MS_PER_PASS + 1;  // (difference + 34) / 34
        if (--passes != 0) {
            script.pending = passes;
            return 1;
        }
        execute();
    }
}

}  // namespace

void port_sim_step(bool start)
{
    // The reader answers 0 or 1, so the counter never needs counting down.
    if (start ? script.counter == 0 : script.counter == 1)
        script.counter = read_script();
}

void port_sim_stop()
{
    if (script.file)
        stop();
    script.counter = 0;
}

bool port_sim_running()
{
    return script.counter != 0;
}

void port_sim_set_action(PortCommandAction action)
{
    script.action = action ? action : deliver;
}
