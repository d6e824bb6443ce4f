// --pcap-out: every frame offered to the device and every frame it sends,
// written to a capture file as it happens.
#ifndef SIM_PCAP_OUT_H
#define SIM_PCAP_OUT_H

#include <cstdint>
#include <string>

// Starts recording into the file; false (after a message) when it cannot be
// written, and nothing is recorded.
bool pcap_out_open(const std::string &path);
// Records one frame with the current time; nothing while no file is open.
// When writing fails, says so once and stops recording.
void pcap_out_record(const uint8_t *frame, uint32_t length);
bool pcap_out_recording();
void pcap_out_close();

#endif
