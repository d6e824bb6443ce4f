// The FTP server's passive replies and session ends, read from the frames
// the device sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/ftp_passive.h"

namespace {

// An IPv4 TCP frame from the source port with the flags and the payload.
std::vector<uint8_t> segment(uint16_t source_port, uint8_t flags, const std::string &payload)
{
    std::vector<uint8_t> f(14 + 20 + 20 + payload.size(), 0);
    f[12] = 0x08;
    f[14] = 0x45;
    size_t ip_length = 20 + 20 + payload.size();
    f[16] = (uint8_t)(ip_length >> 8);
    f[17] = (uint8_t)ip_length;
    f[23] = 6;
    f[34] = (uint8_t)(source_port >> 8);
    f[35] = (uint8_t)source_port;
    f[46] = 0x50;
    f[47] = flags;
    std::copy(payload.begin(), payload.end(), f.begin() + 54);
    return f;
}

TEST(FtpPassive, TheAnnouncedPortIsReadOnlyFromAWellFormedReplyOfTheControlPort)
{
    struct Case {
        uint16_t port;
        const char *payload;
        uint16_t announced;
    } cases[] = {
        {21, "227 PASV MODE (192,168,0,3,194,80).\r\n", 0xC250},
        {21, "227 Entering Passive Mode (10,0,2,15,255,255)\r\n", 0xFFFF},
        {2121, "227 PASV MODE (192,168,0,3,194,80).\r\n", 0},
        {21, "200 OK.\r\n", 0},
        {21, "227 PASV MODE (192,168,0,3,194).\r\n", 0},
        {21, "227 PASV MODE (192,168,0,3,194,800).\r\n", 0},
        {21, "227 PASV MODE (192,168,0,3,,80).\r\n", 0},
        {21, "227 PASV MODE (192,168,0,3,194,80", 0xC250},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> f = segment(c.port, 0x18, c.payload);
        EXPECT_EQ(ftp_passive_announced(f.data(), f.size()), c.announced) << c.payload;
    }
    // A frame cut short inside its IP length is no reply.
    std::vector<uint8_t> f = segment(21, 0x18, "227 PASV MODE (192,168,0,3,194,80).\r\n");
    EXPECT_EQ(ftp_passive_announced(f.data(), f.size() - 5), 0);
}

TEST(FtpPassive, AFinOrResetFromTheControlPortEndsTheSession)
{
    EXPECT_TRUE(ftp_passive_session_ended(segment(21, 0x11, "").data(), 54));
    EXPECT_TRUE(ftp_passive_session_ended(segment(21, 0x04, "").data(), 54));
    EXPECT_FALSE(ftp_passive_session_ended(segment(21, 0x10, "").data(), 54));
    EXPECT_FALSE(ftp_passive_session_ended(segment(49744, 0x11, "").data(), 54));
}

}  // namespace
