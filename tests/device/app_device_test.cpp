// The application in the whole firmware: its start from the stored records,
// the LCD greeting, the keypad's texts on the serial line, the web pages
// over the test network with the real web interface, and the trial of new
// network settings.
#include <string>

#include "app/app.h"
#include "app/mail.h"
#include "app/ports.h"
#include "app/web.h"
#include "hw/flash_fs.h"
#include "kernel/messages.h"
#include "kernel/text.h"
#include "services/http.h"
#include "sim/lcd_model.h"
#include "sim/peripherals.h"
#include "sim/registers.h"
#include "test_network.h"

namespace {

using namespace test_network;

// Runs the application tick by tick on simulated hardware and checks it from outside: through web
// requests, serial output, port registers, the LCD model and the stored parameter records. The
// fixture stores two small pages: '0' shows current values through markers, and '1' is a plain
// target for form queries. Most tests call boot first; the trial tests must store their temporary
// records before it, since the start is what picks them up. Later requests in a test build on the
// settings that earlier ones left behind.
std::string marker(const char *code)
{
    return std::string(1, (char)HTTP_MARKER) + code;
}

void store(char name, const std::string &content)
{
    uint16_t file = fs_file_address(name);
    fs_write(file, (const uint8_t *)content.data(), (uint16_t)content.size());
    uint8_t type = HTTP_TYPE_HTM;
    // The close answers the file's size, which shows that the whole content was written.
    ASSERT_EQ(fs_close(file, &type), content.size());
}

// Stored texts have a fixed width and end at '&', at a zero byte or at the full width, so a text
// that fills its field has no terminator and cannot be compared as a C string.
std::string field(const char *stored, size_t size)
{
    std::string text;
    for (size_t i = 0; i < size && stored[i] != '&' && stored[i]; i++)
        text += stored[i];
    return text;
}

class AppDevice : public NetworkDevice {
protected:
    void SetUp() override
    {
        NetworkDevice::SetUp();
        store('0', "water " + marker("vFH") + "/" + marker("vFL") + " ftp " + marker("sSF") +
                       " user " + marker("vu0") + " ip " + marker("vIi") + " in use " +
                       marker("vId"));
        store('1', "done");
    }
    // A temporary set with another address beside the valid one.
    void store_trial()
    {
        // Starts from the valid record so that only the last address byte differs, 77 instead of
        // 3. The valid record itself stays as it was, which lets a test tell the two sets apart.
        NetParameters trial;
        ASSERT_EQ(param_read(PARAM_OFFSET_NET, &trial, sizeof trial), 0);
        trial.ip[3] = 77;
        ASSERT_EQ(param_save(PARAM_OFFSET_NET | PARAM_TEMPORARY, &trial, sizeof trial), 0);
        ASSERT_EQ(param_save(PARAM_OFFSET_APP | PARAM_TEMPORARY, &factory_app_params,
                             sizeof factory_app_params),
                  0);
    }
    // Three ticks bring the application task past its start. A failed assertion here leaves only
    // this helper, not the test that called it.
    void boot()
    {
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(tick(), 0);
        ASSERT_NE(app_state(), APP_NOT_STARTED);
        take();
    }

    std::string serial_output()
    {
        const uint8_t *entry = last_report;
        // Each report entry is a type byte, a length byte and that many bytes of data, hence the
        // step of 2 plus the length. The text's size is read high byte first: 0x00 0x1F means 31
        // characters.
        for (; *entry != REPORT_END; entry += 2 + entry[1])
            if (*entry == REPORT_UART1_DATA)
                return std::string((const char *)sim_uart_collected(1),
                                   (size_t)(entry[4] << 8 | entry[5]));
        return "";
    }
};

}  // namespace

