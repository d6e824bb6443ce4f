// Recording and replaying through the simulation entry, with a stand-in
// firmware whose outputs tell exactly when it saw each input and how many
// passes ran after each tick; and the file's refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "sim/files.h"
#include "sim/peripherals.h"
#include "sim/recording.h"
#include "sim/sim_event.h"
#include "sim/sim_hooks.h"

namespace {

// Every pass puts out how many passes ran since the tick and which keys
// are down: moving an input or a pass changes what the device puts out.
uint8_t passes_since_tick;

void stand_in_start()
{
    passes_since_tick = 0;
}

void stand_in_tick()
{
    passes_since_tick = 0;
}

void stand_in_pass()
{
    uint8_t keys = 0;
    for (int i = 0; i < 8; i++)
        keys = (uint8_t)(keys << 1 | (sim_keypad_matrix[i] != 0));
    lcd_model_write(0, (uint8_t)(passes_since_tick++ * 16 + keys));
    lcd_model_write(1, keys);
}

void no_identity(uint8_t ip[4], uint8_t mac[6], uint8_t *dhcp_state)
{
    memset(ip, 0, 4);
    memset(mac, 0, 6);
    *dhcp_state = 0;
}

const SimFirmware stand_in = {stand_in_start, stand_in_tick, stand_in_pass, no_identity, nullptr,
                              nullptr, nullptr};

class Recordings : public ::testing::Test {
protected:
    char directory[64] = "/tmp/recording_test.XXXXXX";
    std::string path;
    uint8_t report[10000];

    void SetUp() override
    {
        ASSERT_TRUE(mkdtemp(directory));
        sim_set_directory(directory);
        path = std::string(directory) + "/run.rec";
        sim_firmware_attach(&stand_in);
    }
    void TearDown() override
    {
        std::string command = std::string("rm -rf ") + directory;
        ASSERT_EQ(system(command.c_str()), 0);
    }

    void start()
    {
        char project[200] = {};
        SimEventData data = {{nullptr, project, nullptr}};
        ASSERT_EQ(sim_event(SIM_START, &data), 0);
    }
    int32_t tick()
    {
        memset(report, 0, sizeof report);
        SimEventData data = {{report, nullptr, nullptr}};
        return sim_event(SIM_TICK, &data);
    }
    void key(int index, bool down)
    {
        uint32_t matrix[SIM_KEY_COUNT] = {};
        matrix[index] = down;
        SimEventData data = {{matrix, nullptr, nullptr}};
        sim_event(SIM_KEYPAD, &data);
    }
    int32_t exit_event()
    {
        SimEventData none = {{nullptr, nullptr, nullptr}};
        return sim_event(SIM_EXIT, &none);
    }
    // Replays the recording as a host loop does: its ticks, then the end.
    int32_t replay(Recording &&recording, std::string &messages)
    {
        uint32_t ticks = recording.ticks;
        replay_begin(std::move(recording), false);
        testing::internal::CaptureStderr();
        start();
        int32_t result = 0;
        for (uint32_t i = 0; i < ticks && !result; i++)
            result = tick();
        int32_t end = exit_event();
        messages = testing::internal::GetCapturedStderr();
        return result ? result : end;
    }
    std::vector<char> file_bytes()
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }
    void write_bytes(const std::vector<char> &bytes)
    {
        std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
    }
};

