// devsim-flash: creates and edits flash image files (FLASH_NE64.ini). It
// runs the firmware's own flash, parameter-block and file-system routines
// on the simulator's flash array, so the tool and the device always agree
// on the format.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/params.h"
#include "hw/flash.h"
#include "hw/flash_fs.h"
#include "hw/param_block.h"
#include "kernel/heap.h"
#include "kernel/text.h"
#include "services/http.h"
#include "sim/files.h"
#include "sim/files.h"
#include "sim/flash_file.h"
#include "sim/sim_hooks.h"
#include "tools/devsim_flash.h"

#include "revision.h"

namespace {

const char usage_text[] =
    "Usage: devsim-flash IMAGE COMMAND [ARGUMENT]...\n"
    "Lists and edits the files and the parameter set of a flash image (FLASH_NE64.ini).\n"
    "A missing IMAGE is created erased.\n"
    "\n"
    "  ls                        list the files: name, type, length\n"
    "  put NAME FILE [--type EXT] [--page] [--force]\n"
    "                            store FILE (- for standard input) as file NAME; the type\n"
    "                            comes from EXT or FILE's extension: HTM JPG GIF CSS JS BIN TXT;\n"
    "                            --page puts the HTTP header in front (and markers in a\n"
    "                            page) as site does; a file that would overwrite other\n"
    "                            files is refused unless --force (or --replace) is given\n"
    "  get NAME FILE             write file NAME to FILE (- for standard output)\n"
    "  rm NAME                   delete file NAME\n"
    "  params [--factory] [--mac M] [--ip A] [--mask M] [--gw G] [--dns D]\n"
    "         [--dhcp on|off] [--name NAME]\n"
    "                            change these fields of the valid parameter set (the\n"
    "                            factory records with --factory or when there is none);\n"
    "                            NAME is the device name (up to 20 characters; NetBIOS\n"
    "                            finds names of up to 15)\n"
    "  show                      print the parameter records\n"
    "  site [DIR]                replace the image's files with the web site in DIR (default:\n"
    "                            the installed site, PREFIX/share/devsim/web): each\n"
    "                            file's first character is its name, its extension the type;\n"
    "                            pages get an HTTP header unless they start with one, and\n"
    "                            {{Cxy}} in a page becomes the marker of code C, letters xy\n"
    "\n"
    "A NAME is one character: 0-9, A-Z or a-z (U to z are stored as T: they share its\n"
    "granule).\n"
    "devsim-flash --help and --version print this text and the version.\n"
    "Exit status: 0 done, 1 a file could not be written, 2 bad input (the image is\n"
    "left unchanged).\n";

// Content types are the web server's file types (http_file_types); 7 for
// anything else.
const uint8_t TYPE_OTHER = HTTP_TYPE_OTHER;

// Indexed by the stored serial_speed (5 is 9600), so the order is part of the format and
// print_records checks the index against the table's length.
const char *const speed_names[] = {"300",   "600",   "1200",  "2400",  "4800",   "9600",
                                   "14400", "19200", "38400", "57600", "115200", "230400"};

const int EXIT_BAD_INPUT = 2;
// Covers the simulated flash as well as files: a failed erase or programming step ends with this
// status too.
const int EXIT_WRITE_FAILED = 1;

// A command that cannot be done: its message is printed, and the program
// ends with the status, the image unchanged.
struct Failure {
    // Becomes the exit status of the program when devsim_flash_main catches the exception.
    int status;
};

[[noreturn]] void fail(int status, const std::string &message)
{
    // The message goes out before the throw, so the catcher needs nothing but the status. Throwing
    // instead of calling exit unwinds run, which releases the image lock and skips save_image.
    fprintf(stderr, "devsim-flash: %s\n", message.c_str());
    throw Failure{status};
}

[[noreturn]] void usage_error(const std::string &message)
{
    // For mistakes in the command line itself; the hint about --help is added here, so callers
    // pass the bare message.
    fail(EXIT_BAD_INPUT, message + " (devsim-flash --help shows the usage)");
}

char parse_name(const std::string &text)
{
    if (text.empty())
        fail(EXIT_BAD_INPUT, "empty file name: a name is one character, 0-9, A-Z or a-z");
    // The cast keeps a character above 127 from reaching isalnum as a negative value, which is
    // undefined.
    if (text.size() != 1 || !isalnum((unsigned char)text[0]))
        fail(EXIT_BAD_INPUT,
             "invalid file name \"" + text + "\": a name is one character, 0-9, A-Z or a-z");
    return text[0];
}

bool upper_prefix(const char *word, const std::string &text)
{
    // The word must be in upper case, since only the text is converted. The whole word has to
    // match but the text may go on: "HTM" accepts "html", while "JPG" does not accept "jpeg".
    size_t i = 0;
    for (; word[i]; i++)
        if (i >= text.size() || toupper((unsigned char)text[i]) != word[i])
            return false;
    return true;
}

// As the device types an upload: the table entry that begins the extension.
uint8_t type_of_extension(const std::string &extension)
{
    // The first entry that matches wins, so the order of the table counts. Prefix matching also
    // means that "json" gets the type of JS.
    for (uint8_t t = 0; t < TYPE_OTHER; t++)
        if (upper_prefix(http_file_types[t], extension))
            return t;
    return TYPE_OTHER;
}

const char *type_name(uint8_t type)
{
    // The type may come straight from a stored header, where any byte is possible; the clamp keeps
    // the index inside the table.
    return http_file_types[type < TYPE_OTHER ? type : TYPE_OTHER];  // "???" for other
}

// A command-line argument must be the address alone, in digits, with one
// kind of separator and IP bytes up to 255, as the web forms take it (the
// command line's reader keeps the low byte): a typo would otherwise be
// stored as another address.
bool parse_mac(const std::string &text, uint8_t mac[6])
{
    // The end pointer must stand on the terminating zero, so text that goes on after a complete
    // address is refused.
    const char *end = mac_from_text_strict(text.c_str(), mac);
    return end && *end == 0;
}

bool parse_ip(const std::string &text, uint8_t ip[4])
{
    const char *end = ip_from_text_strict(text.c_str(), ip);
    return end && *end == 0;
}

// At most limit + 1 bytes of the input: enough to tell that it does not fit,
// however long (or endless) it is.
std::vector<uint8_t> read_input(const std::string &path, size_t limit)
{
    std::string why;
    // The name "-" selects standard input, which this function leaves open; any other descriptor
    // is opened and closed here.
    int fd = path == "-" ? STDIN_FILENO : sim_open_regular(path, O_RDONLY, &why);
    if (fd < 0)
        fail(EXIT_BAD_INPUT, "cannot read " + path + ": " + why);
    // The extra byte is the signal for too much input: a result longer than limit tells the caller
    // so, while limit bytes exactly still fit.
    std::vector<uint8_t> bytes(limit + 1);
    size_t done = 0;
    // A pipe or terminal may deliver less than was asked for, so the loop goes on until the buffer
    // is full or read answers 0 at the end of input.
    while (done < bytes.size()) {
        ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // The text is taken before close, which could change errno.
            why = strerror(errno);
            if (fd != STDIN_FILENO)
                close(fd);
            fail(EXIT_BAD_INPUT, "cannot read " + path + ": " + why);
        }
        if (got == 0)
            break;
        done += (size_t)got;
    }
    if (fd != STDIN_FILENO)
        close(fd);
    bytes.resize(done);
    return bytes;
}

