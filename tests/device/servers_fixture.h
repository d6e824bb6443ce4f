// The booted device with the application's servers up, and a peer that
// opens connections to them and speaks FTP segment by segment.
#ifndef TESTS_DEVICE_SERVERS_FIXTURE_H
#define TESTS_DEVICE_SERVERS_FIXTURE_H

#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "hw/flash_fs.h"
#include "services/ftp.h"
#include "test_network.h"

namespace test_network {

// One connection of the peer: what it sent and what it has taken.
struct Connection {
    uint16_t port = 0, device_port = 0;
    uint32_t own = 0, next = 0;
};

class ServersDevice : public NetworkDevice {
protected:
    void SetUp() override
    {
        NetworkDevice::SetUp();
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(tick(), 0);
        ASSERT_NE(app_state(), APP_NOT_STARTED);
        take();
    }

    Connection open(uint16_t device_port)
    {
        static uint16_t port = 42000;
        Connection c;
        c.port = ++port;
        c.device_port = device_port;
        c.own = 5000;
        const Frame mss_1460 = {2, 4, 0x05, 0xB4};
        segment(c.port, device_port, c.own, 0, TCP_SYN, "", mss_1460);
        for (const Sent &s : take())
            if (s.source_port == device_port && s.flags == (TCP_SYN | TCP_ACK))
                c.next = s.seq + 1;
        EXPECT_NE(c.next, 0u) << "no connection on port " << device_port;
        c.own++;
        segment(c.port, device_port, c.own, c.next, TCP_ACK);
        return c;
    }

    void send(Connection &c, const std::string &data)
    {
        segment(c.port, c.device_port, c.own, c.next, TCP_ACK | TCP_PSH, data);
        c.own += (uint32_t)data.size();
    }

    // The new data the device sent on the connection, without acknowledging
    // it; kept frames of other connections are passed over.
    std::string received(Connection &c, std::vector<Sent> &frames, bool *fin = nullptr)
    {
        std::string data;
        for (const Sent &s : frames) {
            if (s.arp || s.dest_port != c.port)
                continue;
            if (s.seq == c.next && !s.data.empty()) {
                data += s.data;
                c.next += (uint32_t)s.data.size();
            }
            if (fin && (s.flags & TCP_FIN))
                *fin = true;
        }
        return data;
    }

    std::string received(Connection &c)
    {
        std::vector<Sent> frames = take();
        return received(c, frames);
    }

    // Everything the device sends on the connection, acknowledged as it
    // comes: the buffered send keeps a second chunk back until the first
    // is acknowledged.
    std::string drained(Connection &c)
    {
        std::string data;
        for (int round = 0; round < 5; round++) {
            std::string more = received(c);
            ack(c);
            data += more;
        }
        return data;
    }

    void ack(const Connection &c)
    {
        segment(c.port, c.device_port, c.own, c.next, TCP_ACK);
    }

    // A command and the control reply it gets, acknowledged.
    std::string command(Connection &c, const std::string &line)
    {
        send(c, line + "\r\n");
        std::string reply = received(c);
        ack(c);
        return reply;
    }

    // What the device sends on the connection within the ticks (the first
    // data that comes), acknowledged; *took is the tick it came in.
    std::string awaited(Connection &c, int ticks, int *took = nullptr)
    {
        for (int i = 1; i <= ticks; i++) {
            EXPECT_EQ(tick(), 0);
            std::string data = received(c);
            if (data.empty())
                continue;
            ack(c);
            if (took)
                *took = i;
            return data;
        }
        return "";
    }

    Connection ftp_login()
    {
        Connection c = open(FTP_CONTROL_PORT);
        EXPECT_EQ(received(c), "220 Welcome NE64 FTP.\r\n");
        ack(c);
        EXPECT_EQ(command(c, "USER ADMIN"), "331 Enter pass.\r\n");
        EXPECT_EQ(command(c, "PASS " + factory_password()), "230 Log OK.\r\n");
        return c;
    }

    static std::string factory_password()
    {
        std::string p;
        for (size_t i = 0; i < sizeof factory_app_params.password; i++) {
            char ch = factory_app_params.password[i];
            if (ch == '&' || ch == 0)
                break;
            p += ch;
        }
        return p;
    }

    // PASV: the data port the device announces.
    uint16_t passive(Connection &c)
    {
        std::string reply = command(c, "PASV");
        unsigned h[6];
        EXPECT_EQ(sscanf(reply.c_str(), "227 PASV MODE (%u,%u,%u,%u,%u,%u).", &h[0], &h[1], &h[2],
                         &h[3], &h[4], &h[5]),
                  6)
            << reply;
        EXPECT_EQ(h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3],
                  (unsigned)(net_params.ip[0] << 24 | net_params.ip[1] << 16 |
                             net_params.ip[2] << 8 | net_params.ip[3]));
        return (uint16_t)(h[4] << 8 | h[5]);
    }

    // A file of the length, of type TXT.
    static void store(char name, size_t length)
    {
        uint8_t type = 6;  // "TXT" in http_file_types
        std::string content(length, name);
        uint16_t file = fs_file_address(name);
        fs_write(file, (const uint8_t *)content.data(), (uint16_t)content.size());
        ASSERT_EQ(fs_close(file, &type), content.size());
    }

    // A whole passive listing: the data blocks one by one (each
    // acknowledged), and the control replies.
    void list(Connection &control, std::vector<std::string> &blocks, std::string &replies)
    {
        Connection data = open(passive(control));
        send(control, "LIST\r\n");
        for (int round = 0; round < 20; round++) {
            std::vector<Sent> frames = take();
            replies += received(control, frames);
            ack(control);
            bool fin = false;
            std::string block = received(data, frames, &fin);
            if (!block.empty())
                blocks.push_back(block);
            if (fin)
                break;
            ack(data);
        }
        replies += received(control);
        ack(control);
    }
};

}  // namespace test_network

#endif
