// The web server at segment level: a browser's segments go into TCP, the
// frames the server sends come back from the test Ethernet driver, and the
// flash file system holds the pages. The application's callbacks are
// stand-ins that record what they were given.
#include <cstring>
#include <map>
#include <string>

#include "hw/flash_fs.h"
#include "services/http.h"
#include "services/login_guard.h"
#include "sim/sim_hooks.h"
#include "tcp_fixture.h"

namespace {

struct FormCall {
    uint8_t code;
    std::string text;  // what the pointer shows, up to "&" or a space
};
std::vector<FormCall> form_calls;
uint8_t form_answer;  // for every parameter letter
bool admit_peer;
// Anything but 0 refuses the upload.
uint8_t upload_answer;
char login_user[8] = {'A', 'D', 'M', 'I', 'N', '&', ' ', ' '};
char login_password[8] = {'s', 'e', 'c', 'r', 'e', 't', '&', ' '};

// Logs each callback and answers with the values the test has set. A form start comes back with an
// empty text because its pointer is not read. Only codes from 'A' to 'z' get form_answer; the
// remaining ones get 0, apart from an upload start.
uint8_t record_form(uint8_t code, char *p, HttpConnection *)
{
    std::string text;
    for (; code != HTTP_FORM_START && *p != '&' && *p != ' ' && *p; p++)
        text += *p;
    form_calls.push_back({code, text});
    if (code == HTTP_UPLOAD_START)
        return upload_answer;
    if (code == 'Q')
        http_stop();  // as a page that turns the web server off
    return code >= 'A' && code <= 'z' ? form_answer : 0;
}

// "s" + "Y"/"C"/"D"/"N": 1, 2, 3, 0; "aP" with the peer's address: admitted.
uint8_t condition(const char *text)
{
    // For admission the four raw bytes of the peer's address follow the letter, so they are
    // compared as bytes and not as text.
    if (text[0] == 'a')
        return admit_peer && memcmp(text + 1, peer_ip.data(), 4) == 0 ? 1 : 0;
    // The rest of the text is evaluated first. "DxN" gives 0 inside, which 'D' inverts to 3, and
    // "DxY" gives 1, which becomes 0. The small 'd' keeps the sense, so "dxY" gives 3.
    if (text[0] == 'D' || text[0] == 'd')
        return condition(text + 1) ? (text[0] == 'D' ? 0 : 3) : (text[0] == 'D' ? 3 : 0);
    switch (text[1]) {
    case 'Y':
        return 1;
    case 'C':
        return 2;
    case 'D':
        return 3;
    default:
        return 0;
    }
}

// "vL" + digit: digit × 10 "L"; "vE": nothing; others: none.
const char *insert(const char *letters, uint16_t remaining, uint16_t *length)
{
    // Static because the caller reads the text after the return; the next call overwrites it.
    static std::string text;
    if (remaining)
        return nullptr;
    if (letters[0] == 'L') {
        text.assign((letters[1] - '0') * 10, 'L');
    } else if (letters[0] == 'E') {
        // An empty text replaces the marker with nothing, whereas null leaves the marker in the
        // page.
        text.clear();
    } else {
        return nullptr;
    }
    *length = (uint16_t)text.size();
    return text.data();
}

std::string marker(char code, char a, char b)
{
    return std::string{(char)HTTP_MARKER, code, a, b};
}

// The content repeats every 26 bytes, so a wrong offset shows up as wrong text: byte 600 is 'c',
// because 600 % 26 is 2.
std::string page(size_t length, char fill = 'p')
{
    std::string text(length, fill);
    for (size_t i = 0; i < length; i++)
        text[i] = (char)('a' + i % 26);
    return text;
}

void store(char name, const std::string &content, uint8_t type = HTTP_TYPE_HTM)
{
    uint16_t file = fs_file_address(name);
    fs_write(file, (const uint8_t *)content.data(), (uint16_t)content.size());
    // The type is recorded on closing, and the length returned must match what was written.
    ASSERT_EQ(fs_close(file, &type), content.size());
}

// Reads a file back by name. The tests expect an empty string for a name under which nothing was
// stored.
std::string stored(char name)
{
    uint16_t length;
    uint8_t type;
    uint16_t file = fs_lookup(name, &length, &type);
    std::string bytes(length, 0);
    fs_read(file, 0, (uint8_t *)bytes.data(), length);
    return bytes;
}

std::string text_of(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

// The TCP maximum segment size option: kind 2, length 4, then 0x05B4, which is 1460.
const Bytes mss_1460 = {2, 4, 0x05, 0xB4};

class Http : public TcpTest {
protected:
    uint32_t peer_seq = 0;    // the peer's next sequence number
    uint32_t device_seq = 0;  // what the peer has received up to
    uint16_t port = 40000;

    void SetUp() override
    {
        more_tasks.push_back({"Guard", task_login_guard, 0, TASK_DELAY_RESERVED, 0, TASK_WAITING});
        TcpTest::SetUp();
        memset(sim_flash + FS_AREA_START, 0xFF, FS_AREA_END - FS_AREA_START);
        form_calls.clear();
        form_answer = 0;
        upload_answer = 0;
        admit_peer = true;
        http_set_login(login_user, login_password);
    }

    void start(uint8_t options = HTTP_OPT_MARKERS | HTTP_OPT_FORMS)
    {
        http_start(record_form, condition, insert, options);
    }

    // A new connection from the next peer port, with a 1460-byte MSS.
    void connect(uint16_t window = 8192)
    {
        // A fresh port makes this a new connection even while earlier ones are still open.
        port++;
        deliver(tcp_segment(port, 80, peer_iss, 0, TCP_SYN, {}, window, mss_1460));
        Segment syn_ack = take_one();
        ASSERT_EQ(syn_ack.flags, TCP_SYN | TCP_ACK);
        // A SYN takes up one sequence number on each side, hence both additions of 1.
        peer_seq = peer_iss + 1;
        device_seq = syn_ack.seq + 1;
        peer(TCP_ACK, peer_seq, device_seq, {}, window, port);
        ASSERT_TRUE(take_sent().empty());
    }

    std::vector<Segment> send(const std::string &text, uint16_t window = 8192)
    {
        // The segment also acknowledges everything up to device_seq. peer_seq then advances
        // whether or not the server took the text, so a test with refused input has to set it
        // back.
        peer(TCP_ACK | TCP_PSH, peer_seq, device_seq, text_bytes(text), window, port);
        peer_seq += (uint32_t)text.size();
        return take_sent();
    }

    std::vector<Segment> ack(uint32_t up_to, uint16_t window = 8192)
    {
        // up_to goes out as given and device_seq stays put, which lets a test acknowledge part of
        // the data.
        peer(TCP_ACK, peer_seq, up_to, {}, window, port);
        return take_sent();
    }

    // Acknowledges everything that arrives until the device closes;
    // answers the bytes received in order.
    std::string fetch(const std::string &request)
    {
        std::string got;
        std::vector<Segment> out = send(request);
        // The limit keeps a server that goes on sending without a FIN from hanging the test.
        for (int round = 0; round < 100 && !out.empty(); round++) {
            bool fin = false;
            for (const Segment &s : out) {
                // Only a segment that starts at the expected position is taken, so repeated data
                // is not added twice.
                if (s.seq == device_seq) {
                    got += text_of(s.data);
                    device_seq += (uint32_t)s.data.size();
                }
                if (s.flags & TCP_FIN)
                    fin = true;
            }
            // Handled after the whole batch, so that device_seq already covers data arriving
            // together with the FIN.
            if (fin) {
                finish();
                break;
            }
            out = ack(device_seq);
        }
        return got;
    }

    // Answers the device's FIN with the peer's own: the socket listens again.
    void finish()
    {
        // The device's FIN takes one sequence number, so it is acknowledged with device_seq + 1.
        peer(TCP_ACK | TCP_FIN, peer_seq, device_seq + 1, {}, 8192, port);
        EXPECT_EQ(take_one().flags, TCP_ACK);
    }
};

const std::string get_root = "GET / HTTP/1.0\r\n\r\n";

}  // namespace

TEST_F(Http, RequestsFindTheirFileOrTheLastSlot)
{
    store('0', "home");
    store('1', std::string(700, 'x'));  // its span covers granule "2"
    store('T', "last");
    start();
    // A name below '0' falls back to the home page. A name without a file of its own gets slot
    // "T", and that includes "2", which lies within the 700 bytes of file "1".
    struct {
        std::string request, page;
    } cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", "home"},
        {"GET /0 HTTP/1.0\r\n\r\n", "home"},
        {"GET /! HTTP/1.0\r\n\r\n", "home"},  // below "0"
        {"GET /5.htm HTTP/1.0\r\n\r\n", "last"},
        {"GET /2 HTTP/1.0\r\n\r\n", "last"},  // inside file 1: not a file
        {"GET /z HTTP/1.0\r\n\r\n", "last"},
    };
    for (const auto &c : cases) {
        connect();
        EXPECT_EQ(fetch(c.request), c.page) << c.request;
    }
}

