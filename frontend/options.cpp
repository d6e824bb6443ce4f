/*
 * Turns the command line into a HostOptions and refuses what cannot work before anything runs.
 * options_parse builds its option table partly from com_port_of_uart, so the --comN options follow
 * the UART binding of the build, and hands the values of --net, --ticks and --screenshot-scale to
 * small parsers of their own. Options are checked one at a time as getopt_long delivers them;
 * rules that span several options wait until the loop is done, since they may come in either
 * order. Messages about bad usage go to stderr, help and version to stdout. The option struct is
 * filled along the way, so its content counts only when the result is PARSE_RUN.
 */
#include "frontend/options.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "revision.h"
#include "sim/pin_tables.h"

#ifndef DEVSIM_VERSION
// Stands in only when the build defines no version of its own; it has to be a string literal
// because --version prints it with %s.
#define DEVSIM_VERSION "0.1.0"
#endif

// This is a printf format, not plain text: the first %s takes the program name, the second the
// --comN lines from com_usage. A literal percent sign added here must be doubled, and the two
// arguments in options_parse must keep this order.
static const char usage_text[] =
    "Usage: %s [OPTION]...\n"
    "Runs the simulated DEMO9S12NE64 board: its firmware against a model of the chip.\n"
    "\n"
    "  --headless           no window: the host loop alone (the default without a display)\n"
    "  --dir DIR            working directory with FLASH_NE64.ini, NIC.ini, port.sim,\n"
    "                       ethernet.eth, ne64.bmp and keypad.bmp (default: the current one)\n"
    "  --speed realtime|ticking|fast|paused\n"
    "                       realtime: one tick every 34 ms (default), sleeping through the\n"
    "                       ticks in which nothing is due; ticking: the same, waking for\n"
    "                       every tick; fast: ticks back to back; paused: ticks only when\n"
    "                       the monitor steps (needs --monitor)\n"
    "  --ticks N            stop after N ticks\n"
    "  --net user[,hostfwd=PROTO:HOSTPORT-GUESTPORT]...[,restrict=on|off][,listen=any]\n"
    "                       (also hostfwd=PROTO:[127.0.0.1]:HOSTPORT-[GUESTADDR]:GUESTPORT)\n"
    "                       user-mode network (default): host ports on 127.0.0.1 forwarded\n"
    "                       to the device; given forwards replace the defaults tcp:8080-80,\n"
    "                       tcp:2323 to the Telnet port, tcp:2121-21 (a busy default moves\n"
    "                       on to the next free port; a busy given one ends the run);\n"
    "                       HOSTPORT 0 takes a free port; restrict=on: the device reaches\n"
    "                       nothing else; listen=any: the forwards listen on every\n"
    "                       address of the host (a container's own network only)\n"
    "  --net pcap[:IFNAME]  the device on a real interface (root or CAP_NET_RAW); without\n"
    "                       a name, the one NIC.ini chooses\n"
    "  --net none           no network\n"
    "  --pcap-out FILE      record every frame to and from the device in FILE\n"
    "  --play               play ethernet.eth into the device from the start\n"
    "  --screenshot FILE    write the board panel as a PNG image when the run ends\n"
    "  --screenshot-scale S the screenshot's pixels per board pixel, 0.25 to 8 (default 1)\n"
    "  --reboot             when the device resets itself (reset page, parameter trial,\n"
    "                       watchdog), save the flash image and start the device again\n"
    "  --quiet              no start banner on stderr\n"
    "  --monitor unix:PATH|tcp:127.0.0.1:PORT\n"
    "                       a control socket for scripts: JSON requests, one a line\n"
    "  --record FILE        record every input of the device with its tick, and a digest\n"
    "                       of its outputs, in FILE\n"
    "  --replay FILE        run the recorded inputs again (no network, COM ports or\n"
    "                       monitor inputs; --speed fast unless given) and check the\n"
    "                       outputs\n"
    "  --replay-save        a replay also writes the flash image at the end\n"
    "%s"
    "  -V, --version        print the version and exit\n"
    "  -h, --help           print this help and exit\n"
    "\n"
    "Exit status: 0 normal end (a replay: every output matched), 1 the flash image or\n"
    "the recording could not be saved, 2 bad usage or set-up error, 3 device reset,\n"
    "4 watchdog reset (without --reboot), 5 a replay's outputs differ from the\n"
    "recording's.\n";

