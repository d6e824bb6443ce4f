// The SMTP client in the whole firmware, against a mail server played by the
// test segment by segment: the dialogue's lines, the body in blocks, the
// failure reports and the step time-out.
#include <cstring>
#include <string>
#include <vector>

#include "frame_network.h"
#include "services/smtp.h"
#include "stack/tcp.h"

namespace {

using namespace frame_network;

const uint8_t mail_server_ip[4] = {192, 168, 0, 25};

// Both are globals because mail_texts is a plain function that cannot reach the fixture; they
// outlive a test, so SetUp clears them.
std::string body;
std::vector<uint8_t> reports;

// For the body, *value comes in as the offset asked for and goes out as the number of bytes left
// from there. Codes that ask for no text are outcomes and land in reports, in the order they came.
const char *mail_texts(uint8_t code, uint16_t *value)
{
    switch (code) {
    case SMTP_ASK_DOMAIN:
        return "ne64.test";
    case SMTP_ASK_SENDER:
        return "board@ne64.test";
    case SMTP_ASK_RECIPIENT:
        return "lab@example.test";
    case SMTP_ASK_SUBJECT:
        return "NE64 Test";
    case SMTP_ASK_BODY:
        // An offset at or past the end gives a zero count and no text; with an empty body that is
        // already so at offset 0.
        if (*value >= body.size()) {
            *value = 0;
            return nullptr;
        }
        *value = (uint16_t)(body.size() - *value);
        // *value now holds the remaining count, so the size minus it gives back the offset: of 650
        // bytes asked from 300, 350 remain and the pointer is at 300.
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
};

// Plays the server's end of a TCP connection. server_next numbers what the test sends, device_next
// is the next byte expected from the device and goes out as the acknowledgement number of every
// segment().
class Smtp : public NetDevice {
protected:
    void SetUp() override
    {
        NetDevice::SetUp();
        body.clear();
        reports.clear();
        arp_hosts = {ip4(mail_server_ip)};
    }

    void ip_frame_sent(const Bytes &f) override
    {
        // Byte 23 is the protocol field of the IPv4 header, 6 being TCP.
        if (f[23] != 6)
            return;
        const uint8_t *tcp = &f[34];
        size_t header = (tcp[12] >> 4) * 4u;
        // Taken from the IP total length, not the frame size, so that the padding of a short
        // Ethernet frame does not count as data.
        size_t length = get16(&f[16]) - 20u - header;
        Segment s = {(uint32_t)get16(tcp + 4) << 16 | get16(tcp + 6),
                     (uint32_t)get16(tcp + 8) << 16 | get16(tcp + 10), tcp[13],
                     std::string((const char *)tcp + header, length)};
        // The device picks its own port; segment() addresses the port seen last.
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
        // A data offset of five words: 20 bytes of header, no options.
        t[12] = 0x50;
        t[13] = flags;
        put16(&t[14], 8192);
        t.insert(t.end(), data.begin(), data.end());
        inject_ip(6, mail_server_ip, net_interface.ip, t, 16);
        // Advances whether or not the device took the segment; a test that has one refused must
        // set server_next back.
        server_next += (uint32_t)data.size() + ((flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);
    }

    // Starts a mail and accepts the connection; the greeting is the test's.
    void connect(uint8_t login)
    {
        ASSERT_EQ(smtp_send_mail(mail_server_ip, login, mail_texts), 0);
        std::vector<Segment> syn = sent_segments(3);
        ASSERT_EQ(syn.size(), 1u);
        ASSERT_EQ(syn[0].flags & TCP_SYN, TCP_SYN);
        // The SYN takes one sequence number, and this must be set before the answer below, which
        // acknowledges it.
        device_next = syn[0].seq + 1;
        segment(TCP_SYN | TCP_ACK);
        sent_segments();
        ASSERT_EQ(smtp_state_get(), SMTP_STATE_CONNECTED);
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
    // A hyphen after the code announces further lines, so the client must stay silent.
    EXPECT_EQ(say("250-mail.example.test\r\n"), "");
    EXPECT_EQ(say("250-AUTH LOGIN PLAIN\r\n250-8BITMIME\r\n"), "");
    // Too short to be a reply: not taken (the server sends it again).
    uint32_t before = server_next;
    segment(TCP_PSH | TCP_ACK, "2");
    // If the device sends anything, it must still acknowledge the old number.
    for (const Segment &s : sent_segments())
        EXPECT_EQ(s.ack, before);
    // Undoes the step segment() made, so the next reply takes the sequence number of the refused
    // byte.
    server_next = before;
    // The space after the code marks the last line; all the 250 lines together move the dialogue
    // on by one step.
    EXPECT_EQ(say("250 HELP\r\n"), "MAIL FROM: <board@ne64.test>\r\n");
    EXPECT_EQ(say("250 OK\r\n"), "RCPT TO: <lab@example.test>\r\n");
}

}  // namespace