TEST_F(Http, NothingToServeClosesTheConnection)
{
    start();
    connect();
    // The file area is empty, so even the last slot offers no page and the answer is a bare FIN.
    std::vector<Segment> out = send(get_root);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_FIN | TCP_ACK);
    EXPECT_TRUE(out[0].data.empty());
}

TEST_F(Http, APageGoesTwoFramesAtATimeAndTheConnectionClosesAfterTheLast)
{
    std::string text = page(1200);
    store('0', text);
    start();
    connect();
    std::vector<Segment> out = send(get_root);
    ASSERT_EQ(out.size(), 2u);
    // Frames carry at most 600 bytes although the peer would accept 1460. The push flag marks the
    // last frame of the page.
    EXPECT_EQ(out[0].data.size(), 600u);
    EXPECT_EQ(out[1].data.size(), 600u);
    EXPECT_EQ(out[0].flags, TCP_ACK);
    EXPECT_EQ(out[1].flags, TCP_ACK | TCP_PSH);
    EXPECT_EQ(out[1].seq, out[0].seq + 600);
    EXPECT_EQ(text_of(out[0].data) + text_of(out[1].data), text);
    // send() did not move device_seq, so the offset counts from the start of the page. The FIN
    // comes only after both frames are acknowledged.
    out = ack(device_seq + 1200);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_FIN | TCP_ACK);
}

