// The recording file and the two ends of it: the recorder, which writes each
// input, each tick that did not run the usual steps and each tick's output
// digest as the device takes them, and the replayer, which feeds them back
// at the same points and compares the digests.
//
// The file: "DEVSIMRC" and the format version (4 bytes, little-endian), then
// one zlib stream of the header and the records, each a type byte and
// unsigned LEB128 numbers. Every record starts with the ticks since the
// previous record, so a run of quiet ticks costs nothing; the stream takes
// what the frames of a busy run repeat. The device's thread only appends to
// a buffer; a writer thread of the recording compresses and writes it.
#include "sim/recording.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <zlib.h>

#include "base/flash_map.h"
#include "sim/pcap_out.h"
#include "sim/peripherals.h"
#include "sim/run_seed.h"
#include "sim/sim_event.h"
#include "sim/sim_hooks.h"

namespace {

const char magic[8] = {'D', 'E', 'V', 'S', 'I', 'M', 'R', 'C'};

// These numbers are stored in the file, so a changed number or field order needs a new
// RECORDING_FORMAT_VERSION. Each record's fields must be read in read_records in the order they
// are put.
enum RecordType : uint8_t {
    RECORD_INPUT = 1,   // ticks, steps, kind, channel, length, bytes
    RECORD_SHAPE = 2,   // ticks, steps, report_at + 1 (0: no report)
    RECORD_DIGEST = 3,  // ticks, kinds mask, then per kind: count, 4-byte hash
    RECORD_END = 4,     // ticks, the end (0, reset, watchdog)
};

enum Mode { MODE_OFF, MODE_RECORD, MODE_REPLAY };

const char *const output_names[OUTPUT_KINDS] = {"frames sent", "UART output", "LCD writes",
                                                "flash writes"};

// The 32-bit FNV-1a constants. FNV_OFFSET is also the hash of a kind without output, on the
// recording and the replaying side alike.
const uint32_t FNV_OFFSET = 2166136261u, FNV_PRIME = 16777619u;

struct Outputs {
    uint32_t count[OUTPUT_KINDS];
    uint32_t hash[OUTPUT_KINDS];
};

// The device's side of a recording or replay, set back to its defaults when either begins. The
// writer thread touches none of it: blocks reach that thread through the queue in writer.
struct State {
    Mode mode = MODE_OFF;
    uint32_t tick = 0;   // ticks taken
    uint32_t steps = 0;  // steps since then
    uint32_t report_at = RECORDING_NO_REPORT;
    Outputs outputs;     // of the tick going on
    uint64_t outputs_total = 0;
    bool device_ended = false;
    int32_t end_result = 0;  // how the device ended
    // Recording.
    std::vector<uint8_t> buffer;  // records not yet handed to the writer
    // Records hold tick differences, and this is the tick they are counted from.
    uint32_t written_tick = 0;    // of the last record written
    bool header_written = false;
    RecordingHeader header;
    // Replay.
    Recording recording;
    // Cursors into the recording's lists. They move only forward during a replay, so each list
    // must be in tick order.
    size_t next_input = 0, next_shape = 0, next_digest = 0;
    bool save = false;
    int32_t diverged = 0;
} state;

// Compresses and writes the blocks of records the device hands over.
struct Writer {
    FILE *file = nullptr;
    std::string path;
    z_stream zip = {};
    std::thread thread;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<uint8_t>> blocks;  // lock
    bool finishing = false;                   // lock
    bool failed = false;                      // the writer's until it is joined

