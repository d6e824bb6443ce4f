// The web interface's callbacks on the factory records: what the markers'
// letters stand for and what the form fields change.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/mail.h"
#include "app/params.h"
#include "app/web.h"
#include "hw/param_block.h"
#include "kernel/heap.h"
#include "kernel/kernel.h"
#include "sim/sim_hooks.h"

namespace {

class Web : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(sim_flash, 0xFF, sizeof sim_flash);
        heap_init(heap_config, heap_area);
        app_params_allocate();
        app_params_load(0);
        const uint8_t mac[6] = {0x02, 0x00, 0x01, 0x02, 0x03, 0x04};
        memcpy(working_params->net.mac, mac, 6);
        memcpy(net_params_startup.mac, mac, 6);  // as if it had been loaded
    }

    static std::string inserted(const char *letters)
    {
        uint16_t length = 0;
        const char *text = web_insert(letters, 0, &length);
        return text ? std::string(text, length) : "(none)";
    }

    // The request's parameters, as the server hands them over.
    static void form(std::string query)
    {
        query += " ";
        web_form_handler(HTTP_FORM_START, query.data(), nullptr);
        for (size_t k = 0; k + 1 < query.size(); k++)
            if (query[k] == '&' || query[k] == '?')
                web_form_handler((uint8_t)query[k + 1], &query[k + 2], nullptr);
    }
};

}  // namespace