TEST_F(Http, FramesKeepToThePeersWindowAndSegmentSize)
{
    store('0', page(1000));
    start();
    connect(700);
    std::vector<Segment> out = send(get_root, 700);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].data.size(), 600u);
    EXPECT_EQ(out[1].data.size(), 100u);  // what is left of the window

    // A peer that announces no segment size gets 512-byte segments.
    port++;
    // This SYN has no options, so the 1000 bytes split into 512 and 488.
    deliver(tcp_segment(port, 80, peer_iss, 0, TCP_SYN, {}, 8192));
    device_seq = take_one().seq + 1;
    peer_seq = peer_iss + 1;
    peer(TCP_ACK, peer_seq, device_seq, {}, 8192, port);
    out = send(get_root);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].data.size(), 512u);
    EXPECT_EQ(out[1].data.size(), 488u);
}

TEST_F(Http, OnlyTheFirstFrameAcknowledgedLetsTheNextOneFollowTheSecond)
{
    std::string text = page(2400);
    store('0', text);
    start();
    connect();
    std::vector<Segment> out = send(get_root);
    ASSERT_EQ(out.size(), 2u);
    // The 2400 bytes make four frames, at offsets 0, 600, 1200 and 1800. At most two are in
    // flight, so each acknowledged frame lets one more out.
    uint32_t first = out[0].seq;
    // The second frame stays in flight; the third goes behind it.
    out = ack(first + 600);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, first + 1200);
    EXPECT_EQ(text_of(out[0].data), text.substr(1200, 600));
    EXPECT_EQ(out[0].flags, TCP_ACK);
    out = ack(first + 1200);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, first + 1800);
    EXPECT_EQ(out[0].flags, TCP_ACK | TCP_PSH);
    // An acknowledgement inside a frame is left to the retransmission.
    EXPECT_TRUE(ack(first + 2000).empty());
    // Offset 2000 lies within the fourth frame and is not used as a new start. The repeat begins
    // at 1200, the last frame boundary that was acknowledged.
    timer_passes(5);
    out = take_sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].seq, first + 1200);
    EXPECT_EQ(text_of(out[0].data), text.substr(1200, 600));
    out = ack(first + 2400);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_FIN | TCP_ACK);
}

TEST_F(Http, ARetransmissionRebuildsFromTheAcknowledgedPosition)
{
    std::string text = page(1800);
    store('0', text);
    start();
    connect();
    // at() throws if nothing was sent, which fails the test instead of reading an empty vector.
    uint32_t first = send(get_root).at(0).seq;
    timer_passes(5);  // no acknowledgement: the retransmission is due
    std::vector<Segment> out = take_sent();
    // Both unacknowledged frames are repeated from the start of the page; the third, at offset
    // 1200, stays back.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].seq, first);
    EXPECT_EQ(text_of(out[0].data), text.substr(0, 600));
    EXPECT_EQ(out[1].seq, first + 600);
}

TEST_F(Http, AShutWindowIsProbedWithOneByte)
{
    std::string text = page(1000);
    store('0', text);
    start();
    connect();
    std::vector<Segment> out = send(get_root);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(ack(device_seq + 600, 0).empty());  // first frame taken, window shut
    // With the window shut the timer sends one byte, at offset 600, to draw out a new window. Once
    // that byte is acknowledged, the remaining 399 go from 601 on.
    timer_passes(6);
    out = take_sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(text_of(out[0].data), text.substr(600, 1));
    // The window opens: the rest follows.
    out = ack(device_seq + 601);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].seq, device_seq + 601);
    EXPECT_EQ(text_of(out[0].data), text.substr(601));
}

TEST_F(Http, MarkersAreReplacedWhileThePageIsSent)
{
    struct {
        std::string marker, text;
    } cases[] = {
        {marker('s', 'x', 'Y'), "selected"},
        {marker('s', 'x', 'C'), "checked"},
        {marker('s', 'x', 'D'), "disabled"},
        {marker('s', 'x', 'N'), marker('s', 'x', 'N')},  // answer 0: left in place
        {marker('D', 'x', 'Y'), marker('D', 'x', 'Y')},
        {marker('D', 'x', 'N'), "disabled"},
        {marker('d', 'x', 'Y'), "disabled"},
        {marker('v', 'L', '2'), std::string(20, 'L')},
        {marker('v', 'E', '0'), ""},
        {marker('v', 'Q', '0'), marker('v', 'Q', '0')},  // no text
        {marker('H', 'L', '2'), marker('H', 'L', '2')},  // the insert answers none
        {marker('q', 'L', '2'), marker('q', 'L', '2')},  // no marker code
        {marker('D', 'D', 'D') + "Dxx", "disabledDxx"},  // reads nothing behind it
    };
    // The brackets show that the neighbouring text survives. In the "DDD" case the fourth 'D'
    // belongs to the page: with three the condition comes to 3, "disabled", but a fourth would
    // invert it to 0 and leave the marker standing.
    for (const auto &c : cases) {
        store('0', "<" + c.marker + ">");
        start();
        connect();
        EXPECT_EQ(fetch(get_root), "<" + c.text + ">") << c.text;
    }
    // Without the option the page goes as stored, and so does any type but HTM.
    std::string raw = "<" + marker('v', 'L', '1') + ">";
    store('0', raw);
    start(HTTP_OPT_FORMS);
    connect();
    EXPECT_EQ(fetch(get_root), raw);
    // The same bytes under type 6, now with markers enabled, must also go out unchanged.
    store('0', raw, 6);
    start();
    connect();
    EXPECT_EQ(fetch(get_root), raw);
}

