#include "sim/pcap_out.h"

#include <pcap/pcap.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

// Frames come from the receive thread and from whichever thread runs the
// firmware.
static std::mutex out_lock;
static pcap_t *out_dead;
static pcap_dumper_t *out_file;
static std::string out_path;

static void close_locked()
{
    if (out_file)
        pcap_dump_close(out_file);
    if (out_dead)
        pcap_close(out_dead);
    out_file = nullptr;
    out_dead = nullptr;
}

bool pcap_out_open(const std::string &path)
{
    std::lock_guard<std::mutex> hold(out_lock);
    close_locked();
    out_dead = pcap_open_dead(DLT_EN10MB, 65535);
    if (out_dead)
        out_file = pcap_dump_open(out_dead, path.c_str());
    if (!out_file) {
        fprintf(stderr, "devsim: --pcap-out: cannot write '%s': %s; frames are not recorded\n",
                path.c_str(), out_dead ? pcap_geterr(out_dead) : "out of memory");
        close_locked();
        return false;
    }
    out_path = path;
    return true;
}

void pcap_out_record(const uint8_t *frame, uint32_t length)
{
    std::lock_guard<std::mutex> hold(out_lock);
    if (!out_file)
        return;
    struct pcap_pkthdr header = {};
    gettimeofday(&header.ts, nullptr);
    header.caplen = length;
    header.len = length;
    pcap_dump((u_char *)out_file, &header, frame);
    // Readable while the run goes on, and whole up to the last frame if it
    // ends abruptly. A write that fails (a full disk) ends the recording:
    // one message, and the run goes on.
    if (pcap_dump_flush(out_file) != 0) {
        fprintf(stderr, "devsim: --pcap-out: writing '%s' failed: %s; recording stops here\n",
                out_path.c_str(), strerror(errno));
        close_locked();
    }
}

bool pcap_out_recording()
{
    std::lock_guard<std::mutex> hold(out_lock);
    return out_file != nullptr;
}

void pcap_out_close()
{
    std::lock_guard<std::mutex> hold(out_lock);
    close_locked();
}