TEST_F(AppDevice, StartsFromTheValidRecordsAndServesItsPages)
{
    boot();
    EXPECT_EQ(app_state(), APP_RUNNING);
    EXPECT_NE(app_serial_handle(), 0);
    EXPECT_EQ(debug_handle, app_serial_handle());
    EXPECT_EQ(http_get("GET / HTTP/1.0\r\n\r\n"), "water 80/20 ftp checked user ADMIN ip 192.168.0.3 in use 0.0.0.0");
    EXPECT_EQ(http_get("GET /x HTTP/1.0\r\n\r\n"), "");  // no file, nothing in the last slot
}

TEST_F(AppDevice, KeypadEventsArePrintedOnTheSerialLine)
{
    boot();
    // Both events are queued before the single tick, so that one tick must print both lines, in
    // the order they were posted.
    msg_post_event(APP_TASK, 26);
    msg_post_event(APP_TASK, 15);
    ASSERT_EQ(tick(), 0);
    EXPECT_EQ(serial_output(), "Key A released\r\nKey 0 pressed\r\n");
}

TEST_F(AppDevice, TheGreetingAndTheMovingSecondLine)
{
    // boot is not used here, so the recording covers the display from the very first tick.
    lcd_model_init(2, 16);
    std::vector<uint8_t> offsets;
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(tick(), 0);
        offsets.push_back(lcd_model.shift_offset);
    }
    EXPECT_EQ(std::string((const char *)lcd_model.ddram, 11), "Hi Zeltrov!");
    // The second display line starts at address 0x40 of the display memory.
    EXPECT_EQ(std::string((const char *)lcd_model.ddram + 0x40, 16), std::string(16, '*'));
    // One step every 14 ticks: five one way, five back.
    std::vector<int> changes;
    for (size_t i = 1; i < offsets.size(); i++)
        if (offsets[i] != offsets[i - 1])
            changes.push_back((int)i);
    // Ten changes are needed for one full swing. At 14 ticks each they span 126 ticks from first
    // to last, well within the 200 recorded.
    ASSERT_GE(changes.size(), 10u);
    for (size_t i = 1; i < changes.size(); i++)
        EXPECT_EQ(changes[i] - changes[i - 1], 14);
    // The entry before the first change is the resting offset. After the fifth change (index 4)
    // the line is away from it, and after the tenth (index 9) it is back.
    uint8_t start = offsets[changes[0] - 1];
    EXPECT_EQ(offsets[changes[9]], start);
    EXPECT_NE(offsets[changes[4]], start);
}

TEST_F(AppDevice, FormsChangeTheWorkingSetWithinItsLimits)
{
    boot();
    // In the first case both values are out of range: 5 is raised to 10 and 150 lowered to 99. In
    // the second, 300 becomes 44 before the limit applies, so it is not cut to 99.
    struct {
        std::string query, page;
    } cases[] = {
        {"FH=5&FL=150", "water 10/99"},
        {"FH=+60&FL=300", "water 60/44"},  // "+" skipped, taken modulo 256
    };
    // Only the start of the page is compared, as the rest shows settings this test does not set.
    for (const auto &c : cases)
        EXPECT_EQ(http_get("GET /0?" + c.query + " HTTP/1.0\r\n\r\n").substr(0, c.page.size()),
                  c.page)
            << c.query;

    // The security form keeps the web server whatever it sends, and saves.
    http_get("GET /1?SF=1&ST=1&A=2 HTTP/1.0\r\n\r\n");
    // The query names no web service, yet its bit is still set beside the two that were asked for.
    EXPECT_EQ(app_params->services, APP_SERVICE_WEB | APP_SERVICE_FTP | APP_SERVICE_TELNET);
    AppParameters stored;
    ASSERT_EQ(param_read(PARAM_OFFSET_APP, &stored, sizeof stored), 0);
    EXPECT_EQ(stored.services, app_params->services);
    // The 60 comes from the second case above: saving the security form writes the whole working
    // set, not only the services.
    EXPECT_EQ(stored.serial_high_water, 60);
}