TEST_F(Http, AMarkerNearAFrameEndArrivesWholeInTheNextFrame)
{
    std::string text = page(1200);
    // The marker occupies bytes 597 to 600 and so straddles the frame limit of 600. The first
    // frame stops short at 597 and the second opens with the ten inserted letters.
    text.replace(597, 4, marker('v', 'L', '1'));
    store('0', text);
    start();
    connect();
    std::vector<Segment> out = send(get_root);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].data.size(), 597u);
    EXPECT_EQ(text_of(out[1].data).substr(0, 10), std::string(10, 'L'));
}

TEST_F(Http, ExpandedPagesArriveWholeOverManyFrames)
{
    // Markers everywhere, some growing and some shrinking the text, several
    // across frame ends, one as the last bytes of the file.
    std::string text, want;
    // The filler runs from 37 to 47 bytes and the inserted text from 0 to 30, so a four-byte
    // marker shrinks the page by 4 or grows it by up to 26. The markers thereby fall at changing
    // places in the frames.
    for (int i = 0; i < 60; i++) {
        std::string filler = page(37 + i % 11);
        text += filler;
        want += filler;
        char digit = (char)('0' + i % 4);
        text += marker('v', 'L', digit);
        want += std::string((digit - '0') * 10, 'L');
    }
    text += marker('s', 'x', 'C');
    want += "checked";
    store('0', text);
    start();
    connect();
    EXPECT_EQ(fetch(get_root), want);
}

TEST_F(Http, FormParametersGoToTheApplicationBeforeThePageIsChosen)
{
    store('1', "one");
    store('2', "two");
    start();
    connect();
    EXPECT_EQ(fetch("GET /1?A=2&Ii=10.0.0.1&N=a+b HTTP/1.0\r\n\r\n"), "one");
    ASSERT_EQ(form_calls.size(), 4u);
    EXPECT_EQ(form_calls[0].code, HTTP_FORM_START);
    EXPECT_EQ(form_calls[1].code, 'A');
    EXPECT_EQ(form_calls[1].text, "=2");
    EXPECT_EQ(form_calls[2].code, 'I');
    EXPECT_EQ(form_calls[2].text, "i=10.0.0.1");  // at the second letter
    EXPECT_EQ(form_calls[3].text, "=a+b");

    // An answer names the page and ends the walk.
    form_calls.clear();
    // The answer given for A replaces page 1 with page 2, and B is not reported: the start and A
    // make two calls.
    form_answer = '2';
    connect();
    EXPECT_EQ(fetch("GET /1?A=1&B=2 HTTP/1.0\r\n\r\n"), "two");
    EXPECT_EQ(form_calls.size(), 2u);

    // The request line going on in the next segment: the parameter cut off
    // at the segment's end is not handed over.
    form_calls.clear();
    form_answer = 0;
    connect();
    send("GET /1?A=1&Ii=10.0");
    ASSERT_EQ(form_calls.size(), 2u);
    EXPECT_EQ(form_calls[1].code, 'A');
}

TEST_F(Http, AParameterThatStopsTheServerEndsItsRequest)
{
    store('1', "one");
    start();
    connect();
    // The callback stops the server while the request is still being worked on; the connection
    // must be gone afterwards, and a new start must serve again.
    send("GET /1?Q=1 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(http_connection(0), nullptr);
    start();
    connect();
    EXPECT_EQ(fetch("GET /1 HTTP/1.0\r\n\r\n"), "one");
}

TEST_F(Http, OnlyGetAndPostAreServed)
{
    store('0', "home");
    start();
    connect();
    // Part of a method: not taken (nor acknowledged), the peer sends it
    // again with more.
    std::vector<Segment> out = send("GE");
    EXPECT_TRUE(out.empty());
    peer_seq -= 2;
    EXPECT_EQ(fetch(get_root), "home");
    // Another method is refused at once.
    connect();
    out = send("HEAD / HTTP/1.0\r\n\r\n");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].flags & TCP_RST);
}

TEST_F(Http, FourConnectionsAtATime)
{
    store('0', page(100));
    start();
    for (int i = 0; i < 4; i++)
        connect();
    port++;
    deliver(tcp_segment(port, 80, peer_iss, 0, TCP_SYN, {}, 8192, mss_1460));
    // All four connections are open without a request, so the fifth SYN is answered with a reset.
    Segment reset = take_one();
    EXPECT_TRUE(reset.flags & TCP_RST);
}

TEST_F(Http, AdmissionAsksTheConditionCallbackAboutThePeer)
{
    start(HTTP_OPT_MARKERS | HTTP_OPT_FORMS | HTTP_OPT_ADMISSION);
    connect();  // admitted
    // Admission is decided on the SYN: a refused peer gets a reset instead of a SYN-ACK. The
    // connection already admitted is not touched.
    admit_peer = false;
    deliver(tcp_segment(port + 1, 80, peer_iss, 0, TCP_SYN, {}, 8192, mss_1460));
    EXPECT_TRUE(take_one().flags & TCP_RST);
}

// --- authentication ---------------------------------------------------------

