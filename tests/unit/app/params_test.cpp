// The configuration records: loading, storing, factory values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "app/params.h"
#include "hw/param_block.h"
#include "kernel/heap.h"
#include "sim/sim_hooks.h"
#include "stack/netif.h"

namespace {

// Flash address of byte n of the parameter record in block 1.
uint16_t block1_byte(int n)
{
    // A record byte takes two bytes of flash, and four bytes of the block come before the first:
    // byte 28 is at PARAM_BLOCK_1 + 60.
    return (uint16_t)(PARAM_BLOCK_1 + 4 + 2 * n);
}

// A copy of the 16 KB from 0x8000 to 0xBFFF, so that a test can compare the flash before and after
// a call.
std::vector<uint8_t> window()
{
    return std::vector<uint8_t>(sim_flash + 0x8000, sim_flash + 0xC000);
}

// Each test begins with erased flash and newly allocated records. app_params_load fills the active
// and the working set; tests change the working set and hand it to app_params_store, where 0 saves
// it, 1 stores it as a temporary set and 2 refuses it if a network setting changed and saves it
// otherwise.
class Params : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(sim_flash, 0xFF, sizeof sim_flash);
        heap_init(heap_config, heap_area);
        app_params_allocate();
        ASSERT_NE(app_params, nullptr);
        ASSERT_NE(working_params, nullptr);
    }
};

}  // namespace

TEST_F(Params, ErasedFlashRunsWithTheFactoryValues)
{
    EXPECT_EQ(app_params_load(0), 0);
    EXPECT_EQ(memcmp(&net_params, &factory_net_params, sizeof net_params), 0);
    EXPECT_EQ(memcmp(app_params, &factory_app_params, sizeof *app_params), 0);
    EXPECT_EQ(memcmp(&working_params->net, &factory_net_params, sizeof net_params), 0);
    EXPECT_EQ(memcmp(&working_params->app, &factory_app_params, sizeof *app_params), 0);
    EXPECT_EQ(memcmp(&net_params_startup, &factory_net_params, sizeof net_params), 0);
    const uint8_t unset[6] = {};
    EXPECT_EQ(memcmp(net_params.mac, unset, 6), 0);
    EXPECT_EQ(window(), std::vector<uint8_t>(0x4000, 0xFF));  // nothing is written
}

// Pins the layout in flash, since saved records are read back by position. Byte n of the
// application record is at 28 + n: the Telnet port is its bytes 6 and 7, stored as 23 and 0.
TEST_F(Params, FactoryRecordsAsStored)
{
    app_params_load(0);
    app_params_store(0);
    // Byte offsets of the parameter record: the network record at 4, the
    // application record at 28, numbers low byte first.
    struct {
        int offset;
        uint8_t value;
    } bytes[] = {
        {4, 0x18},       {5, 0x00},                          // LAN settings 0x0018
        {6, 0x00},       {11, 0x00},                         // MAC not set
        {12, 192},       {13, 168},  {14, 0},   {15, 3},     // IP address
        {16, 255},       {17, 255},  {18, 254}, {19, 0},     // subnet mask
        {20, 192},       {23, 1},    {24, 192}, {27, 1},     // gateway, DNS server
        {28, 7},         {29, 0},    {30, 120}, {31, 0},     // version, reserved
        {32, 0x20},      {33, 0x20},                         // serial settings word
        {34, 23},        {35, 0},                            // Telnet port
        {36, 0x5D},      {37, 7},                            // services, speed index
        {38, 0},         {41, 0},                            // trusted peer: any
        {42, 'A'},       {46, 'N'},  {47, '&'}, {48, ' '}, {49, ' '},  // user name
        {58, 'Z'},       {73, '1'},  {74, 0},                // device name
        {79, 80},        {80, 20},   {81, 3},   {82, 3},   {83, 0},  // water, ports
        {84, 0},         {85, 0},                            // user outputs
        {86, 'U'},       {94, 'e'},  {95, 0},                // SMTP user name
        {109, 'K'},      {117, 't'}, {118, 0},               // SMTP password
    };
    for (const auto &b : bytes) {
        EXPECT_EQ(sim_flash[block1_byte(b.offset)], b.value) << "record byte " << b.offset;
        EXPECT_EQ(sim_flash[block1_byte(b.offset) + 1], 0xFF) << "record byte " << b.offset;
    }
    for (int i = 0; i < 8; i++)  // the password: a build setting
        EXPECT_EQ(sim_flash[block1_byte(50 + i)], (uint8_t)factory_app_params.password[i]);
}

TEST_F(Params, TheFactoryPasswordIsTheBuildSetting)
{
    // The field ends at "&" when the password is shorter than 8 characters.
    char field[9] = {};
    // With 8 characters or more the "&" is cut off by the size of field, and 8 bytes are compared;
    // a password of 5 characters compares 6 bytes, the "&" included.
    snprintf(field, sizeof field, "%s&", TEST_FACTORY_PASSWORD);
    EXPECT_EQ(memcmp(factory_app_params.password, field, strlen(field)), 0);
}