void write_output(const std::string &path, const std::vector<uint8_t> &bytes)
{
    // An existing file is truncated when it is opened, so a write that fails later does not leave
    // the old content in place.
    FILE *out = path == "-" ? stdout : fopen(path.c_str(), "wb");
    if (!out)
        fail(EXIT_WRITE_FAILED, "cannot write " + path + ": " + strerror(errno));
    bool written = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // Buffered bytes may reach the disk only at this point, so the result of the flush or close
    // counts as much as that of fwrite. It is called first in the expression so that the file is
    // closed even when fwrite already failed.
    written = (out == stdout ? fflush(out) : fclose(out)) == 0 && written;
    if (!written)
        fail(EXIT_WRITE_FAILED, "cannot write " + path + ": " + strerror(errno));
}

// Holds no flash content: the bytes are in the global array sim_flash, which load_image fills, the
// commands edit and save_image writes back.
struct Image {
    std::string path;
    // False when load_image found no file; run then saves the erased array as a new image.
    bool exists;
};

Image load_image(const std::string &path)
{
    // Erased flash reads as 0xFF. Filling the array before the read means that a missing image
    // needs no further step to look like an empty one.
    memset(sim_flash, 0xFF, sizeof sim_flash);
    flash_image_remove_stale(path);
    std::string why;
    long size = flash_image_read(path, &why);
    // A missing file is the one read error that is accepted; any other ends the command, so an
    // unreadable image is not taken for an absent one and replaced.
    if (size < 0 && errno == ENOENT)
        return {path, false};
    if (size < 0)
        fail(EXIT_BAD_INPUT, "cannot read the image " + path + ": " + why);
    // An image of another size is refused, so a wrong file named by mistake is not edited and
    // written back as flash.
    if (size != (long)FLASH_WINDOW_SIZE)
        fail(EXIT_BAD_INPUT, "the image " + path + " is " + std::to_string(size) +
                                 " bytes; a flash image is 16384 bytes");
    return {path, true};
}

void save_image(const Image &image)
{
    // Tested separately to give a clear reason; the write below reports the system's error text
    // instead.
    if (flash_image_read_only(image.path))
        fail(EXIT_WRITE_FAILED, "cannot write the image " + image.path + ": it is read-only");
    if (!flash_image_write(image.path))
        fail(EXIT_WRITE_FAILED, "cannot write the image " + image.path + ": " + strerror(errno));
}

void command_ls()
{
    uint16_t length;
    uint8_t type;
    // The address of a file is also the cursor of the search: 0 starts it, the last address found
    // continues it, and an answer of 0 ends it.
    for (uint16_t file = fs_find_next(0, &length, &type); file != 0;
         file = fs_find_next(file, &length, &type))
        printf("%c %-3s %5u\n", fs_granule_char(file), type_name(type), length);
}

// The stored file of the name, found through the stored headers.
uint16_t stored_file(char name, uint16_t *length)
{
    uint8_t type;
    // Address 0 is the answer for no such file, so callers of this function receive a usable
    // address or do not return at all.
    uint16_t address = fs_lookup(name, length, &type);
    if (address == 0)
        fail(EXIT_BAD_INPUT, std::string("no file ") + name + " in the image");
    return address;
}

void command_get(char name, const std::string &path)
{
    uint16_t length;
    uint16_t address = stored_file(name, &length);
    std::vector<uint8_t> data(length);
    // The bytes are copied as they are stored, so a file put with --page comes back with its HTTP
    // header in front.
    fs_read(address, 0, data.data(), length);
    write_output(path, data);
}

void command_rm(char name)
{
    uint16_t length;
    uint16_t address = stored_file(name, &length);
    // The length counts the content alone, so the header size is added to erase the whole stored
    // file.
    fs_erase(address, (uint16_t)(length + FS_HEADER_SIZE));
}

// Options of a command: "--name VALUE" or "--name=VALUE", and flags
// ("--name" alone).
struct Option {
    std::string name, value;
};

std::vector<Option> parse_options(const std::vector<std::string> &args, size_t first,
                                  const std::set<std::string> &valued,
                                  const std::set<std::string> &flags, const char *command)
{
    std::vector<Option> options;
    // Options keep their order and may repeat. The callers apply them from first to last, so of
    // "--ip A --ip B" the second counts.
    for (size_t i = first; i < args.size(); i++) {
        std::string name = args[i], value;
        // The split is at the first equals sign, so the value itself may contain more of them.
        size_t equals = name.find('=');
        if (equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            if (flags.count(name))
                usage_error(name + " takes no value");
        } else if (valued.count(name)) {
            if (i + 1 >= args.size())
                usage_error(name + " needs a value");
            // The next argument is taken as it is, even when it starts with dashes: "--ip --mask"
            // gives --ip the value "--mask", which the address parser then refuses.
            value = args[++i];
        }
        // What passes here is in one of the two sets, and command_params relies on that when it
        // tells the address options apart.
        if (!valued.count(name) && !flags.count(name))
            usage_error("unknown argument " + args[i] + " for " + command);
        options.push_back({name, value});
    }
    return options;
}