namespace {

std::string basic(const std::string &login)
{
    char text[64] = {};
    // The encoder reads up to '&', which is not part of the encoded login.
    std::string terminated = login + "&";
    b64_encode((const uint8_t *)terminated.data(), text);
    return "Authorization: Basic " + std::string(text) + "\r\n";
}

const std::string unauthorized_text =
    "HTTP/1.0 401\r\nWWW-Authenticate: Basic realm=Zeltrov\r\n\r\n";

}  // namespace

// A request without credentials is refused at once; wrong ones are refused
// once their wait is over, which doubles with each wrong try in a row.
TEST_F(Http, WithAuthenticationEveryRequestNeedsTheLogin)
{
    store('0', "home");
    start(HTTP_OPT_MARKERS | HTTP_OPT_FORMS | HTTP_OPT_AUTH);
    struct {
        std::string header;
        bool served;
        int wait;  // seconds before the 401 text
    } cases[] = {
        {"", false, 0},
        {basic("ADMIN:secret"), true, 0},
        {"authorization: basic " + basic("ADMIN:secret").substr(21), true, 0},
        {basic("ADMIN:secre"), false, 2},
        {basic("ADMIN:secrets"), false, 4},
        {basic("admin:secret"), false, 8},
        {basic("ADMINsecret"), false, 16},
        {"Authorization: Basic " + std::string(25, 'Q') + "\r\n", false, 16},
    };
    for (const auto &c : cases) {
        connect();
        std::vector<Segment> out = send("GET /0?A=1 HTTP/1.0\r\nHost: x\r\n" + c.header + "\r\n");
        if (c.wait) {
            ASSERT_EQ(out.size(), 1u) << c.header;
            EXPECT_EQ(out[0].flags, TCP_ACK) << c.header;  // the request taken, no answer
            EXPECT_TRUE(out[0].data.empty()) << c.header;
            tick(c.wait * TICKS_PER_SECOND - 1);
            EXPECT_TRUE(take_sent().empty()) << c.header;
            tick();
            out = take_sent();
        }
        ASSERT_EQ(out.size(), 1u) << c.header;
        if (c.served) {
            EXPECT_EQ(text_of(out[0].data), "home") << c.header;
            device_seq += 4;
            ack(device_seq);
            finish();
            continue;
        }
        EXPECT_EQ(text_of(out[0].data), unauthorized_text) << c.header;
        EXPECT_EQ(out[0].data.size(), 55u);
        EXPECT_EQ(out[0].flags, TCP_ACK | TCP_PSH);
        device_seq += 55;
        out = ack(device_seq);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].flags, TCP_FIN | TCP_ACK);
        finish();
    }
    // Only the accepted requests had their parameters taken.
    EXPECT_EQ(form_calls.size(), 4u);
}

TEST_F(Http, TheLongestLoginFitsTheCredentials)
{
    // Name and password fill all eight bytes, leaving no room for an '&' to end them.
    char user[8] = {'u', 's', 'e', 'r', 'n', 'a', 'm', 'e'};
    char password[8] = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
    http_set_login(user, password);
    store('0', "home");
    start(HTTP_OPT_AUTH);
    connect();
    std::string header = basic("username:password");
    // 21 for the header up to the credentials, 24 for the encoded login and 2 for the line end.
    // The 17 bytes of the login make six groups of three, each encoded as four characters.
    ASSERT_EQ(header.size(), 21u + 24u + 2u);
    EXPECT_EQ(fetch("GET / HTTP/1.0\r\n" + header + "\r\n"), "home");
}

TEST_F(Http, CredentialsInALaterSegmentKeepTheRequestLine)
{
    store('1', "one");
    start(HTTP_OPT_MARKERS | HTTP_OPT_FORMS | HTTP_OPT_AUTH);
    connect();
    std::string header = basic("ADMIN:secret");
    // Split inside the header name and inside the credentials.
    EXPECT_TRUE(send("GET /1?A=2&B=3 HTTP/1.1\r\nHost: x\r\nAuthori").size() == 1);
    // The parameters have to wait until the login is checked, although the request line arrived
    // complete.
    EXPECT_TRUE(form_calls.empty());
    // "Authori" was 7 characters, so this piece continues there and ends at 27, six characters
    // into the credentials.
    send(header.substr(7, 20));
    std::vector<Segment> out = send(header.substr(27) + "Accept: */*\r\n\r\n");
    std::string got;
    for (const Segment &s : out)
        got += text_of(s.data);
    EXPECT_EQ(got, "one");
    // The form start, A and B: the request line was kept until the last segment.
    ASSERT_EQ(form_calls.size(), 3u);
    EXPECT_EQ(form_calls[1].text, "=2");
    EXPECT_EQ(form_calls[2].text, "=3");
}

// --- uploads ----------------------------------------------------------------

namespace {

// A multipart upload as curl sends it: the length before the boundary.
std::string upload_request(const std::string &target, const std::string &type,
                           const std::string &data, const std::string &extra_header = "")
{
    const std::string boundary = "------------------------d74496d66958873e";
    // The data sits between the blank line after the part headers and the closing boundary.
    // Content-Length counts all of this body, not just the data.
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n"
                       "Content-Type: " +
                       type + "\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
    return "POST /" + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_header +
           "Content-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n\r\n" + body;
}

std::string binary(size_t length)
{
    std::string data(length, 0);
    // Since 7 is odd, 256 consecutive positions yield every byte value once. Longer data therefore
    // contains NUL, CR, LF and '&', which must not end the upload.
    for (size_t i = 0; i < length; i++)
        data[i] = (char)(i * 7 + 3);
    return data;
}

std::vector<uint8_t> codes()
{
    std::vector<uint8_t> c;
    for (const FormCall &f : form_calls)
        c.push_back(f.code);
    return c;
}

}  // namespace