    // A program that ends without the end of the run (a set-up error after
    // the recording was opened) leaves a file that is refused as truncated.
    ~Writer()
    {
        // Not joinable means that no recording was started or that writer_stop has already joined
        // the thread. A thread still joinable here must be joined, because destroying it would
        // terminate the program.
        if (!thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> hold(lock);
            finishing = true;
        }
        changed.notify_all();
        thread.join();
    }
} writer;

// Blocks waiting at most: a writer that falls behind holds the device back
// rather than the memory growing without bound.
const size_t WRITER_BLOCKS_MAX = 64;
const size_t BLOCK_SIZE = 65536;

// Called on the writer thread, and by writer_stop after the join, so the two never touch failed at
// once. Only the first failure is told.
void writer_failed()
{
    if (writer.failed)
        return;
    writer.failed = true;
    fprintf(stderr, "devsim: --record: cannot write %s: %s; the recording is incomplete\n",
            writer.path.c_str(), strerror(errno));
}

// Deflates one block and writes what comes out. A completely filled output buffer means zlib may
// hold more, so the loop goes round again; with finish it also goes on until the stream's end is
// out. After a failed write the blocks are still deflated and dropped, which keeps the queue
// draining, so the device does not wait forever in writer_hand.
void writer_compress(const std::vector<uint8_t> &block, bool finish)
{
    z_stream &z = writer.zip;
    z.next_in = const_cast<uint8_t *>(block.data());
    z.avail_in = (uInt)block.size();
    uint8_t out[BLOCK_SIZE];
    int status;
    do {
        z.next_out = out;
        z.avail_out = sizeof out;
        status = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
        size_t made = sizeof out - z.avail_out;
        if (made && !writer.failed && fwrite(out, 1, made, writer.file) != made)
            writer_failed();
    } while (z.avail_out == 0 || (finish && status == Z_OK));
}

// The writer thread's loop: it takes one block under the lock, then compresses it with the lock
// released so the device can go on queueing.
void writer_run()
{
    for (;;) {
        std::vector<uint8_t> block;
        bool finish;
        {
            std::unique_lock<std::mutex> hold(writer.lock);
            writer.changed.wait(hold, [] { return !writer.blocks.empty() || writer.finishing; });
            if (!writer.blocks.empty()) {
                block = std::move(writer.blocks.front());
                writer.blocks.pop_front();
            }
            // True only for the last block: with finishing set and two blocks queued, the first
            // round gives false and the second true. If nothing was queued, an empty block still
            // goes through to end the stream.
            finish = writer.finishing && writer.blocks.empty();
        }
        // A slot is free now, which writer_hand may be waiting for. Both sides wait on the same
        // condition variable.
        writer.changed.notify_all();
        writer_compress(block, finish);
        if (finish)
            return;
    }
}

// Moves the block into the queue, waiting while the queue is full, and gives the caller an empty
// buffer in its place.
void writer_hand(std::vector<uint8_t> &block)
{
    std::unique_lock<std::mutex> hold(writer.lock);
    writer.changed.wait(hold, [] { return writer.blocks.size() < WRITER_BLOCKS_MAX; });
    writer.blocks.push_back(std::move(block));
    block = std::vector<uint8_t>();
    // The buffer is handed over only after a record has taken it to BLOCK_SIZE or past it, so the
    // spare 4096 bytes save a reallocation when that last record is small.
    block.reserve(BLOCK_SIZE + 4096);
    writer.changed.notify_all();
}

// The last block, the end of the stream, the file closed: true when all of
// it was written.
bool writer_stop(std::vector<uint8_t> &last)
{
    // Queued before finishing is set: the other way round the thread could see an empty queue, end
    // the stream and leave this block unwritten.
    writer_hand(last);
    {
        std::lock_guard<std::mutex> hold(writer.lock);
        writer.finishing = true;
    }
    writer.changed.notify_all();
    // From here on the zlib stream, the file and the failed flag belong to the calling thread.
    writer.thread.join();
    deflateEnd(&writer.zip);
    // fclose writes out what stdio still buffers, so a full disk may show only here.
    bool closed = fclose(writer.file) == 0;
    writer.file = nullptr;
    if (!closed)
        writer_failed();
    return !writer.failed;
}

void outputs_clear(Outputs &o)
{
    for (int k = 0; k < OUTPUT_KINDS; k++) {
        o.count[k] = 0;
        o.hash[k] = FNV_OFFSET;
    }
}

// --- writing ----------------------------------------------------------------

void put_byte(uint8_t byte)
{
    state.buffer.push_back(byte);
}

// Unsigned LEB128: seven bits a byte, lowest first, with the top bit set while more follow. 300
// becomes AC 02: its low seven bits are 2C, the top bit makes that AC, and 300 >> 7 is 2.
void put_number(uint64_t value)
{
    while (value >= 0x80) {
        put_byte((uint8_t)(value | 0x80));
        value >>= 7;
    }
    put_byte((uint8_t)value);
}

// Four fixed bytes, low byte first, for seeds, hashes and the end result. Hashes are spread over
// all 32 bits, and as LEB128 most would take five bytes.
void put_u32(uint32_t value)
{
    for (int i = 0; i < 4; i++)
        put_byte((uint8_t)(value >> 8 * i));
}

void put_bytes(const uint8_t *bytes, size_t length)
{
    put_number(length);
    state.buffer.insert(state.buffer.end(), bytes, bytes + length);
}

void put_text(const std::string &text)
{
    put_bytes((const uint8_t *)text.data(), text.size());
}

// Hands the records over in blocks of 64 KiB.
void record_done()
{
    // Called after whole records, so no record is split between blocks. A block can be larger than
    // BLOCK_SIZE: 65,530 bytes waiting and a record of 100 make one of 65,630.
    if (state.buffer.size() >= BLOCK_SIZE)
        writer_hand(state.buffer);
}

// Written with the first record rather than in recording_begin, so that recording_flash_loaded can
// still supply the image the device started from. Without one, the flash window is taken as it
// stands now. recording_read expects the fields in this order.
void put_header()
{
    put_text(state.header.program);
    put_byte(state.header.package_pins);
    put_u32(sim_run_seed());
    if (state.header.flash.empty())
        state.header.flash.assign(sim_flash + FLASH_WINDOW_START, sim_flash + FLASH_WINDOW_END);
    put_bytes(state.header.flash.data(), state.header.flash.size());
    put_text(state.header.options);
    state.header_written = true;
}

// Starts a record at the current tick.
void record_start(RecordType type)
{
    if (!state.header_written)
        put_header();
    put_byte(type);
    // After a record at tick 10, one at tick 12 stores 2, and a second one at tick 12 stores 0.
    put_number(state.tick - state.written_tick);
    state.written_tick = state.tick;
}

// Whether a tick can go without a shape record. Tick 0 is the time before the first tick, with no
// steps and no report. replay_shape fills in these same values for a tick without a record, so the
// two must change together.
bool shape_usual(uint32_t tick, uint32_t steps, uint32_t report_at)
{
    if (tick == 0)
        return steps == 0 && report_at == RECORDING_NO_REPORT;
    return steps == RECORDING_TICK_PASSES + 1 && report_at == RECORDING_TICK_PASSES;
}

// The tick going on is over: its steps when unusual, its outputs when any.
void record_tick_end()
{
    if (!shape_usual(state.tick, state.steps, state.report_at)) {
        record_start(RECORD_SHAPE);
        put_number(state.steps);
        // Shifted by one so that 0 can stand for no report: a report after 3 steps is stored as 4.
        // The sum is made in 64 bits so it cannot wrap to 0.
        put_number(state.report_at == RECORDING_NO_REPORT ? 0 : (uint64_t)state.report_at + 1);
    }
    // Bit k stands for output kind k, so output of kinds 0 and 2 alone gives 5. A tick without
    // output writes no digest, and the replay takes the missing record as zero counts.
    uint8_t mask = 0;
    for (int k = 0; k < OUTPUT_KINDS; k++)
        if (state.outputs.count[k])
            mask |= (uint8_t)(1u << k);
    if (mask) {
        record_start(RECORD_DIGEST);
        put_byte(mask);
        for (int k = 0; k < OUTPUT_KINDS; k++) {
            if (!(mask & 1u << k))
                continue;
            put_number(state.outputs.count[k]);
            put_u32(state.outputs.hash[k]);
        }
    }
    record_done();
}

// --- reading ----------------------------------------------------------------

struct Reader {
    // A cursor over the unpacked records. Each read returns false when it fails, and ok then stays
    // false, so a caller can make several reads and test it once. at never passes the end of data.
    const std::vector<uint8_t> &data;
    size_t at;
    bool ok;

