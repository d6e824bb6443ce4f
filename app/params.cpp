// The configuration records.
#include "app/params.h"

#include "hw/emac.h"
#include "hw/param_block.h"
#include "kernel/heap.h"
#include "kernel/text.h"
#include "stack/netif.h"

NetParameters net_params;
AppParameters *app_params;
WorkingParameters *working_params;
NetParameters net_params_startup;

const NetParameters factory_net_params = {
    0x0018,                   // full duplex, receive flow control; auto-negotiation
    {0, 0, 0, 0, 0, 0},       // not set
    {192, 168, 0, 3},
    {255, 255, 254, 0},
    {192, 168, 0, 1},
    {192, 168, 0, 1},
};

// The password is a build setting: its field bytes come from the build.
const AppParameters factory_app_params = {
    APP_PARAMS_VERSION,
    0,
    120,
    0x2020,                   // serial settings word
    23,                       // Telnet port
    APP_SERVICE_SMTP_LOGIN | APP_SERVICE_FTP | APP_SERVICE_WEB | APP_SERVICE_TELNET |
        APP_SERVICE_MENU_LOGIN,
    7,                        // 19200 baud
    {0, 0, 0, 0},
    {'A', 'D', 'M', 'I', 'N', '&', ' ', ' '},
    {APP_FACTORY_PASSWORD_FIELD},
    "Zeltrov Number 1",
    80,
    20,
    3,
    3,
    0,
    0,
    "User name",
    "Kesh molt",
    "device@example.com",
    "mail.example.com",
};

// The stack's interface takes the addresses and settings of the active record.
static void net_interface_update(void)
{
    net_interface.lan_settings = net_params.lan_settings;
    mem_copy(net_interface.mac, net_params.mac, sizeof net_interface.mac);
    mem_copy(net_interface.ip, net_params.ip, sizeof net_interface.ip);
    mem_copy(net_interface.mask, net_params.mask, sizeof net_interface.mask);
    mem_copy(net_interface.gateway, net_params.gateway, sizeof net_interface.gateway);
    mem_copy(net_interface.dns_server, net_params.dns_server, sizeof net_interface.dns_server);
}

void app_params_allocate(void)
{
    app_params = (AppParameters *)heap_alloc(sizeof(AppParameters));
    working_params = (WorkingParameters *)heap_alloc(sizeof(WorkingParameters));
}

void app_net_params_load(void)
{
    if (param_read(PARAM_OFFSET_NET | PARAM_TEMPORARY, &net_params, sizeof net_params) != 0 &&
        param_read(PARAM_OFFSET_NET, &net_params, sizeof net_params) != 0) {
        net_params = factory_net_params;
    }
    net_params.lan_settings |= ETH_PHY_LEDS;  // the PHY's LEDs are on whenever the Ethernet task runs
    net_interface_update();
}

uint16_t app_params_load(uint8_t refresh)
{
    uint16_t set = PARAM_TEMPORARY;
    int8_t found = param_read(PARAM_OFFSET_NET | set, &net_params, sizeof net_params);
    if (found != 0) {
        set = 0;
        found = param_read(PARAM_OFFSET_NET, &net_params, sizeof net_params);
    }
    if (found != 0) {
        net_params = factory_net_params;
        *app_params = factory_app_params;
    } else {
        param_read(PARAM_OFFSET_APP | set, app_params, sizeof *app_params);
    }
    // A record of another version is not understood: the services would
    // read it as well as the working set, so both get the factory record.
    if (app_params->version != APP_PARAMS_VERSION) {
        *app_params = factory_app_params;
    }
    working_params->net = net_params;
    if (refresh && (app_params->services & APP_SERVICE_DHCP)) {
        // The addresses in use are the stack's: DHCP obtained them there.
        mem_copy(net_params.ip, net_interface.ip, sizeof net_params.ip);
        mem_copy(net_params.mask, net_interface.mask, sizeof net_params.mask);
        mem_copy(net_params.gateway, net_interface.gateway, sizeof net_params.gateway);
    }
    net_params_startup = working_params->net;
    working_params->app = *app_params;
    net_interface_update();
    return set;
}

uint8_t app_params_store(uint8_t mode)
{
    if (mode == 2 &&
        (((working_params->app.services ^ app_params->services) & APP_SERVICE_DHCP) ||
         mem_compare(&working_params->net, &net_params_startup, sizeof(NetParameters)))) {
        return 1;
    }
    // A temporary set left from a trial would keep its bytes under the new
    // ones (programmed bytes are not reprogrammed): the new set starts in an
    // erased block.
    param_control(PARAM_DELETE_TEMP);
    param_save(PARAM_OFFSET_NET | PARAM_TEMPORARY, &working_params->net, sizeof(NetParameters));
    param_save(PARAM_OFFSET_APP | PARAM_TEMPORARY, &working_params->app, sizeof(AppParameters));
    if (mode != 1) {
        param_control(PARAM_VALIDATE);
        *app_params = working_params->app;
    }
    return 0;
}

void app_params_factory(void)
{
    working_params->net = factory_net_params;
    mem_copy(working_params->net.mac, net_params.mac, sizeof net_params.mac);
    working_params->app = factory_app_params;
}

uint8_t app_params_read_set(uint16_t set, NetParameters *net, AppParameters *app)
{
    if (param_read(PARAM_OFFSET_NET | set, net, sizeof *net) != 0)
        return 0;
    param_read(PARAM_OFFSET_APP | set, app, sizeof *app);
    return 1;
}
