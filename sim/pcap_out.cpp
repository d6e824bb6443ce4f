#include "sim/pcap_out.h"

#include <pcap/pcap.h>
#include <sys/time.h>

#include <cstdio>
#include <mutex>

// Frames come from the receive thread and from whichever thread runs the
// firmware.
static std::mutex out_lock;
static pcap_t *out_dead;
static pcap_dumper_t *out_file;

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
    // ends abruptly.
    pcap_dump_flush(out_file);
}

void pcap_out_close()
{
    std::lock_guard<std::mutex> hold(out_lock);
    close_locked();
}