TEST_F(Web, ValuesOfTheVMarker)
{
    tick_count = 29 * (86400 + 3600 + 62);
    strcpy(working_params->app.device_name, "Lab <1>");
    struct {
        const char *letters, *text;
    } cases[] = {
        {"Ab", "- - "},
        {"ab", "- - "},
        {"FH", "80"},
        {"FL", "20"},
        {"Ii", "192.168.0.3"},
        {"Is", "255.255.254.0"},
        {"Ig", "192.168.0.1"},
        {"Id", "0.0.0.0"},  // DHCP is off
        {"IS", "0.0.0.0"},
        {"Ka", "background-color:gray"},
        {"Kz", "(none)"},
        {"M0", "02-00-01-02-03-04"},
        {"N0", "Lab &lt;1&gt;"},
        {"S0", "16909060-512"},
        {"U0", "1 Days 1:01:02"},
        {"U1", "- - "},
        {"V0", "V1.3.005"},
        {"X0", "User name"},
        {"X1", "User name"},  // never the password
        {"X3", "mail.example.com"},
        {"e0", "0"},
        {"pT", "23"},
        {"pX", "(none)"},
        {"sa", "0"},
        {"ss", "(none)"},
        {"u0", "ADMIN"},
        {"q0", "(none)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(inserted(c.letters), c.text) << c.letters;
    EXPECT_EQ(inserted("mh"), "0x4330");
    uint16_t length;
    EXPECT_EQ(web_insert("vV0", 100, &length), nullptr);  // an "H" marker
}

TEST_F(Web, ConditionLetters)
{
    struct {
        const char *text;
        uint8_t answer;
    } cases[] = {
        {"BH", 1}, {"BG", 0},              // 19200 is speed index 7
        {"EA", 2}, {"ES", 0}, {"ED", 2},   // auto-negotiation, full duplex
        {"SF", 2}, {"SA", 0}, {"SD", 0},   // FTP on, no web login, no DHCP
        {"U8", 2}, {"U7", 0}, {"UN", 2}, {"UX", 2}, {"Un", 0}, {"U1", 2},
        {"M0", 0}, {"M1", 0}, {"M6", 2},
        {"DSF", 0}, {"DSA", 3}, {"dSF", 3}, {"dSA", 0},
        {"m0", 1}, {"n0", 1}, {"q0", 0},
        {"a\xC0\xA8\x00\x0A", 1},  // no trusted peer: everyone
    };
    for (const auto &c : cases)
        EXPECT_EQ(web_condition(c.text), c.answer) << c.text;
    const uint8_t trusted[4] = {10, 0, 0, 1};
    memcpy(working_params->app.trusted_peer, trusted, 4);
    EXPECT_EQ(web_condition("a\x0A\x00\x00\x01"), 1);
    EXPECT_NE(web_condition("a\xC0\xA8\x00\x0A"), 1);
}

TEST_F(Web, FieldsChangeTheWorkingSetWithinTheirLimits)
{
    form("?FH=5&FL=150&B=E&X0=a%20very%20long%20SMTP%20user%20name%20indeed&E=F&E=D&SA=1&em=1");
    const AppParameters &app = working_params->app;
    EXPECT_EQ(app.serial_high_water, 10);
    EXPECT_EQ(app.serial_low_water, 99);
    EXPECT_EQ(app.serial_speed, 4);
    EXPECT_STREQ(app.smtp_user, "a very long SMTP user ");  // cut to 22 characters
    EXPECT_EQ(working_params->net.lan_settings & 0x000B, 0x000A);
    EXPECT_EQ(app.services, APP_SERVICE_WEB_AUTH | APP_SERVICE_WEB | APP_SERVICE_SMTP_LOGIN |
                                APP_SERVICE_FTP | APP_SERVICE_TELNET | APP_SERVICE_MENU_LOGIN);

    // The MAC address only while it is not set.
    form("?c=02-00-00-00-00-09");
    EXPECT_EQ(working_params->net.mac[5], 4);
    memset(working_params->net.mac, 0, 6);
    form("?c=02-00-00-00-00-09");
    EXPECT_EQ(working_params->net.mac[5], 9);
    // "s" toggles a service flag.
    form("?sT=1");
    EXPECT_FALSE(working_params->app.services & APP_SERVICE_TELNET);
}

TEST_F(Web, TheSecurityFormKeepsTheWebServerAndSaves)
{
    form("?ST=1&A=2");
    EXPECT_EQ(app_params->services, APP_SERVICE_TELNET | APP_SERVICE_WEB);
    // A change of DHCP goes through the trial: nothing is validated.
    form("?SD=1&em=1&es=1");
    EXPECT_EQ(app_params->services, APP_SERVICE_TELNET | APP_SERVICE_WEB);
    AppParameters trial;
    ASSERT_EQ(param_read(PARAM_OFFSET_APP | PARAM_TEMPORARY, &trial, sizeof trial), 0);
    EXPECT_TRUE(trial.services & APP_SERVICE_DHCP);
}

// Addresses are taken as devsim-flash takes them: the address alone, in
// digits, one kind of separator, IP groups up to 255. Anything else leaves
// the field as it was (the firmware's reader would keep the low byte of a
// larger group: 999 became 231).
TEST_F(Web, AddressFieldsTakeOnlyAWholeAddress)
{
    struct {
        const char *value;
        bool taken;
    } ip_cases[] = {
        {"10.0.0.5", true},          {"010.000.0.255", true},   {"999.999.999.999", false},
        {"192.168.0.256", false},    {"1.2.3", false},          {"1.2.3.4.5", false},
        {"1..2.3", false},           {"1.2.3.4x", false},       {"", false},
        {"1234.1.1.1", false},       {"1.2.3.4%00", false},     {"-1.2.3.4", false},
    };
    for (const auto &c : ip_cases) {
        const uint8_t before[4] = {192, 168, 0, 3};
        memcpy(working_params->net.ip, before, 4);
        form(std::string("?Ii=") + c.value + "&Is=255.255.0.0");
        const uint8_t *ip = working_params->net.ip;
        if (c.taken)
            EXPECT_NE(memcmp(ip, before, 4), 0) << c.value;
        else
            EXPECT_EQ(memcmp(ip, before, 4), 0) << c.value;
        EXPECT_EQ(working_params->net.mask[1], 255) << c.value;  // the next field is read
    }
    form("?Ig=10.1.2.254");
    EXPECT_EQ(std::string((const char *)working_params->net.gateway, 4), "\x0A\x01\x02\xFE");

    struct {
        const char *value;
        uint8_t last;  // 0: refused
    } mac_cases[] = {
        {"02-00-00-00-00-09", 9},
        {"02%3A00%3A00%3A00%3A00%3A0a", 10},  // ":" as a browser sends it
        {"2-0-0-0-0-b", 11},
        {"02-00-00-00-00-0G", 0},
        {"02-00:00-00-00-01", 0},
        {"02-00-00-00-00", 0},
        {"02-00-00-00-00-01-02", 0},
        {"002-00-00-00-00-01", 0},
        {"02-00-00-00-00-01%00", 0},
        {"02-00-00-00-00-", 0},
    };
    for (const auto &c : mac_cases) {
        memset(working_params->net.mac, 0, 6);
        form(std::string("?c=") + c.value);
        EXPECT_EQ(working_params->net.mac[5], c.last) << c.value;
        if (c.last) {
            EXPECT_EQ(working_params->net.mac[0], 2) << c.value;
        }
    }
}

// A line end (or any control character) in a text would end or split the
// SMTP command or the page it goes into: such a value is refused and the
// field keeps its text.
TEST_F(Web, TextFieldsRefuseControlCharacters)
{
    AppParameters &app = working_params->app;
    struct {
        const char *field;
        const char *stored;
    } fields[] = {
        {"X0", app.smtp_user},   {"X1", app.smtp_password}, {"X2", app.mail_sender},
        {"X3", app.smtp_server}, {"N", app.device_name},
    };
    for (const auto &f : fields) {
        for (const char *value : {"mail%0D%0ARCPT+TO%3A%3Cx%3E", "a%0Ab", "a%00b", "tab%09", "del%7F"}) {
            std::string before = f.stored;
            form(std::string("?") + f.field + "=" + value);
            EXPECT_EQ(std::string(f.stored), before) << f.field << "=" << value;
        }
        form(std::string("?") + f.field + "=ok%20%C3%A9");
        EXPECT_EQ(std::string(f.stored), "ok \xC3\xA9") << f.field;
    }

    strcpy(web_email_destination, "ops@example.com");
    form("?M=ops%40example.com%0D%0ABcc%3A+x%40example.com");
    EXPECT_STREQ(web_email_destination, "ops@example.com");
    EXPECT_EQ(web_email_count, 0);
}

// The upload result page says what the last upload came to.
TEST_F(Web, TheUploadResultPageTellsWhetherAFileWasStored)
{
    EXPECT_EQ(inserted("L0"), "No upload yet");
    char none[1] = {0};
    web_form_handler(HTTP_UPLOAD_START, none, nullptr);
    web_form_handler(HTTP_UPLOAD_STORED, none, nullptr);
    EXPECT_EQ(inserted("L0"), "File stored");
    web_form_handler(HTTP_UPLOAD_START, none, nullptr);
    web_form_handler(HTTP_UPLOAD_FAILED, none, nullptr);
    EXPECT_EQ(inserted("L0"), "Nothing stored");
    EXPECT_NE(inserted("L1").find("stored nothing"), std::string::npos);
    EXPECT_EQ(inserted("L2"), "(none)");
}
