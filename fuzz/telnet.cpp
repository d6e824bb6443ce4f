// The command line over Telnet: option negotiation, IAC sequences, the
// login and the menu commands, in segments as the input cuts them.
#include "app/params.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/service_peer.h"

int fuzz_telnet(const uint8_t *data, size_t size)
{
    service_boot();
    FuzzInput in(data, size);
    PeerConnection terminal;
    uint16_t port = working_params->app.telnet_port;
    if (!peer_connect_waiting(terminal, port))
        fuzz_fault("the Telnet server takes no connection");
    service_records(in, {&terminal, port, nullptr, nullptr});
    service_end();
    return 0;
}
