// Requests to the web server as a browser sends them: GETs with form
// parameters and credentials, multipart POSTs that store a file, each cut
// into segments where the input says, on as many connections as the input
// opens. The device's flash holds the default site, so pages are served with
// their markers replaced.
#include "fuzz/fuzz_targets.h"
#include "fuzz/service_peer.h"
#include "services/http.h"

int fuzz_http(const uint8_t *data, size_t size)
{
    service_boot();
    FuzzInput in(data, size);
    PeerConnection browser;
    if (!peer_connect_waiting(browser, HTTP_PORT))
        fuzz_fault("the web server takes no connection");
    service_records(in, {&browser, HTTP_PORT, nullptr, nullptr});
    service_end();
    return 0;
}