TEST_F(Http, AnUploadIsStoredAndAnsweredWithItsResultPage)
{
    store('1', "done");
    start();
    std::string data = binary(1500);
    std::string request = upload_request("A1.jpg", "application/octet-stream", data);
    connect();
    // In pieces of 97 bytes, as a slow peer sends them.
    std::string got;
    for (size_t at = 0; at < request.size(); at += 97)
        for (const Segment &s : send(request.substr(at, 97)))
            got += text_of(s.data);
    EXPECT_EQ(got, "done");
    EXPECT_EQ(stored('A'), data);
    uint16_t length;
    uint8_t type;
    fs_lookup('A', &length, &type);
    EXPECT_EQ(type, 1);  // JPG
    EXPECT_EQ(codes(), (std::vector<uint8_t>{HTTP_UPLOAD_START, HTTP_UPLOAD_STORED}));

    // A GIF in one segment, stored as type GIF.
    store('D', "old");
    form_calls.clear();
    connect();
    EXPECT_EQ(fetch(upload_request("D1.gif", "image/gif", "GIF89a")), "done");
    EXPECT_EQ(stored('D'), "GIF89a");
}

TEST_F(Http, AnUploadThatIsNotTakenStoresNothing)
{
    store('0', "home");
    store('1', "done");
    store('C', "kept");
    start();
    // Four reasons for refusal: a different content type, one with an extra letter at its end, a
    // nonzero answer from the application, and too much data.
    struct {
        std::string type;
        uint8_t refuse;
        size_t length;
    } cases[] = {
        {"text/plain", 0, 100},
        {"application/octet-streams", 0, 100},
        {"application/octet-stream", 1, 100},  // the application refuses it
        {"application/octet-stream", 0, 600},  // more than file "T" can hold
    };
    for (const auto &c : cases) {
        form_calls.clear();
        upload_answer = c.refuse;
        // Only the 600-byte case goes to "T"; the others aim at "C", whose content must survive.
        char name = c.length > 509 ? 'T' : 'C';
        connect();
        std::string answer = fetch(upload_request(std::string{name} + "1", c.type, binary(c.length)));
        // The result page is sent even though nothing was stored; the application learns of the
        // failure through the last callback.
        EXPECT_EQ(answer, "done") << c.type;
        EXPECT_EQ(form_calls.back().code, HTTP_UPLOAD_FAILED) << c.type;
    }
    EXPECT_EQ(stored('C'), "kept");
    EXPECT_EQ(stored('T'), "");
}

TEST_F(Http, AnUploadNeedsTheLoginToo)
{
    store('1', "done");
    start(HTTP_OPT_AUTH);
    connect();
    std::vector<Segment> out = send(upload_request("D1", "application/octet-stream", "data"));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(text_of(out[0].data), unauthorized_text);
    // The refusal comes before the application hears of the upload at all.
    EXPECT_TRUE(form_calls.empty());
    EXPECT_EQ(stored('D'), "");

    connect();
    EXPECT_EQ(fetch(upload_request("D1", "application/octet-stream", "data",
                                   basic("ADMIN:secret"))),
              "done");
    EXPECT_EQ(stored('D'), "data");
}

namespace {

// The stored files and their contents, as they should stay whatever an
// upload to another slot does: "O" free behind "N", then "Q", "R" and "T".
std::map<char, std::string> site_behind_o()
{
    return {{'1', "done"}, {'N', binary(400)}, {'Q', page(300)}, {'R', "R.css"}, {'T', "404"}};
}

void store_all(const std::map<char, std::string> &files)
{
    for (const auto &f : files)
        store(f.first, f.second);
}

// Each file's length and a digest of its bytes, short enough to read in a
// failure.
std::map<char, std::string> digests(const std::map<char, std::string> &files)
{
    std::map<char, std::string> out;
    for (const auto &f : files)
        out[f.first] = std::to_string(f.second.size()) + ":" +
                       std::to_string(std::hash<std::string>{}(f.second) % 100000);
    return out;
}

std::map<char, std::string> all_stored()
{
    std::map<char, std::string> files;
    uint16_t length;
    uint8_t type;
    for (uint16_t f = fs_find_next(0, &length, &type); f; f = fs_find_next(f, &length, &type))
        files[fs_granule_char(f)] = stored(fs_granule_char(f));
    return digests(files);
}

// One peer connection's place in its two streams, to take turns between
// connections.
struct PeerState {
    uint16_t port;
    uint32_t peer_seq, device_seq;
};

}  // namespace

TEST_F(Http, AnUploadChangesNoFileButItsTarget)
{
    struct {
        const char *what;
        char name;
        size_t length;
        bool stored;
    } cases[] = {
        {"fits before the next file", 'O', 1000, true},
        {"longer than the room up to the next file", 'O', 4000, false},
        {"longer than the whole area", '0', 16000, false},
        {"a slot inside another file", 'P', 10, false},  // "O" of 1,000 bytes covers it
    };
    start();
    std::map<char, std::string> files = site_behind_o();
    store_all(files);
    for (const auto &c : cases) {
        form_calls.clear();
        std::string data = binary(c.length);
        connect();
        EXPECT_EQ(fetch(upload_request(std::string{c.name} + "1.bin", "application/octet-stream",
                                       data)),
                  "done")
            << c.what;
        EXPECT_EQ(form_calls.back().code, c.stored ? HTTP_UPLOAD_STORED : HTTP_UPLOAD_FAILED)
            << c.what;
        if (c.stored)
            files[c.name] = data;
        EXPECT_EQ(all_stored(), digests(files)) << c.what;
    }
}