    bool byte(uint8_t &value)
    {
        if (at >= data.size())
            return ok = false;
        value = data[at++];
        return true;
    }
    bool number(uint64_t &value)
    {
        value = 0;
        // Ten groups of seven bits cover 64 bits; a number that has not ended by its tenth byte is
        // refused.
        for (int shift = 0; shift < 64; shift += 7) {
            uint8_t b;
            if (!byte(b))
                return false;
            value |= (uint64_t)(b & 0x7F) << shift;
            if (!(b & 0x80))
                return true;
        }
        return ok = false;
    }
    bool number32(uint32_t &value)
    {
        uint64_t v;
        if (!number(v) || v > UINT32_MAX)
            return ok = false;
        value = (uint32_t)v;
        return true;
    }
    bool u32(uint32_t &value)
    {
        value = 0;
        for (int i = 0; i < 4; i++) {
            uint8_t b;
            if (!byte(b))
                return false;
            value |= (uint32_t)b << 8 * i;
        }
        return true;
    }
    bool bytes(std::vector<uint8_t> &value, size_t limit)
    {
        uint64_t length;
        // Compared with the bytes left instead of adding length to at, a sum that a huge length
        // from a damaged file could overflow.
        if (!number(length) || length > limit || length > data.size() - at)
            return ok = false;
        value.assign(data.begin() + (long)at, data.begin() + (long)(at + length));
        at += length;
        return true;
    }
    bool text(std::string &value)
    {
        std::vector<uint8_t> raw;
        if (!bytes(raw, 4096))
            return false;
        value.assign(raw.begin(), raw.end());
        return true;
    }
};

bool read_file(const std::string &path, std::vector<uint8_t> &data, std::string &error)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) {
        error = std::string("cannot be read: ") + strerror(errno);
        return false;
    }
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        data.insert(data.end(), chunk, chunk + got);
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart and
    // has to be asked before the file is closed.
    bool failed = ferror(file);
    fclose(file);
    if (failed)
        error = "cannot be read";
    return !failed;
}