// A network thread offers frames while the ticks run: each frame that comes
// between ticks brings passes of its own, at points no two runs share. Keys
// change between ticks. The replay reproduces every output, and one key
// change moved by a tick is found at the tick where it was taken.
TEST_F(Recordings, ReplayReproducesTheInterleavingAndNamesTheTickOfAMovedInput)
{
    RecordingHeader header;
    header.program = "test";
    std::string error;
    ASSERT_TRUE(recording_begin(path, header, error)) << error;
    start();
    std::atomic<bool> done{false};
    std::thread frames([&] {
        uint8_t frame[60] = {};
        uint16_t length = sizeof frame;
        while (!done) {
            SimEventData data = {{&length, frame, nullptr}};
            sim_event(SIM_ETH_RX, &data);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 300; i++) {
        if (i % 37 == 5)
            key(i % SIM_KEY_COUNT, i % 2);
        ASSERT_EQ(tick(), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    done = true;
    frames.join();
    ASSERT_EQ(exit_event(), 0);

    Recording recording;
    ASSERT_TRUE(recording_read(path, recording, error)) << error;
    EXPECT_EQ(recording.ticks, 300u);
    EXPECT_FALSE(recording.shapes.empty()) << "no frame brought passes between ticks";
    size_t keys = 0;
    for (const RecordingInput &input : recording.inputs)
        keys += input.kind == RECORDING_KEYS;
    EXPECT_EQ(keys, 8u);

    for (int run = 0; run < 2; run++) {
        Recording again;
        ASSERT_TRUE(recording_read(path, again, error)) << error;
        std::string messages;
        EXPECT_EQ(replay(std::move(again), messages), SIM_RESULT_REPLAY_MATCHED) << messages;
        EXPECT_NE(messages.find("replay matched"), std::string::npos) << messages;
        EXPECT_NE(messages.find("over 300 ticks"), std::string::npos) << messages;
    }

    Recording moved;
    ASSERT_TRUE(recording_read(path, moved, error)) << error;
    RecordingInput *first_key = nullptr;
    for (RecordingInput &input : moved.inputs)
        if (!first_key && input.kind == RECORDING_KEYS)
            first_key = &input;
    ASSERT_TRUE(first_key);
    // Moved to the same step of the next tick: the first pass that sees
    // the keys otherwise is in its own tick when one ran after it, else in
    // the next one.
    uint32_t taken = first_key->tick, steps = first_key->steps;
    RecordingShape shape = {taken, RECORDING_TICK_PASSES + 1, RECORDING_TICK_PASSES};
    for (const RecordingShape &s : moved.shapes)
        if (s.tick == taken)
            shape = s;
    bool pass_after = false;
    for (uint32_t k = steps; k < shape.steps; k++)
        pass_after = pass_after || k != shape.report_at;
    uint32_t differs = pass_after ? taken : taken + 1;
    first_key->tick++;
    std::string messages;
    EXPECT_EQ(replay(std::move(moved), messages), SIM_RESULT_DIVERGED);
    EXPECT_NE(messages.find("replay diverged at tick " + std::to_string(differs) + ": LCD writes"),
              std::string::npos)
        << messages;
}

// A file cut anywhere, one of another format version and one that is no
// recording are refused with what is wrong with them.
TEST_F(Recordings, BrokenFilesAreRefused)
{
    RecordingHeader header;
    header.program = "test";
    std::string error;
    ASSERT_TRUE(recording_begin(path, header, error)) << error;
    start();
    key(3, true);
    for (int i = 0; i < 20; i++)
        tick();
    ASSERT_EQ(exit_event(), 0);
    const std::vector<char> whole = file_bytes();
    Recording recording;
    ASSERT_TRUE(recording_read(path, recording, error)) << error;

    struct Case {
        const char *name;
        std::vector<char> bytes;
        const char *said;
    };
    std::vector<char> version = whole;
    version[8] = 2;
    std::vector<char> other = whole;
    other[0] = 'X';
    std::vector<char> longer = whole;
    longer.push_back(0);
    std::vector<Case> cases = {
        {"cut in the header", std::vector<char>(whole.begin(), whole.begin() + 40),
         "is truncated"},
        {"cut before the end record",
         std::vector<char>(whole.begin(), whole.end() - 5), "is truncated"},
        {"cut by one byte", std::vector<char>(whole.begin(), whole.end() - 1), "is truncated"},
        {"format version 2", version, "version 2; this devsim reads version 1"},
        {"not a recording", other, "is not a devsim recording"},
        {"bytes after the end", longer, "goes on after its end"},
        {"empty", {}, "is not a devsim recording"},
    };
    for (const Case &c : cases) {
        write_bytes(c.bytes);
        Recording refused;
        error.clear();
        EXPECT_FALSE(recording_read(path, refused, error)) << c.name;
        EXPECT_NE(error.find(c.said), std::string::npos) << c.name << ": " << error;
    }
    EXPECT_FALSE(recording_read(std::string(directory) + "/missing", recording, error));
}

}  // namespace
