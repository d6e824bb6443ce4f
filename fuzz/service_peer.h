// A peer of the application's servers and of its mail client, for the
// service targets: real TCP connections to (or from) the booted device, with
// a handshake, data sent from the oldest byte the device has not
// acknowledged (so that a segment it refused goes again with what follows),
// every segment of the device acknowledged so that it keeps talking, and ARP
// requests for the peer answered.
//
// What the device sends is checked on the way: IP and TCP headers and
// checksums, acknowledgements only of what the peer sent, data only within
// the window the peer offers. A reset the device asks for (a command, a form)
// ends nothing: the input ends, and the next one finds the device as it was
// after booting — its stored parameters, its flash files and its servers.
#ifndef FUZZ_SERVICE_PEER_H
#define FUZZ_SERVICE_PEER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

struct PeerConnection {
    uint16_t peer_port;
    uint16_t device_port;
    bool accepting;    // the next connection the device opens lands here
    bool open;         // a handshake was made or is under way, and no reset since
    bool established;  // the handshake is complete
    bool device_fin;   // the device closed its side
    bool fin_queued;   // the peer closes its side behind its data
    bool fin_acknowledged;
    bool needs_ack;
    uint32_t send_base;  // the peer's oldest byte the device has not acknowledged
    uint32_t send_next;
    uint16_t device_window;
    std::vector<uint8_t> unacknowledged;
    uint32_t receive_next;
    std::string received;  // the device's stream, in order
};

// Boots the application device on the first call and records what an input
// must find.
void service_boot();
// Ends the input: resets whatever is still open, takes what the device sends
// meanwhile (reset requests to connections nobody opened), and brings the
// device back to its state after booting.
void service_end();

// A connection from the peer to the device's port; false when the device
// did not answer the handshake (a server stopped, no socket).
bool peer_connect(PeerConnection &c, uint16_t port);
// The next connection the device opens is taken on c.
// The same for the first connection of an input: sockets the last input
// left closing (TIME-WAIT) are given a few seconds to come free; false when
// the server takes no connection even then.
bool peer_connect_waiting(PeerConnection &c, uint16_t port);
void peer_accept(PeerConnection &c);
void peer_send(PeerConnection &c, const uint8_t *data, size_t length);
void peer_send_text(PeerConnection &c, const char *text);
void peer_close(PeerConnection &c);  // FIN behind the data
void peer_reset(PeerConnection &c);
// Ticks of the device's clock, with what it sends taken after each.
void peer_ticks(int count);
// Takes and answers what the device sent until it sends nothing more.
void peer_pump();

// The records of a service input, for a main connection and an optional
// second one: data on either, a FIN on either, ticks, a new main connection
// (after a reset of the old one) and the second connection's opening (to
// the port second_port finds, or taken when the device connects). Each
// record is one operation byte, and for data a length word and the bytes:
//   0 data, 1 data on the second connection (length word, bytes)
//   2 FIN, 3 FIN on the second connection
//   4 ticks: bits 3-7 one less than their number
//   5 a new main connection
//   6 the second connection opened; with bit 3 the device's awaited
//   7 a reset of the main connection
struct ServiceScript {
    PeerConnection *main;
    uint16_t main_port;    // 0: the main connection is the device's own
    PeerConnection *second;
    // The port of the second connection, from what the device sent on the
    // main one; 0 while there is none.
    uint16_t (*second_port)(const PeerConnection &main);
};
void service_records(FuzzInput &in, const ServiceScript &script);

#endif