// The zlib stream from at to the end of data; a stream that stops short
// is a truncated file.
bool inflate_all(const std::vector<uint8_t> &data, size_t at, std::vector<uint8_t> &out,
                 std::string &error)
{
    z_stream z = {};
    if (inflateInit(&z) != Z_OK) {
        error = "cannot be unpacked (zlib)";
        return false;
    }
    z.next_in = const_cast<uint8_t *>(data.data() + at);
    z.avail_in = (uInt)(data.size() - at);
    uint8_t chunk[65536];
    int status;
    // All the input is offered at once, so inflate returns Z_OK while it gets on, Z_STREAM_END at
    // the proper end, and Z_BUF_ERROR when the input runs out first.
    do {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        status = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    } while (status == Z_OK);
    // Input left over after the stream's end means that something was appended to the file.
    bool rest = z.avail_in != 0;
    inflateEnd(&z);
    if (status != Z_STREAM_END && status != Z_BUF_ERROR) {
        error = "is damaged: " + std::string(z.msg ? z.msg : "its records cannot be unpacked");
        return false;
    }
    if (status == Z_BUF_ERROR) {
        error = "is truncated: it ends at byte " + std::to_string(data.size()) +
                " before the end of the run (did the recording devsim end abruptly?)";
        return false;
    }
    if (rest) {
        error = "goes on after its end";
        return false;
    }
    return true;
}

