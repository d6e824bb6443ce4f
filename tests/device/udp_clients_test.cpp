// The DHCP and DNS clients and the NetBIOS responder in the whole firmware:
// their datagrams as Ethernet frames through the simulation entry, what the
// device sends from a test network behind the bridge, their timers on the
// kernel's ticks. The clients' events go to a queue that no task reads.
#include <cstring>
#include <string>
#include <vector>

#include "frame_network.h"
#include "kernel/kernel.h"
#include "app/mail.h"
#include "app/web.h"
#include "services/smtp.h"
#include "stack/arp.h"
#include "stack/dhcp.h"
#include "stack/dns.h"
#include "stack/netbios.h"

namespace {

using namespace frame_network;

const uint8_t offered_ip[4] = {192, 168, 0, 50};

// A UDP datagram the device sent.
struct Datagram {
    Bytes dest_mac, source_ip, dest_ip;
    uint16_t source_port, dest_port;
    Bytes payload;
};

class UdpClients : public NetDevice {
protected:
    void ip_frame_sent(const Bytes &f) override
    {
        if (f[23] != 17)
            return;
        const uint8_t *udp = &f[14 + 20];
        uint16_t length = get16(udp + 4);
        datagrams.push_back({Bytes(&f[0], &f[6]), Bytes(&f[26], &f[30]), Bytes(&f[30], &f[34]),
                             get16(udp), get16(udp + 2), Bytes(udp + 8, udp + length)});
    }

    // Runs ticks until the device sends a datagram to the port; how many ran
    // (limit + 1 when none came).
    uint32_t run_until_sent(uint16_t port, uint32_t limit, Datagram *out = nullptr)
    {
        for (uint32_t i = 1; i <= limit; i++) {
            EXPECT_EQ(tick(), 0);
            collect();
            for (size_t k = 0; k < datagrams.size(); k++) {
                if (datagrams[k].dest_port != port)
                    continue;
                if (out)
                    *out = datagrams[k];
                datagrams.erase(datagrams.begin(), datagrams.begin() + (long)k + 1);
                return i;
            }
        }
        return limit + 1;
    }

    void inject_udp(const uint8_t *source_ip, const uint8_t *dest_ip, uint16_t source_port,
                    uint16_t dest_port, const Bytes &payload, const Bytes &trailer = {},
                    const uint8_t *source_mac = server_mac)
    {
        Bytes d(8);
        put16(&d[0], source_port);
        put16(&d[2], dest_port);
        put16(&d[4], (uint16_t)(8 + payload.size()));  // checksum 0: not verified
        d.insert(d.end(), payload.begin(), payload.end());
        inject_ip(17, source_ip, dest_ip, d, 0, trailer, source_mac);
    }

    std::vector<Datagram> datagrams;
};

// --- DHCP ---------------------------------------------------------------------

typedef std::vector<Bytes> Options;

Bytes option(uint8_t code, Bytes value)
{
    value.insert(value.begin(), {code, (uint8_t)value.size()});
    return value;
}

Bytes seconds(uint32_t s)
{
    return {(uint8_t)(s >> 24), (uint8_t)(s >> 16), (uint8_t)(s >> 8), (uint8_t)s};
}

// The options of a device message: code -> value.
Bytes find_option(const Bytes &m, uint8_t code)
{
    for (size_t i = 240; i + 1 < m.size() && m[i] != 255;) {
        if (m[i] == 0) {
            i++;
            continue;
        }
        if (m[i] == code)
            return Bytes(&m[i + 2], &m[i + 2 + m[i + 1]]);
        i += 2u + m[i + 1];
    }
    return {};
}

class Dhcp : public UdpClients {
protected:
    // A server reply to the device's message; options are raw bytes after
    // the message type.
    Bytes reply(const Bytes &request, uint8_t type, const Options &options, bool end = true)
    {
        Bytes m(240, 0);
        m[0] = 2;
        m[1] = 1;
        m[2] = 6;
        memcpy(&m[4], &request[4], 4);
        memcpy(&m[16], offered_ip, 4);
        memcpy(&m[28], &request[28], 6);
        const uint8_t cookie[4] = {0x63, 0x82, 0x53, 0x63};
        memcpy(&m[236], cookie, 4);
        Bytes t = option(53, {type});
        m.insert(m.end(), t.begin(), t.end());
        for (const Bytes &o : options)
            m.insert(m.end(), o.begin(), o.end());
        if (end)
            m.push_back(255);
        return m;
    }

    void answer(const Bytes &m, const Bytes &trailer = {})
    {
        inject_udp(server_ip, broadcast_ip, 67, 68, m, trailer);
    }

    Options offer_options()
    {
        return {option(54, ip4(server_ip)), option(1, {255, 255, 255, 0}),
                option(3, {10, 0, 0, 9, 192, 168, 0, 254}), option(6, {192, 168, 0, 253}),
                option(51, seconds(3600))};
    }

    Datagram discover()
    {
        Datagram d;
        EXPECT_LE(run_until_sent(67, 116 + 30, &d), 116u + 30);
        EXPECT_EQ(d.payload[242], DHCP_DISCOVER);
        return d;
    }

