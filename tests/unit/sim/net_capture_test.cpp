// Capture playback of ethernet.eth and the --pcap-out recording.
#include <pcap/pcap.h>
#include <poll.h>

#include <cstdio>
#include <fstream>

#include "net_test_support.h"
#include "sim/pcap_out.h"
#include "sim/port_script.h"

namespace {

struct Record {
    uint32_t seconds, microseconds, length;
    uint8_t id;  // first byte of the frame
};

Frame frame_of(const Record &r)
{
    Frame f(r.length);
    for (size_t i = 0; i < f.size(); i++)
        f[i] = (uint8_t)i;
    f[0] = r.id;
    return f;
}

void put(std::string &out, uint64_t value, int bytes, bool big_endian)
{
    for (int i = 0; i < bytes; i++) {
        int shift = big_endian ? 8 * (bytes - 1 - i) : 8 * i;
        out += (char)(value >> shift);
    }
}

// The classic file layout written byte by byte, in either byte order.
std::string classic_file(const std::vector<Record> &records, bool big_endian)
{
    std::string out;
    put(out, 0xA1B2C3D4, 4, big_endian);
    put(out, 2, 2, big_endian);
    put(out, 4, 2, big_endian);
    put(out, 0, 8, big_endian);       // time zone, accuracy
    put(out, 65535, 4, big_endian);   // snapshot length
    put(out, DLT_EN10MB, 4, big_endian);
    for (const Record &r : records) {
        put(out, r.seconds, 4, big_endian);
        put(out, r.microseconds, 4, big_endian);
        put(out, r.length, 4, big_endian);
        put(out, r.length, 4, big_endian);
        Frame f = frame_of(r);
        out.append(f.begin(), f.end());
    }
    return out;
}

// The pcapng layout: section header, one Ethernet interface, enhanced
// packet blocks with microsecond time stamps.
std::string pcapng_file(const std::vector<Record> &records)
{
    std::string out;
    put(out, 0x0A0D0D0A, 4, false);
    put(out, 28, 4, false);
    put(out, 0x1A2B3C4D, 4, false);
    put(out, 1, 2, false);
    put(out, 0, 2, false);
    put(out, ~0ull, 8, false);
    put(out, 28, 4, false);
    put(out, 1, 4, false);
    put(out, 20, 4, false);
    put(out, DLT_EN10MB, 2, false);
    put(out, 0, 2, false);
    put(out, 65535, 4, false);
    put(out, 20, 4, false);
    for (const Record &r : records) {
        uint32_t padded = (r.length + 3) & ~3u;
        uint64_t stamp = (uint64_t)r.seconds * 1000000 + r.microseconds;
        put(out, 6, 4, false);
        put(out, 32 + padded, 4, false);
        put(out, 0, 4, false);
        put(out, stamp >> 32, 4, false);
        put(out, stamp & 0xFFFFFFFF, 4, false);
        put(out, r.length, 4, false);
        put(out, r.length, 4, false);
        Frame f = frame_of(r);
        f.resize(padded);
        out.append(f.begin(), f.end());
        put(out, 32 + padded, 4, false);
    }
    return out;
}

// The capture library's own writer.
void dump_file(const std::string &path, const std::vector<Record> &records)
{
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t *dumper = pcap_dump_open(dead, path.c_str());
    ASSERT_NE(dumper, nullptr);
    for (const Record &r : records) {
        struct pcap_pkthdr header = {};
        header.ts.tv_sec = r.seconds;
        header.ts.tv_usec = r.microseconds;
        header.caplen = header.len = r.length;
        Frame f = frame_of(r);
        pcap_dump((u_char *)dumper, &header, f.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
}

class Playback : public NetTest {
protected:
    void write(const std::string &bytes)
    {
        std::ofstream(path("ethernet.eth"), std::ios::binary) << bytes;
    }

    // Starts playback as the menu does and runs host loop passes until it
    // ends; the pass at which each frame was offered, in order (the start
    // is pass 0).
    std::vector<int> play(int most_passes = 1000)
    {
        std::vector<int> passes;
        size_t seen = 0;
        auto note = [&](int pass) {
            for (; seen < offered_frames().size(); seen++)
                passes.push_back(pass);
        };
        pcap_bridge_suspend();
        capture_play_step(true);
        note(0);
        for (int pass = 1; pass <= most_passes && capture_play_running(); pass++) {
            capture_play_step(false);
            note(pass);
        }
        EXPECT_FALSE(capture_play_running());
        return passes;
    }
};

std::vector<int> gaps(const std::vector<int> &passes)
{
    std::vector<int> g;
    for (size_t i = 1; i < passes.size(); i++)
        g.push_back(passes[i] - passes[i - 1]);
    return g;
}

}  // namespace

// 0.5 s is 10 ticks; 1.99 s to 2.01 s is no whole unit and counts as 1; a
// time stamp that goes back counts as 1; 0.1 s is 2. The same in every file
// layout the savefile reader knows.
TEST_F(Playback, FramesKeepTheirRecordedSpacingInEveryFileLayout)
{
    const std::vector<Record> records = {
        {100, 0, 60, 1},      {100, 500000, 60, 2}, {101, 990000, 60, 3},
        {102, 10000, 60, 4},  {102, 0, 60, 5},      {102, 100000, 60, 6},
    };
    const std::vector<int> expected = {10, 29, 1, 1, 2};
    struct Layout {
        const char *name;
        std::function<void()> write;
    } layouts[] = {
        {"little-endian, capture library's writer", [&] { dump_file(path("ethernet.eth"), records); }},
        {"little-endian by bytes", [&] { write(classic_file(records, false)); }},
        {"big-endian by bytes", [&] { write(classic_file(records, true)); }},
        {"pcapng", [&] { write(pcapng_file(records)); }},
    };
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.name);
        offered().frames.clear();
        layout.write();
        std::vector<int> passes = play();
        EXPECT_EQ(gaps(passes), expected);
        std::vector<Frame> frames = offered_frames();
        ASSERT_EQ(frames.size(), records.size());
        for (size_t i = 0; i < records.size(); i++)
            EXPECT_EQ(frames[i], frame_of(records[i])) << "frame " << i;
    }
}