// The COM port characters the build binds UARTs to, in order.
static std::string options_com_ports()
{
    // The digits run in the outer loop, so the result is ascending whatever the order of the
    // table, and find drops a port that is listed twice: entries '3', '1', '3' give "13".
    // Characters outside '1' to '9' are passed over, which options_parse relies on when it adds
    // the character to OPT_COM.
    std::string used;
    for (char c = '1'; c <= '9'; c++)
        for (char port : com_port_of_uart)
            if (port == c && used.find(c) == std::string::npos)
                used += c;
    // The first character matters beyond its place in the help: options_parse makes that port the
    // terminal by default.
    return used;
}

// Builds the help text for the ports found by options_com_ports: one line per port, then the
// shared explanation once. With no ports the text is empty, so the help shows no explanation for
// options that do not exist.
static std::string com_usage(const std::string &used)
{
    std::string text;
    for (char c : used) {
        text += "  --com";
        text += c;
        text += " stdio|pty[:LINK]|tcp:127.0.0.1:PORT|unix:PATH|window|DEVICE|none\n";
    }
    if (!used.empty())
        text += "                       where a UART's serial line goes: the terminal (default\n"
                "                       for the first port headless), a new pty (its path is\n"
                "                       printed; LINK becomes a symbolic link to it), a socket\n"
                "                       for one client at a time, the window's console (default\n"
                "                       for the first port with a window), a tty such as\n"
                "                       /dev/ttyUSB0, or nowhere\n";
    return text;
}

// Writes scale only on success, so a refused text leaves the caller's value as it was. The end
// pointer catches both an empty text (end == text) and trailing characters: "1.5x" stops at the x.
bool options_parse_scale(const char *text, double &scale)
{
    char *end = nullptr;
    errno = 0;
    double value = strtod(text, &end);
    // The range tests are written as negated comparisons on purpose: strtod accepts "nan", every
    // comparison with NaN is false, and the negation turns that into a refusal. Written as value <
    // MIN || value > MAX, NaN would pass. errno was cleared beforehand because strtod sets it on
    // overflow but does not reset it on success.
    if (end == text || *end || errno || !(value >= SCREENSHOT_SCALE_MIN) ||
        !(value <= SCREENSHOT_SCALE_MAX))
        return false;
    scale = value;
    return true;
}

// Reads a whole decimal number above zero; value is untouched on failure. Zero is refused because
// HostOptions::ticks uses 0 for a run without a limit, so "--ticks 0" would mean the opposite of
// what it says.
static bool parse_count(const char *text, uint64_t &value)
{
    // strtoull would take a sign and leading spaces (and " -1" as its largest value).
    if (!isdigit((unsigned char)*text))
        return false;
    // The first character is known to be a digit here, so an empty text is already out and only
    // the rest needs checking: "12x" leaves end at the x, and a number too large for the type sets
    // errno to ERANGE.
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno || *end || v == 0)
        return false;
    value = v;
    return true;
}

// Clears net before looking at the text, so nothing from an earlier value survives, not even when
// the parse fails. The prefix tests include the separator, so "pcapx" or "username" is refused and
// not taken for a kind with something attached.
bool options_parse_net(const char *text, NetOptions &net, std::string &error)
{
    std::string value = text;
    net = NetOptions();
    if (value == "none") {
        net.kind = NET_NONE;
        return true;
    }
    if (value == "pcap" || value.rfind("pcap:", 0) == 0) {
        net.kind = NET_PCAP;
        // Beyond the 4 characters of "pcap" there is at least the colon: "pcap:eth0" yields "eth0"
        // from position 5, while "pcap:" yields an empty name and is refused. Plain "pcap" skips
        // this and leaves interface_name as NetOptions() set it.
        if (value.size() > 4) {
            net.interface_name = value.substr(5);
            if (net.interface_name.empty()) {
                error = "no interface name after 'pcap:'";
                return false;
            }
        }
        return true;
    }
    if (value != "user" && value.rfind("user,", 0) != 0) {
        error = "neither user, pcap nor none";
        return false;
    }
    net.kind = NET_USER;
    // The rest keeps its leading comma: "user,restrict=on" passes on ",restrict=on". Plain "user"
    // passes on an empty string, as substr may start exactly at the end.
    return net_user_parse(value.substr(4), net, error);
}