// Turns the records into the three lists of the recording, adding up the tick differences as it
// goes. Success needs an end record with nothing after it. A read that fails leaves the loop and
// is told as truncation; the other errors return with their own text.
bool read_records(Reader &in, Recording &r, std::string &error)
{
    uint32_t tick = 0;
    for (;;) {
        uint8_t type;
        uint32_t ticks;
        // Added in 64 bits, so a sum past the 32-bit tick counter is seen instead of wrapping.
        if (!in.byte(type) || !in.number32(ticks) || tick + (uint64_t)ticks > UINT32_MAX)
            break;
        tick += ticks;
        if (type == RECORD_INPUT) {
            RecordingInput input;
            input.tick = tick;
            if (!in.number32(input.steps) || !in.byte(input.kind) || !in.byte(input.channel) ||
                !in.bytes(input.bytes, 65535))
                break;
            if (input.kind < RECORDING_FRAME || input.kind > RECORDING_PIN) {
                error = "holds an input of an unknown kind";
                return false;
            }
            r.inputs.push_back(std::move(input));
        } else if (type == RECORD_SHAPE) {
            RecordingShape shape;
            shape.tick = tick;
            uint32_t report;
            if (!in.number32(shape.steps) || !in.number32(report))
                break;
            shape.report_at = report == 0 ? RECORDING_NO_REPORT : report - 1;
            r.shapes.push_back(shape);
        } else if (type == RECORD_DIGEST) {
            RecordingDigest digest = {};
            digest.tick = tick;
            uint8_t mask;
            if (!in.byte(mask))
                break;
            for (int k = 0; k < OUTPUT_KINDS && in.ok; k++) {
                // A kind whose bit is not set keeps count 0 and this hash, which is what
                // outputs_clear gives a tick without output.
                digest.hash[k] = FNV_OFFSET;
                if (mask & 1u << k)
                    in.number32(digest.count[k]) && in.u32(digest.hash[k]);
            }
            if (!in.ok)
                break;
            r.digests.push_back(digest);
        } else if (type == RECORD_END) {
            uint32_t end;
            if (!in.u32(end))
                break;
            r.ticks = tick;
            r.end_result = (int32_t)end;
            if (in.at != in.data.size()) {
                error = "goes on after its end record";
                return false;
            }
            return true;
        } else {
            error = "holds a record of an unknown type (damaged?)";
            return false;
        }
    }
    error = "is truncated: it ends at byte " + std::to_string(in.data.size()) +
            " without the end of the run (did the recording devsim end abruptly?)";
    return false;
}

// --- replaying --------------------------------------------------------------

void apply_input(const RecordingInput &input)
{
    // Hands the input straight to the register model. It cannot go through recording_input, which
    // turns input away during a replay.
    const uint8_t *bytes = input.bytes.data();
    switch (input.kind) {
    case RECORDING_FRAME:
        // --pcap-out of a replay holds the frames in, as the recording run's did.
        pcap_out_record(bytes, (uint32_t)input.bytes.size());
        // read_records limits an input to 65,535 bytes, so the length fits 16 bits.
        sim_emac_receive(bytes, (uint16_t)input.bytes.size());
        break;
    case RECORDING_UART:
        if (input.channel < SIM_UART_COUNT)
            sim_uart_receive(input.channel, bytes, (uint16_t)input.bytes.size());
        break;
    case RECORDING_KEYS:
        // A shorter list sets only the first keys and leaves the others as they are.
        for (size_t i = 0; i < SIM_KEY_COUNT && i < input.bytes.size(); i++)
            sim_keypad_matrix[i] = bytes[i];
        sim_keypad_rows_changed = 1;
        break;
    case RECORDING_PIN:
        // The three bytes are port, pin index and action; an input of another length is dropped.
        if (input.bytes.size() == 3 && bytes[0] < SIM_PORT_COUNT)
            sim_port_input(bytes[0], bytes[1], bytes[2]);
        break;
    }
}

// Every input recorded at or before the current point.
void apply_inputs()
{
    const std::vector<RecordingInput> &inputs = state.recording.inputs;
    while (state.next_input < inputs.size()) {
        const RecordingInput &input = inputs[state.next_input];
        // At tick 5 after 2 steps, inputs for (5, 2) or (4, 9) are due and one for (5, 3) waits.
        // Stopping at the first that is not due relies on the order recording_read sorts them
        // into.
        if (input.tick > state.tick || (input.tick == state.tick && input.steps > state.steps))
            return;
        // Moved on before the input is applied, so that a call back into apply_inputs during
        // delivery would not apply it twice.
        state.next_input++;
        apply_input(input);
    }
}

// The recorded or usual shape of the current tick. The cursor passes over earlier ticks only, so
// recording_tick_passes and replay_tick_end can both ask within one tick and get the same answer.
RecordingShape replay_shape()
{
    const std::vector<RecordingShape> &shapes = state.recording.shapes;
    while (state.next_shape < shapes.size() && shapes[state.next_shape].tick < state.tick)
        state.next_shape++;
    if (state.next_shape < shapes.size() && shapes[state.next_shape].tick == state.tick)
        return shapes[state.next_shape];
    if (state.tick == 0)
        return RecordingShape{0, 0, RECORDING_NO_REPORT};
    return RecordingShape{state.tick, RECORDING_TICK_PASSES + 1, RECORDING_TICK_PASSES};
}