bool has_option(const std::vector<Option> &options, const char *name)
{
    return std::any_of(options.begin(), options.end(),
                       [&](const Option &option) { return option.name == name; });
}

// Declared ahead because check_addresses and command_params use these before their definitions.
void print_records(const NetParameters &net, const AppParameters &app);
std::string ip_text(const uint8_t ip[4]);
bool all_zero(const uint8_t *bytes, size_t n);

uint32_t address_value(const uint8_t a[4])
{
    return (uint32_t)a[0] << 24 | (uint32_t)a[1] << 16 | (uint32_t)a[2] << 8 | a[3];
}

// The addresses as a network sees them: a contiguous mask, an IP address
// that is a host of its subnet; a gateway outside the subnet is only odd.
void check_addresses(const NetParameters &net)
{
    uint32_t ip = address_value(net.ip), mask = address_value(net.mask);
    uint32_t gateway = address_value(net.gateway), host = ~mask;
    if (host & (host + 1))  // a 1 after a 0
        fail(EXIT_BAD_INPUT, "subnet mask " + ip_text(net.mask) +
                                 " is not contiguous (ones, then zeros, as 255.255.255.0)");
    if (ip == 0)
        fail(EXIT_BAD_INPUT, "IP address 0.0.0.0 is no host's address");
    // A /31 or /32 has no network and broadcast address of its own.
    if (host > 1 && ((ip & host) == 0 || (ip & host) == host))
        fail(EXIT_BAD_INPUT, "IP address " + ip_text(net.ip) + " is the " +
                                 ((ip & host) == 0 ? "network" : "broadcast") +
                                 " address of its subnet (mask " + ip_text(net.mask) + ")");
    if (gateway != 0 && (gateway & mask) != (ip & mask))
        fprintf(stderr,
                "devsim-flash: warning: gateway %s is outside the subnet of %s (mask %s)\n",
                ip_text(net.gateway).c_str(), ip_text(net.ip).c_str(), ip_text(net.mask).c_str());
}

// Edits the image's valid parameter set (the factory records when it has
// none, or with --factory): only the given fields change.
void command_params(const std::vector<Option> &options, bool factory)
{
    // The heap must be set up before app_params_allocate, and the working set must exist before
    // app_params_factory fills it or working_params is used below.
    heap_init(heap_config, heap_area);
    app_params_allocate();
    // The factory values go in first and are the base that remains when no valid set can be read.
    app_params_factory();
    NetParameters &net = working_params->net;
    AppParameters stored_app;
    // The network record is read straight into the working set, the application record into a
    // local copy. With a stored record of another version, the network values from the image are
    // therefore kept while the application values stay those of the factory.
    if (!factory && app_params_read_set(0, &net, &stored_app) &&
        stored_app.version == APP_PARAMS_VERSION)
        working_params->app = stored_app;
    // A reference, not a copy: the changes below land in working_params, which is what
    // app_params_store is left to save.
    AppParameters &app = working_params->app;
    bool addresses = false;
    // A bad option may end this loop with earlier ones already applied. That touches memory alone,
    // since storing comes after the loop and saving after the command.
    for (const Option &option : options) {
        bool good;
        if (option.name == "--factory")
            continue;
        if (option.name == "--dhcp") {
            if (option.value != "on" && option.value != "off")
                fail(EXIT_BAD_INPUT, "--dhcp " + option.value + ": on or off");
            // Sets or clears the DHCP bit and leaves the other service bits as they were.
            app.services = (uint8_t)(option.value == "on" ? app.services | APP_SERVICE_DHCP
                                                          : app.services & ~APP_SERVICE_DHCP);
            continue;
        }
        if (option.name == "--name") {
            const std::string &name = option.value;
            // An "&" is refused because field_text treats it as the end of a field, so the name
            // would read back cut short.
            bool printable = std::all_of(name.begin(), name.end(), [](char c) {
                return c != '&' && isprint((unsigned char)c);
            });
            // The name must be shorter than the field, which leaves at least one zero byte behind
            // it.
            if (name.empty() || name.size() >= sizeof app.device_name || !printable)
                fail(EXIT_BAD_INPUT, "--name \"" + name + "\": 1 to " +
                                         std::to_string(sizeof app.device_name - 1) +
                                         " printable characters, no \"&\"");
            // Clearing first removes the tail of a longer old name, which would otherwise follow
            // the new one.
            memset(app.device_name, 0, sizeof app.device_name);
            memcpy(app.device_name, name.data(), name.size());
            continue;
        }
        if (option.name == "--mac") {
            good = parse_mac(option.value, net.mac);
            // The lowest bit of the first byte marks a group address: 01-... is refused, 02-... is
            // accepted.
            if (good && (net.mac[0] & 0x01))
                fail(EXIT_BAD_INPUT,
                     "--mac " + option.value +
                         ": a group address cannot be the device's (the first byte must be even)");
        } else {
            // The last branch is --dns, because parse_options has let through no other name that
            // gets here. An option added to that list needs a branch of its own, or its value
            // would overwrite the DNS server.
            uint8_t *field = option.name == "--ip"     ? net.ip
                             : option.name == "--mask" ? net.mask
                             : option.name == "--gw"   ? net.gateway
                                                       : net.dns_server;
            good = parse_ip(option.value, field);
        }
        if (!good)
            fail(EXIT_BAD_INPUT,
                 "malformed address for " + option.name + ": \"" + option.value + "\"" +
                     (option.name == "--mac" ? " (six hex bytes, as 02-00-00-00-00-01)"
                                             : " (four decimal bytes, as 192.168.0.3)"));
        // Remembers that the subnet values were touched. A change of the name or DNS server alone
        // is not held up by odd addresses already in the image.
        addresses = addresses || option.name == "--ip" || option.name == "--mask" ||
                    option.name == "--gw";
    }
    // Checked once after the loop, on the final values, so --ip, --mask and --gw may come in any
    // order and are judged together with the stored values they do not replace.
    if (addresses)
        check_addresses(net);
    // The flag 0 selects the valid set, the same one read above; a temporary set has
    // PARAM_TEMPORARY as its flag.
    app_params_store(0);
    printf("valid parameter set\n");
    print_records(net, working_params->app);
    // A warning and not a failure: the set is stored and the exit status stays 0, so the MAC
    // address may be given in a later call.
    if (all_zero(net.mac, 6))
        fprintf(stderr, "devsim-flash: warning: the MAC address is not set; the device cannot "
                        "go on a network without one (--mac 02-00-00-00-00-01)\n");
}

