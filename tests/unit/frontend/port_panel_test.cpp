// The port panel's hit test: which pin lies under a window point.
#include <gtest/gtest.h>

#include <utility>

#include "frontend/port_panel.h"

namespace {

class PortPanelHit : public ::testing::Test {
protected:
    void SetUp() override { port_sim = {8, -1, 0, -1, 0, 0, 0}; }
    // The middle of character `pin` of port line `port`.
    static int x_of(int pin) { return 180 + 8 * 8 + 8 * pin + 4; }
    static int y_of(int port) { return 280 + 20 * port + 10; }
};

TEST_F(PortPanelHit, ClickNamesPortAndPin)
{
    EXPECT_EQ(port_sim_hit(x_of(3), y_of(4), PORT_HIT_CLICK), 2);
    EXPECT_EQ(port_sim.clicked_port, 4);
    EXPECT_EQ(port_sim.clicked_pin, 3);
    EXPECT_EQ(port_sim_hit(x_of(7), y_of(10), PORT_HIT_HOVER), 0);
    EXPECT_EQ(port_sim.hovered_port, 10);
    EXPECT_EQ(port_sim.hovered_pin, 7);
    EXPECT_EQ(port_sim.clicked_port, 4);  // hovering clicks nothing
    EXPECT_EQ(port_sim_hit(x_of(0), y_of(0), PORT_HIT_TEST), 1);
}

TEST_F(PortPanelHit, OffThePinsNothingIsHovered)
{
    port_sim_hit(x_of(0), y_of(0), PORT_HIT_HOVER);
    ASSERT_EQ(port_sim.hovered_port, 0);
    // On the label, past the last pin, above and below the lines.
    for (auto [x, y] : {std::pair{200, y_of(0)}, std::pair{180 + 16 * 8, y_of(0)},
                        std::pair{x_of(0), 279}, std::pair{x_of(0), 500}}) {
        port_sim_hit(x_of(0), y_of(0), PORT_HIT_HOVER);
        EXPECT_EQ(port_sim_hit(x, y, PORT_HIT_CLICK), 0) << x << "," << y;
        EXPECT_EQ(port_sim.hovered_port, -1) << x << "," << y;
    }
}

}  // namespace
