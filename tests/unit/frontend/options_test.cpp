// devsim's command line, parsed in process: each argument list against the
// options it gives or the one message that refuses it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "frontend/options.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs options_parse on hand-built argument lists and compares what it leaves behind: the return
// code, the filled HostOptions, and whatever went to stdout and stderr, which parse() gathers into
// one Parsed. Accepted lists are compared through changes(), which turns the options into a short
// line of words, so a row also fails when an option it never mentioned has moved from its default.
// Refused lists are compared with the full text on stderr, help and version with the start of
// stdout. The tests are tables: each row starts from a new HostOptions, and command_line() labels
// the row that fails.
struct Parsed {
    ParseResult result;
    HostOptions options;
    std::string out, err;
};

// The arguments as a shell would show them, for the failure messages.
std::string command_line(const std::vector<std::string> &arguments)
{
    // The quotes keep empty and blank-led arguments visible: {"--ticks", " -1"} becomes devsim
    // '--ticks' ' -1'. Nothing is escaped, so the text is a label and not a command to paste.
    std::string line = "devsim";
    for (const std::string &argument : arguments)
        line += " '" + argument + "'";
    return line;
}

// The vector is taken by value because the parser wants writable char pointers. They point into
// this private copy, which lives until the function returns, and the tables of the tests stay
// untouched.
Parsed parse(std::vector<std::string> arguments)
{
    // The program name has to go in before any pointer is taken: the insertion moves the strings,
    // and a short string may keep its characters inside the object, so earlier pointers would
    // dangle.
    arguments.insert(arguments.begin(), "devsim");
    std::vector<char *> argv;
    // &argument[0] is valid for an empty string too and points at its terminating null, so
    // {"--speed", ""} reaches the parser as a real argument of length zero.
    for (std::string &argument : arguments)
        argv.push_back(&argument[0]);
    // As in main, argv ends with a null pointer that argc does not count: {"--ticks", "5"} gives
    // an argc of 3 and four entries here.
    argv.push_back(nullptr);
    Parsed parsed;
    // gtest allows one capture per stream at a time, so both have to be ended below before parse()
    // can run again. Nothing but the parser runs in between, which makes the captured text its
    // output alone.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    parsed.result = options_parse((int)arguments.size(), argv.data(), parsed.options);
    parsed.err = testing::internal::GetCapturedStderr();
    parsed.out = testing::internal::GetCapturedStdout();
    return parsed;
}

// Writes an endpoint nearly as the command line does, but with its kind in front: /dev/ttyUSB0
// comes out as device:/dev/ttyUSB0, so a row checks the kind the parser chose as well as the path.
// Fields that a kind does not print here go unchecked.
std::string endpoint_text(const ComEndpoint &e)
{
    switch (e.kind) {
    case ComEndpoint::NONE:
        return "none";
    case ComEndpoint::STDIO:
        return "stdio";
    case ComEndpoint::PTY:
        return e.path.empty() ? "pty" : "pty:" + e.path;
    case ComEndpoint::DEVICE:
        return "device:" + e.path;
    case ComEndpoint::TCP:
        return "tcp:" + e.host + ":" + std::to_string(e.tcp_port);
    case ComEndpoint::UNIX:
        return "unix:" + e.path;
    case ComEndpoint::WINDOW:
        return "window";
    }
    // Reached only if kind holds none of the values above. No row expects "?", so such an endpoint
    // fails its test.
    return "?";
}