std::string field_text(const char *field, size_t size)
{
    std::string text;
    // A field ends at a zero byte, at "&" or at its full size, so one without a terminator is not
    // read beyond its array.
    for (size_t i = 0; i < size && field[i] != 0 && field[i] != '&'; i++) {
        unsigned char c = (unsigned char)field[i];
        if (isprint(c)) {
            text += (char)c;
        } else {
            // Room for the backslash, the x, two digits and the terminating zero. An escape byte
            // from the flash is printed as \x1B and cannot act on the terminal.
            char escape[5];
            snprintf(escape, sizeof escape, "\\x%02X", c);
            text += escape;
        }
    }
    return text;
}

// Takes the size from the array itself, so it must be given an array member; a pointer would yield
// the size of the pointer.
#define FIELD_TEXT(field) field_text(field, sizeof field)

void print_line(const char *label, const std::string &value)
{
    printf("  %-18s %s\n", label, value.c_str());
}

std::string ip_text(const uint8_t ip[4])
{
    char text[16];
    ip_to_text(ip, text);
    return text;
}

std::string hex_text(unsigned value, int digits)
{
    // Fits "0x" with up to five digits; the callers here ask for two or four.
    char text[8];
    snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

bool all_zero(const uint8_t *bytes, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (bytes[i] != 0)
            return false;
    return true;
}

// Passwords are not shown: only whether one is set and how long it is.
static std::string secret_text(const char *field, size_t size)
{
    size_t n = field_text(field, size).size();
    return n ? "(set, " + std::to_string(n) + " characters)" : "(empty)";
}

void print_records(const NetParameters &net, const AppParameters &app)
{
    // Six pairs of digits, five separators and the terminating zero make 18.
    char mac[18];
    mac_to_text(net.mac, mac);
    // The lowest bit is tested first, so "10" is shown when both speed bits are set; with neither
    // it is "AUTO".
    const char *speed = net.lan_settings & 0x0001   ? "10"
                        : net.lan_settings & 0x0002 ? "100"
                                                    : "AUTO";
    print_line("LAN settings", hex_text(net.lan_settings, 4) + " (LAN speed " + speed + ")");
    print_line("MAC address", std::string(mac) + (all_zero(net.mac, 6) ? " (not set)" : ""));
    print_line("IP address", ip_text(net.ip));
    print_line("subnet mask", ip_text(net.mask));
    print_line("default gateway", ip_text(net.gateway));
    print_line("DNS server", ip_text(net.dns_server));
    // A record of another version is not printed field by field. That agrees with command_params,
    // which takes the factory application values in place of such a record.
    if (app.version != APP_PARAMS_VERSION) {
        print_line("record version",
                   std::to_string(app.version) +
                       ": not 7, so the device uses the factory application record");
        return;
    }
    print_line("record version", std::to_string(app.version));
    std::string services;
    // One name for each bit from 0 to 7, in bit order; the loop below uses the bit number as the
    // index.
    static const char *const service_names[] = {"SMTP-login", "DHCP",     "FTP",        "WEB",
                                                "TELNET",     "WEB-auth", "menu-login", "bit-7"};
    // A value of 0x0A has bits 1 and 3 set and is shown as "0x0A (DHCP WEB)".
    for (int bit = 0; bit < 8; bit++)
        if (app.services & (1 << bit))
            services += std::string(services.empty() ? "" : " ") + service_names[bit];
    print_line("services",
               hex_text(app.services, 2) + " (" + (services.empty() ? "none" : services) + ")");
    print_line("serial settings", hex_text(app.serial_settings, 4));
    // The index comes from the flash and may lie beyond the table; it is then printed as a number
    // instead of being looked up.
    print_line("serial speed", app.serial_speed < sizeof speed_names / sizeof speed_names[0]
                                   ? speed_names[app.serial_speed]
                                   : "index " + std::to_string(app.serial_speed) + " (unknown)");
    print_line("serial water", "high " + std::to_string(app.serial_high_water) + "%, low " +
                                   std::to_string(app.serial_low_water) + "%");
    print_line("Telnet port", std::to_string(app.telnet_port));
    print_line("trusted peer", all_zero(app.trusted_peer, 4) ? "any" : ip_text(app.trusted_peer));
    print_line("web user", FIELD_TEXT(app.user));
    print_line("web password", secret_text(app.password, sizeof app.password));
    print_line("device name", FIELD_TEXT(app.device_name));
    print_line("port directions", hex_text(app.port_directions, 2));
    print_line("port outputs", hex_text(app.port_outputs, 2));
    print_line("user outputs", hex_text(app.user_outputs, 4));
    print_line("SMTP user", FIELD_TEXT(app.smtp_user));
    print_line("SMTP password", secret_text(app.smtp_password, sizeof app.smtp_password));
    print_line("e-mail sender", FIELD_TEXT(app.mail_sender));
    print_line("SMTP server", FIELD_TEXT(app.smtp_server));
}

void command_show()
{
    struct {
        uint16_t flag;
        const char *title;
    } const sets[] = {
        {0, "valid parameter set"},
        {PARAM_TEMPORARY, "temporary parameter set (on trial: the device loads it first)"},
    };
    bool found = false;
    for (const auto &set : sets) {
        // Local records are enough here: nothing is edited, so the heap and working_params are not
        // needed as they are in command_params.
        NetParameters net;
        AppParameters app;
        if (!app_params_read_set(set.flag, &net, &app))
            continue;
        printf("%s%s\n", found ? "\n" : "", set.title);
        print_records(net, app);
        found = true;
    }
    if (!found) {
        // With neither set present the factory values are printed, and the exit status is still 0.
        printf("no parameter set: the device starts with the factory values\n");
        print_records(factory_net_params, factory_app_params);
    }
}

// --- site: a directory of web files packed into the file system ---------

const char *const content_types[] = {
    "text/html", "image/jpeg", "image/gif", "text/css", "text/javascript",
    "application/octet-stream", "text/plain; charset=utf-8"};

std::string lower(std::string text)
{
    // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined.
    for (char &c : text)
        c = (char)tolower((unsigned char)c);
    return text;
}

// The extension of a file name, in lower case; empty when it has none.
std::string extension_of(const std::string &path)
{
    // A dot counts only after the last slash: "web.d/index" has no extension, "web/index.HTM" has
    // "htm".
    size_t dot = path.find_last_of('.');
    size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    return lower(path.substr(dot + 1));
}

// Files a browser asks for: they need the HTTP header in front.
bool web_extension(const std::string &extension)
{
    // Wider than the table of file types: "png" has no type there and is stored as TYPE_OTHER, but
    // a browser still needs a header for it.
    static const std::set<std::string> web = {"htm", "html", "css", "js",
                                              "gif", "png", "jpg", "jpeg"};
    return web.count(extension) != 0;
}

// The character set a page declares in its head (<meta charset=...>, or the
// charset of an http-equiv Content-Type); UTF-8 when it declares none. The
// header then says the same as the page.
std::string page_charset(const std::vector<uint8_t> &content)
{
    // Only the first 1024 bytes are searched, in lower case, so "CHARSET=" is found too and the
    // answer is in lower case.
    std::string head = lower(std::string(content.begin(),
                                          content.begin() + std::min<size_t>(content.size(), 1024)));
    size_t at = head.find("charset=");
    if (at == std::string::npos)
        return "utf-8";
    at += strlen("charset=");
    // Steps over an opening quote; the closing one ends the name below, as it is not among the
    // accepted characters. From charset="ISO-8859-1" this yields "iso-8859-1".
    if (at < head.size() && (head[at] == '"' || head[at] == '\''))
        at++;
    size_t end = at;
    while (end < head.size() && (isalnum((unsigned char)head[end]) || strchr("-_.:", head[end])))
        end++;
    // An empty value counts as no declaration and gives UTF-8.
    return end > at ? head.substr(at, end - at) : "utf-8";
}

// The Content-Type of a file of the type and extension.
std::string content_type_of(uint8_t type, const std::string &extension,
                            const std::vector<uint8_t> &content)
{
    // Must come before the lookup by type, since PNG files carry TYPE_OTHER and would be sent as
    // plain bytes.
    if (extension == "png")
        return "image/png";
    if (type == HTTP_TYPE_HTM)
        return "text/html; charset=" + page_charset(content);
    // content_types runs parallel to the web server's type table, so a type added there needs an
    // entry here at the same index.
    return type < TYPE_OTHER ? content_types[type] : "application/octet-stream";
}

struct SiteFile {
    std::string file_name;
    // The first character of file_name. Letters from U on share the granule of T, so different
    // names can still collide.
    char name;
    uint8_t type;
    std::vector<uint8_t> data;  // as stored: header, then the content
    // Counted from the start of the file area, not from the start of the flash.
    unsigned first_granule, granules;
};

bool starts_with(const std::vector<uint8_t> &bytes, const char *text)
{
    size_t n = strlen(text);
    // The size is tested first, so that memcmp does not read beyond a short file.
    return bytes.size() >= n && memcmp(bytes.data(), text, n) == 0;
}

// The stored bytes start with the HTTP response header the server sends as
// it is: a file's own header (its lines given CR LF ends) or a 200 with the
// content type of the file type.
std::vector<uint8_t> with_http_header(const std::vector<uint8_t> &content,
                                      const std::string &content_type)
{
    std::vector<uint8_t> out;
    size_t body = 0;
    // Content that starts with "HTTP/" is taken to bring its own header, so a page can send
    // another status or type.
    if (starts_with(content, "HTTP/")) {
        std::string line;
        while (body < content.size()) {
            uint8_t c = content[body++];
            if (c != '\n') {
                line += (char)c;
                continue;
            }
            // Any CR before the LF is dropped and a CR LF pair written again, so files with either
            // kind of line end give the same header.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            out.insert(out.end(), line.begin(), line.end());
            out.push_back('\r');
            out.push_back('\n');
            // The empty line ends the header. It has already been written, and body now stands on
            // the first byte after it.
            if (line.empty())
                break;
            line.clear();
        }
    } else {
        std::string header = "HTTP/1.0 200 OK\r\nContent-Type: " + content_type + "\r\n\r\n";
        out.assign(header.begin(), header.end());
    }
    // The body is copied without any change to its line ends; when the header was generated, body
    // is still 0 and the whole content follows.
    out.insert(out.end(), content.begin() + body, content.end());
    return out;
}

// Pages: "{{" + code + two letters + "}}" becomes the marker; a marker byte
// written as such would be taken for one where it is not meant.
std::vector<uint8_t> page_markers(const std::string &file_name, const std::vector<uint8_t> &bytes)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < bytes.size(); i++) {
        // The test is on bytes, not characters, so a UTF-8 page is also refused for a letter whose
        // encoding holds 0xA3, such as a small a with tilde (C3 A3). The offset in the message
        // counts from the start of the bytes given.
        if (bytes[i] == HTTP_MARKER)
            fail(EXIT_BAD_INPUT, file_name + ": byte 0xA3 at offset " + std::to_string(i) +
                                     " would be read as a marker: write it as a character "
                                     "reference (&#163; is the pound sign) or use {{Cxy}}");
        // The length test comes first and keeps the look-ahead inside the data. Braces around
        // anything but three bytes are copied as they stand, so "{{ab}}" stays text.
        if (i + 6 < bytes.size() && bytes[i] == '{' && bytes[i + 1] == '{' &&
            bytes[i + 5] == '}' && bytes[i + 6] == '}') {
            out.push_back(HTTP_MARKER);
            out.insert(out.end(), bytes.begin() + i + 2, bytes.begin() + i + 5);
            // Six here and one from the loop skip all seven bytes of "{{Cxy}}", which became four:
            // the marker, C, x and y.
            i += 6;
            continue;
        }
        out.push_back(bytes[i]);
    }
    return out;
}