// Says where and how the runs differ and keeps the result in state.diverged. Once that is set no
// more ticks are compared, and recording_end returns it.
int32_t diverge(const std::string &what)
{
    fprintf(stderr, "devsim: replay diverged at tick %u: %s\n", state.tick, what.c_str());
    state.diverged = SIM_RESULT_DIVERGED;
    return state.diverged;
}

std::string hex32(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "%08x", value);
    return text;
}

// The tick going on is over in the replay: what is left of its steps and
// inputs runs, and its outputs are compared with the recording's.
int32_t replay_tick_end()
{
    RecordingShape shape = replay_shape();
    // The recording may have run more steps in this tick than the replay has so far.
    // recording_step_done counts each one, which ends the loop, and applies the inputs due after
    // it.
    while (!state.device_ended && state.steps < shape.steps && sim_firmware) {
        sim_firmware->schedule();
        recording_step_done();
    }
    // Needed for a tick without steps, such as tick 0, where no recording_step_done has applied
    // the inputs.
    apply_inputs();
    const std::vector<RecordingDigest> &digests = state.recording.digests;
    // Stands for a tick without a digest record: no output is expected, and any output in the
    // replay is a divergence.
    RecordingDigest expected = {};
    for (int k = 0; k < OUTPUT_KINDS; k++)
        expected.hash[k] = FNV_OFFSET;
    while (state.next_digest < digests.size() && digests[state.next_digest].tick < state.tick)
        state.next_digest++;
    if (state.next_digest < digests.size() && digests[state.next_digest].tick == state.tick)
        expected = digests[state.next_digest];
    for (int k = 0; k < OUTPUT_KINDS; k++) {
        if (expected.count[k] == state.outputs.count[k] &&
            expected.hash[k] == state.outputs.hash[k])
            continue;
        std::string what = std::string(output_names[k]) + ": the recording has " +
                           std::to_string(expected.count[k]);
        if (expected.count[k])
            what += " (digest " + hex32(expected.hash[k]) + ")";
        what += ", the replay " + std::to_string(state.outputs.count[k]);
        if (state.outputs.count[k])
            what += " (digest " + hex32(state.outputs.hash[k]) + ")";
        return diverge(what);
    }
    // Reached only when every kind matched, so the total in the closing message counts compared
    // outputs alone.
    for (int k = 0; k < OUTPUT_KINDS; k++)
        state.outputs_total += state.outputs.count[k];
    return 0;
}

const char *end_name(int32_t result)
{
    return result == SIM_RESULT_WATCHDOG ? "a watchdog reset" : "a reset";
}

}  // namespace

bool recording_read(const std::string &path, Recording &recording, std::string &error)
{
    std::vector<uint8_t> data;
    if (!read_file(path, data, error))
        return false;
    if (data.size() < sizeof magic + 4 || memcmp(data.data(), magic, sizeof magic) != 0) {
        error = "is not a devsim recording";
        return false;
    }
    uint32_t version = 0;
    // The version stands outside the compressed stream, so a file in another format is refused
    // before anything is unpacked.
    for (int i = 0; i < 4; i++)
        version |= (uint32_t)data[sizeof magic + i] << 8 * i;
    if (version != RECORDING_FORMAT_VERSION) {
        error = "is in recording format version " + std::to_string(version) +
                "; this devsim reads version " + std::to_string(RECORDING_FORMAT_VERSION);
        return false;
    }
    std::vector<uint8_t> records;
    if (!inflate_all(data, sizeof magic + 4, records, error))
        return false;
    Reader in{records, 0, true};
    RecordingHeader &h = recording.header;
    // The same order as put_header writes.
    if (!in.text(h.program) || !in.byte(h.package_pins) || !in.u32(h.seed) ||
        !in.bytes(h.flash, FLASH_WINDOW_SIZE) || !in.text(h.options)) {
        error = "is truncated: its header is not whole";
        return false;
    }
    // recording_flash_loaded copies the device's flash window out of this image, so an image that
    // is too short must not get through.
    if (h.flash.size() != FLASH_WINDOW_SIZE) {
        error = "holds a flash image of " + std::to_string(h.flash.size()) + " bytes, not " +
                std::to_string(FLASH_WINDOW_SIZE);
        return false;
    }
    if (!read_records(in, recording, error))
        return false;
    // Applied in the order of their points, whatever order an edited file
    // lists them in.
    std::stable_sort(recording.inputs.begin(), recording.inputs.end(),
                     [](const RecordingInput &a, const RecordingInput &b) {
                         // The stable sort keeps inputs of the same point in file order, which is
                         // the order the device took them in.
                         return a.tick != b.tick ? a.tick < b.tick : a.steps < b.steps;
                     });
    return true;
}

