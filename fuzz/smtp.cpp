// The replies of a mail server: the peer asks for the test mail through the
// web form, as a user does, takes the connection the device's mail client
// opens and answers it with the input, in segments as the input cuts them.
#include "fuzz/fuzz_targets.h"
#include "fuzz/service_peer.h"
#include "services/http.h"

int fuzz_smtp(const uint8_t *data, size_t size)
{
    service_boot();
    FuzzInput in(data, size);
    PeerConnection browser, server;
    peer_accept(server);
    if (!peer_connect_waiting(browser, HTTP_PORT))
        fuzz_fault("the web server takes no connection");
    peer_send_text(browser, "GET /?M=fuzz%40example.com HTTP/1.0\r\n\r\n");
    peer_reset(browser);
    if (!server.open)
        fuzz_fault("the device opened no mail connection");
    service_records(in, {&server, 0, nullptr, nullptr});
    service_end();
    return 0;
}
