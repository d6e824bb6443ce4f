// The SMTP client in the whole firmware, against a mail server played by the
// test segment by segment: the dialogue's lines, the body in blocks, replies
// cut into pieces, the failure reports and the step time-out; the first
// connection of a boot, and the test mail's choice of server.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/mail.h"
#include "app/params.h"
#include "frame_network.h"
#include "services/smtp.h"
#include "stack/tcp.h"

namespace {

using namespace frame_network;

const uint8_t mail_server_ip[4] = {192, 168, 0, 25};
const uint8_t other_server_ip[4] = {192, 168, 0, 26};

std::string body, sender, recipient, subject;
std::vector<uint8_t> reports;

const char *mail_texts(uint8_t code, uint16_t *value)
{
    switch (code) {
    case SMTP_ASK_DOMAIN:
        return "ne64.test";
    case SMTP_ASK_SENDER:
        return sender.c_str();
    case SMTP_ASK_RECIPIENT:
        return recipient.c_str();
    case SMTP_ASK_SUBJECT:
        return subject.c_str();
    case SMTP_ASK_BODY:
        if (*value >= body.size()) {
            *value = 0;
            return nullptr;
        }
        *value = (uint16_t)(body.size() - *value);
        return body.c_str() + body.size() - *value;
    case SMTP_ASK_USER:
        return "User name";
    case SMTP_ASK_PASSWORD:
        return "Kesh molt";
    default:
        reports.push_back(code);
        return nullptr;
    }
}

// A segment the device sent.
struct Segment {
    uint32_t seq, ack;
    uint8_t flags;
    std::string data;
    Bytes to;  // the destination address
    uint16_t from_port;
};

class Smtp : public NetDevice {
protected:
    void SetUp() override
    {
        NetDevice::SetUp();
        body.clear();
        sender = "board@ne64.test";
        recipient = "lab@example.test";
        subject = "NE64 Test";
        reports.clear();
        arp_hosts = {ip4(mail_server_ip), ip4(other_server_ip)};
    }

    void ip_frame_sent(const Bytes &f) override
    {
        if (f[23] != 6)
            return;
        const uint8_t *tcp = &f[34];
        size_t header = (tcp[12] >> 4) * 4u;
        size_t length = get16(&f[16]) - 20u - header;
        Segment s = {(uint32_t)get16(tcp + 4) << 16 | get16(tcp + 6),
                     (uint32_t)get16(tcp + 8) << 16 | get16(tcp + 10), tcp[13],
                     std::string((const char *)tcp + header, length), Bytes(&f[30], &f[34]),
                     get16(tcp)};
        local_port = get16(tcp);
        segments.push_back(s);
    }

    // Segments the device sends within a few ticks.
    std::vector<Segment> sent_segments(uint32_t ticks = 2)
    {
        for (uint32_t i = 0; i < ticks; i++) {
            run(1);
            collect();
        }
        collect();  // what answered ARP replies made the device send
        std::vector<Segment> out;
        out.swap(segments);
        // Only a segment that starts exactly at device_next moves it, so a retransmission is not
        // counted twice. A FIN takes one sequence number; a SYN is left to connect().
        for (const Segment &s : out)
            if (s.seq == device_next)
                device_next = s.seq + (uint32_t)s.data.size() + ((s.flags & TCP_FIN) ? 1 : 0);
        return out;
    }

    // What the device wrote, joined.
    std::string written(uint32_t ticks = 2)
    {
        std::string text;
        for (const Segment &s : sent_segments(ticks))
            text += s.data;
        return text;
    }