std::string granule_text(unsigned first, unsigned count)
{
    // One granule gives "granule 5", three from there "granules 5-7"; the last is first + count -
    // 1, as both ends are named.
    std::string text = "granule" + std::string(count > 1 ? "s " : " ") + fs_granule_char(
        (uint16_t)(FS_AREA_START + first * FS_GRANULE_SIZE));
    if (count > 1)
        text += std::string("-") +
                fs_granule_char((uint16_t)(FS_AREA_START + (first + count - 1) * FS_GRANULE_SIZE));
    return text;
}

// --- put: one file into the granules from its name's on -------------------

unsigned granules_of(size_t length)
{
    // Rounds the length plus three bytes up to whole granules. A file three bytes shorter than a
    // granule takes one, a file two bytes shorter takes two. read_site repeats this formula, so
    // both must change together.
    return (unsigned)((length + 2) / FS_GRANULE_SIZE + 1);
}

unsigned granule_index(uint16_t address)
{
    // Rounds down, so any address inside a granule gives the index of that granule; the address
    // must not lie before FS_AREA_START.
    return (unsigned)(address - FS_AREA_START) / FS_GRANULE_SIZE;
}

// The place of a file already in the image; its length is that of the content, as the stored
// header tells it.
struct StoredFile {
    char name;
    uint16_t address, length;
};

