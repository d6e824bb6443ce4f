// A small test network for the stack: a test Ethernet driver in the driver
// table (it records every frame sent and serves injected frames from two
// receive buffers), the ARP and Ethernet tasks, and two listening tasks whose
// queues collect the notifications the stack sends.
#ifndef TESTS_UNIT_STACK_FIXTURE_H
#define TESTS_UNIT_STACK_FIXTURE_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "kernel/kernel.h"
#include "stack/eth.h"

using Bytes = std::vector<uint8_t>;
using Ip = std::array<uint8_t, 4>;
using Mac = std::array<uint8_t, 6>;

extern const Mac device_mac;
extern const Ip device_ip;
extern const Ip device_mask;
extern const Ip device_gateway;
extern const Mac peer_mac;
extern const Ip peer_ip;
extern const Mac broadcast_mac;

// The addresses the stack reads as the device's own.
void set_addresses(const Mac &mac, const Ip &ip, const Ip &mask, const Ip &gateway);

// Frame builders: complete frames as a client would put them on the wire.
Bytes arp_frame(uint16_t operation, const Mac &sender_mac, const Ip &sender_ip,
                const Mac &target_mac, const Ip &target_ip, const Mac &destination);
// IPv4 header of 20 bytes with a correct checksum, then the payload.
Bytes ip_frame(const Ip &source, const Ip &destination, uint8_t protocol, const Bytes &payload,
               const Mac &destination_mac = device_mac, const Mac &source_mac = peer_mac);
// The same frame with IP options after the 20-byte header (a multiple of 4
// bytes): header length, total length and header checksum follow.
Bytes with_ip_options(const Bytes &frame, const Bytes &options);
Bytes icmp_echo(uint8_t type, uint16_t identifier, uint16_t sequence, const Bytes &data);
// UDP datagram with the checksum over the pseudo-header of these addresses.
Bytes udp_datagram(const Ip &source, const Ip &destination, uint16_t source_port,
                   uint16_t destination_port, const Bytes &payload);
// The checksum routine of an independent reading of RFC 1071.
uint16_t reference_sum(const uint8_t *data, size_t length, uint32_t initial = 0);
uint16_t get16(const Bytes &b, size_t offset);
void put16(Bytes &b, size_t offset, uint16_t value);

class StackTest : public ::testing::Test {
protected:
    // Tasks scheduled behind the stack's own; a fixture sets them before
    // SetUp.
    std::vector<TaskEntry> more_tasks;

    void SetUp() override;

    // Puts a frame into the next receive buffer and posts its event to the
    // Ethernet task, as the controller and its driver do. A buffer that still
    // holds an unreleased frame is overwritten all the same, but keeps that
    // frame's length and gets no event: the result is false.
    bool inject(const Bytes &frame);
    // Runs one scheduling pass (the Ethernet task handles what was injected).
    void pass();
    // One tick and one pass, as the simulation entry runs them.
    void tick(uint32_t count = 1);
    // Injects a frame and runs a pass.
    void receive(const Bytes &frame)
    {
        ASSERT_TRUE(inject(frame));
        pass();
    }
    // Resolves the peer by answering the device's request.
    void learn_peer();

    // Frames the device sent, padded as the driver pads them.
    std::vector<Bytes> &sent();
    // The next message in a task's queue ({header..., payload...}), or empty.
    Bytes next_message(char letter);
    // Refuse every new frame, as a busy transmitter does.
    void transmitter_busy(bool busy);
    uint8_t buffer_length(int buffer);
};

#endif