    // Offer, request, acknowledgement with the given times; the probe
    // finds nobody. Answers the tick count at which the client was bound.
    uint32_t bind(const Options &times)
    {
        EXPECT_EQ(dhcp_start(observer | DHCP_START_AFRESH), 0);
        Datagram d = discover();
        answer(reply(d.payload, DHCP_OFFER, offer_options()));
        collect();
        EXPECT_FALSE(datagrams.empty());
        Bytes request = datagrams.back().payload;
        datagrams.clear();
        Options ack = offer_options();
        ack.insert(ack.end(), times.begin(), times.end());
        answer(reply(request, DHCP_ACK, ack));
        for (int i = 0; i < 100 && dhcp_state_get() != DHCP_STATE_BOUND; i++)
            run(1);
        EXPECT_EQ(dhcp_state_get(), DHCP_STATE_BOUND);
        collect();
        arp.clear();
        datagrams.clear();
        events();
        return tick_count;
    }

    // Ticks to the next message the client sends, with its type.
    uint32_t next_message(uint32_t limit, uint8_t *type, Datagram *d = nullptr)
    {
        Datagram got;
        uint32_t ticks = run_until_sent(67, limit, &got);
        if (ticks <= limit) {
            *type = got.payload[242];
            if (d)
                *d = got;
        }
        return ticks;
    }
};

class DhcpEnabled : public Dhcp {
protected:
    void before_start() override
    {
        NetParameters net;
        ASSERT_EQ(param_read(PARAM_OFFSET_NET, &net, sizeof net), 0);
        AppParameters app = factory_app_params;
        app.services |= APP_SERVICE_DHCP;
        ASSERT_EQ(param_save(PARAM_OFFSET_NET | PARAM_TEMPORARY, &net, sizeof net), 0);
        ASSERT_EQ(param_save(PARAM_OFFSET_APP | PARAM_TEMPORARY, &app, sizeof app), 0);
        ASSERT_EQ(param_control(PARAM_VALIDATE), 0);
    }
};

TEST_F(DhcpEnabled, TheApplicationStopsTheClientWhenNoServerAnswers)
{
    EXPECT_EQ(dhcp_state_get(), DHCP_STATE_INIT);
    EXPECT_EQ(ip4(net_interface.ip), (Bytes{192, 168, 0, 3}));  // meanwhile
    // A cycle of five discovers, the last after a wait of 928 ticks.
    unsigned discovers = 0;
    while (dhcp_state_get() && run_until_sent(67, 2000) <= 2000)
        discovers++;
    EXPECT_EQ(discovers, 5u);
    EXPECT_EQ(dhcp_state_get(), 0);
    EXPECT_EQ(ip4(net_interface.ip), (Bytes{0, 0, 0, 0}));  // no offer was ever accepted
    EXPECT_EQ(status_text(), "0.0.0.0 : 02-00-00-00-00-03");
}

TEST_F(Dhcp, AnOfferWithoutServerIdentifierIsIgnoredAndDiscoveryGoesOn)
{
    ASSERT_EQ(dhcp_start(observer | DHCP_START_AFRESH), 0);
    Datagram d = discover();
    EXPECT_EQ(d.dest_ip, ip4(broadcast_ip));
    EXPECT_EQ(d.payload[10], 0x80);  // answers by broadcast
    EXPECT_EQ(find_option(d.payload, 55), (Bytes{1, 3, 6, 12, 51, 58, 59}));
    answer(reply(d.payload, DHCP_OFFER, {option(51, seconds(3600))}));
    // Discovery goes on: the retransmissions wait 116, then 232 ticks.
    uint8_t type = 0;
    EXPECT_EQ(next_message(300, &type), 116u);
    EXPECT_EQ(type, DHCP_DISCOVER);
    EXPECT_EQ(next_message(300, &type), 232u);
    EXPECT_EQ(type, DHCP_DISCOVER);
    EXPECT_EQ(dhcp_state_get(), DHCP_STATE_SELECTING);
}

TEST_F(Dhcp, TheAddressesOfAnOfferApplyAtOnce)
{
    ASSERT_EQ(dhcp_start(observer | DHCP_START_AFRESH), 0);
    Datagram d = discover();
    answer(reply(d.payload, DHCP_OFFER, offer_options()));
    // Before any acknowledgement: the mask, the last router and DNS server of the lists.
    EXPECT_EQ(ip4(net_interface.mask), (Bytes{255, 255, 255, 0}));
    EXPECT_EQ(ip4(net_interface.gateway), (Bytes{192, 168, 0, 254}));
    EXPECT_EQ(ip4(net_interface.dns_server), (Bytes{192, 168, 0, 253}));
    EXPECT_EQ(ip4(net_interface.ip), (Bytes{192, 168, 0, 3}));  // the configured one, meanwhile
    EXPECT_EQ(dhcp_state_get(), DHCP_STATE_REQUESTING);
    collect();
    ASSERT_EQ(datagrams.size(), 1u);
    const Bytes &request = datagrams[0].payload;
    EXPECT_EQ(request[242], DHCP_REQUEST);
    EXPECT_EQ(find_option(request, 50), ip4(offered_ip));
    EXPECT_EQ(find_option(request, 54), ip4(server_ip));
}

TEST_F(Dhcp, AnAcknowledgedAddressIsProbedThenUsed)
{
    bind({option(58, seconds(1800))});
    EXPECT_EQ(ip4(net_interface.ip), ip4(offered_ip));
    EXPECT_EQ(status_text(), "192.168.0.50 : 02-00-00-00-00-03 (Resolved)");
}

TEST_F(Dhcp, MalformedAndForeignRepliesChangeNothing)
{
    ASSERT_EQ(dhcp_start(observer | DHCP_START_AFRESH), 0);
    Datagram d = discover();
    const Bytes server = option(54, ip4(server_ip));
    // Each would be a usable offer of the mask 255.255.255.0 if what lies
    // beyond the datagram (the frame's trailer) were read as part of it.
    struct Case {
        const char *what;
        Bytes message, trailer;
    } cases[] = {
        {"an option running past the data",
         reply(d.payload, DHCP_OFFER, {server, {1, 4, 255, 255}}, false),
         {255, 0, 255}},
        {"an option code without its length",
         reply(d.payload, DHCP_OFFER, {server, {1}}, false),
         {4, 255, 255, 255, 0, 255}},
        {"an option with a length it cannot have",
         reply(d.payload, DHCP_OFFER, {server, {1, 3, 255, 255, 255}}),
         {}},
        {"a list of addresses cut short",
         reply(d.payload, DHCP_OFFER, {server, {1, 4, 255, 255, 255, 0}, {3, 6, 1, 2, 3, 4, 5, 6}}),
         {}},
        {"option overload",
         reply(d.payload, DHCP_OFFER, {server, option(52, {1}), option(1, {255, 255, 255, 0})}),
         {}},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    Bytes good = reply(d.payload, DHCP_OFFER, {server, option(1, {255, 255, 255, 0})});
    Bytes m = good;
    m.resize(239);  // the magic cookie cut
    all.push_back({"a message too short for its cookie", m, Bytes(good.begin() + 239, good.end())});
    m = good;
    m[0] = 1;
    all.push_back({"a request, not a reply", m, {}});
    m = good;
    m[239] = 0;
    all.push_back({"a wrong magic cookie", m, {}});
    m = good;
    m[4] ^= 1;
    all.push_back({"the answer to another transaction", m, {}});
    m = good;
    m[33] ^= 1;
    all.push_back({"the answer to another client", m, {}});
    m = good;
    memset(&m[16], 0, 4);
    all.push_back({"an offer of the address 0.0.0.0", m, {}});
    for (const Case &c : all) {
        SCOPED_TRACE(c.what);
        answer(c.message, c.trailer);
        EXPECT_EQ(ip4(net_interface.mask), ip4(factory_net_params.mask));
        EXPECT_EQ(ip4(net_interface.gateway), ip4(factory_net_params.gateway));
        EXPECT_EQ(dhcp_state_get(), DHCP_STATE_SELECTING);
        collect();
        EXPECT_TRUE(datagrams.empty());
    }
    answer(good);
    EXPECT_EQ(ip4(net_interface.mask), (Bytes{255, 255, 255, 0}));
    EXPECT_EQ(dhcp_state_get(), DHCP_STATE_REQUESTING);
}

TEST_F(Dhcp, ARefusedRenewalGivesTheAddressUp)
{
    bind({option(58, seconds(10)), option(59, seconds(100))});
    run(10 * 29);
    inject_arp_reply(server_ip, server_mac);
    uint8_t type = 0;
    Datagram renew;
    ASSERT_EQ(next_message(1, &type, &renew), 1u);
    ASSERT_EQ(type, DHCP_REQUEST);
    answer(reply(renew.payload, DHCP_NAK, {option(54, ip4(server_ip))}));
    EXPECT_EQ(dhcp_state_get(), DHCP_STATE_INIT);
    EXPECT_EQ(ip4(net_interface.ip), (Bytes{0, 0, 0, 0}));
    EXPECT_LE(next_message(319 + 29, &type), 319u + 29);
    EXPECT_EQ(type, DHCP_DISCOVER);
}

TEST_F(Dhcp, ARestartAsksForTheAddressItHad)
{
    ASSERT_EQ(dhcp_start(observer), 0);  // not afresh
    EXPECT_EQ(ip4(net_interface.ip), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(dhcp_state_get(), DHCP_STATE_INIT_REBOOT);
    uint8_t type = 0;
    Datagram d;
    ASSERT_LE(next_message(116 + 30, &type, &d), 116u + 30);
    EXPECT_EQ(type, DHCP_REQUEST);
    EXPECT_EQ(find_option(d.payload, 50), (Bytes{192, 168, 0, 3}));
    EXPECT_TRUE(find_option(d.payload, 54).empty());
    EXPECT_EQ(dhcp_state_get(), DHCP_STATE_REBOOTING);
    Bytes ack = reply(d.payload, DHCP_ACK, {option(54, ip4(server_ip))});
    memcpy(&ack[16], net_interface.ip, 4);
    answer(ack);
    for (int i = 0; i < 100 && dhcp_state_get() != DHCP_STATE_BOUND; i++)
        run(1);
    EXPECT_EQ(dhcp_state_get(), DHCP_STATE_BOUND);
    EXPECT_EQ(ip4(net_interface.ip), (Bytes{192, 168, 0, 3}));
    EXPECT_EQ(events(), (std::vector<uint8_t>{DHCP_EVENT_BOUND}));
}

TEST_F(Dhcp, AProbeAnswerDeclinesTheAddressAndDiscoveryRestartsElevenSecondsLater)
{
    ASSERT_EQ(dhcp_start(observer | DHCP_START_AFRESH), 0);
    Datagram d = discover();
    answer(reply(d.payload, DHCP_OFFER, offer_options()));
    collect();
    Bytes request = datagrams.back().payload;
    datagrams.clear();
    answer(reply(request, DHCP_ACK, offer_options()));
    collect();
    // The probe asks for the offered address, which the device holds for now.
    ASSERT_FALSE(arp.empty());
    EXPECT_EQ(arp.back().operation, 1);
    EXPECT_EQ(arp.back().target_ip, ip4(offered_ip));
    inject_arp_reply(offered_ip);
    run(1);
    collect();
    ASSERT_EQ(datagrams.size(), 1u);
    const Bytes &decline = datagrams[0].payload;
    EXPECT_EQ(decline[242], DHCP_DECLINE);
    EXPECT_EQ(find_option(decline, 50), ip4(offered_ip));
    EXPECT_EQ(find_option(decline, 54), ip4(server_ip));
    datagrams.clear();
    EXPECT_EQ(events(), (std::vector<uint8_t>{DHCP_EVENT_COLLISION}));
    EXPECT_EQ(ip4(net_interface.ip), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(dhcp_state_get(), DHCP_STATE_INIT);
    uint8_t type = 0;
    uint32_t ticks = next_message(400, &type);
    EXPECT_GE(ticks, 319u - 28);
    EXPECT_LE(ticks, 319u + 29);
    EXPECT_EQ(type, DHCP_DISCOVER);
}

// A task timer holds at most 65535 ticks: a longer wait runs in steps of
// whole seconds that add up to the wait exactly.
struct Countdown {
    uint32_t t1;
    std::vector<uint32_t> steps;
};

void PrintTo(const Countdown &c, std::ostream *os)
{
    *os << "T1 " << c.t1 << " s";
}

class DhcpCountdown : public Dhcp, public ::testing::WithParamInterface<Countdown> {};

INSTANTIATE_TEST_SUITE_P(T1, DhcpCountdown,
                         ::testing::Values(Countdown{1800, {1800 * 29}},
                                           Countdown{4000, {2259 * 29, (4000 - 2259) * 29}}),
                         [](const ::testing::TestParamInfo<Countdown> &i) {
                             return std::to_string(i.param.t1) + "s";
                         });

TEST_P(DhcpCountdown, TheRenewalStartsAfterT1InTimerSteps)
{
    {
        const Countdown &c = GetParam();
        uint32_t at = bind({option(58, seconds(c.t1)), option(59, seconds(c.t1 + 100)),
                            option(51, seconds(c.t1 + 200))});
        uint8_t type = 0;
        for (uint32_t step : c.steps) {
            uint32_t expiry = 0;
            for (TaskTimer *t = timer_list; t->task; t++)
                if (t->task->name[0] == 'D' && t->active)
                    expiry = t->expiry;
            EXPECT_EQ(expiry - at, step);
            at = expiry;
            if (step != c.steps.back()) {
                run(step);
                collect();
                EXPECT_TRUE(datagrams.empty());
            }
        }
        // The request goes to the server, whose MAC address the probe's
        // flush of the ARP table made the device look up again.
        run(at - tick_count - 1);
        collect();
        EXPECT_TRUE(arp.empty());
        run(1);
        collect();
        ASSERT_EQ(arp.size(), 1u);
        EXPECT_EQ(arp[0].target_ip, ip4(server_ip));
        EXPECT_EQ(dhcp_state_get(), DHCP_STATE_RENEWING);
        inject_arp_reply(server_ip, server_mac);
        Datagram renew;
        EXPECT_EQ(next_message(1, &type, &renew), 1u);
        ASSERT_EQ(type, DHCP_REQUEST);
        // Unicast to the server, with the address in use and no option 50 or 54.
        EXPECT_EQ(renew.dest_ip, ip4(server_ip));
        EXPECT_EQ(Bytes(&renew.payload[12], &renew.payload[16]), ip4(offered_ip));
        EXPECT_TRUE(find_option(renew.payload, 50).empty());
        EXPECT_TRUE(find_option(renew.payload, 54).empty());
    }
}

// lease - T2 is what rebinding has; it waits half of it, then half of what
// is left while that is a minute or more. Renewing waits half of T2 - T1
// likewise; with nothing to wait it goes on to rebinding at once.
struct Rebinding {
    uint32_t renewing;  // T2 - T1
    uint32_t rest;
    unsigned rebinding_requests;
};

void PrintTo(const Rebinding &r, std::ostream *os)
{
    *os << "T2 - T1 " << r.renewing << " s, " << r.rest << " s left after T2";
}

class DhcpRebinding : public Dhcp, public ::testing::WithParamInterface<Rebinding> {};

INSTANTIATE_TEST_SUITE_P(Rest, DhcpRebinding,
                         ::testing::Values(Rebinding{100, 240, 2}, Rebinding{100, 236, 1},
                                           Rebinding{1, 240, 2}, Rebinding{0, 240, 2}),
                         [](const ::testing::TestParamInfo<Rebinding> &i) {
                             return std::to_string(i.param.renewing) + "s_" +
                                    std::to_string(i.param.rest) + "s";
                         });

TEST_P(DhcpRebinding, GivesTheAddressUpWhenHalfTheRestIsBelowAMinute)
{
    {
        const Rebinding &c = GetParam();
        // T1 10 s; with T2 - T1 = 100 s renewing waits 50 s, then 25 s is
        // below a minute.
        uint32_t t2 = 10 + c.renewing;
        bind({option(58, seconds(10)), option(59, seconds(t2)), option(51, seconds(t2 + c.rest))});
        unsigned rebinding = 0;
        uint8_t type = 0;
        Datagram d;
        while (next_message(5000, &type, &d) <= 5000 && type == DHCP_REQUEST) {
            if (dhcp_state_get() == DHCP_STATE_REBINDING) {
                rebinding++;
                EXPECT_EQ(d.dest_ip, ip4(broadcast_ip));
            }
        }
        EXPECT_EQ(type, DHCP_DISCOVER);  // given up: discovery again
        EXPECT_EQ(rebinding, c.rebinding_requests);
        EXPECT_EQ(ip4(net_interface.ip), (Bytes{0, 0, 0, 0}));
        EXPECT_EQ(events(), (std::vector<uint8_t>{DHCP_EVENT_LEASE_LOST}));
    }
}

// A renewal request waits for the server's MAC address; a busy LAN fills
// the ARP table and the waiting row is given to another host, unannounced.
// The probe of a later acknowledgement must still read its own answer.
TEST_F(Dhcp, AProbeAnswerIsACollisionEvenAfterARenewalLostItsServerResolution)
{
    bind({option(58, seconds(10)), option(59, seconds(200)), option(51, seconds(400))});
    run(10 * 29);
    EXPECT_EQ(dhcp_state_get(), DHCP_STATE_RENEWING);
    collect();
    ASSERT_FALSE(arp.empty());
    EXPECT_EQ(arp.back().target_ip, ip4(server_ip));  // the request waits for it
    for (uint8_t host = 100; host < 100 + ARP_TABLE_SIZE; host++) {
        Bytes f(60, 0);
        memcpy(&f[0], broadcast_mac, 6);
        const uint8_t mac[6] = {0x02, 0, 0, 0, 0x01, host};
        memcpy(&f[6], mac, 6);
        const uint8_t head[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};
        memcpy(&f[12], head, sizeof head);
        memcpy(&f[22], mac, 6);
        const uint8_t ip[4] = {192, 168, 0, host};
        memcpy(&f[28], ip, 4);
        memcpy(&f[38], net_interface.ip, 4);
        inject(f);
    }
    // The renewal's wait runs out: rebinding by broadcast; another server
    // acknowledges and the address is probed, which another host holds.
    uint8_t type = 0;
    Datagram rebind;
    ASSERT_LE(next_message(95 * 29 + 30, &type, &rebind), 95u * 29 + 30);
    ASSERT_EQ(dhcp_state_get(), DHCP_STATE_REBINDING);
    answer(reply(rebind.payload, DHCP_ACK, {option(54, {192, 168, 0, 2})}));
    collect();
    ASSERT_FALSE(arp.empty());
    EXPECT_EQ(arp.back().target_ip, ip4(offered_ip));
    datagrams.clear();
    inject_arp_reply(offered_ip);
    run(1);
    collect();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0].payload[242], DHCP_DECLINE);
    EXPECT_EQ(dhcp_state_get(), DHCP_STATE_INIT);
    EXPECT_EQ(events(), (std::vector<uint8_t>{DHCP_EVENT_COLLISION}));
}

// --- DNS ----------------------------------------------------------------------

const uint8_t mail_ip[4] = {10, 1, 2, 3};
const uint8_t other_server_ip[4] = {192, 168, 0, 77};

std::vector<std::pair<uint8_t, Bytes>> results;

void dns_result(uint8_t code, const uint8_t *address)
{
    results.push_back({code, address ? ip4(address) : Bytes{}});
}

// A resource record with a compressed owner name (the question's).
Bytes record(uint16_t type, const Bytes &data)
{
    Bytes r = {0xC0, 0x0C, 0, 0, 0, 1, 0, 0, 0x0E, 0x10, 0, 0};
    put16(&r[2], type);
    put16(&r[10], (uint16_t)data.size());
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

class Dns : public UdpClients {
protected:
    void SetUp() override
    {
        UdpClients::SetUp();
        results.clear();
        arp_hosts = {ip4(server_ip), ip4(other_server_ip)};
    }

    // Starts a query and answers the server's ARP request; the query as sent.
    Datagram query(const char *name = "mail.example")
    {
        EXPECT_EQ(dns_query(name, dns_result), 0);
        Datagram d;
        EXPECT_LE(run_until_sent(53, 3, &d), 3u);
        return d;
    }

    // The reply to a query: its question, then the records.
    Bytes response(const Datagram &q, uint16_t answers, uint16_t authority,
                   const std::vector<Bytes> &records, uint8_t flags2 = 0x80)
    {
        Bytes m = {0xAA, 0xAA, 0x81, flags2, 0, 1, 0, 0, 0, 0, 0, 0};
        put16(&m[6], answers);
        put16(&m[8], authority);
        m.insert(m.end(), q.payload.begin() + 12, q.payload.end() - 1);  // not the trailing zero
        for (const Bytes &r : records)
            m.insert(m.end(), r.begin(), r.end());
        return m;
    }

    void reply(const Bytes &m, const uint8_t *from = server_ip, const Bytes &trailer = {})
    {
        inject_udp(from, net_interface.ip, 53, 53, m, trailer);
    }
};

TEST_F(Dns, TheQueryAsksForTheAddressRecursively)
{
    Datagram q = query();
    EXPECT_EQ(q.dest_ip, ip4(server_ip));
    EXPECT_EQ(q.source_port, 53);
    const char expected[] = "\xAA\xAA\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                            "\x04mail\x07" "example\x00\x00\x01\x00\x01\x00";
    EXPECT_EQ(q.payload, Bytes(expected, expected + sizeof expected - 1));
    EXPECT_EQ(dns_query("other.example", dns_result), DNS_BUSY);
}

TEST_F(Dns, BadNamesAreRefusedAndNothingIsSent)
{
    std::string label63(63, 'a');
    std::string long_name = label63 + "." + label63 + "." + label63 + "." + label63;  // 255
    struct {
        std::string name;
        uint16_t result;
    } cases[] = {
        {"a..b", DNS_BAD_LABEL},
        {".example", DNS_BAD_LABEL},
        {"example.", DNS_BAD_LABEL},
        {"", DNS_BAD_LABEL},
        {label63 + "a.example", DNS_BAD_LABEL},
        {long_name + ".abcd", DNS_NAME_OVERFLOW},    // 260 characters: 261 label bytes
        {long_name + ".abcdef", DNS_NAME_TOO_LONG},  // 262 characters
    };
    for (auto &c : cases)
        EXPECT_EQ(dns_query(c.name.c_str(), dns_result), c.result) << c.name;
    run(3);
    collect();
    EXPECT_TRUE(datagrams.empty());
    EXPECT_TRUE(arp.empty());
    query();  // still idle
}

TEST_F(Dns, AnAnswerResolvesAndTheClientGoesIdle)
{
    Datagram q = query();
    // A foreign source is not the server: ignored. The answer is marked as
    // authenticated by a validating server.
    Bytes m = response(q, 2, 0, {record(5, {4, 'm', 'x', '1', 0}), record(1, ip4(mail_ip))}, 0xA0);
    reply(m, other_server_ip);
    EXPECT_TRUE(results.empty());
    reply(m);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], (std::pair<uint8_t, Bytes>{DNS_EVENT_RESOLVED, ip4(mail_ip)}));
    // No retry follows; a new query may start.
    EXPECT_EQ(run_until_sent(53, 200), 201u);
    query("next.example");
}

TEST_F(Dns, AnAddressInTheAuthoritySectionIsAskedNext)
{
    Datagram q = query();
    reply(response(q, 1, 1, {record(5, {0xC0, 0x0C}), record(1, ip4(other_server_ip))}));
    EXPECT_TRUE(results.empty());
    Datagram again;
    ASSERT_LE(run_until_sent(53, 3, &again), 3u);
    EXPECT_EQ(again.dest_ip, ip4(other_server_ip));
    EXPECT_EQ(again.payload, q.payload);
    Bytes m = response(q, 1, 0, {record(1, ip4(mail_ip))});
    reply(m);  // the first server is no longer asked
    EXPECT_TRUE(results.empty());
    reply(m, other_server_ip);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].second, ip4(mail_ip));
}