std::string stored_file_text(const StoredFile &file)
{
    return std::string("file ") + file.name + " (" +
           granule_text(granule_index(file.address), granules_of(file.length)) + ")";
}

// The other stored files that a file of `length` bytes at the address would
// overwrite: those that start in its granules, and the one whose granules
// hold its first.
std::vector<StoredFile> files_overwritten(uint16_t address, size_t length)
{
    // Both ends are exclusive and held in 32 bits, so a sum beyond 16 bits does not wrap.
    uint32_t end = address + granules_of(length) * FS_GRANULE_SIZE;
    std::vector<StoredFile> hit;
    uint16_t size;
    uint8_t type;
    for (uint16_t f = fs_find_next(0, &size, &type); f != 0; f = fs_find_next(f, &size, &type)) {
        uint32_t file_end = f + granules_of(size) * FS_GRANULE_SIZE;
        // Two ranges overlap when each starts before the other ends. For a new file in granules 5
        // to 7, a file at 7 is hit and one at 8 is not; one at 3 with three granules is hit, as it
        // ends at 6. A file at the same address is being replaced and does not count.
        if (f != address && f < end && file_end > address)
            hit.push_back({fs_granule_char(f), f, size});
    }
    return hit;
}

struct PutOptions {
    // Empty when --type was not given; the extension of the path then decides.
    std::string type;
    bool page = false;   // add the HTTP header (and markers) as site does
    bool force = false;  // overwrite the files in the way
};

void command_put(char name, const std::string &path, const PutOptions &options)
{
    // An explicit type wins over the extension of the path. Standard input has no extension, so
    // without --type it is stored as TYPE_OTHER.
    std::string extension = options.type.empty() ? extension_of(path) : lower(options.type);
    uint8_t type = extension.empty() ? TYPE_OTHER : type_of_extension(extension);
    // An extension that is not known is accepted as "other", but a type that was asked for by name
    // must be in the table.
    if (!options.type.empty() && type == TYPE_OTHER)
        fail(EXIT_BAD_INPUT,
             "unknown --type " + options.type + ": one of HTM JPG GIF CSS JS BIN TXT");
    uint16_t address = fs_file_address(name);
    // The space from the file's own address to the end of the area, less its header; a name later
    // in the alphabet therefore holds less.
    size_t capacity = FS_AREA_END - FS_HEADER_SIZE - address;
    std::string source = path == "-" ? "standard input" : path;
    std::vector<uint8_t> data = read_input(path, capacity);
    if (data.empty())
        fail(EXIT_BAD_INPUT, source + " is empty: the file system cannot hold an empty file");
    if (options.page) {
        // Markers are replaced before the header goes in front, so the offset in an error message
        // counts in the source.
        if (type == HTTP_TYPE_HTM)
            data = page_markers(source, data);
        data = with_http_header(data, content_type_of(type, extension, data));
    } else if (web_extension(extension) && !starts_with(data, "HTTP/")) {
        fprintf(stderr,
                "devsim-flash: warning: %s has no HTTP header: the web server sends a file as "
                "it is stored, so a browser gets it without a status line and Content-Type; "
                "put --page adds the header (as site does)\n",
                source.c_str());
    }
    if (data.size() > capacity)
        fail(EXIT_BAD_INPUT, source + " does not fit: it is " + std::to_string(data.size()) +
                                 " bytes stored, file " + name + " holds at most " +
                                 std::to_string(capacity) + " before the end of the flash");

    // The search uses the size as stored, with header and markers, so it has to follow the
    // conversions above.
    std::vector<StoredFile> hit = files_overwritten(address, data.size());
    std::string placement = source + " (" + std::to_string(data.size()) + " bytes stored, " +
                            granule_text(granule_index(address), granules_of(data.size())) + ")";
    if (!hit.empty() && !options.force) {
        std::string names;
        for (size_t i = 0; i < hit.size(); i++)
            names += (i == 0 ? "" : i + 1 == hit.size() ? " and " : ", ") + stored_file_text(hit[i]);
        fail(EXIT_BAD_INPUT, placement + " would overwrite " + names +
                                 ": nothing is stored; remove " +
                                 (hit.size() > 1 ? "them" : "it") +
                                 " first, or give --force to overwrite " +
                                 (hit.size() > 1 ? "them" : "it"));
    }
    char granule = fs_granule_char(address);
    if (granule != name)
        fprintf(stderr, "devsim-flash: %c is stored as file %c: U to Z and a to z share the "
                        "granule of T\n", name, granule);
    // These files are erased whole before the new one is written. One that starts earlier would
    // otherwise keep a header describing content that is no longer its own.
    for (const StoredFile &file : hit) {
        if (fs_erase(file.address, (uint16_t)(file.length + FS_HEADER_SIZE)) != 0)
            fail(EXIT_WRITE_FAILED, "erasing " + stored_file_text(file) + " failed");
        fprintf(stderr, "devsim-flash: %s is overwritten\n", stored_file_text(file).c_str());
    }
    // This affects the message alone: a file at the same address needs no --force, since replacing
    // it is what put is for.
    if (fs_file_length(address) != 0)
        fprintf(stderr, "devsim-flash: file %c is replaced\n", granule);
    fs_write(address, data.data(), (uint16_t)data.size());
    // The length that fs_close answers is the check on the programming, as the result of fs_write
    // is not looked at. The type is handed over at this step too.
    if (fs_close(address, &type) != data.size())
        fail(EXIT_WRITE_FAILED, std::string("programming file ") + granule + " failed");
}

