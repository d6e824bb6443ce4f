// What the network tests share: a working directory of their own, and a
// stand-in for the device that records the frames the bridge offers it.
#ifndef TESTS_UNIT_SIM_NET_TEST_SUPPORT_H
#define TESTS_UNIT_SIM_NET_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "sim/files.h"
#include "sim/net_bridge.h"
#include "sim/sim_hooks.h"
#include "tests/support/temp_dir.h"

typedef std::vector<uint8_t> Frame;

// The frames offered to the device, in order. The answer the stand-in gives
// (accepted or not) and an optional reaction (the device answering while
// the frame is handled) are set by the test.
struct OfferedFrames {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Frame> frames;
    int answer = 1;
    std::function<void(const Frame &)> react;
};

inline OfferedFrames &offered()
{
    static OfferedFrames state;
    return state;
}

inline int record_offer(const uint8_t *frame, uint16_t length)
{
    OfferedFrames &o = offered();
    Frame copy(frame, frame + length);
    std::function<void(const Frame &)> react;
    int answer;
    {
        std::lock_guard<std::mutex> hold(o.lock);
        o.frames.push_back(copy);
        react = o.react;
        answer = o.answer;
    }
    o.changed.notify_all();
    if (react)
        react(copy);
    return answer;
}

inline std::vector<Frame> offered_frames()
{
    std::lock_guard<std::mutex> hold(offered().lock);
    return offered().frames;
}

// Waits until some offered frame satisfies the test; false after a generous
// 20 s (a fault, not a slow machine).
inline bool wait_for_offer(const std::function<bool(const Frame &)> &wanted, Frame *found = nullptr)
{
    OfferedFrames &o = offered();
    std::unique_lock<std::mutex> hold(o.lock);
    bool seen = o.changed.wait_for(hold, std::chrono::seconds(20), [&] {
        for (const Frame &f : o.frames)
            if (wanted(f)) {
                if (found)
                    *found = f;
                return true;
            }
        return false;
    });
    return seen;
}

// Each test gets a fresh working directory and the recording stand-in; the
// bridge is stopped at the end so that no receive thread outlives the test.
class NetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_set_directory(directory);
        net_device_receive = record_offer;
    }
    void TearDown() override
    {
        pcap_bridge_stop();
    }
    std::string path(const char *name) const { return directory + "/" + name; }

    TempDir temp{"net"};
    std::string directory = temp.path();
};

#endif
