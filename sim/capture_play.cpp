// Capture playback: the frames of ethernet.eth offered to the device with
// the spacing they were recorded with, in units of 50 ms counted in host
// loop passes (one tick each). Runs on the host loop's thread only.
#include <pcap/pcap.h>

#include <cstdio>
#include <vector>

#include "sim/files.h"
#include "sim/net_bridge.h"
#include "sim/notice.h"

static pcap_t *play_file;
static std::atomic<bool> playing{false};
static bool first_frame;
static struct timeval previous_stamp;
// 0 idle; 1 the next frame is due; n > 1: n - 1 passes still to wait.
static int64_t step_counter;
// A frame read whose time has not come yet.
static std::vector<uint8_t> held_frame;
static bool frame_held;
// What the next start plays: ethernet.eth of the working directory unless
// the window's file chooser picked another capture.
static std::string play_path;

bool capture_play_running()
{
    return playing;
}

// Passes between two frames: 50 ms units of recorded time, at least 1; a
// time stamp earlier than the previous one counts as 1 too.
static int64_t frame_delay(const struct timeval &before, const struct timeval &now)
{
    int64_t seconds = (int64_t)now.tv_sec - before.tv_sec;
    int64_t microseconds = (int64_t)now.tv_usec - before.tv_usec;
    if (microseconds < 0) {
        microseconds += 1000000;
        seconds--;
    }
    int64_t delay = microseconds / 50000 + 20 * seconds;
    return delay < 1 ? 1 : delay;
}

static void capture_deliver(const std::vector<uint8_t> &frame)
{
    net_offer(frame.data(), (uint32_t)frame.size(), CAPTURE_FRAME_LIMIT);
}

static void playback_end()
{
    pcap_close(play_file);
    play_file = nullptr;
    playing = false;
    frame_held = false;
    held_frame.clear();
    pcap_bridge_resume();
}

// Offers the next frame when its time has come and answers 1; answers the
// passes to wait when it has not; 0 when playback has ended.
static int64_t capture_read_next()
{
    if (!play_file) {
        std::string path = play_path.empty() ? sim_file_path(CAPTURE_FILE) : play_path;
        char error[PCAP_ERRBUF_SIZE] = "";
        std::string why;
        FILE *file = sim_fopen_regular(path, &why);
        // Either byte order, pcapng too; time stamps in microseconds. The
        // capture library closes the file with its handle.
        if (file)
            play_file = pcap_fopen_offline_with_tstamp_precision(
                file, PCAP_TSTAMP_PRECISION_MICRO, error);
        if (!play_file) {
            if (file)
                fclose(file);
            sim_notice("playback: %s: %s", path.c_str(), file ? error : why.c_str());
            pcap_bridge_resume();
            return 0;
        }
        playing = true;
        first_frame = true;
    }
    if (!frame_held) {
        struct pcap_pkthdr *header;
        const u_char *data;
        int result = pcap_next_ex(play_file, &header, &data);
        if (result != 1) {
            if (result == PCAP_ERROR)
                sim_notice("playback: %s: %s; playback ends here",
                           play_path.empty() ? CAPTURE_FILE : play_path.c_str(),
                           pcap_geterr(play_file));
            playback_end();
            return 0;
        }
        int64_t delay = first_frame ? 1 : frame_delay(previous_stamp, header->ts);
        first_frame = false;
        previous_stamp = header->ts;
        held_frame.assign(data, data + header->caplen);
        // This pass is already one of the delay's passes: the frame goes
        // out exactly delay passes after the previous one.
        if (delay > 1) {
            frame_held = true;
            return delay - 1;
        }
    }
    capture_deliver(held_frame);
    frame_held = false;
    return 1;
}

void capture_play_choose(const std::string &path)
{
    play_path = path;
}

void capture_play_stop()
{
    if (play_file)
        playback_end();
    step_counter = 0;
}

void capture_play_step(bool start)
{
    if (start) {
        if (step_counter == 0)
            step_counter = capture_read_next();
        return;
    }
    if (step_counter == 1)
        step_counter = capture_read_next();
    else if (step_counter > 1)
        step_counter--;
}