// Gives the network mode, then the forwards, then the two switches in a fixed order:
// user,listen=any,restrict=on comes out as user,restrict,listen-any. A kind other than NET_NONE
// and NET_PCAP is written as user, and that bare word is what changes() takes for the default.
std::string net_text(const NetOptions &net)
{
    if (net.kind == NET_NONE)
        return "none";
    if (net.kind == NET_PCAP)
        return net.interface_name.empty() ? "pcap" : "pcap:" + net.interface_name;
    std::string text = "user";
    // Forwards are written in the order they are stored, so a row with two of them also requires
    // the parser to keep the order of the command line.
    for (const NetForward &f : net.forwards) {
        // The comma has to be a std::string: a literal plus the result of the conditional would be
        // the sum of two pointers, which does not compile.
        text += std::string(",") + (f.udp ? "udp:" : "tcp:") + std::to_string(f.host_port) + "-" +
                std::to_string(f.guest_port);
        if (f.guest_address) {
            // INET_ADDRSTRLEN has room for the longest dotted address, 15 characters, and its
            // terminating null.
            char address[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &f.guest_address, address, sizeof address);
            text += std::string("@") + address;
        }
    }
    return text + (net.restricted ? ",restrict" : "") + (net.listen_any ? ",listen-any" : "");
}