std::vector<SiteFile> read_site(const std::string &directory)
{
    DIR *dir = opendir(directory.c_str());
    if (!dir)
        fail(EXIT_BAD_INPUT, "cannot read the directory " + directory + ": " + strerror(errno));
    std::vector<std::string> names;
    // Names that start with a dot are passed over, which drops the entries "." and ".." along with
    // hidden files.
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    closedir(dir);
    // readdir promises no order; sorting makes the listing and the choice of the first error the
    // same on each run.
    std::sort(names.begin(), names.end());
    if (names.empty())
        fail(EXIT_BAD_INPUT, directory + " holds no files");

    std::vector<SiteFile> files;
    for (const std::string &file_name : names) {
        SiteFile file;
        file.file_name = file_name;
        // The name is not chosen but follows from the file name: "index.htm" becomes file i, which
        // lies in the granule of T.
        file.name = file_name[0];
        if (!isalnum((unsigned char)file.name))
            fail(EXIT_BAD_INPUT, file_name + ": a file's first character is its name in the "
                                             "flash: one of 0-9, A-Z, a-z");
        std::string extension = extension_of(file_name);
        file.type = extension.empty() ? TYPE_OTHER : type_of_extension(extension);
        // The limit is the whole file area, a rough bound on what is read; the space left from the
        // file's own address is compared below, once the stored size is known.
        std::vector<uint8_t> content =
            read_input(directory + "/" + file_name, FS_AREA_END - FS_AREA_START);
        if (file.type == HTTP_TYPE_HTM)
            content = page_markers(file_name, content);
        // Unlike put, site adds the header without being asked, to any file with a known type, BIN
        // and TXT included. Files of other extensions are stored as they are.
        bool served = file.type < TYPE_OTHER || web_extension(extension);
        file.data = served ? with_http_header(content, content_type_of(file.type, extension, content))
                           : content;
        // Tested after the conversion, so an empty file of a served type passes here with its
        // header as content, whereas put refuses empty input before adding one.
        if (file.data.empty())
            fail(EXIT_BAD_INPUT,
                 file_name + " is empty: the file system cannot hold an empty file");
        uint16_t address = fs_file_address(file.name);
        file.first_granule = (address - FS_AREA_START) / FS_GRANULE_SIZE;
        file.granules = (unsigned)((file.data.size() + 2) / FS_GRANULE_SIZE + 1);
        size_t capacity = FS_AREA_END - FS_HEADER_SIZE - address;
        if (file.data.size() > capacity)
            fail(EXIT_BAD_INPUT, file_name + " does not fit: it is " +
                                     std::to_string(file.data.size()) + " bytes stored, file " +
                                     file.name + " holds at most " + std::to_string(capacity));
        files.push_back(file);
    }
    return files;
}

std::string placement_text(const SiteFile &file)
{
    return file.file_name + " (" + std::to_string(file.data.size()) + " bytes stored, " +
           granule_text(file.first_granule, file.granules) + ")";
}

// Every file starts on a granule of its own and ends before the next file.
void check_granules(std::vector<SiteFile> files)
{
    // The parameter is a copy, so this sort leaves the caller's order by file name alone, and
    // command_site writes and lists the files in that order.
    std::stable_sort(files.begin(), files.end(), [](const SiteFile &a, const SiteFile &b) {
        return a.first_granule < b.first_granule;
    });
    // Comparing neighbours is enough: with the files in order of their start, none can reach a
    // later one without first reaching the next.
    for (size_t i = 1; i < files.size(); i++) {
        const SiteFile &before = files[i - 1], &file = files[i];
        // The equal-name case is told apart first because its remedy differs: "A1.htm" and
        // "A2.css" are both file A, while "Ua.htm" and "b.css" merely share a granule.
        if (before.first_granule == file.first_granule && before.name == file.name)
            fail(EXIT_BAD_INPUT,
                 before.file_name + " and " + file.file_name + " have the same name " + file.name);
        if (before.first_granule == file.first_granule)
            fail(EXIT_BAD_INPUT, before.file_name + " and " + file.file_name + " share " +
                                     granule_text(file.first_granule, 1) +
                                     " (U to Z and a to z take the granule of T)");
        // The sum is the first free granule. A file at 3 with two granules ends at 5, so a
        // neighbour at 5 is accepted and one at 4 is not.
        if (before.first_granule + before.granules > file.first_granule)
            fail(EXIT_BAD_INPUT, placement_text(before) + " spills into the granule of " +
                                     file.file_name + ": give " + file.file_name +
                                     " a later first character, or make " + before.file_name +
                                     " smaller");
    }
}