// Records up to 1,514 bytes are offered; longer ones, even far beyond any
// frame buffer, are skipped and playback goes on behind them.
TEST_F(Playback, OversizedRecordsAreSkipped)
{
    write(classic_file({{1, 0, 1514, 1}, {1, 0, 1515, 2}, {1, 0, 3000, 3}, {1, 0, 70000, 4},
                        {1, 0, 14, 5}},
                       false));
    play();
    std::vector<Frame> frames = offered_frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].size(), 1514u);
    EXPECT_EQ(frames[1], frame_of({1, 0, 14, 5}));
}

// A record cut short ends playback after the frames before it; the next
// start plays the file from its beginning again.
TEST_F(Playback, TruncatedRecordEndsPlayback)
{
    std::string bytes = classic_file({{1, 0, 60, 1}, {1, 0, 60, 2}, {1, 0, 100, 3}}, false);
    bytes.resize(bytes.size() - 90);
    write(bytes);
    testing::internal::CaptureStderr();
    play();
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(offered_frames().size(), 2u);
    EXPECT_NE(messages.find("playback"), std::string::npos) << messages;

    play();
    EXPECT_EQ(offered_frames().size(), 4u);
}

TEST_F(Playback, MissingFileSaysSoAndDoesNothing)
{
    testing::internal::CaptureStderr();
    pcap_bridge_suspend();
    capture_play_step(true);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("ethernet.eth"), std::string::npos) << messages;
    EXPECT_FALSE(capture_play_running());
    for (int pass = 0; pass < 5; pass++)
        capture_play_step(false);
    EXPECT_TRUE(offered_frames().empty());
}

TEST_F(Playback, StartingWhilePlayingDoesNothing)
{
    write(classic_file({{0, 0, 60, 1}, {0, 500000, 60, 2}}, false));
    capture_play_step(true);
    int pass = 0;
    while (offered_frames().size() < 2 && pass < 100) {
        pass++;
        capture_play_step(pass == 3);  // a second start in between
        capture_play_step(false);
    }
    std::vector<Frame> frames = offered_frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1][0], 2);
}

