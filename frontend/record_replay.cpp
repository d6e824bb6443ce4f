/*
 * Prepares a run to be recorded or replayed. Recording opens the output with a header that tells
 * which program, package and command line made it; replaying reads such a file, compares its
 * header with this program and changes the options in place to suit, so the host must start from
 * the options as they stand afterwards. A replay name takes precedence: with one given, the record
 * option is not looked at.
 */
#include "frontend/record_replay.h"

#include <cstdio>

#include "revision.h"
#include "sim/pin_tables.h"
#include "sim/recording.h"

// Both written into new headers and compared on replay, so a change to this format makes earlier
// recordings draw the warning below.
static std::string program_version()
{
    return std::string("devsim ") + DEVSIM_VERSION + " (revision " + DEVSIM_REVISION + ")";
}

// The command line as typed, for the person reading a recording's header.
static std::string command_line(int argc, char **argv)
{
    std::string text;
    // Starts at 1 to leave out the program's name. Arguments are joined without quoting, so one
    // argument "a b" reads like two.
    for (int i = 1; i < argc; i++)
        text += std::string(i > 1 ? " " : "") + argv[i];
    return text;
}

static bool replay_setup(HostOptions &options)
{
    Recording recording;
    std::string error;
    if (!recording_read(options.replay, recording, error)) {
        fprintf(stderr, "devsim: --replay: %s %s\n", options.replay.c_str(), error.c_str());
        return false;
    }
    const RecordingHeader &header = recording.header;
    // A different pin package refuses the replay, while a different program version further down
    // only warns.
    if (header.package_pins != pin_package) {
        fprintf(stderr,
                "devsim: --replay: %s was recorded with the %u-pin package; this program "
                "simulates the %d-pin one\n",
                options.replay.c_str(), header.package_pins, pin_package);
        return false;
    }
    if (header.program != program_version())
        fprintf(stderr,
                "devsim: --replay: %s was recorded by %s; this is %s: where the firmware "
                "differs, the replay diverges\n",
                options.replay.c_str(), header.program.c_str(), program_version().c_str());
    if (!options.quiet)
        fprintf(stderr, "devsim: replaying %s: %u ticks recorded with the options '%s'\n",
                options.replay.c_str(), recording.ticks, header.options.c_str());
    // Replaced whole, so nothing given with --net or --com remains.
    options.net = NetOptions();
    options.net.kind = NET_NONE;
    for (auto &port : options.com)
        port.second = ComEndpoint();
    // Zero ticks means no limit was given. With 500 ticks recorded, 0 or 800 becomes 500 and 200
    // stays 200.
    if (recording.ticks && (!options.ticks || options.ticks > recording.ticks))
        options.ticks = recording.ticks;
    // The move gives the recording away, and header refers into it: neither may be read after
    // this.
    replay_begin(std::move(recording), options.replay_save);
    return true;
}

bool record_replay_setup(HostOptions &options, int argc, char **argv)
{
    if (!options.replay.empty())
        return replay_setup(options);
    if (options.record.empty())
        return true;
    RecordingHeader header;
    header.program = program_version();
    header.package_pins = (uint8_t)pin_package;
    header.options = command_line(argc, argv);
    std::string error;
    if (!recording_begin(options.record, header, error)) {
        fprintf(stderr, "devsim: --record: cannot write %s: %s\n", options.record.c_str(),
                error.c_str());
        return false;
    }
    return true;
}