TEST_F(Http, ACutUploadLeavesNoTraceAndTheNextOneStoresOnlyItsOwnBytes)
{
    std::map<char, std::string> files = {{'1', "done"}, {'2', "old page"}, {'5', "five"},
                                         {'R', "R.css"}};
    start();
    for (uint8_t cut : {(uint8_t)TCP_RST, (uint8_t)(TCP_FIN | TCP_ACK)}) {
        store_all(files);
        // 620 of 1,210 bytes, whose bytes at granule "3" would read as a
        // header.
        std::string data = binary(1210);
        data[509] = 0x0D;
        data[510] = 0x00;
        std::string request = upload_request("21.htm", "application/octet-stream", data);
        connect();
        size_t data_at = request.size() - data.size() - 48;  // the closing boundary line: 48
        send(request.substr(0, data_at + 620));
        peer(cut, peer_seq, device_seq, {}, 8192, port);
        take_sent();
        std::map<char, std::string> left = files;
        left.erase('2');  // begun, so no longer as it was
        EXPECT_EQ(all_stored(), digests(left)) << (int)cut;

        std::string next = binary(100);
        connect();
        EXPECT_EQ(fetch(upload_request("21.htm", "application/octet-stream", next)), "done");
        left['2'] = next;
        EXPECT_EQ(all_stored(), digests(left)) << (int)cut;
    }
}

TEST_F(Http, ASecondUploadWhileOneIsWrittenIsRefused)
{
    std::map<char, std::string> files = {{'1', "done"}, {'A', "kept"}};
    store_all(files);
    start();
    std::string first_data = binary(1800), second_data = binary(900);
    std::string first = upload_request("41.bin", "application/octet-stream", first_data);
    std::string second = upload_request("A1.bin", "application/octet-stream", second_data);
    connect();
    PeerState a = {port, peer_seq, device_seq};
    connect();
    PeerState b = {port, peer_seq, device_seq};
    auto turn = [&](PeerState &p, const std::string &text) {
        port = p.port;
        peer_seq = p.peer_seq;
        device_seq = p.device_seq;
        std::vector<Segment> out = send(text);
        p.peer_seq = peer_seq;
        return out;
    };
    // Taking turns in pieces of 248 bytes.
    for (size_t at = 0; at < first.size() || at < second.size(); at += 248) {
        if (at < first.size())
            turn(a, first.substr(at, 248));
        if (at < second.size())
            turn(b, second.substr(at, 248));
    }
    EXPECT_EQ(codes(), (std::vector<uint8_t>{HTTP_UPLOAD_START, HTTP_UPLOAD_START,
                                             HTTP_UPLOAD_FAILED, HTTP_UPLOAD_STORED}));
    files['4'] = first_data;
    EXPECT_EQ(all_stored(), digests(files));
}

// --- bounds on a request -------------------------------------------------------

namespace {

// Seconds of device time: the ticks and TCP's once-a-second pass.
void seconds(int n)
{
    for (int i = 0; i < n; i++) {
        tick_count += TICKS_PER_SECOND;
        tcp_timer();
    }
}

bool has_reset(const std::vector<Segment> &out, uint16_t peer_port)
{
    for (const Segment &s : out)
        if ((s.flags & TCP_RST) && s.dest_port == peer_port)
            return true;
    return false;
}

}  // namespace

// A request line that ends before its "/" can never name a file: it is reset
// at once, like an unknown method, so that clients sending it cannot hold
// the records. One that has not ended yet waits for the rest.
TEST_F(Http, ARequestLineWithoutASlashIsReset)
{
    store('0', "home");
    start();
    for (const char *line : {"GET\r\n", "GET \r\n\r\n", "POST\r\nHost: a/b\r\n\r\n", "GET\n"}) {
        connect();
        EXPECT_TRUE(has_reset(send(line), port)) << line;
    }
    connect();
    EXPECT_TRUE(send("GET ").empty());
    peer_seq -= 4;
    EXPECT_EQ(fetch(get_root), "home");
    EXPECT_TRUE(form_calls.empty());
}

