// The FTP server's transfers in the booted firmware, segment by segment:
// a passive upload and download, and uploads that must change no file but
// their target (too long for their slot, cut by a reset, while the web
// server writes another file).
#include <map>
#include <string>
#include <vector>

#include "servers_fixture.h"

namespace {

using namespace test_network;

std::string bytes(size_t length, uint8_t seed)
{
    std::string data(length, 0);
    for (size_t i = 0; i < length; i++)
        data[i] = (char)(seed + i * 13);
    return data;
}

class FtpDevice : public ServersDevice {
protected:
    // "O" and "P" free, then "Q", "R" and "T": as the default site leaves
    // room for uploads.
    std::map<char, std::string> files = {{'0', bytes(300, 1)},
                                         {'Q', bytes(200, 2)},
                                         {'R', bytes(700, 3)},
                                         {'T', bytes(50, 4)}};

    void SetUp() override
    {
        ServersDevice::SetUp();
        for (const auto &f : files) {
            uint8_t type = 6;
            uint16_t file = fs_file_address(f.first);
            fs_write(file, (const uint8_t *)f.second.data(), (uint16_t)f.second.size());
            ASSERT_EQ(fs_close(file, &type), f.second.size());
        }
    }

    static std::map<char, std::string> stored_files()
    {
        std::map<char, std::string> out;
        uint16_t length;
        uint8_t type;
        for (uint16_t f = fs_find_next(0, &length, &type); f; f = fs_find_next(f, &length, &type)) {
            std::string data(length, 0);
            fs_read(f, 0, (uint8_t *)data.data(), length);
            out[fs_granule_char(f)] = data;
        }
        return out;
    }

    // The names and lengths of the stored files, readable in a failure.
    static std::string summary(const std::map<char, std::string> &files)
    {
        std::string text;
        for (const auto &f : files)
            text += std::string{f.first} + ":" + std::to_string(f.second.size()) + " ";
        return text;
    }

    // STOR over a passive data connection, the data in segments of 512
    // bytes; the client ends it with a FIN, or resets it after `cut`
    // bytes. Answers the control replies.
    std::string store_passive(Connection &control, const std::string &name, const std::string &data,
                              size_t cut = std::string::npos)
    {
        Connection d = open(passive(control));
        std::string replies = command(control, "STOR " + name);
        size_t end = cut < data.size() ? cut : data.size();
        for (size_t at = 0; at < end; at += 512)
            send(d, data.substr(at, std::min<size_t>(512, end - at)));
        take();
        bool reset = cut < data.size();
        segment(d.port, d.device_port, d.own, d.next, reset ? TCP_RST : TCP_ACK | TCP_FIN);
        d.own++;
        for (int round = 0; round < 5; round++) {
            std::vector<Sent> frames = take();
            replies += received(control, frames);
            ack(control);
            bool fin = false;
            received(d, frames, &fin);
            if (fin && !reset)
                segment(d.port, d.device_port, d.own, d.next + 1, TCP_ACK);
        }
        return replies;
    }