bool recording_begin(const std::string &path, const RecordingHeader &header, std::string &error)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (!file) {
        error = strerror(errno);
        return false;
    }
    uint8_t start[sizeof magic + 4];
    memcpy(start, magic, sizeof magic);
    for (int i = 0; i < 4; i++)
        start[sizeof magic + i] = (uint8_t)(RECORDING_FORMAT_VERSION >> 8 * i);
    // Clears what an earlier run left behind, the tick counters and the header_written flag
    // included.
    state = State();
    writer.zip = z_stream();
    // The fastest level: a busy run's frames still pack to a fraction.
    if (fwrite(start, 1, sizeof start, file) != sizeof start ||
        deflateInit(&writer.zip, Z_BEST_SPEED) != Z_OK) {
        error = strerror(errno);
        fclose(file);
        return false;
    }
    // The file, the path and the flags must be set before the thread starts, since it uses them
    // without taking the lock.
    writer.file = file;
    writer.path = path;
    writer.failed = writer.finishing = false;
    writer.thread = std::thread(writer_run);
    // Only kept in memory here; put_header writes it with the first record.
    state.header = header;
    state.mode = MODE_RECORD;
    outputs_clear(state.outputs);
    return true;
}

void replay_begin(Recording &&recording, bool save)
{
    state = State();
    state.recording = std::move(recording);
    state.save = save;
    state.mode = MODE_REPLAY;
    // Fixes this run's seed to the recorded one, so that what is drawn from it can repeat.
    sim_run_seed_fix(state.recording.header.seed);
    outputs_clear(state.outputs);
}

bool replay_active()
{
    return state.mode == MODE_REPLAY;
}

// Tells the caller whether to pass a live input on to the device. In a replay it returns false, as
// the inputs come from the recording; while recording, the input is first written with its point
// in the run. An input must not exceed 65,535 bytes, the most read_records accepts.
bool recording_input(uint8_t kind, uint8_t channel, const uint8_t *bytes, uint32_t length)
{
    if (state.mode == MODE_REPLAY)
        return false;
    if (state.mode == MODE_RECORD) {
        record_start(RECORD_INPUT);
        put_number(state.steps);
        put_byte(kind);
        put_byte(channel);
        put_bytes(bytes, length);
        record_done();
    }
    return true;
}

void recording_step_done()
{
    // Counted before the inputs are applied: one recorded after the third step carries 3 and is
    // due once the replay's third step is done. The count is kept in every mode.
    state.steps++;
    if (state.mode == MODE_REPLAY)
        apply_inputs();
}

// Closes the tick going on, then opens the next one. The closing must come first because it uses
// the old tick number, steps and outputs. A replay gets a nonzero result from the call that finds
// a difference in that tick, and later calls compare nothing and return 0.
int32_t recording_tick_begin()
{
    if (state.mode == MODE_RECORD)
        record_tick_end();
    if (state.mode == MODE_REPLAY && !state.diverged && replay_tick_end())
        return state.diverged;
    state.tick++;
    state.steps = 0;
    state.report_at = RECORDING_NO_REPORT;
    outputs_clear(state.outputs);
    return 0;
}

// Applies the inputs recorded after the tick was taken but before its first step, those with 0
// steps.
void recording_ticked()
{
    if (state.mode == MODE_REPLAY)
        apply_inputs();
}