// Every segment restarts TCP's idle time-out, so a client that sends its
// header a byte at a time, sends the start of a method again and again, or
// sends segments that bring nothing of the request would hold its record
// for ever: the header has a bound of its own, and a client past it is
// reset.
TEST_F(Http, AHeaderThatDoesNotArriveInTimeGivesUpItsRecord)
{
    store('0', "home");
    start();
    std::string post = upload_request("C1.bin", "application/octet-stream", "data");
    std::vector<PeerState> peers;
    for (int i = 0; i < HTTP_CONNECTIONS; i++) {
        connect();
        peers.push_back({port, peer_seq, device_seq});
    }
    auto use = [&](PeerState &p) {
        port = p.port;
        peer_seq = p.peer_seq;
        device_seq = p.device_seq;
    };
    // peers[0] is silent; [1] sends the start of a method again (TCP sends
    // refused data again); [2] an upload's header a byte a second behind
    // its request line; [3] a segment out of order every second.
    size_t header_sent = post.find("\r\n") + 2;
    use(peers[2]);
    send(post.substr(0, header_sent));
    peers[2].peer_seq = peer_seq;
    auto one_second = [&]() {
        use(peers[1]);
        std::vector<Segment> out = send("GE");
        use(peers[2]);
        std::vector<Segment> more = send(post.substr(header_sent++, 1));
        out.insert(out.end(), more.begin(), more.end());
        peers[2].peer_seq = peer_seq;
        use(peers[3]);
        peer(TCP_ACK | TCP_PSH, peer_seq + 1000, device_seq, text_bytes("x"), 8192, port);
        seconds(1);
        more = take_sent();
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    for (int second = 0; second < HTTP_HEADER_SECONDS - 1; second++)
        for (const Segment &s : one_second())
            EXPECT_FALSE(s.flags & TCP_RST) << "reset before the bound, second " << second;
    // A fifth client is still turned away ...
    deliver(tcp_segment(++port, 80, peer_iss, 0, TCP_SYN, {}, 8192, mss_1460));
    EXPECT_TRUE(take_one().flags & TCP_RST);
    // ... until the bound has passed for the others.
    std::vector<bool> reset(HTTP_CONNECTIONS);
    for (int second = 0; second < 3; second++) {
        std::vector<Segment> out = one_second();
        for (size_t i = 0; i < peers.size(); i++)
            reset[i] = reset[i] || has_reset(out, peers[i].port);
    }
    for (size_t i = 0; i < peers.size(); i++)
        EXPECT_TRUE(reset[i]) << "peer " << i;
    EXPECT_EQ(stored('C'), "");
    for (int i = 0; i < HTTP_CONNECTIONS; i++) {
        connect();
        EXPECT_EQ(fetch(get_root), "home");
    }
}

// A peer that closes its side once its request is past the bound, before
// the idle time-out has run out, is reset too, and its record listens again.
TEST_F(Http, APeerThatClosesPastTheBoundIsReset)
{
    store('0', "home");
    start();
    connect();
    send("POST /C1.bin HTTP/1.0\r\n");
    tick_count += (HTTP_HEADER_SECONDS + 1) * TICKS_PER_SECOND;  // no timer pass yet
    peer(TCP_ACK | TCP_FIN, peer_seq, device_seq, {}, 8192, port);
    std::vector<Segment> out = take_sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].flags & TCP_RST);
    for (int i = 0; i < HTTP_CONNECTIONS; i++) {
        connect();
        EXPECT_EQ(fetch(get_root), "home");
    }
}

// An upload's body keeps a minimum rate: it may take longer than the
// body's bound when its bytes keep coming, but one that trickles is reset
// and stores nothing.
TEST_F(Http, AnUploadBodyMustKeepAMinimumRate)
{
    store('1', "done");
    store('C', "kept");
    start();
    std::string data = binary(HTTP_BODY_MIN_RATE * (HTTP_BODY_SECONDS + 5));
    std::string request = upload_request("C1.bin", "application/octet-stream", data);
    size_t header = request.find("\r\n\r\n") + 4;

    connect();
    send(request.substr(0, header));
    std::string got;
    for (size_t at = header; at < request.size(); at += HTTP_BODY_MIN_RATE) {
        for (const Segment &s : send(request.substr(at, HTTP_BODY_MIN_RATE)))
            got += text_of(s.data);
        seconds(1);
    }
    EXPECT_EQ(got, "done");
    EXPECT_EQ(stored('C'), data);

    store('K', "kept");
    form_calls.clear();
    request = upload_request("K1.bin", "application/octet-stream", data);
    size_t data_start = request.find("\r\n\r\n", header) + 4;
    connect();
    send(request.substr(0, data_start));
    bool reset = false;
    int second = 0;
    for (; second < HTTP_BODY_SECONDS + 3 && !reset; second++) {
        reset = has_reset(send(request.substr(data_start + (size_t)second, 1)), port);
        seconds(1);
        reset = reset || has_reset(take_sent(), port);
    }
    EXPECT_TRUE(reset);
    EXPECT_GE(second, HTTP_BODY_SECONDS);
    EXPECT_EQ(stored('K'), "");  // begun, so no longer as it was, and nothing of it kept
    EXPECT_EQ(codes(), (std::vector<uint8_t>{HTTP_UPLOAD_START}));
}

TEST(HttpFileType, TheExtensionAfterTheLastDot)
{
    // The name ends at a space or '?': in "A1.htm HTTP/1.1" the dot of the version comes later and
    // must not count. With no extension, or one not recognised such as "jpeg", the answer is 7.
    struct {
        const char *name;
        uint8_t type;
    } cases[] = {
        {"A1.htm HTTP/1.1", 0}, {"A1.HTML?x", 0}, {"A1.jpg", 1}, {"A1.jpeg", 7}, {"a.b.gif ", 2},
        {"A1.css", 3},          {"A1.js", 4},     {"A1.json", 4}, {"A1.bin", 5},
        {"A1.txt", 6},          {"A1.png", 7},    {"A1 HTTP/1.1", 7}, {"A1.", 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(http_file_type(c.name, (uint16_t)strlen(c.name)), c.type) << c.name;
}