TEST_F(Params, SaveCheckRefusesNetworkChanges)
{
    app_params_load(0);
    app_params_store(0);
    struct {
        const char *what;
        void (*change)();
        uint8_t answer;
    } cases[] = {
        {"IP address", [] { working_params->net.ip[3] = 99; }, 1},
        {"LAN settings", [] { working_params->net.lan_settings ^= 0x0001; }, 1},
        {"DHCP flag", [] { working_params->app.services ^= APP_SERVICE_DHCP; }, 1},
        {"device name", [] { working_params->app.device_name[0] = 'X'; }, 0},
    };
    for (const auto &c : cases) {
        // Each case starts from the stored records, without the change made by the case before.
        app_params_load(0);
        std::vector<uint8_t> before = window();
        c.change();
        EXPECT_EQ(app_params_store(2), c.answer) << c.what;
        if (c.answer == 1) {
            EXPECT_EQ(window(), before) << c.what;
        } else {
            // An accepted save takes effect in the active record at once; the load after it shows
            // that the flash has it too.
            EXPECT_EQ(app_params->device_name[0], 'X') << c.what;
            app_params_load(0);
            EXPECT_EQ(working_params->app.device_name[0], 'X') << c.what;
        }
    }
}

TEST_F(Params, ATemporarySetIsLoadedFirst)
{
    app_params_load(0);
    working_params->net.ip[3] = 10;
    app_params_store(0);
    // From here the two sets differ: an address ending in 10 and port 23 are saved, 20 and 2323
    // are on trial. These numbers tell the later checks which set was loaded.
    working_params->net.ip[3] = 20;
    working_params->app.telnet_port = 2323;
    EXPECT_EQ(app_params_store(1), 0);
    EXPECT_EQ(app_params->telnet_port, 23);  // a trial does not change the active record

    // 0x8000 says that the temporary set was used; app_net_params_load prefers that set as well.
    EXPECT_EQ(app_params_load(0), 0x8000);
    EXPECT_EQ(net_params.ip[3], 20);
    EXPECT_EQ(app_params->telnet_port, 2323);
    app_net_params_load();
    EXPECT_EQ(net_params.ip[3], 20);

    param_control(PARAM_DELETE_TEMP);
    EXPECT_EQ(app_params_load(0), 0);
    EXPECT_EQ(net_params.ip[3], 10);
    EXPECT_EQ(app_params->telnet_port, 23);
}

TEST_F(Params, SavingDuringATrialStoresTheWorkingSet)
{
    app_params_load(0);
    app_params_store(0);
    strcpy(working_params->app.device_name, "trial");
    app_params_store(1);
    app_params_load(0);
    strcpy(working_params->app.device_name, "saved");
    EXPECT_EQ(app_params_store(0), 0);
    // Reading no bytes only asks whether a temporary set exists; -1 means there is none. Had the
    // save left it in place, the next load would bring back "trial".
    EXPECT_EQ(param_read(PARAM_TEMPORARY, nullptr, 0), -1);
    EXPECT_EQ(app_params_load(0), 0);
    EXPECT_STREQ(app_params->device_name, "saved");
}

TEST_F(Params, NetworkRecordForTheEthernetTaskHasThePhyLedsOn)
{
    app_net_params_load();
    // The LED bit is added to the loaded copy: 0x0018 becomes 0x001C, while app_params_load leaves
    // 0x0018.
    EXPECT_EQ(net_params.lan_settings, 0x0018 | 0x0004);
    EXPECT_EQ(net_params.ip[3], 3);
}

TEST_F(Params, FactoryKeepsTheActiveMacAddress)
{
    app_params_load(0);
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    // The address goes into the active record alone, so finding it in the working set afterwards
    // shows that app_params_factory took it from there.
    memcpy(net_params.mac, mac, 6);
    working_params->net.ip[0] = 10;
    working_params->app.telnet_port = 1;
    app_params_factory();
    EXPECT_EQ(memcmp(working_params->net.mac, mac, 6), 0);
    EXPECT_EQ(working_params->net.ip[0], 192);
    EXPECT_EQ(memcmp(&working_params->app, &factory_app_params, sizeof factory_app_params), 0);
}

TEST_F(Params, ARecordOfVersion6LoadsAsTheFactoryRecord)
{
    app_params_load(0);
    working_params->net.ip[3] = 77;
    // The version decides for the application record alone: the factory record has 7, so with a 6
    // the load discards port 4000 and the rest of that record.
    working_params->app.version = 6;
    working_params->app.telnet_port = 4000;
    app_params_store(0);
    EXPECT_EQ(app_params_load(0), 0);
    EXPECT_EQ(net_params.ip[3], 77);  // the network record is kept
    EXPECT_EQ(memcmp(app_params, &factory_app_params, sizeof factory_app_params), 0);
    EXPECT_EQ(memcmp(&working_params->app, &factory_app_params, sizeof factory_app_params), 0);
}

TEST_F(Params, RefreshKeepsTheAddressesDhcpObtained)
{
    for (bool dhcp : {false, true}) {
        memset(sim_flash, 0xFF, sizeof sim_flash);
        app_params_load(0);
        if (dhcp)
            working_params->app.services |= APP_SERVICE_DHCP;
        app_params_store(0);
        app_params_load(0);
        // DHCP writes the stack's interface record.
        const uint8_t leased[4] = {10, 0, 2, 15};
        memcpy(net_interface.ip, leased, 4);
        net_interface.gateway[0] = 10;
        // With DHCP on, this load takes the leased 10.x address from net_interface into
        // net_params; with it off, the stored 192.x address replaces the one in net_interface.
        app_params_load(1);
        EXPECT_EQ(net_params.ip[0], dhcp ? 10 : 192) << dhcp;
        EXPECT_EQ(net_params.gateway[0], dhcp ? 10 : 192) << dhcp;
        EXPECT_EQ(net_interface.ip[0], dhcp ? 10 : 192) << dhcp;
        // The working set must keep the stored address, or a later save would write the lease to
        // flash.
        EXPECT_EQ(working_params->net.ip[0], 192) << dhcp;  // the stored address
        EXPECT_EQ(net_params_startup.ip[0], 192) << dhcp;
    }
}
