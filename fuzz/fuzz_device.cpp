#include "fuzz/fuzz_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/params.h"
#include "app/start.h"
#include "fuzz/fuzz_support.h"
#include "hw/param_block.h"
#include "sim/files.h"
#include "sim/flash_file.h"
#include "sim/net_bridge.h"
#include "sim/project_text.h"
#include "sim/run_seed.h"
#include "sim/sim_event.h"
#include "stack/eth.h"
#include "stack/ip.h"
#include "stack/netif.h"
#include "tests/e2e/tcp_harness/tcp_harness.h"
#include "tests/support/collecting_network.h"
#include "tools/devsim_flash.h"

const uint8_t fuzz_device_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
const uint8_t fuzz_peer_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
const uint8_t fuzz_peer_ip[4] = {192, 168, 0, 10};

namespace {

bool booted;

// The sum comes back uncomplemented, so callers can pass it on as the initial value for the next
// stretch and invert it only at the end.
uint16_t sum_of(const uint8_t *p, size_t n, uint16_t initial = 0)
{
    return ip_checksum(initial, p, (uint16_t)n);
}

}  // namespace

// The device boots from a flash image with the default site when it runs
// the application's services alone; the test services need no pages.
static void boot(bool test_services)
{
    static bool with_test_services;
    if (booted) {
        if (with_test_services != test_services)
            fuzz_fault("the device runs other services: one target per process");
        return;
    }
    booted = true;
    with_test_services = test_services;
    sim_set_directory(fuzz_directory());
    if (!test_services) {
        std::string args[] = {"devsim-flash", fuzz_directory() + "/" FLASH_FILE_NAME, "site",
                              FUZZ_SITE_DIR};
        char *argv[] = {&args[0][0], &args[1][0], &args[2][0], &args[3][0], nullptr};
        if (devsim_flash_main(4, argv) != 0)
            fuzz_fault("the site image could not be made");
    }
    pcap_bridge_use(&collecting_network);
    // An input does the same in every run: the device's initial sequence
    // numbers and local ports do not change between runs.
    sim_run_seed_fix(0);
    sim_firmware_attach(&app_firmware);
    static char project[PROJECT_TEXT_SIZE] = "FUZZ";
    SimEventData start = {{nullptr, project, nullptr}};
    sim_event(SIM_START, &start);
    // A parameter set with the device's own MAC address, as a user has one,
    // and the peer as the mail server.
    NetParameters record = factory_net_params;
    memcpy(record.mac, fuzz_device_mac, 6);
    param_save(PARAM_OFFSET_NET | PARAM_TEMPORARY, &record, sizeof record);
    AppParameters app = factory_app_params;
    snprintf(app.smtp_server, sizeof app.smtp_server, "%u.%u.%u.%u", fuzz_peer_ip[0],
             fuzz_peer_ip[1], fuzz_peer_ip[2], fuzz_peer_ip[3]);
    param_save(PARAM_OFFSET_APP | PARAM_TEMPORARY, &app, sizeof app);
    param_control(PARAM_VALIDATE);
    if (test_services && !tcp_harness_start("7:3:60,19:2:60,9:2:5", 20000))
        fuzz_fault("the TCP test services did not start");
    fuzz_device_ticks(1);  // the Ethernet task opens the driver and the network
    if (!pcap_bridge_is_open())
        fuzz_fault("the device opened no network");
    // The receive thread ends before the program does.
    atexit(pcap_bridge_stop);
    fuzz_device_take_sent();
}

void fuzz_device_boot()
{
    boot(true);
}

void fuzz_device_boot_application()
{
    boot(false);
}

void fuzz_device_inject(const uint8_t *frame, uint16_t length)
{
    // The event's data pointers are not const, so it gets a private copy and the caller's frame
    // stays as it was.
    FuzzFrame copy(frame, frame + length);
    SimEventData data = {{&length, copy.data(), nullptr}};
    sim_event(SIM_ETH_RX, &data);
}

void fuzz_device_ticks(int count)
{
    static uint8_t report[10000];
    for (int i = 0; i < count; i++) {
        SimEventData data = {{report, nullptr, nullptr}};
        int32_t result = sim_event(SIM_TICK, &data);
        if (result == SIM_RESULT_RESET)
            fuzz_fault("the device reset itself");
        if (result == SIM_RESULT_WATCHDOG)
            fuzz_fault("the device's watchdog expired");
        // The report is cleared after each tick, so the next one starts from zeros as the first
        // did.
        memset(report, 0, sizeof report);
    }
}

std::vector<FuzzFrame> fuzz_device_take_sent()
{
    return collecting_network_take();
}

void fuzz_fix_checksums(FuzzFrame &f)
{
    if (f.size() < ETH_HEADER_SIZE + IP_HEADER_SIZE || f[12] != 0x08 || f[13] != 0x00)
        return;
    uint8_t *ip = f.data() + ETH_HEADER_SIZE;
    // The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x4F gives 60.
    size_t header = 4u * (ip[0] & 0x0F);
    size_t room = f.size() - ETH_HEADER_SIZE;
    if (header < IP_HEADER_SIZE || header > room)
        return;
    // The checksum field lies within the summed bytes, so it must be zero while the sum is taken.
    wire_put16(ip + 10, 0);
    wire_put16(ip + 10, (uint16_t)~sum_of(ip, header));
    // The total length leaves Ethernet padding out of the payload sum: a 60-byte frame with a
    // total of 40 has 6 bytes of padding.
    size_t total = wire_get16(ip + 2);
    if (total > room)
        total = room;
    // Without this the subtraction below would wrap round to a huge length.
    if (total < header)
        return;
    uint8_t *payload = ip + header;
    size_t length = total - header;
    // Offset of the checksum within an ICMP (1), UDP (17) or TCP (6) header; -1 leaves other
    // protocols with only the IP header put right.
    int checksum_at = ip[9] == 1 ? 2 : ip[9] == 17 ? 6 : ip[9] == 6 ? 16 : -1;
    if (checksum_at < 0 || length < (size_t)checksum_at + 2)
        return;
    wire_put16(payload + checksum_at, 0);
    uint16_t sum = 0;
    // UDP and TCP sums also cover a pseudo header of both addresses, the protocol and the length;
    // ICMP's does not.
    if (ip[9] != 1) {
        uint8_t pseudo[12] = {0};
        memcpy(pseudo, ip + 12, 8);
        pseudo[9] = ip[9];
        wire_put16(pseudo + 10, (uint16_t)length);
        sum = sum_of(pseudo, sizeof pseudo);
    }
    wire_put16(payload + checksum_at, (uint16_t)~sum_of(payload, length, sum));
}

FuzzFrame fuzz_ip_frame(uint8_t protocol, const uint8_t *payload, uint16_t length)
{
    // The zero fill supplies every field not set below, among them the second EtherType byte and
    // the fragment offset.
    FuzzFrame f(ETH_HEADER_SIZE + IP_HEADER_SIZE + length, 0);
    memcpy(&f[0], fuzz_device_mac, 6);
    memcpy(&f[6], fuzz_peer_mac, 6);
    f[12] = 0x08;
    uint8_t *ip = &f[ETH_HEADER_SIZE];
    ip[0] = 0x45;
    wire_put16(ip + 2, (uint16_t)(IP_HEADER_SIZE + length));
    ip[8] = 64;
    ip[9] = protocol;
    memcpy(ip + 12, fuzz_peer_ip, 4);
    memcpy(ip + 16, net_interface.ip, 4);
    if (length)
        memcpy(ip + IP_HEADER_SIZE, payload, length);
    fuzz_fix_checksums(f);
    return f;
}