    // RETR over a passive data connection; answers the data, the control
    // replies in *replies.
    std::string retrieve_passive(Connection &control, const std::string &name, std::string *replies)
    {
        Connection d = open(passive(control));
        send(control, "RETR " + name + "\r\n");
        std::string data;
        for (int round = 0; round < 40; round++) {
            std::vector<Sent> frames = take();
            *replies += received(control, frames);
            ack(control);
            bool fin = false;
            data += received(d, frames, &fin);
            if (fin)
                break;
            ack(d);
        }
        *replies += drained(control);
        return data;
    }
};

TEST_F(FtpDevice, APassiveUploadIsListedAndComesBackWhole)
{
    Connection control = ftp_login();
    std::string data = bytes(1021, 9);  // all of "O" and "P" up to "Q"
    EXPECT_EQ(store_passive(control, "O.bin", data), "150 Data.\r\n226 OK.\r\n");
    files['O'] = data;
    EXPECT_EQ(stored_files(), files) << summary(stored_files());

    std::vector<std::string> blocks;
    std::string replies;
    list(control, blocks, replies);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_NE(blocks[0].find(" 1021 Jan 1 2007  O.BIN\r\n"), std::string::npos) << blocks[0];

    replies.clear();
    EXPECT_EQ(retrieve_passive(control, "O.bin", &replies), data);
    EXPECT_EQ(replies, "150 Data.\r\n226 OK.\r\n");
    replies.clear();
    EXPECT_EQ(retrieve_passive(control, "P.bin", &replies), "");  // inside "O"
    EXPECT_EQ(replies, "550 Denied.\r\n");
}

TEST_F(FtpDevice, AnUploadThatDoesNotFitIsDeniedAndChangesNoOtherFile)
{
    struct {
        const char *name;
        size_t length;
        const char *replies;
    } cases[] = {
        {"O.bin", 5000, "150 Data.\r\n550 Denied.\r\n"},   // more than up to "Q"
        {"0.bin", 16000, "150 Data.\r\n550 Denied.\r\n"},  // more than the whole area
        {"S.bin", 10, "550 Denied.\r\n"},  // inside the span of "R"
    };
    Connection control = ftp_login();
    for (const auto &c : cases) {
        EXPECT_EQ(store_passive(control, c.name, bytes(c.length, 5)), c.replies) << c.name;
        // The target itself is gone once its data began: the reply says so.
        if (c.replies[0] == '1')
            files.erase(c.name[0]);
        EXPECT_EQ(stored_files(), files) << c.name << ": " << summary(stored_files());
    }
}

TEST_F(FtpDevice, AnEmptyUploadIsDeniedAndKeepsTheOldFile)
{
    Connection control = ftp_login();
    EXPECT_EQ(store_passive(control, "Q.bin", ""), "150 Data.\r\n550 Denied.\r\n");
    EXPECT_EQ(stored_files(), files) << summary(stored_files());
}

// A command line may come in several segments (a long one, or one typed a
// piece at a time), and a segment may hold several lines: each line gets
// one answer, once it ends, and in its turn. A line longer than the server
// takes gets one "500 What?.".
TEST_F(FtpDevice, EveryCommandLineGetsOneAnswerWhateverItsSegments)
{
    const std::string size_q = "SIZE Q" + std::string(121, ' ');  // 127 characters
    struct {
        std::vector<std::string> pieces;
        const char *replies;
    } cases[] = {
        {{std::string(600, 'X'), std::string(600, 'Y'), "\r\n"}, "500 What?.\r\n"},
        {{"NOOP", "\r\n"}, "200 OK.\r\n"},
        {{"SIZ", "E Q.b", "in\r\n"}, "213 200\r\n"},
        {{"SIZE Q.bin\n"}, "213 200\r\n"},  // a bare line feed ends a line too
        {{size_q + "\r\n"}, "213 200\r\n"},
        {{size_q + "Q\r\n"}, "500 What?.\r\n"},
        {{size_q + "Q\n"}, "500 What?.\r\n"},  // 128 characters fill the input exactly
        {{"PWD\r\nNOOP\r\nSIZE T.bin\r\n"}, "257 \"/\"\r\n200 OK.\r\n213 50\r\n"},
        {{"NOOP\r\n" + std::string(300, 'Z'), "\r\nPWD\r\n"},
         "200 OK.\r\n500 What?.\r\n257 \"/\"\r\n"},
        // The longest line waits behind a reply, and a too-long one behind it.
        {{"NOOP\r\n" + size_q + "\r\n" + std::string(200, 'Z') + "\r\n"},
         "200 OK.\r\n213 200\r\n500 What?.\r\n"},
    };
    Connection control = ftp_login();
    for (const auto &c : cases) {
        std::string replies;
        for (const std::string &piece : c.pieces) {
            send(control, piece);
            replies += received(control);
            ack(control);
        }
        replies += drained(control);
        EXPECT_EQ(replies, c.replies) << c.pieces[0].substr(0, 12);
        // The next command is answered in step.
        EXPECT_EQ(command(control, "PWD"), "257 \"/\"\r\n");
    }
}

TEST_F(FtpDevice, AResetUploadLeavesNothingAndTheNextStoresOnlyItsOwnBytes)
{
    Connection control = ftp_login();
    // 620 of 1,210 bytes; the bytes at the second granule would read as a
    // header.
    std::string data = bytes(1210, 7);
    data[509] = 0x0D;
    data[510] = 0x00;
    EXPECT_EQ(store_passive(control, "O.htm", data, 620), "150 Data.\r\n550 Denied.\r\n");
    EXPECT_EQ(stored_files(), files) << summary(stored_files());

    std::string next = bytes(100, 8);
    EXPECT_EQ(store_passive(control, "O.htm", next), "150 Data.\r\n226 OK.\r\n");
    files['O'] = next;
    EXPECT_EQ(stored_files(), files) << summary(stored_files());
}

TEST_F(FtpDevice, AnUploadWhileTheWebServerWritesAFileIsDenied)
{
    // A web upload to "4" that has sent its part header and some data.
    const std::string boundary = "xyz";
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       bytes(800, 3) + "\r\n--" + boundary + "--\r\n";
    std::string request = "POST /40.bin HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                          "\r\n\r\n" + body;
    Connection web = open(80);
    send(web, request.substr(0, request.size() - 400));
    take();

    Connection control = ftp_login();
    EXPECT_EQ(store_passive(control, "O.bin", bytes(100, 1)), "550 Denied.\r\n");

    send(web, request.substr(request.size() - 400));
    take();
    files['4'] = bytes(800, 3);
    EXPECT_EQ(stored_files(), files) << summary(stored_files());
    EXPECT_EQ(store_passive(control, "O.bin", bytes(100, 1)), "150 Data.\r\n226 OK.\r\n");
}

// A client with nothing to send acknowledges a reply only when its delayed
// acknowledgement runs out (40 ms on Linux): the end of a download goes
// behind the unacknowledged "150" at once. Unacknowledged, both are sent
// again in order, each in its own segment; once the first is
// acknowledged only the second is.
TEST_F(FtpDevice, TheEndOfATransferDoesNotWaitForTheAcknowledgementOfItsStart)
{
    Connection control = ftp_login();
    Connection d = open(passive(control));
    uint32_t replies_at = control.next;
    send(control, "RETR 0.bin\r\n");
    std::string replies, data;
    for (int round = 0; round < 20; round++) {
        std::vector<Sent> frames = take();
        replies += received(control, frames);  // never acknowledged
        bool fin = false;
        data += received(d, frames, &fin);
        if (fin)
            break;
        ack(d);
    }
    EXPECT_EQ(data, files['0']);
    EXPECT_EQ(replies, "150 Data.\r\n226 OK.\r\n");

    // The control segments of the next retransmission, as (offset from the
    // first reply, text).
    auto resent = [&]() {
        std::vector<std::pair<uint32_t, std::string>> out;
        for (int t = 0; t < 30 * TICKS_PER_SECOND && out.empty(); t++) {
            tick();
            for (const Sent &s : take())
                if (!s.arp && s.dest_port == control.port && !s.data.empty())
                    out.push_back({s.seq - replies_at, s.data});
        }
        return out;
    };
    using Segments = std::vector<std::pair<uint32_t, std::string>>;
    EXPECT_EQ(resent(), (Segments{{0, "150 Data.\r\n"}, {11, "226 OK.\r\n"}}));
    segment(control.port, FTP_CONTROL_PORT, control.own, replies_at + 11, TCP_ACK);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(resent(), (Segments{{11, "226 OK.\r\n"}}));
    ack(control);
    EXPECT_EQ(command(control, "PWD"), "257 \"/\"\r\n");
}

}  // namespace