TEST_F(AppDevice, PortFieldsSwitchPinsAndOutputs)
{
    boot();
    // The stored directions and levels: pins 0 and 1 outputs driven 1 (pin
    // 0 is the watchdog task's heartbeat as well), the user outputs' pins
    // outputs too.
    EXPECT_EQ(DDRG, 0xC3);
    // Only pin 1 is tested for its level, because the heartbeat moves pin 0.
    EXPECT_EQ(PTG & 0x02, 0x02);
    uint8_t before = PTG;
    http_get("GET /1?ob=1 HTTP/1.0\r\n\r\n");
    // Output 1 shows on pin 7 of the port and as bit 1 (value 2) of user_outputs. Each request
    // toggles it, so the same query a second time restores both.
    EXPECT_EQ(PTG ^ before, 0x80);
    EXPECT_EQ(working_params->app.user_outputs, 2);
    http_get("GET /1?ob=1 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(PTG, before);
    EXPECT_EQ(working_params->app.user_outputs, 0);
    // Only pins 0 to 3 change direction.
    uint8_t directions = DDRG;
    http_get("GET /1?P4=o&P2=o&P0=i HTTP/1.0\r\n\r\n");
    // From 0xC3, setting pin 2 and clearing pin 0 gives 0xC6; the request for pin 4 leaves no
    // trace.
    EXPECT_EQ(DDRG, (directions | 0x04) & ~0x01);
    EXPECT_EQ(working_params->app.port_directions, DDRG);
}

// Port G's bits 6 and 7 are user outputs "a" and "b": the port form's
// levels switch them, and what "Save as defaults" stores brings back the
// levels the pins had, after a restart as well.
TEST_F(AppDevice, SavedPortLevelsComeBackAfterARestart)
{
    boot();
    struct {
        const char *form;  // the port form as the page sends it, after "a" was switched on
        bool a_on;
    } cases[] = {
        {"P0=o&P1=o&P2=i&P3=i&O0=on&O1=on&p=1&eq=1", false},
        {"P0=o&P1=o&P2=i&P3=i&O1=on&O6=on&p=1&eq=1", true},
    };
    for (const auto &c : cases) {
        if (!user_output_state('a'))
            http_get("GET /8?oa=1 HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(user_output_state('a'));
        http_get(std::string("GET /8?") + c.form + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(user_output_state('a'), c.a_on) << c.form;
        EXPECT_EQ((working_params->app.user_outputs & 1) != 0, c.a_on) << c.form;
        // A restart of the ports from the stored records.
        PTG = 0;
        DDRG = 0;
        ASSERT_EQ(app_params_load(0), 0);
        port_init();
        EXPECT_EQ(user_output_state('a'), c.a_on) << c.form;
        EXPECT_EQ(PTG & 0x02, 0x02) << c.form;  // pin 1 as saved
    }
}

TEST_F(AppDevice, OnlyADestinationWithAnAtCountsATestEmail)
{
    boot();
    http_get("GET /1?M=nobody.example HTTP/1.0\r\n\r\n");
    EXPECT_EQ(web_email_count, 0);
    // The at sign arrives as %40, so the query must be decoded before the destination is judged.
    http_get("GET /1?M=ops%40example.com HTTP/1.0\r\n\r\n");
    EXPECT_EQ(web_email_count, 1);
    EXPECT_STREQ(web_email_destination, "ops@example.com");
}

TEST_F(AppDevice, ANewLoginFromThePageTakesEffectAtOnce)
{
    boot();
    // An empty password is refused and the login stays.
    http_get("GET /1?Wu=chief&Wp=&A=1 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(field(app_params->user, 8), "ADMIN");
    // The new login is saved, then asked for.
    EXPECT_EQ(http_get("GET /1?Wu=chief&Wp=n%2Fw%3Apass&A=1 HTTP/1.0\r\n\r\n"), "done");
    EXPECT_EQ(field(app_params->user, 8), "chief");
    EXPECT_EQ(field(app_params->password, 8), "n/w:pass");
    AppParameters stored;
    ASSERT_EQ(param_read(PARAM_OFFSET_APP, &stored, sizeof stored), 0);
    EXPECT_EQ(field(stored.password, 8), "n/w:pass");
    http_get("GET /1?SA=1&A=2 HTTP/1.0\r\n\r\n");  // web authentication on

    char credentials[32] = {};
    b64_encode((const uint8_t *)"chief:n/w:pass&", credentials);
    std::string with_login =
        "GET /0 HTTP/1.0\r\nAuthorization: Basic " + std::string(credentials) + "\r\n\r\n";
    EXPECT_EQ(http_get(with_login).substr(0, 5), "water");
    b64_encode((const uint8_t *)"ADMIN:pLomvin&", credentials);
    std::string old_login =
        "GET /0 HTTP/1.0\r\nAuthorization: Basic " + std::string(credentials) + "\r\n\r\n";
    // Refused after the wait of a wrong login.
    EXPECT_EQ(http_get(old_login, 3 * TICKS_PER_SECOND).substr(0, 12), "HTTP/1.0 401");
}

TEST_F(AppDevice, AnUnvalidatedTrialEndsInAResetBackToTheValidSettings)
{
    store_trial();
    boot();
    EXPECT_EQ(app_state(), APP_PARAMETER_TEST);
    EXPECT_EQ(net_params.ip[3], 77);
    // The trial started with the application task at tick 2.
    while (tick_count < 2 + APP_TEST_TICKS)
        ASSERT_EQ(tick(), 0) << tick_count;
    // Every tick up to the limit had to pass normally, so this checks the exact tick of the reset,
    // not just that one comes.
    EXPECT_EQ(tick(), SIM_RESULT_RESET);
    // The next start loads the former settings.
    NetParameters record;
    EXPECT_NE(param_read(PARAM_OFFSET_NET | PARAM_TEMPORARY, &record, sizeof record), 0);
    // The load is called directly in place of a real restart. With the temporary record gone, it
    // must bring back the address ending in 3.
    EXPECT_EQ(app_params_load(0), 0);
    EXPECT_EQ(net_params.ip[3], 3);
}

TEST_F(AppDevice, ValidatingFromThePageEndsTheTrial)
{
    store_trial();
    boot();
    ASSERT_EQ(app_state(), APP_PARAMETER_TEST);
    EXPECT_EQ(http_get("GET /1?em=1 HTTP/1.0\r\n\r\n"), "done");
    EXPECT_EQ(app_state(), APP_RUNNING);
    // Runs ten ticks past the point where an unvalidated trial would reset, to show that
    // validation stopped the countdown.
    for (int i = 0; i < APP_TEST_TICKS + 10; i++)
        ASSERT_EQ(tick(), 0);
    NetParameters valid;
    ASSERT_EQ(param_read(PARAM_OFFSET_NET, &valid, sizeof valid), 0);
    // The trial address has become the valid one, so it also survives the next start.
    EXPECT_EQ(valid.ip[3], 77);
}

TEST_F(AppDevice, AChangedAddressIsSavedAsATrialAndTheDeviceRestarts)
{
    boot();
    EXPECT_EQ(http_get("GET /1?Ii=192.168.0.44&es=1 HTTP/1.0\r\n\r\n"), "done");
    // Read before any further tick, so the trial record must already be stored when the page is
    // answered.
    NetParameters stored;
    ASSERT_EQ(param_read(PARAM_OFFSET_NET | PARAM_TEMPORARY, &stored, sizeof stored), 0);
    EXPECT_EQ(stored.ip[3], 44);
    ASSERT_EQ(param_read(PARAM_OFFSET_NET, &stored, sizeof stored), 0);
    int ticks = 0;
    int32_t result;
    // Counts the ticks that pass before the resetting one, which is not counted itself. The bound
    // of 100 keeps the test from hanging if no reset comes.
    while ((result = tick()) == 0 && ticks < 100)
        ticks++;
    EXPECT_EQ(result, SIM_RESULT_RESET);
    EXPECT_EQ(ticks, APP_RESET_TICKS);  // the page went out first
}
