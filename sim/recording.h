// Recording and replaying a run: every input that reaches the device, at the
// point of the device's time where it took it, and a digest of what the
// device put out in each tick.
//
// The point of an input is (tick, steps): the number of ticks the device
// took so far and the steps run since the last of them, whichever thread ran
// them. A step is a scheduling pass or the tick's report (building it paces
// the UARTs, whose interrupts the firmware sees). Every input and every step
// happens under the device lock, so this pair names exactly where the
// firmware saw an input. A replay runs the recorded steps after each tick (a
// frame arriving between ticks brings passes of its own) and applies each
// input at its point.
#ifndef SIM_RECORDING_H
#define SIM_RECORDING_H

#include <cstdint>
#include <string>
#include <vector>

// The file format; a file of another version is refused.
#define RECORDING_FORMAT_VERSION 1

// The scheduling passes a tick runs before its report when no frame brings
// more.
enum { RECORDING_TICK_PASSES = 10 };
// The report_at of a tick without a report (the start, a tick that ended the
// device).
#define RECORDING_NO_REPORT UINT32_MAX

enum RecordingInputKind : uint8_t {
    RECORDING_FRAME = 1,  // a frame offered to the Ethernet controller
    RECORDING_UART = 2,   // bytes into a UART (channel)
    RECORDING_KEYS = 3,   // the keypad matrix: one byte per key, 0 or 1
    RECORDING_PIN = 4,    // a pin driven from outside: port, pin index, action
};

enum RecordingOutputKind : uint8_t {
    OUTPUT_FRAME,  // a frame the device sent
    OUTPUT_UART,   // a byte out of a UART
    OUTPUT_LCD,    // a nibble clocked into the LCD
    OUTPUT_FLASH,  // a flash program or erase command carried out
    OUTPUT_KINDS
};

// What a recording says about the run it comes from.
struct RecordingHeader {
    std::string program;   // the version of devsim that made it
    uint8_t package_pins = 0;
    uint32_t seed = 0;     // the run's seed (sim_run_seed)
    std::vector<uint8_t> flash;  // the flash window as it was loaded at start
    std::string options;   // the command line that shaped the run, for people
};

struct RecordingInput {
    uint32_t tick, steps;
    uint8_t kind, channel;
    std::vector<uint8_t> bytes;
};

// A tick whose steps differ from the usual: how many ran before the next
// tick, and after how many the tick's report was built.
struct RecordingShape {
    uint32_t tick, steps, report_at;
};

struct RecordingDigest {
    uint32_t tick;
    uint32_t count[OUTPUT_KINDS];
    uint32_t hash[OUTPUT_KINDS];
};

// A whole recording in memory, in the order of the device's time.
struct Recording {
    RecordingHeader header;
    std::vector<RecordingInput> inputs;
    std::vector<RecordingShape> shapes;
    std::vector<RecordingDigest> digests;
    uint32_t ticks = 0;      // SIM_TICK events the device took, the last perhaps its end
    int32_t end_result = 0;  // 0, or the reset or watchdog result of the last tick
};

// Reads a recording; false with the reason (a truncated file, another
// format version) in error.
bool recording_read(const std::string &path, Recording &recording, std::string &error);

// From now on every input, pass and output is written to path; false with
// the reason in error when the file cannot be made. The header is written
// when the device has loaded its flash image.
bool recording_begin(const std::string &path, const RecordingHeader &header, std::string &error);
// From now on the device takes the recording's inputs alone (live inputs are
// dropped), from its flash image and with its seed. save: the flash image is
// written at the end as in a normal run.
void replay_begin(Recording &&recording, bool save);
bool replay_active();

// --- the device's side, all under the device lock (sim/sim_event.cpp) ------
// An input reached the device; false when it must be dropped (a live input
// during a replay).
bool recording_input(uint8_t kind, uint8_t channel, const uint8_t *bytes, uint32_t length);
// A step (a scheduling pass, the report) ended.
void recording_step_done();
// Before a tick: the previous tick's passes and inputs are complete (a
// replay runs what is left of them) and its outputs are checked. Non-zero
// (SIM_RESULT_DIVERGED) when a replay's outputs differ from the recording's.
int32_t recording_tick_begin();
// The tick interrupt ran (or the firmware started, for tick 0).
void recording_ticked();
// The passes the tick runs before its report.
uint32_t recording_tick_passes();
// The tick's report is built now.
void recording_reported();
// The tick ended the device (reset or watchdog); a replay checks it ended
// the same way at the same tick.
int32_t recording_device_ended(int32_t result);
// The device put something out.
void recording_output(uint8_t kind, const uint8_t *bytes, uint32_t length);
// The flash window was loaded from the image file: a recording keeps it, a
// replay puts the recorded one in its place.
void recording_flash_loaded(uint8_t *window, uint32_t size);
// Whether the flash image file may be written at the end.
bool recording_flash_may_save();
// The run ends: a recording is completed and closed, a replay checks what is
// left and says whether it matched. 0, SIM_RESULT_DIVERGED, or
// SIM_RESULT_NOT_RECORDED when the file could not be written whole.
int32_t recording_end();

#endif