// Every frame offered to the device and every frame it sends, in order, as
// a capture file Wireshark reads; frames not offered are not recorded.
TEST_F(NetTest, PcapOutRecordsFramesInAndOut)
{
    static Frame sent;
    static const NetBackend recorder = {
        "recorder", [] { return true; },
        [](int wake_fd) {  // nothing arrives: waits for the stop
            pollfd stop = {wake_fd, POLLIN, 0};
            return poll(&stop, 1, -1) >= 0;
        },
        [](const uint8_t *frame, uint16_t length) { sent.assign(frame, frame + length); },
        [] {},
    };
    ASSERT_TRUE(pcap_out_open(path("out.pcap")));
    pcap_bridge_use(&recorder);
    pcap_bridge_open();
    Frame in = frame_of({0, 0, 60, 0xA1}), out = frame_of({0, 0, 74, 0xB2});
    Frame too_long = frame_of({0, 0, NET_RECEIVE_LIMIT + 1, 0xC3});
    net_offer(in.data(), in.size(), NET_RECEIVE_LIMIT);
    net_offer(too_long.data(), too_long.size(), NET_RECEIVE_LIMIT);
    pcap_bridge_send(out.data(), out.size());
    pcap_out_close();
    EXPECT_EQ(sent, out);

    char error[PCAP_ERRBUF_SIZE];
    pcap_t *file = pcap_open_offline(path("out.pcap").c_str(), error);
    ASSERT_NE(file, nullptr) << error;
    EXPECT_EQ(pcap_datalink(file), DLT_EN10MB);
    std::vector<Frame> recorded;
    struct pcap_pkthdr *header;
    const u_char *data;
    while (pcap_next_ex(file, &header, &data) == 1) {
        EXPECT_EQ(header->caplen, header->len);
        recorded.emplace_back(data, data + header->caplen);
    }
    pcap_close(file);
    EXPECT_EQ(recorded, (std::vector<Frame>{in, out}));
}

// Frames the port script injects are offered as received ones: recorded,
// with the RX LED; a frame sent with no network open (playback, --net none)
// is recorded and lights the TX LED all the same.
TEST_F(NetTest, ScriptFramesAndFramesSentWithoutANetworkAreRecordedAndLit)
{
    {
        std::ofstream script(path("port.sim"));
        script << ":0 ETH-0 FF FF FF FF FF FF 02 00 00 00 00 09 08 06\n";
    }
    ASSERT_TRUE(pcap_out_open(path("out.pcap")));
    led_rx_count = led_tx_count = 0;
    port_sim_step(true);
    EXPECT_GT(led_rx_count.load(), 0);
    Frame out = frame_of({0, 0, 60, 0xB2});
    pcap_bridge_send(out.data(), out.size());
    EXPECT_GT(led_tx_count.load(), 0);
    pcap_out_close();
    port_sim_stop();

    char error[PCAP_ERRBUF_SIZE];
    pcap_t *file = pcap_open_offline(path("out.pcap").c_str(), error);
    ASSERT_NE(file, nullptr) << error;
    std::vector<Frame> recorded;
    struct pcap_pkthdr *header;
    const u_char *data;
    while (pcap_next_ex(file, &header, &data) == 1)
        recorded.emplace_back(data, data + header->caplen);
    pcap_close(file);
    Frame injected = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 0x09, 0x08, 0x06};
    EXPECT_EQ(recorded, (std::vector<Frame>{injected, out}));
}

TEST_F(NetTest, PcapOutToAnUnwritablePlaceSaysSo)
{
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pcap_out_open(path("no/such/dir/out.pcap")));
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("--pcap-out"), std::string::npos) << messages;
    Frame in = frame_of({0, 0, 60, 1});
    net_offer(in.data(), in.size(), NET_RECEIVE_LIMIT);  // nothing to record into
    EXPECT_EQ(offered_frames().size(), 1u);
}