// The options that differ from those of a run without arguments, one word
// each, in a fixed order.
std::string changes(const HostOptions &o)
{
    // The expected strings have to follow the order of the checks below, not that of the
    // arguments: --record run.rec --net none --speed fast gives "fast net=none record=run.rec". An
    // option added to HostOptions is not compared until it has a check here.
    std::vector<std::string> words;
    if (o.headless)
        words.push_back("headless");
    if (o.directory != ".")
        words.push_back("dir=" + o.directory);
    // The speeds are separate flags, and realtime is the state with none of them set, so --speed
    // realtime leaves no word. If the parser set two of them, both words would appear and the row
    // would fail.
    if (o.fast)
        words.push_back("fast");
    if (o.ticking)
        words.push_back("ticking");
    if (o.paused)
        words.push_back("paused");
    // Zero means that no count was given. The parser refuses --ticks 0, so a given count cannot be
    // hidden by this check.
    if (o.ticks)
        words.push_back("ticks=" + std::to_string(o.ticks));
    // The comparison is made on the text, so settings that cancel out count as unchanged:
    // user,restrict=on,restrict=off is plain "user" again and adds no word.
    if (net_text(o.net) != "user")
        words.push_back("net=" + net_text(o.net));
    // The key is the port's digit as a character. COM1 is on stdio by default and other ports are
    // on none, so --com1 none shows up as com1=none while --com1 stdio would leave no word.
    for (const auto &port : o.com)
        if (endpoint_text(port.second) != (port.first == '1' ? "stdio" : "none"))
            words.push_back(std::string("com") + port.first + "=" + endpoint_text(port.second));
    // An empty name means that the option was not given. That is unambiguous because the parser
    // refuses an empty file name for this option, and likewise for screenshot, record and replay.
    if (!o.pcap_out.empty())
        words.push_back("pcap-out=" + o.pcap_out);
    if (o.play)
        words.push_back("play");
    if (!o.screenshot.empty())
        words.push_back("screenshot=" + o.screenshot);
    if (o.reboot)
        words.push_back("reboot");
    if (o.quiet)
        words.push_back("quiet");
    if (!o.record.empty())
        words.push_back("record=" + o.record);
    if (!o.replay.empty())
        words.push_back("replay=" + o.replay);
    if (o.replay_save)
        words.push_back("replay-save");
    // A monitor of neither kind adds no word, which is how a run without --monitor looks.
    if (o.monitor.kind == MonitorAddress::UNIX)
        words.push_back("monitor=unix:" + o.monitor.path);
    if (o.monitor.kind == MonitorAddress::TCP)
        words.push_back("monitor=tcp:" + o.monitor.host + ":" + std::to_string(o.monitor.port));
    std::string text;
    // The blank goes in front of each word but the first, so a run with nothing changed gives an
    // empty string and no stray blanks.
    for (const std::string &word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// Each row has to be accepted in silence and change just the options it lists. Several rows sit on
// a limit: the largest 64-bit tick count, ports 0 and 65535, the longest socket path. Others show
// that the last of a repeated restrict= or listen= inside one --net value wins, whereas a repeated
// --net is refused.
TEST(Options, ArgumentsAndTheOptionsTheyGive)
{
    // The --dir rows need a directory that exists, so temp has to outlive the loop that parses
    // them.
    TempDir temp("options");
    const std::string dir = temp.path();
    // "/tmp/" is 5 characters and the filling 102. This is the longest path accepted; long_path in
    // the next test is one character longer and refused.
    const std::string longest_socket = "/tmp/" + std::string(102, 's');  // 107 characters
    // The options string is what changes() has to return. An empty one means that the arguments
    // are accepted and leave the defaults in place, as with --net user.
    struct {
        std::vector<std::string> arguments;
        std::string options;
    } cases[] = {
        {{}, ""},
        {{"--headless"}, "headless"},
        {{"--dir", dir}, "dir=" + dir},
        {{"--dir=" + dir}, "dir=" + dir},
        {{"--speed", "realtime"}, ""},
        {{"--speed", "fast"}, "fast"},
        {{"--speed", "ticking"}, "ticking"},
        {{"--speed", "paused", "--monitor", "unix:/tmp/m"}, "paused monitor=unix:/tmp/m"},
        {{"--ticks", "1"}, "ticks=1"},
        {{"--ticks", "18446744073709551615"}, "ticks=18446744073709551615"},
        {{"--net", "none"}, "net=none"},
        {{"--net", "pcap"}, "net=pcap"},
        {{"--net", "pcap:veth0"}, "net=pcap:veth0"},
        {{"--net", "user"}, ""},
        {{"--net", "user,restrict=on"}, "net=user,restrict"},
        {{"--net", "user,restrict=on,restrict=off"}, ""},
        {{"--net", "user,listen=any,restrict=on"}, "net=user,restrict,listen-any"},
        {{"--net", "user,listen=any,listen=loopback"}, ""},
        {{"--net", "user,hostfwd=tcp:8080-80,hostfwd=udp:8080-53"},
         "net=user,tcp:8080-80,udp:8080-53"},
        {{"--net", "user,hostfwd=tcp:127.0.0.1:18080-10.0.2.20:80,restrict=on"},
         "net=user,tcp:18080-80@10.0.2.20,restrict"},
        {{"--net", "user,hostfwd=tcp::2121-:21"}, "net=user,tcp:2121-21"},
        {{"--net", "user,hostfwd=tcp::0-:80,hostfwd=tcp:0-23"}, "net=user,tcp:0-80,tcp:0-23"},
        {{"--net", "user,hostfwd=udp:65535-65535"}, "net=user,udp:65535-65535"},
        {{"--com1", "none"}, "com1=none"},
        {{"--com1", "pty"}, "com1=pty"},
        {{"--com1", "pty:/tmp/devsim-com1"}, "com1=pty:/tmp/devsim-com1"},
        {{"--com1", "/dev/ttyUSB0"}, "com1=device:/dev/ttyUSB0"},
        {{"--com1", "tcp:127.0.0.1:4001"}, "com1=tcp:127.0.0.1:4001"},
        {{"--com1", "tcp:127.0.0.2:0"}, "com1=tcp:127.0.0.2:0"},
        {{"--com1", "unix:run/com1.sock"}, "com1=unix:run/com1.sock"},
        {{"--com1", "window"}, "com1=window"},
        {{"--pcap-out", "run.pcap"}, "pcap-out=run.pcap"},
        {{"--play"}, "play"},
        {{"--screenshot", "board.png"}, "screenshot=board.png"},
        {{"--reboot"}, "reboot"},
        {{"--quiet"}, "quiet"},
        {{"--record", "run.rec", "--net", "none", "--speed", "fast"}, "fast net=none record=run.rec"},
        // A replay runs at full speed unless told otherwise.
        {{"--replay", "run.rec"}, "fast replay=run.rec"},
        {{"--replay", "run.rec", "--replay-save", "--speed", "paused", "--monitor", "unix:m"},
         "paused replay=run.rec replay-save monitor=unix:m"},
        {{"--replay", "run.rec", "--speed", "realtime"}, "replay=run.rec"},
        {{"--replay", "run.rec", "--net", "none", "--com1", "none"},
         "fast net=none com1=none replay=run.rec"},
        {{"--monitor", "tcp:127.0.0.1:0"}, "monitor=tcp:127.0.0.1:0"},
        {{"--monitor", "unix:" + longest_socket}, "monitor=unix:" + longest_socket},
        {{"--monitor", "tcp:127.1.2.3:65535"}, "monitor=tcp:127.1.2.3:65535"},
        {{"--headless", "--dir", dir, "--speed", "fast", "--ticks", "500", "--net", "none",
          "--com1", "pty", "--pcap-out", "p", "--play", "--screenshot", "s", "--reboot", "--quiet",
          "--monitor", "unix:m"},
         "headless dir=" + dir +
             " fast ticks=500 net=none com1=pty pcap-out=p play screenshot=s reboot quiet "
             "monitor=unix:m"},
    };
    // The checks are EXPECT and not ASSERT, so one failing row does not hide those after it.
    for (const auto &c : cases) {
        const std::string line = command_line(c.arguments);
        Parsed parsed = parse(c.arguments);
        // The captured stderr is added to the label, so a row that is refused by mistake shows the
        // parser's own reason.
        EXPECT_EQ(parsed.result, PARSE_RUN) << line << parsed.err;
        EXPECT_EQ(changes(parsed.options), c.options) << line;
        // Joining both streams checks in one step that an accepted command line prints nothing at
        // all.
        EXPECT_EQ(parsed.out + parsed.err, "") << line;
    }
}

// Besides bad values, the rows cover repeated options and combinations that exclude each other.
// Some also settle which complaint comes first: --ticks 5 --ticks x is reported as given twice,
// not as a bad number, and --speed fast twice is refused although both values agree.
TEST(Options, EachBadValueGetsAMessageNamingItsOption)
{
    TempDir temp("options");
    // file() only gives a path inside the directory; the next line creates the file.
    // temp.file("none") in the table is never created, and both have to be refused with the same
    // words.
    const std::string file = temp.file("plain");
    fclose(fopen(file.c_str(), "w"));
    // A real directory, so that the row giving --dir twice has two good values and can fail only
    // because of the repetition.
    const std::string dir = temp.file("sub");
    mkdir(dir.c_str(), 0755);
    // The leading unix: is not part of the path, which is "/tmp/" plus 103 characters. The same
    // value serves --com1 and --monitor, which share the limit.
    const std::string long_path = "unix:/tmp/" + std::string(103, 's');  // 108 characters
    // Starts with a blank because it follows the quoted value. It is expected where the value does
    // not have the shape of a forward: a missing guest port, an unknown protocol, a sign before
    // the number, a host name as guest address.
    const std::string forms =
        " is not hostfwd=tcp|udp:HOSTPORT-GUESTPORT nor "
        "hostfwd=tcp|udp:[127.0.0.1]:HOSTPORT-[GUESTADDR]:GUESTPORT\n";
    // Expected where the shape is right but a number is not. The two sides differ at zero:
    // tcp:0-23 is accepted in the test above, while tcp:8080-0 is out of range.
    const std::string range = " (ports are 1 to 65535; host port 0 picks a free one)\n";
    // Also the answer to "pty:", so a colon with no link after it is not taken for a plain pty.
    const std::string com_forms = " is not stdio, pty, pty:LINK, tcp:127.0.0.1:PORT, unix:PATH, "
                                  "window, none or a device path\n";
    // The prefix is left out of the rows and added in the loop. Messages keep their newline
    // because the comparison covers the whole of stderr.
    struct {
        std::vector<std::string> arguments;
        std::string message;  // after "devsim: "
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus' (try --help)\n"},
        {{"-x"}, "unknown option '-x' (try --help)\n"},
        {{"--com2", "pty"}, "unknown option '--com2' (try --help)\n"},  // the build has COM1 alone
        {{"--headless=yes"}, "option '--headless' takes no value\n"},
        {{"--play=1"}, "option '--play' takes no value\n"},
        {{"--ticks"}, "option '--ticks' needs a value\n"},
        {{"--headless", "--dir"}, "option '--dir' needs a value\n"},
        {{"extra"}, "unexpected argument 'extra' (try --help)\n"},
        {{"extra", "--headless"}, "unexpected argument 'extra' (try --help)\n"},
        {{"--dir", temp.file("none")}, "--dir: '" + temp.file("none") + "' is not a directory\n"},
        {{"--dir", file}, "--dir: '" + file + "' is not a directory\n"},
        {{"--speed", "warp"}, "--speed: 'warp' is neither realtime, ticking, fast nor paused\n"},
        {{"--speed", ""}, "--speed: '' is neither realtime, ticking, fast nor paused\n"},
        {{"--speed", "paused"},
         "--speed paused: without --monitor nothing would ever run the device\n"},
        {{"--ticks", "0"}, "--ticks: '0' is not a positive whole number\n"},
        {{"--ticks", "12x"}, "--ticks: '12x' is not a positive whole number\n"},
        {{"--ticks", "-1"}, "--ticks: '-1' is not a positive whole number\n"},
        {{"--ticks", " -1"}, "--ticks: ' -1' is not a positive whole number\n"},
        {{"--ticks", "+5"}, "--ticks: '+5' is not a positive whole number\n"},
        {{"--ticks", ""}, "--ticks: '' is not a positive whole number\n"},
        {{"--ticks", "18446744073709551616"},
         "--ticks: '18446744073709551616' is not a positive whole number\n"},
        {{"--net", "bogus"}, "--net: 'bogus': neither user, pcap nor none\n"},
        {{"--net", "pcapx"}, "--net: 'pcapx': neither user, pcap nor none\n"},
        {{"--net", "pcap:"}, "--net: 'pcap:': no interface name after 'pcap:'\n"},
        {{"--net", "user,"},
         "--net: 'user,': '' is neither hostfwd=..., restrict=on|off nor listen=any|loopback\n"},
        {{"--net", "user,restrict=yes"},
         "--net: 'user,restrict=yes': 'restrict=yes' is neither hostfwd=..., restrict=on|off "
         "nor listen=any|loopback\n"},
        {{"--net", "user,listen=0.0.0.0"},
         "--net: 'user,listen=0.0.0.0': 'listen=0.0.0.0' is neither hostfwd=..., "
         "restrict=on|off nor listen=any|loopback\n"},
        {{"--net", "user,hostfwd=tcp:8080"}, "--net: 'user,hostfwd=tcp:8080': 'hostfwd=tcp:8080'" + forms},
        {{"--net", "user,hostfwd=sctp:1-2"}, "--net: 'user,hostfwd=sctp:1-2': 'hostfwd=sctp:1-2'" + forms},
        {{"--net", "user,hostfwd=tcp:8080-0"},
         "--net: 'user,hostfwd=tcp:8080-0': 'hostfwd=tcp:8080-0': port out of range: 0" + range},
        {{"--net", "user,hostfwd=tcp:8080-65536"},
         "--net: 'user,hostfwd=tcp:8080-65536': 'hostfwd=tcp:8080-65536': port out of range: "
         "65536" + range},
        {{"--net", "user,hostfwd=udp::99999-:53"},
         "--net: 'user,hostfwd=udp::99999-:53': 'hostfwd=udp::99999-:53': port out of range: "
         "99999" + range},
        {{"--net", "user,hostfwd=tcp:+80-80"}, "--net: 'user,hostfwd=tcp:+80-80': 'hostfwd=tcp:+80-80'" + forms},
        {{"--net", "user,hostfwd=tcp:8080-dev:80"},
         "--net: 'user,hostfwd=tcp:8080-dev:80': 'hostfwd=tcp:8080-dev:80'" + forms},
        {{"--net", "user,hostfwd=tcp:10.0.0.1:8080-80"},
         "--net: 'user,hostfwd=tcp:10.0.0.1:8080-80': 'hostfwd=tcp:10.0.0.1:8080-80': host "
         "address 10.0.0.1: forwards listen on 127.0.0.1 only, so that no other host can reach "
         "the device's ports (--net pcap puts the device on a real network; listen=any, for a "
         "network of the device's own such as a container's, makes every forward listen on "
         "every address)\n"},
        {{"--net", "user,hostfwd=tcp:8080-80,hostfwd=tcp:8080-81"},
         "--net: 'user,hostfwd=tcp:8080-80,hostfwd=tcp:8080-81': host port 8080 is forwarded "
         "twice\n"},
        // An option that takes one value, given twice.
        {{"--dir", dir, "--dir=" + temp.path()},
         "--dir given twice, '" + dir + "' and '" + temp.path() + "': give it once\n"},
        {{"--net", "none", "--net", "user"}, "--net given twice, 'none' and 'user': give it once\n"},
        {{"--speed", "fast", "--speed", "fast"},
         "--speed given twice, 'fast' and 'fast': give it once\n"},
        {{"--com1", "none", "--headless", "--com1", "stdio"},
         "--com1 given twice, 'none' and 'stdio': give it once\n"},
        {{"--ticks", "5", "--ticks", "x"}, "--ticks given twice, '5' and 'x': give it once\n"},
        {{"--monitor", "unix:a", "--monitor", "unix:b"},
         "--monitor given twice, 'unix:a' and 'unix:b': give it once\n"},
        {{"--com1", "stdoi"}, "--com1: 'stdoi'" + com_forms},
        {{"--com1", "pty:"}, "--com1: 'pty:'" + com_forms},
        {{"--com1", "tcp:10.0.0.1:4001"},
         "--com1: 'tcp:10.0.0.1:4001': 10.0.0.1 is not a loopback address: a COM port listens "
         "on 127.0.0.1 only\n"},
        {{"--com1", "tcp:127.0.0.1:65536"},
         "--com1: 'tcp:127.0.0.1:65536': '65536' is not a port number (0 to 65535)\n"},
        {{"--com1", "tcp:4001"}, "--com1: 'tcp:4001': not tcp:127.0.0.1:PORT\n"},
        {{"--com1", "unix:"}, "--com1: 'unix:': no socket path after 'unix:'\n"},
        {{"--com1", long_path},
         "--com1: '" + long_path +
             "': the socket path is longer than a unix socket's 107 characters\n"},
        {{"--pcap-out", ""}, "--pcap-out: the file name is empty\n"},
        {{"--screenshot", ""}, "--screenshot: the file name is empty\n"},
        {{"--record", ""}, "--record: the file name is empty\n"},
        {{"--replay", ""}, "--replay: the file name is empty\n"},
        {{"--record", "a", "--replay", "b"}, "--record and --replay: one or the other\n"},
        {{"--replay-save"}, "--replay-save needs --replay\n"},
        {{"--replay", "a", "--net", "user"}, "--replay takes no live inputs: leave out --net user\n"},
        {{"--replay", "a", "--com1", "pty"}, "--replay takes no live inputs: leave out --com1 pty\n"},
        {{"--play", "--replay", "a"}, "--replay takes no live inputs: leave out --play\n"},
        {{"--record", "a", "--reboot"},
         "a recording holds one run of the device: leave out --reboot\n"},
        {{"--monitor", "bogus"}, "--monitor: 'bogus': neither unix:PATH nor tcp:127.0.0.1:PORT\n"},
        {{"--monitor", "unix:"}, "--monitor: 'unix:': no socket path after 'unix:'\n"},
        {{"--monitor", long_path},
         "--monitor: '" + long_path +
             "': the socket path is longer than a unix socket's 107 characters\n"},
        {{"--monitor", "tcp:127.0.0.1"}, "--monitor: 'tcp:127.0.0.1': not tcp:127.0.0.1:PORT\n"},
        {{"--monitor", "tcp:127.0.0.1:"}, "--monitor: 'tcp:127.0.0.1:': not tcp:127.0.0.1:PORT\n"},
        {{"--monitor", "tcp:127.0.0.1:65536"},
         "--monitor: 'tcp:127.0.0.1:65536': not tcp:127.0.0.1:PORT\n"},
        {{"--monitor", "tcp:127.0.0.1:-1"},
         "--monitor: 'tcp:127.0.0.1:-1': not tcp:127.0.0.1:PORT\n"},
        {{"--monitor", "tcp::80"}, "--monitor: 'tcp::80': not tcp:127.0.0.1:PORT\n"},
        {{"--monitor", "tcp:10.0.0.1:80"},
         "--monitor: 'tcp:10.0.0.1:80': 10.0.0.1 is not a loopback address: the monitor listens "
         "on 127.0.0.1 only\n"},
        {{"--monitor", "tcp:localhost:80"},
         "--monitor: 'tcp:localhost:80': 'localhost' is not an IPv4 address (the monitor listens "
         "on 127.0.0.1)\n"},
    };
    for (const auto &c : cases) {
        const std::string line = command_line(c.arguments);
        Parsed parsed = parse(c.arguments);
        EXPECT_EQ(parsed.result, PARSE_EXIT_USAGE) << line;
        // Equality with all of stderr means one message per refusal: a second complaint, or a
        // usage text after the first, would fail the row.
        EXPECT_EQ(parsed.err, "devsim: " + c.message) << line;
        EXPECT_EQ(parsed.out, "") << line;
    }
}

// Help and version end the parse where they stand, also inside a cluster of
// short options, and the next parse starts afresh.
TEST(Options, HelpAndVersionEndTheParse)
{
    // The begins text tells which of the two was printed, since neither is the start of the other:
    // -Vh has to give the version and -hV the help. The rows with --bogus and extra show that what
    // follows is not even refused.
    const struct {
        std::vector<std::string> arguments;
        const char *begins;
    } cases[] = {
        {{"--help"}, "Usage: devsim [OPTION]...\n"},
        {{"-h", "--bogus"}, "Usage: devsim [OPTION]...\n"},
        {{"--version"}, "devsim "},
        {{"-Vh"}, "devsim "},
        {{"-hV"}, "Usage: devsim [OPTION]...\n"},
        {{"--ticks", "5", "-V", "extra"}, "devsim "},
    };
    for (const auto &c : cases) {
        const std::string line = command_line(c.arguments);
        Parsed parsed = parse(c.arguments);
        EXPECT_EQ(parsed.result, PARSE_EXIT_OK) << line;
        // Searching backwards from position 0 can match only at position 0, so this tests how the
        // output starts without scanning the rest.
        EXPECT_EQ(parsed.out.rfind(c.begins, 0), 0u) << line << ": " << parsed.out;
        EXPECT_EQ(parsed.err, "") << line;
        // A parse that stops inside -Vh leaves a letter unread. If the parser kept its place
        // between calls, this --headless would be misread or skipped.
        Parsed next = parse({"--headless"});
        EXPECT_EQ(next.result, PARSE_RUN) << "after " << line << ": " << next.err;
        EXPECT_EQ(changes(next.options), "headless") << "after " << line;
    }
    // The help has to agree with the ports of the build: --com1 is listed with its forms and
    // --com2 is absent, just as the parser refuses --com2 as unknown.
    Parsed help = parse({"--help"});
    EXPECT_NE(help.out.find(
                  "  --com1 stdio|pty[:LINK]|tcp:127.0.0.1:PORT|unix:PATH|window|DEVICE|none\n"),
              std::string::npos);
    EXPECT_EQ(help.out.find("--com2"), std::string::npos);
    // The text names the 112-pin package with no build switch around it, so this check holds only
    // in a build for that package.
    EXPECT_NE(parse({"-V"}).out.find(" (112-pin package, revision "), std::string::npos);
}

}  // namespace