    void segment(uint8_t flags, const std::string &data = "")
    {
        Bytes t(20);
        put16(&t[0], 25);
        put16(&t[2], local_port);
        put16(&t[4], (uint16_t)(server_next >> 16));
        put16(&t[6], (uint16_t)server_next);
        put16(&t[8], (uint16_t)(device_next >> 16));
        put16(&t[10], (uint16_t)device_next);
        t[12] = 0x50;
        t[13] = flags;
        put16(&t[14], 8192);
        t.insert(t.end(), data.begin(), data.end());
        inject_ip(6, peer_ip.data(), net_interface.ip, t, 16);
        server_next += (uint32_t)data.size() + ((flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);
    }

    // Starts a mail and accepts the connection; the greeting is the test's.
    void connect(uint8_t login)
    {
        ASSERT_EQ(smtp_send_mail(mail_server_ip, login, mail_texts), 0);
        accept();
    }

    // Answers the device's SYN (to whichever server it chose: peer_ip).
    void accept()
    {
        std::vector<Segment> syn = sent_segments(3);
        ASSERT_EQ(syn.size(), 1u);
        ASSERT_EQ(syn[0].flags & TCP_SYN, TCP_SYN);
        peer_ip = syn[0].to;
        device_next = syn[0].seq + 1;
        segment(TCP_SYN | TCP_ACK);
        sent_segments();
        ASSERT_EQ(smtp_state_get(), SMTP_STATE_CONNECTED);
    }

    // Plays an accepting server to the end of the dialogue.
    void deliver()
    {
        std::string w = say("220 ready\r\n");
        for (int step = 0; step < 20; step++) {
            if (w.rfind("QUIT", 0) == 0) {
                say("221 Bye\r\n");
                break;
            }
            if (w.rfind("AUTH", 0) == 0) {
                say("334 VXNlcm5hbWU6\r\n");  // the user name comes
                say("334 UGFzc3dvcmQ6\r\n");  // the password comes
                w = say("235 2.7.0 OK\r\n");
            } else if (w.rfind("DATA", 0) == 0)
                w = say("354 go on\r\n");
            else if (w.rfind("EHLO", 0) == 0 || w.rfind("MAIL", 0) == 0 ||
                     w.rfind("RCPT", 0) == 0 || w == "\r\n.\r\n")
                w = say("250 OK\r\n");
            else
                w = ack();
        }
        EXPECT_EQ(smtp_state_get(), SMTP_STATE_IDLE);
    }

    // A reply line; answers what the device writes next.
    std::string say(const std::string &reply)
    {
        // Also acknowledges all the device has sent so far, since segment() carries device_next.
        segment(TCP_PSH | TCP_ACK, reply);
        return written();
    }

    // Acknowledges everything the device sent; answers what it writes next.
    std::string ack()
    {
        segment(TCP_ACK);
        return written();
    }

    std::vector<Segment> segments;
    Bytes peer_ip = ip4(mail_server_ip);
    uint16_t local_port = 0;
    uint32_t server_next = 5000, device_next = 0;
};

TEST_F(Smtp, WithoutLoginTheMailIsSentAfterEhloWithTheBodyInBlocks)
{
    // 300 is no multiple of 26, so the blocks start with different letters ('a', 'o', 'c') and one
    // sent from a wrong offset would show.
    for (int i = 0; i < 650; i++)
        body.push_back((char)('a' + i % 26));
    connect(0);
    EXPECT_EQ(say("220 mail.example.test ESMTP\r\n"), "EHLO ne64.test\r\n");
    // A second mail is refused while one is under way, and the dialogue below goes on undisturbed.
    EXPECT_EQ(smtp_send_mail(mail_server_ip, 0, mail_texts), -2);
    EXPECT_EQ(say("250 mail.example.test\r\n"), "MAIL FROM: <board@ne64.test>\r\n");
    EXPECT_EQ(say("250 OK\r\n"), "RCPT TO: <lab@example.test>\r\n");
    EXPECT_EQ(say("250 OK\r\n"), "DATA\r\n");
    EXPECT_EQ(say("354 End data with <CR><LF>.<CR><LF>\r\n"),
              "To: lab@example.test\r\nSubject: NE64 Test\r\nFrom: board@ne64.test\r\n\r\n");
    // Each block waits for the acknowledgement of what went before: 300, 300 and the last 50
    // bytes.
    EXPECT_EQ(ack(), body.substr(0, 300));
    EXPECT_EQ(ack(), body.substr(300, 300));
    EXPECT_EQ(ack(), body.substr(600));
    EXPECT_EQ(ack(), "\r\n.\r\n");
    EXPECT_EQ(ack(), "");  // the end marker waits for the server's answer
    EXPECT_EQ(say("250 OK: queued\r\n"), "QUIT\r\n");
    // Writing QUIT is not yet the end: SMTP_DONE comes only once the server has answered it.
    EXPECT_TRUE(reports.empty());
    say("221 Bye\r\n");
    EXPECT_EQ(smtp_state_get(), SMTP_STATE_IDLE);
    EXPECT_EQ(reports, (std::vector<uint8_t>{SMTP_DONE}));
}

TEST_F(Smtp, LoginThenARefusedPasswordFailsAndCloses)
{
    connect(SMTP_LOGIN);
    say("220 ready\r\n");
    EXPECT_EQ(say("250 OK\r\n"), "AUTH LOGIN\r\n");
    EXPECT_EQ(say("334 VXNlcm5hbWU6\r\n"), "VXNlciBuYW1l\r\n");  // "User name"
    EXPECT_EQ(say("334 UGFzc3dvcmQ6\r\n"), "S2VzaCBtb2x0\r\n");  // "Kesh molt"
    // Sent without say(), because the flags of the answer matter here and not its text.
    segment(TCP_PSH | TCP_ACK, "535 5.7.8 Authentication credentials invalid\r\n");
    std::vector<Segment> s = sent_segments();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back().flags & TCP_FIN, TCP_FIN);
    EXPECT_EQ(smtp_state_get(), SMTP_STATE_IDLE);
    // A failure gives two reports, SMTP_DONE first and then the reason.
    EXPECT_EQ(reports, (std::vector<uint8_t>{SMTP_DONE, SMTP_FAIL_LOGIN}));
}

TEST_F(Smtp, RefusalsAndResetsAreReported)
{
    struct Case {
        const char *what;
        std::vector<std::string> replies;  // up to the one that fails
        uint8_t login;
        uint8_t report;
    } cases[] = {
        {"AUTH LOGIN refused",
         {"220 ready\r\n", "250 OK\r\n", "501 5.5.4 no\r\n"},
         SMTP_LOGIN,
         SMTP_FAIL_AUTH},
        {"recipient refused",
         {"220 ready\r\n", "250 OK\r\n", "250 OK\r\n", "550 5.1.1 unknown\r\n"},
         0,
         SMTP_FAIL_RECIPIENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        connect(c.login);
        reports.clear();  // taking over the closed connection reported its end
        for (const std::string &r : c.replies)
            say(r);
        EXPECT_EQ(smtp_state_get(), SMTP_STATE_IDLE);
        EXPECT_EQ(reports, (std::vector<uint8_t>{SMTP_DONE, c.report}));
        // The next mail starts at once, while this connection still closes.
        reports.clear();
        // The numbering runs on from case to case; the jump sets the next connection's numbers
        // well apart from those of the one still closing.
        server_next += 100000;
    }
    connect(0);
    reports.clear();
    segment(TCP_RST | TCP_ACK);
    sent_segments();
    EXPECT_EQ(reports, (std::vector<uint8_t>{SMTP_DONE, SMTP_FAIL_ABORTED}));
}

TEST_F(Smtp, AStepWithoutAnAnswerTimesOutAfterThirtySeconds)
{
    connect(0);
    // connect() has already run two ticks since the server's SYN, so this ends one tick short of
    // the time-out and the next two ticks pass it.
    run(SMTP_STEP_TICKS - 3);
    EXPECT_TRUE(reports.empty());
    run(2);
    EXPECT_EQ(reports, (std::vector<uint8_t>{SMTP_DONE, SMTP_FAIL_TIMEOUT}));
}

TEST_F(Smtp, AReplyOfSeveralLinesIsTakenAtItsLastLine)
{
    connect(0);
    say("220 ready\r\n");
    EXPECT_EQ(say("250-mail.example.test\r\n"), "");
    EXPECT_EQ(say("250-AUTH LOGIN PLAIN\r\n250-8BITMIME\r\n"), "");
    EXPECT_EQ(say("2"), "");  // the last line begins
    EXPECT_EQ(say("50 HELP\r\n"), "MAIL FROM: <board@ne64.test>\r\n");
    EXPECT_EQ(say("250 OK\r\n"), "RCPT TO: <lab@example.test>\r\n");
}

TEST_F(Smtp, AReplyCutIntoPiecesIsTakenWhenItsLineEnds)
{
    const std::string greeting = "220 mail.example.test ESMTP\r\n";
    for (size_t cut : {1u, 2u, 3u, 4u, 10u, (unsigned)greeting.size() - 1}) {
        SCOPED_TRACE("greeting cut after " + std::to_string(cut) + " bytes");
        connect(0);
        uint32_t before = server_next;
        segment(TCP_PSH | TCP_ACK, greeting.substr(0, cut));
        std::vector<Segment> first = sent_segments();
        ASSERT_FALSE(first.empty());  // the piece is taken and acknowledged
        EXPECT_EQ(first.back().ack, before + cut);
        EXPECT_EQ(first.back().data, "");
        EXPECT_EQ(say(greeting.substr(cut)), "EHLO ne64.test\r\n");
        // A reply of several lines cut inside its last line, and the first
        // letter of a 334's text arriving alone.
        segment(TCP_PSH | TCP_ACK, "250-mail.example.test\r\n25");
        EXPECT_EQ(written(), "");
        EXPECT_EQ(say("0 HELP\r\n"), "MAIL FROM: <board@ne64.test>\r\n");
        segment(TCP_RST | TCP_ACK);
        sent_segments();
        reports.clear();
        server_next += 100000;
    }
    connect(SMTP_LOGIN);
    say("220 ready\r\n");
    EXPECT_EQ(say("250 OK\r\n"), "AUTH LOGIN\r\n");
    EXPECT_EQ(say("334 "), "");
    EXPECT_EQ(say("VXNlcm5hbWU6\r\n"), "VXNlciBuYW1l\r\n");
    // The rest of a segment after a complete reply does not begin the next.
    EXPECT_EQ(say("334 UGFzc3dvcmQ6\r\n235"), "S2VzaCBtb2x0\r\n");
    EXPECT_EQ(say(" 2.7.0 OK\r\n"), "");
    EXPECT_EQ(say("235 2.7.0 OK\r\n"), "MAIL FROM: <board@ne64.test>\r\n");
}

TEST_F(Smtp, ATextWithALineBreakIsNeverSent)
{
    struct Case {
        const char *what;
        std::string *text;
        std::string value;
        std::vector<std::string> replies;  // the last one asks for the line with the text
    } cases[] = {
        {"recipient with CR LF", &recipient, "lab@example.test>\r\nRCPT TO: <hidden@example.test",
         {"220 ready\r\n", "250 OK\r\n", "250 OK\r\n"}},
        {"sender with LF", &sender, "board@ne64.test\nBcc: hidden@example.test",
         {"220 ready\r\n", "250 OK\r\n"}},
        {"subject with CR", &subject, "NE64 Test\rBcc: hidden@example.test",
         {"220 ready\r\n", "250 OK\r\n", "250 OK\r\n", "250 OK\r\n", "354 go on\r\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string kept = *c.text;
        *c.text = c.value;
        connect(0);
        reports.clear();
        for (size_t i = 0; i + 1 < c.replies.size(); i++)
            say(c.replies[i]);
        segment(TCP_PSH | TCP_ACK, c.replies.back());
        std::vector<Segment> after = sent_segments();
        ASSERT_FALSE(after.empty());
        for (const Segment &seg : after)
            EXPECT_EQ(seg.data, "");
        EXPECT_EQ(after.back().flags & TCP_FIN, TCP_FIN);
        EXPECT_EQ(smtp_state_get(), SMTP_STATE_IDLE);
        EXPECT_EQ(reports, (std::vector<uint8_t>{SMTP_DONE, SMTP_FAIL_TEXT}));
        *c.text = kept;
        reports.clear();
        server_next += 100000;
    }
}

// The working set's SMTP server name.
void set_server(const char *name)
{
    char *field = working_params->app.smtp_server;
    memset(field, 0, sizeof working_params->app.smtp_server);
    memcpy(field, name, strlen(name));
}

TEST_F(Smtp, ATestMailWhoseTextCannotBeSentIsNotTriedAgain)
{
    set_server("192.168.0.25");
    working_params->app.services &= (uint8_t)~APP_SERVICE_SMTP_LOGIN;
    const char destination[] = "lab@example.test\r\nRCPT TO:<x@y.test>";
    static_assert(sizeof destination <= WEB_EMAIL_SIZE, "the destination fits");
    memcpy(web_email_destination, destination, sizeof destination);
    app_send_mail(0);
    accept();
    say("220 ready\r\n");
    EXPECT_EQ(say("250 OK\r\n").rfind("MAIL FROM: <", 0), 0u);
    segment(TCP_PSH | TCP_ACK, "250 OK\r\n");
    std::vector<Segment> after = sent_segments(60);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0].flags & TCP_FIN, TCP_FIN);  // no RCPT TO line at all
    for (const Segment &seg : after) {
        EXPECT_EQ(seg.data, "");
        EXPECT_FALSE(seg.flags & TCP_SYN) << "a second attempt";
    }
}

TEST_F(Smtp, ACorrectedServerIsUsedByTheNextTestMail)
{
    set_server("192.168.0.25");
    app_send_mail(0);
    accept();
    EXPECT_EQ(peer_ip[3], 25);
    deliver();
    EXPECT_EQ(Bytes(app_smtp_server_address(), app_smtp_server_address() + 4),
              ip4(mail_server_ip));
    // The page shows no address for a name that was not resolved yet.
    set_server("192.168.0.26");
    EXPECT_EQ(Bytes(app_smtp_server_address(), app_smtp_server_address() + 4), Bytes(4, 0));
    app_send_mail(0);
    std::vector<Bytes> syn_to;
    for (const Segment &seg : sent_segments(3))
        if (seg.flags & TCP_SYN)
            syn_to.push_back(seg.to);
    EXPECT_EQ(syn_to, std::vector<Bytes>{ip4(other_server_ip)});
}

// A fresh run of the program: boots the device with the run's seed and
// answers the local port and initial sequence number of its first
// connection, the mail's.
struct FirstConnection {
    uint16_t port;
    uint32_t seq;
    bool operator==(const FirstConnection &o) const { return port == o.port && seq == o.seq; }
};

struct BootedDevice : Smtp {
    void TestBody() override {}
    FirstConnection first_connection(uint32_t seed)
    {
        run_seed = seed;
        SetUp();
        run(30);  // the time a user takes to ask for the mail does not vary
        smtp_send_mail(mail_server_ip, 0, mail_texts);
        for (const Segment &s : sent_segments(3))
            if (s.flags & TCP_SYN)
                return {s.from_port, s.seq};
        return {0, 0};
    }
};

// Each boot in a process of its own: the firmware's state starts afresh.
FirstConnection boot(uint32_t seed)
{
    int ends[2];
    if (pipe(ends) != 0)
        return {0, 0};
    pid_t child = fork();
    if (child == 0) {
        FirstConnection c = BootedDevice().first_connection(seed);
        _exit(write(ends[1], &c, sizeof c) == sizeof c ? 0 : 1);
    }
    close(ends[1]);
    FirstConnection c = {0, 0};
    EXPECT_EQ(read(ends[0], &c, sizeof c), (ssize_t)sizeof c);
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_GE(c.port, 0xC000);  // a dynamic port
    return c;
}

TEST(SmtpBoot, EachRunOpensItsFirstConnectionFromItsOwnPortAndSequence)
{
    FirstConnection a = boot(1);
    EXPECT_EQ(boot(1), a);  // a replay with the run's seed chooses the same again
    for (uint32_t seed : {2u, 0x9ABC0000u, 0xFFFFFFFFu}) {
        FirstConnection b = boot(seed);
        EXPECT_NE(b.port, a.port) << "seed " << seed;
        EXPECT_NE(b.seq, a.seq) << "seed " << seed;
    }
}

}  // namespace
