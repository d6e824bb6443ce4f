// The command line of devsim.
#ifndef FRONTEND_OPTIONS_H
#define FRONTEND_OPTIONS_H

#include <cstdint>
#include <map>
#include <string>

#include "frontend/monitor.h"
#include "sim/com_bridge.h"
#include "sim/net_bridge.h"

struct HostOptions {
    bool headless = false;
    bool fast = false;          // --speed fast: ticks back to back
    bool paused = false;        // --speed paused: ticks when the monitor steps
    bool ticking = false;       // --speed ticking: real time, waking for every tick
    uint64_t ticks = 0;         // --ticks N; 0 runs until stopped
    std::string directory = ".";
    std::string screenshot;     // --screenshot FILE: the board as PNG at the end
    double screenshot_scale = 1;  // --screenshot-scale S: image pixels per board pixel
    // The endpoint of each COM port character the build uses (--comN).
    std::map<char, ComEndpoint> com;
    NetOptions net;             // --net
    std::string pcap_out;       // --pcap-out FILE; empty: no recording
    bool play = false;          // --play: ethernet.eth is played back from the start
    bool quiet = false;         // --quiet: no start banner
    bool reboot = false;        // --reboot: a device reset starts the device again
    int package_pins = 0;       // the program's device package, for the banner
    std::string headless_reason;  // why a run without --headless has no window
    MonitorAddress monitor;     // --monitor unix:PATH|tcp:127.0.0.1:PORT
    std::string record;         // --record FILE: every input and a digest of the outputs
    std::string replay;         // --replay FILE: the recorded inputs instead of live ones
    bool replay_save = false;   // --replay-save: a replay writes the flash image at the end
};

// Parses the value of --net; false with the reason in error.
bool options_parse_net(const char *text, NetOptions &net, std::string &error);

// The scales a screenshot can be taken at (--screenshot-scale, the
// monitor's screenshot).
#define SCREENSHOT_SCALE_MIN 0.25
#define SCREENSHOT_SCALE_MAX 8.0
// A scale from text such as "2" or "1.5"; false when it is none or out of
// range.
bool options_parse_scale(const char *text, double &scale);

enum ParseResult { PARSE_RUN, PARSE_EXIT_OK, PARSE_EXIT_USAGE };

// Parses argv into options. Prints help, the version or a message naming a
// bad option itself; the result says whether to run or exit.
ParseResult options_parse(int argc, char **argv, HostOptions &options);

#endif