// The default site installed beside the program (PREFIX/share/devsim/web).
std::string installed_site()
{
    // Built from the place of the program and not from a fixed path, so an installation that is
    // moved as a whole still finds its site.
    std::string site = sim_program_directory() + "/../share/devsim/web";
    struct stat status;
    if (stat(site.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        usage_error("site needs a DIR: no site is installed at " + site);
    return site;
}

void command_site(const std::string &directory)
{
    std::vector<SiteFile> files = read_site(directory);
    // Reading and checking come before the erase, so a site with a fault in it ends the command
    // while the files in the array are still intact.
    check_granules(files);
    // The whole area is erased, so files of the image that have no counterpart in the directory
    // disappear.
    fs_erase(FS_AREA_START, (uint16_t)(FS_AREA_END - FS_AREA_START));
    size_t used = 0;
    for (const SiteFile &file : files) {
        uint16_t address = fs_file_address(file.name);
        fs_write(address, file.data.data(), (uint16_t)file.data.size());
        if (fs_close(address, &file.type) != file.data.size())
            fail(EXIT_WRITE_FAILED, "programming " + file.file_name + " failed");
        // Shows the name as the directory gives it; ls reads it back from the address, so file i
        // is listed here as i and there as T.
        printf("%c %-3s %5zu  %s\n", file.name, type_name(file.type), file.data.size(),
               file.file_name.c_str());
        // Since check_granules has ruled out overlaps, the sum is the number of granules in use.
        used += file.granules;
    }
    printf("%zu of %u granules used\n", used, FS_GRANULE_COUNT);
}

// The command line without the program name; answers the exit status.
int run(const std::vector<std::string> &args)
{
    // Help and version are answered before the argument count is checked and before any image is
    // locked or read.
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        fputs(usage_text, stdout);
        return 0;
    }
    if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) {
        printf("devsim-flash %s (revision %s)\n", DEVSIM_VERSION, DEVSIM_REVISION);
        return 0;
    }
    if (args.size() < 2)
        usage_error("an IMAGE and a COMMAND are needed");
    const std::string &command = args[1];
    // Counts the arguments after the command and ends it when there are too few. It has to run
    // before args[2] or args[3] is used.
    auto expect = [&](size_t count, const char *what) {
        if (args.size() < 2 + count)
            usage_error(command + " needs " + what);
    };

    // An image another process owns (a running device saves it at its end)
    // is read, never changed; the lock is held from the read to the write.
    // Reading asks who owns it without taking the lock.
    bool reading = command == "ls" || command == "show" || command == "get";
    long holder = 0;
    // Lives until run returns or a Failure passes through, so the lock still covers save_image at
    // the end.
    FileDescriptor lock(reading ? -1 : flash_image_lock(args[0], &holder));
    // A reading command has no lock to learn the holder from, so it asks here; both ways lead to
    // the same variable for the tests below.
    if (reading)
        holder = flash_image_owner(args[0]);
    std::string in_use = args[0] + " is in use by process " + std::to_string(holder);
    if (holder > 0 && !reading)
        fail(EXIT_BAD_INPUT, in_use + ": it is saved when that process ends, so it is left unchanged");
    if (holder > 0)
        fprintf(stderr, "devsim-flash: note: %s, which saves it when it ends\n", in_use.c_str());

    // Everything is checked before the image is touched; the image is
    // written only when the command succeeded.
    Image image = load_image(args[0]);
    // An image that did not exist is written even after ls or show, which is how it is created
    // erased. With a process holding it, a reading command leaves the creation to that process.
    bool changed = !image.exists && holder == 0;
    if (command == "ls" || command == "show") {
        if (args.size() > 2)
            usage_error("unexpected argument " + args[2] + " for " + command);
        command == "ls" ? command_ls() : command_show();
    } else if (command == "put") {
        expect(2, "a NAME and a FILE");
        // The options start after NAME and FILE, which are expected at fixed places.
        std::vector<Option> options =
            parse_options(args, 4, {"--type"}, {"--page", "--force", "--replace"}, "put");
        char name = parse_name(args[2]);
        PutOptions put;
        // A later --type replaces an earlier one.
        for (const Option &option : options)
            if (option.name == "--type")
                put.type = option.value;
        put.page = has_option(options, "--page");
        put.force = has_option(options, "--force") || has_option(options, "--replace");
        command_put(name, args[3], put);
        changed = true;
    } else if (command == "get" || command == "rm") {
        command == "get" ? expect(2, "a NAME and a FILE") : expect(1, "a NAME");
        // Together with expect this fixes the count at exactly four for get and three for rm, as
        // neither takes options.
        if (args.size() > (command == "get" ? 4u : 3u))
            usage_error("unexpected argument " + args.back() + " for " + command);
        char name = parse_name(args[2]);
        if (command == "get") {
            command_get(name, args[3]);
        } else {
            command_rm(name);
            changed = true;
        }
    } else if (command == "params") {
        std::vector<Option> options = parse_options(
            args, 2, {"--mac", "--ip", "--mask", "--gw", "--dns", "--dhcp", "--name"},
            {"--factory"}, "params");
        command_params(options, has_option(options, "--factory"));
        changed = true;
    } else if (command == "site") {
        if (args.size() > 3)
            usage_error("unexpected argument " + args[3] + " for site");
        command_site(args.size() > 2 ? args[2] : installed_site());
        changed = true;
    } else {
        usage_error("unknown command " + command);
    }
    // A command that failed has left by exception before this point, so a half-edited array is not
    // written to the image.
    if (changed)
        save_image(image);
    return 0;
}

}  // namespace

int devsim_flash_main(int argc, char **argv)
{
    try {
        // The program name is skipped, so args[0] in run is the image; argc must be at least 1.
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Failure &failure) {
        return failure.status;
    }
}