TEST_F(Dns, ErrorsAreReportedWhileTheQueryGoesOn)
{
    Datagram q = query();
    reply(response(q, 0, 0, {}, 0x83));  // recursion available, name error
    Bytes truncated = response(q, 0, 0, {});
    truncated[2] |= 0x02;
    reply(truncated);
    EXPECT_EQ(results, (std::vector<std::pair<uint8_t, Bytes>>{{DNS_OPCODE_ERROR, {}},
                                                               {DNS_ERROR_GENERAL, {}}}));
    results.clear();
    // The time-out still runs and the query goes out again.
    EXPECT_GE(run_until_sent(53, 100), DNS_TIMEOUT_TICKS - 1u);
    reply(response(q, 1, 0, {record(1, ip4(mail_ip))}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, DNS_EVENT_RESOLVED);
}

TEST_F(Dns, UnansweredQueriesEndInATimeOut)
{
    query();
    // After the server's address was resolved the query has six retries.
    unsigned sent = 1;
    while (results.empty() && run_until_sent(53, DNS_TIMEOUT_TICKS) <= DNS_TIMEOUT_TICKS)
        sent++;
    EXPECT_EQ(sent, 7u);
    EXPECT_EQ(results, (std::vector<std::pair<uint8_t, Bytes>>{{DNS_ERROR_TIMEOUT, {}}}));
}

TEST_F(Dns, MalformedRepliesChangeNothing)
{
    Datagram q = query();
    Bytes good = response(q, 1, 0, {record(1, ip4(mail_ip))});
    struct Case {
        const char *what;
        Bytes message, trailer;
    };
    std::vector<Case> cases;
    Bytes m = good;
    m.resize(m.size() - 2);
    cases.push_back(
        {"address data running past the datagram", m, Bytes(good.end() - 2, good.end())});
    size_t records = good.size() - 16;  // where the record starts
    m = Bytes(good.begin(), good.begin() + (long)records + 6);
    cases.push_back(
        {"a record header cut", m, Bytes(good.begin() + (long)records + 6, good.end())});
    m = response(q, 1, 0, {{10, 'a', 'b', 'c'}});
    cases.push_back({"an owner name running past the datagram", m, {}});
    m = response(q, 1, 0, {{0x40, 0, 1, 0, 1}});
    cases.push_back({"an owner name with an unknown label type", m, {}});
    m = response(q, 2, 0, {record(5, {0})});
    cases.push_back({"more records counted than present", m, {}});
    m = Bytes(good.begin(), good.begin() + 10);
    cases.push_back({"shorter than the header", m, {}});
    m = Bytes(good.begin(), good.begin() + 20);
    cases.push_back({"the question cut", m, Bytes(good.begin() + 20, good.end())});
    m = good;
    m[1] = 0xAB;
    cases.push_back({"another identifier", m, {}});
    m = good;
    m[2] &= 0x7F;
    cases.push_back({"not a response", m, {}});
    m = good;
    m[13] = 'n';
    cases.push_back({"another name", m, {}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reply(c.message, server_ip, c.trailer);
        EXPECT_TRUE(results.empty());
    }
    reply(good);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, DNS_EVENT_RESOLVED);
}

// --- The test e-mail -----------------------------------------------------------

TEST_F(Dns, TheMailBodyIsHandedOutFromTheAskedOffset)
{
    uint16_t count = 0;
    std::string body = app_mail_callback(SMTP_ASK_BODY, &count);
    EXPECT_EQ(count, 205u);
    EXPECT_EQ(body.size(), 205u);
    EXPECT_EQ(body.substr(0, 9), "Hello!!\r\n");
    count = 200;
    const char *rest = app_mail_callback(SMTP_ASK_BODY, &count);
    EXPECT_EQ(std::string(rest, count), "E64!!");
    EXPECT_EQ(count, 5u);
    for (uint16_t past : {205, 500}) {
        count = past;
        EXPECT_EQ(app_mail_callback(SMTP_ASK_BODY, &count), nullptr);
        EXPECT_EQ(count, 0u);
    }
}

TEST_F(Dns, TheTestMailResolvesTheServerNameAgainForEachOfTwoRetries)
{
    AppParameters &app = working_params->app;
    memcpy(app.smtp_server, "mail.example&", 13);
    memcpy(app.mail_sender, "board@example.test", 19);
    strcpy(web_email_destination, "lab@example.test");
    EXPECT_EQ(std::string(app_mail_callback(SMTP_ASK_DOMAIN, nullptr)), "[192.168.0.3]");
    EXPECT_EQ(std::string(app_mail_callback(SMTP_ASK_SENDER, nullptr)), "board@example.test");
    EXPECT_EQ(std::string(app_mail_callback(SMTP_ASK_RECIPIENT, nullptr)), "lab@example.test");
    EXPECT_EQ(std::string(app_mail_callback(SMTP_ASK_USER, nullptr)), "User name");
    app_send_mail(0);
    // Each attempt: the name resolved, a connection that is never answered,
    // the step time-out.
    unsigned queries = 0;
    Datagram q;
    while (run_until_sent(53, SMTP_STEP_TICKS + 100, &q) <= SMTP_STEP_TICKS + 100u) {
        queries++;
        EXPECT_EQ(q.payload.size(), 18u + 5 + 8);  // "mail.example"
        EXPECT_EQ(ip4(app_smtp_server_address()), (Bytes{0, 0, 0, 0}));
        inject_udp(server_ip, net_interface.ip, 53, 53,
                   response(q, 1, 0, {record(1, ip4(mail_ip))}));
        EXPECT_EQ(ip4(app_smtp_server_address()), ip4(mail_ip));
        EXPECT_EQ(smtp_state_get(), SMTP_STATE_SYN_SENT);
    }
    EXPECT_EQ(queries, 3u);
    EXPECT_EQ(smtp_state_get(), SMTP_STATE_IDLE);
}

// --- NetBIOS ------------------------------------------------------------------

const uint8_t peer_ip[4] = {192, 168, 0, 10};
const uint8_t subnet_broadcast[4] = {192, 168, 1, 255};

// A name query as a host broadcasts it: the 16-byte name (15 characters
// padded with spaces, then the suffix) in the first-level encoding.
Bytes name_query(const std::string &name, uint8_t suffix = 0x00)
{
    Bytes q = {0x12, 0x34, 0x01, 0x10, 0, 1, 0, 0, 0, 0, 0, 0, 32};
    std::string padded = name;
    padded.resize(15, ' ');
    padded.push_back((char)suffix);
    for (unsigned char c : padded) {
        q.push_back((uint8_t)('A' + (c >> 4)));
        q.push_back((uint8_t)('A' + (c & 15)));
    }
    q.insert(q.end(), {0, 0x00, 0x20, 0x00, 0x01});  // root, type NB, class IN
    return q;
}

class NetBios : public UdpClients {
protected:
    // The application started the responder with the active record's name.
    void SetUp() override
    {
        UdpClients::SetUp();
        set_name("ne64");
    }

    void set_name(const char *name)
    {
        memset(app_params->device_name, 0, sizeof app_params->device_name);
        memcpy(app_params->device_name, name, strlen(name));
    }

    void ask(const Bytes &q, const Bytes &trailer = {})
    {
        inject_udp(peer_ip, subnet_broadcast, 5137, 137, q, trailer, other_mac);
    }
};

TEST_F(NetBios, ABroadcastQueryForTheNameInAnyCaseGetsAUnicastAnswer)
{
    Bytes q = name_query("NE64");
    ask(q);
    Datagram a;
    ASSERT_EQ(run_until_sent(5137, 1, &a), 1u);
    EXPECT_EQ(a.dest_ip, ip4(peer_ip));
    EXPECT_EQ(a.dest_mac, Bytes(other_mac, other_mac + 6));
    EXPECT_EQ(a.source_port, 137);
    Bytes expected = {0x12, 0x34, 0x85, 0x00, 0, 0, 0, 1, 0, 0, 0, 0};
    expected.insert(expected.end(), q.begin() + 12, q.end());  // name, type, class as asked
    expected.insert(expected.end(), {0x00, 0x01, 0x51, 0x80, 0x00, 0x06, 0x00, 0x00});
    expected.insert(expected.end(), net_interface.ip, net_interface.ip + 4);
    EXPECT_EQ(a.payload, expected);
    EXPECT_EQ(a.payload.size(), (size_t)NETBIOS_ANSWER_SIZE);
    // The name is read on every query.
    set_name("Board&");
    ask(name_query("BOARD"));
    EXPECT_EQ(run_until_sent(5137, 1), 1u);
}

TEST_F(NetBios, OtherQueriesAreIgnored)
{
    struct Case {
        const char *what;
        Bytes query, trailer;
    };
    std::vector<Case> cases = {
        {"another suffix", name_query("NE64", 0x20), {}},
        {"another name", name_query("NE65"), {}},
        {"a longer name", name_query("NE645"), {}},
    };
    Bytes q = name_query("NE64");
    Bytes m = q;
    m[2] |= 0x80;
    cases.push_back({"a response", m, {}});
    m = q;
    m[2] |= 0x28;
    cases.push_back({"another operation", m, {}});
    m = q;
    m[5] = 2;
    cases.push_back({"two questions", m, {}});
    m = q;
    m[12] = 31;
    cases.push_back({"a name of another length", m, {}});
    m = q;
    m[13] = 'Q';
    cases.push_back({"a letter outside the encoding", m, {}});
    m = Bytes(q.begin(), q.end() - 3);
    cases.push_back({"a question cut short", m, Bytes(q.end() - 3, q.end())});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ask(c.query, c.trailer);
        EXPECT_EQ(run_until_sent(5137, 1), 2u);
    }
}

TEST_F(NetBios, ASixteenCharacterNameCannotBeAskedFor)
{
    set_name(factory_app_params.device_name);
    for (uint8_t suffix : {(uint8_t)0x00, (uint8_t)'1'}) {
        Bytes q = name_query("Zeltrov Number ", suffix);
        ask(q);
        EXPECT_EQ(run_until_sent(5137, 1), 2u);
    }
    set_name("Zeltrov Number ");        // 15 characters
    ask(name_query("ZELTROV NUMBER"));  // the 15th character is a space either way
    EXPECT_EQ(run_until_sent(5137, 1), 1u);
}

}  // namespace