uint32_t recording_tick_passes()
{
    if (state.mode != MODE_REPLAY)
        return RECORDING_TICK_PASSES;
    // The steps to run before the report: a tick recorded with its report after 2 steps gives 2. A
    // tick recorded without a report gives the usual number.
    uint32_t report_at = replay_shape().report_at;
    return report_at == RECORDING_NO_REPORT ? (uint32_t)RECORDING_TICK_PASSES : report_at;
}

void recording_reported()
{
    state.report_at = state.steps;
}

// Notes the end for recording_end. A replay matches only if its device ends at the recording's
// last tick with the same result; otherwise the divergence result is returned in place of the
// device's own.
int32_t recording_device_ended(int32_t result)
{
    state.device_ended = true;
    state.end_result = result;
    if (state.mode != MODE_REPLAY || state.diverged)
        return result;
    const Recording &r = state.recording;
    if (r.end_result != result || r.ticks != state.tick)
        return diverge(std::string("the device ended with ") + end_name(result) +
                       "; in the recording it ran on");
    return result;
}

void recording_output(uint8_t kind, const uint8_t *bytes, uint32_t length)
{
    if (state.mode == MODE_OFF || kind >= OUTPUT_KINDS)
        return;
    // The hash runs on over all outputs of this kind in the tick, so their order counts too.
    // Outputs of 2 and 1 bytes and outputs of 1 and 2 can hold the same three bytes and the same
    // count; only the lengths mixed in tell them apart.
    uint32_t hash = state.outputs.hash[kind];
    // The length first, so that two outputs are not taken for one.
    for (int i = 0; i < 4; i++)
        hash = (hash ^ (uint8_t)(length >> 8 * i)) * FNV_PRIME;
    for (uint32_t i = 0; i < length; i++)
        hash = (hash ^ bytes[i]) * FNV_PRIME;
    state.outputs.hash[kind] = hash;
    state.outputs.count[kind]++;
}

// A recording takes the loaded image for its header, which works only before the first record is
// written. A replay overwrites the window with the recorded image, so the flash loaded on this
// machine has no effect on it.
void recording_flash_loaded(uint8_t *window, uint32_t size)
{
    if (state.mode == MODE_RECORD)
        state.header.flash.assign(window, window + size);
    else if (state.mode == MODE_REPLAY)
        memcpy(window, state.recording.header.flash.data(), size);
}

bool recording_flash_may_save()
{
    // A replay saves its flash only when replay_begin was told to.
    return state.mode != MODE_REPLAY || state.save;
}

int32_t recording_end()
{
    if (state.mode == MODE_RECORD) {
        // No recording_tick_begin follows to close the last tick, so it is closed here.
        record_tick_end();
        // Turns away further inputs and outputs. The functions that write records do not look at
        // the mode, so the end record still goes out, with the header before it if the run had no
        // other record.
        state.mode = MODE_OFF;
        record_start(RECORD_END);
        put_u32((uint32_t)state.end_result);
        return writer_stop(state.buffer) ? 0 : SIM_RESULT_NOT_RECORDED;
    }
    if (state.mode != MODE_REPLAY)
        return 0;
    // A divergence found earlier stands; otherwise the last tick is still to be compared.
    int32_t diverged = state.diverged ? state.diverged : replay_tick_end();
    state.mode = MODE_OFF;
    if (diverged)
        return diverged;
    const Recording &r = state.recording;
    // Both runs reached the same tick, but only the recorded device ended there. A replay stopped
    // at an earlier tick is no divergence; the closing message just says that the recording goes
    // on.
    if (state.tick == r.ticks && r.end_result && !state.device_ended)
        return diverge(std::string("the recording ends with ") + end_name(r.end_result) +
                       "; the replay's device ran on");
    fprintf(stderr, "devsim: replay matched %llu outputs over %u ticks",
            (unsigned long long)state.outputs_total, state.tick);
    if (state.tick < r.ticks)
        fprintf(stderr, " (the recording goes on to tick %u)", r.ticks);
    fprintf(stderr, "\n");
    return 0;
}