// Works in three stages: build the option table and the COM defaults, take the options one by one,
// then check the combinations. A wrong value ends the parse at once, leaving the options before it
// already stored.
ParseResult options_parse(int argc, char **argv, HostOptions &options)
{
    enum {
        // Starting at 256 keeps these codes clear of the characters getopt_long can return ('h',
        // 'V', ':' and '?'), and lets the default case below tell a long option in optopt from a
        // short one.
        OPT_HEADLESS = 256,
        OPT_DIR,
        OPT_SPEED,
        OPT_TICKS,
        OPT_NET,
        OPT_PCAP_OUT,
        OPT_PLAY,
        OPT_SCREENSHOT,
        OPT_SCREENSHOT_SCALE,
        OPT_REBOOT,
        OPT_QUIET,
        OPT_MONITOR,
        OPT_VERSION,
        OPT_HELP,
        OPT_RECORD,
        OPT_REPLAY,
        OPT_REPLAY_SAVE,
        // Must stay last: a COM option's code is OPT_COM plus its port character, so the values
        // after it are taken. OPT_COM is 273 here, which makes --com1 273 + 49 = 322. An entry
        // added behind it could collide with a port.
        OPT_COM
    };
    std::vector<struct option> long_options = {
        {"headless", no_argument, nullptr, OPT_HEADLESS},
        {"dir", required_argument, nullptr, OPT_DIR},
        {"speed", required_argument, nullptr, OPT_SPEED},
        {"ticks", required_argument, nullptr, OPT_TICKS},
        {"net", required_argument, nullptr, OPT_NET},
        {"pcap-out", required_argument, nullptr, OPT_PCAP_OUT},
        {"play", no_argument, nullptr, OPT_PLAY},
        {"screenshot", required_argument, nullptr, OPT_SCREENSHOT},
        {"screenshot-scale", required_argument, nullptr, OPT_SCREENSHOT_SCALE},
        {"reboot", no_argument, nullptr, OPT_REBOOT},
        {"quiet", no_argument, nullptr, OPT_QUIET},
        {"monitor", required_argument, nullptr, OPT_MONITOR},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"help", no_argument, nullptr, OPT_HELP},
        {"record", required_argument, nullptr, OPT_RECORD},
        {"replay", required_argument, nullptr, OPT_REPLAY},
        {"replay-save", no_argument, nullptr, OPT_REPLAY_SAVE},
    };
    // One --comN per COM port character; the first port is the terminal
    // unless the command line says otherwise.
    const std::string com_ports = options_com_ports();
    // Owns the names the option table points to, so it must live as long as the table. It is
    // filled completely before the first c_str() is taken: a later push_back could move the
    // strings and leave the table with dangling pointers.
    std::vector<std::string> com_names;
    for (char c : com_ports)
        com_names.push_back(std::string("com") + c);
    for (size_t i = 0; i < com_ports.size(); i++) {
        long_options.push_back({com_names[i].c_str(), required_argument, nullptr,
                                OPT_COM + com_ports[i]});
        ComEndpoint endpoint;
        endpoint.kind = i == 0 ? ComEndpoint::STDIO : ComEndpoint::NONE;
        options.com[com_ports[i]] = endpoint;
    }
    // getopt_long finds the end of the table by this all-zero entry, so further options have to be
    // added before it.
    long_options.push_back({nullptr, 0, nullptr, 0});
    // One name in every message, however the program was started (devsim80 too).
    const char *program = "devsim";
    // Silences getopt_long's own messages, since the cases below print theirs under the fixed
    // program name.
    opterr = 0;
    optind = 0;  // a parse starts afresh, even after one that stopped inside "-hV"
    // The value each option that takes one was given: a second one is a
    // mistake (a script's default and the user's own), not the last word.
    std::map<int, std::string> given;
    // What a replay cannot take: the last option given for a live input
    // (none and --net none are what a replay has anyway).
    std::string live_input;
    bool speed_given = false;
    int c;
    // The leading ':' in the short options makes a missing value come back as ':' and not as '?',
    // which is how the two get different messages. getopt_long also accepts unambiguous
    // abbreviations of long names.
    while ((c = getopt_long(argc, argv, ":hV", long_options.data(), nullptr)) != -1) {
        const struct option *taken = nullptr;
        // Finds the table entry for options that take a value; the name test skips the closing
        // entry. Flags leave taken null, so repeating --quiet is harmless. Messages use the name
        // from the table, which is the full one even if the user abbreviated it.
        for (const struct option &o : long_options)
            if (o.name && o.val == c && o.has_arg == required_argument)
                taken = &o;
        if (taken) {
            auto first = given.find(c);
            if (first != given.end()) {
                fprintf(stderr, "%s: --%s given twice, '%s' and '%s': give it once\n", program,
                        taken->name, first->second.c_str(), optarg);
                return PARSE_EXIT_USAGE;
            }
            given[c] = optarg;
        }
        // Undoes the sum made for the table: 322 - 273 is 49, the character '1'. These codes
        // depend on the build's ports, so they are handled ahead of the switch.
        if (c > OPT_COM && c <= OPT_COM + '9') {
            char port = (char)(c - OPT_COM);
            std::string why;
            if (!com_parse_endpoint(optarg, options.com[port], &why)) {
                // An empty reason means the text matched none of the known forms, so the message
                // lists them; otherwise the parser's own reason is shown.
                if (why.empty())
                    fprintf(stderr,
                            "%s: --com%c: '%s' is not stdio, pty, pty:LINK, tcp:127.0.0.1:PORT, "
                            "unix:PATH, window, none or a device path\n",
                            program, port, optarg);
                else
                    fprintf(stderr, "%s: --com%c: '%s': %s\n", program, port, optarg, why.c_str());
                return PARSE_EXIT_USAGE;
            }
            // Only ports named on the command line count. The first port's default of STDIO does
            // not block a replay, but an explicit "--com1 stdio" does, and "--com1 none" is
            // accepted.
            if (options.com[port].kind != ComEndpoint::NONE)
                live_input = std::string("--com") + port + " " + optarg;
            continue;
        }
        switch (c) {
        case OPT_HEADLESS:
            options.headless = true;
            break;
        case OPT_DIR: {
            struct stat st;
            if (stat(optarg, &st) != 0 || !S_ISDIR(st.st_mode)) {
                fprintf(stderr, "%s: --dir: '%s' is not a directory\n", program, optarg);
                return PARSE_EXIT_USAGE;
            }
            options.directory = optarg;
            break;
        }
        case OPT_SPEED:
            // Remembered separately because realtime leaves all three flags false, just as if
            // --speed had not been given; the replay default further down needs the difference.
            speed_given = true;
            options.fast = strcmp(optarg, "fast") == 0;
            options.paused = strcmp(optarg, "paused") == 0;
            options.ticking = strcmp(optarg, "ticking") == 0;
            if (!options.fast && !options.paused && !options.ticking &&
                strcmp(optarg, "realtime") != 0) {
                fprintf(stderr, "%s: --speed: '%s' is neither realtime, ticking, fast nor paused\n",
                        program, optarg);
                return PARSE_EXIT_USAGE;
            }
            break;
        case OPT_TICKS:
            if (!parse_count(optarg, options.ticks)) {
                fprintf(stderr, "%s: --ticks: '%s' is not a positive whole number\n", program,
                        optarg);
                return PARSE_EXIT_USAGE;
            }
            break;
        case OPT_NET: {
            std::string error;
            if (!options_parse_net(optarg, options.net, error)) {
                fprintf(stderr, "%s: --net: '%s': %s\n", program, optarg, error.c_str());
                return PARSE_EXIT_USAGE;
            }
            if (options.net.kind != NET_NONE)
                live_input = std::string("--net ") + optarg;
            break;
        }
        case OPT_PCAP_OUT:
            // An empty name has to be refused here, because in HostOptions an empty string means
            // that the option was not given; the request would otherwise vanish silently.
            if (!*optarg) {
                fprintf(stderr, "%s: --pcap-out: the file name is empty\n", program);
                return PARSE_EXIT_USAGE;
            }
            options.pcap_out = optarg;
            break;
        case OPT_PLAY:
            live_input = "--play";
            options.play = true;
            break;
        case OPT_SCREENSHOT:
            if (!*optarg) {
                fprintf(stderr, "%s: --screenshot: the file name is empty\n", program);
                return PARSE_EXIT_USAGE;
            }
            options.screenshot = optarg;
            break;
        case OPT_SCREENSHOT_SCALE:
            if (!options_parse_scale(optarg, options.screenshot_scale)) {
                fprintf(stderr, "%s: --screenshot-scale: '%s' is not a scale from 0.25 to 8\n",
                        program, optarg);
                return PARSE_EXIT_USAGE;
            }
            break;
        case OPT_REBOOT:
            options.reboot = true;
            break;
        case OPT_QUIET:
            options.quiet = true;
            break;
        case OPT_MONITOR: {
            std::string error;
            if (!monitor_parse_address(optarg, options.monitor, error)) {
                fprintf(stderr, "%s: --monitor: '%s': %s\n", program, optarg, error.c_str());
                return PARSE_EXIT_USAGE;
            }
            break;
        }
        case OPT_RECORD:
        case OPT_REPLAY:
            // The conflict checks after the loop test these two strings for emptiness to learn
            // whether the option was given, so an empty name must not get through.
            if (!*optarg) {
                fprintf(stderr, "%s: --%s: the file name is empty\n", program,
                        c == OPT_RECORD ? "record" : "replay");
                return PARSE_EXIT_USAGE;
            }
            (c == OPT_RECORD ? options.record : options.replay) = optarg;
            break;
        case OPT_REPLAY_SAVE:
            options.replay_save = true;
            break;
        case 'V':
        case OPT_VERSION:
            printf("devsim %s (%d-pin package, revision %s)\n", DEVSIM_VERSION, pin_package,
                   DEVSIM_REVISION);
            // Ends the parse on the spot: options after --version or --help are not looked at, and
            // the combination checks are skipped. An error earlier on the line still wins.
            return PARSE_EXIT_OK;
        case 'h':
        case OPT_HELP:
            // The usage names the program of this package, as it is run.
            printf(usage_text, pin_package == 80 ? "devsim80" : "devsim",
                   com_usage(com_ports).c_str());
            return PARSE_EXIT_OK;
        case ':':
            fprintf(stderr, "%s: option '%s' needs a value\n", program, argv[optind - 1]);
            return PARSE_EXIT_USAGE;
        default:
            // A long option that takes no value names itself in optopt.
            if (optopt >= OPT_HEADLESS) {
                // Cuts the word at the '=', so "--quiet=yes" is reported as '--quiet'.
                std::string given = argv[optind - 1];
                fprintf(stderr, "%s: option '%s' takes no value\n", program,
                        given.substr(0, given.find('=')).c_str());
            } else {
                fprintf(stderr, "%s: unknown option '%s' (try --help)\n", program,
                        argv[optind - 1]);
            }
            return PARSE_EXIT_USAGE;
        }
    }
    // getopt_long normally moves words that are not options behind the options, so whatever is
    // left starts at optind, wherever it stood on the line.
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument '%s' (try --help)\n", program, argv[optind]);
        return PARSE_EXIT_USAGE;
    }
    // A recording holds one run of the device, fed by live inputs; a replay
    // is fed by the recording alone.
    std::string conflict;
    // The chain reports one conflict, the first that applies. With "--replay r --play --reboot"
    // the user hears about --play first, and about --reboot only after removing it.
    if (!options.record.empty() && !options.replay.empty())
        conflict = "--record and --replay: one or the other";
    else if (options.replay_save && options.replay.empty())
        conflict = "--replay-save needs --replay";
    else if (!options.replay.empty() && !live_input.empty())
        conflict = "--replay takes no live inputs: leave out " + live_input;
    else if ((!options.record.empty() || !options.replay.empty()) && options.reboot)
        conflict = "a recording holds one run of the device: leave out --reboot";
    if (!conflict.empty()) {
        fprintf(stderr, "%s: %s\n", program, conflict.c_str());
        return PARSE_EXIT_USAGE;
    }
    // Runs after the loop so that --speed may stand before or after --replay; "--replay r --speed
    // realtime" keeps real time.
    if (!options.replay.empty() && !speed_given)
        options.fast = true;
    if (options.paused && options.monitor.kind == MonitorAddress::NONE) {
        fprintf(stderr,
                "%s: --speed paused: without --monitor nothing would ever run the device\n",
                program);
        return PARSE_EXIT_USAGE;
    }
    // One terminal, one line.
    char terminal_port = 0;
    // The defaults take part in this check. With ports 1 and 2, "--com2 stdio" alone is refused
    // because port 1 still holds the terminal; "--com1 none --com2 stdio" passes. The map is
    // ordered by port character, so the message names the higher port as the one to change.
    for (const auto &port : options.com) {
        if (port.second.kind != ComEndpoint::STDIO)
            continue;
        if (terminal_port) {
            fprintf(stderr, "%s: --com%c: stdio is already COM%c's\n", program, port.first,
                    terminal_port);
            return PARSE_EXIT_USAGE;
        }
        terminal_port = port.first;
    }
    return PARSE_RUN;
}
