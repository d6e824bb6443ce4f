// NIC.ini: the saved interface index, and choosing the interface it names.
#include <fstream>
#include <sstream>

#include "net_test_support.h"
#include "sim/nic_file.h"

namespace {

// Reads and writes NIC.ini as raw bytes in the test's own directory, so the cases check the exact
// file contents and not just what load and save agree on.
class NicFile : public NetTest {
protected:
    void write(const std::string &bytes)
    {
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the next load.
        std::ofstream(path("NIC.ini"), std::ios::binary) << bytes;
    }
    std::string read()
    {
        std::ifstream file(path("NIC.ini"), std::ios::binary);
        std::stringstream bytes;
        bytes << file.rdbuf();
        return bytes.str();
    }
};

}  // namespace

TEST_F(NicFile, LoadGivesTheSavedIndex)
{
    // The index is the first byte minus '0': ':' is 58, so 58 - 48 gives 10. Bytes below '0' give
    // -1, as does a missing or empty file.
    struct {
        const char *what;
        bool present;
        std::string bytes;
        int index;
    } cases[] = {
        {"missing", false, "", -1},
        {"empty", true, "", -1},
        {"a 0 byte", true, std::string(1, '\0'), -1},
        {"'0'", true, "0", 0},
        {"'2'", true, "2", 2},
        {"'2' and more", true, "27", 2},
        {"a byte below '0'", true, " ", -1},
        {"':' (beyond '9')", true, ":", 10},
    };
    for (const auto &c : cases) {
        // Clears the previous case's file, without which "missing" would not be tested.
        remove(path("NIC.ini").c_str());
        if (c.present)
            write(c.bytes);
        EXPECT_EQ(nic_file_load(), c.index) << c.what;
        EXPECT_EQ(nic_saved_index, c.index) << c.what;
    }
}

TEST_F(NicFile, SaveWritesOneByte)
{
    // -1 is stored as a 0 byte, not as '0' - 1; 12 becomes 48 + 12 = 60, which is '<'.
    struct {
        int index;
        std::string bytes;
    } cases[] = {{-1, std::string(1, '\0')}, {0, "0"}, {3, "3"}, {12, "<"}};
    for (const auto &c : cases) {
        nic_file_choose(c.index);
        nic_file_save();
        EXPECT_EQ(read(), c.bytes) << c.index;
        EXPECT_EQ(nic_file_load(), c.index) << c.index;
    }
}

// An interface named on the command line: NIC.ini is neither read nor
// written unless the dialog chooses one.
TEST_F(NicFile, LeftAloneWhenNotInUse)
{
    // Neither load nor choose runs in this test before the save, so the byte must survive.
    write("5");
    nic_file_save();
    EXPECT_EQ(read(), "5");
}

TEST_F(NicFile, SavedIndexChoosesThatListedInterface)
{
    std::vector<PcapDevice> devices = pcap_bridge_list();
    if (devices.size() < 3)
        GTEST_SKIP() << "the capture library lists " << devices.size()
                     << " interfaces here; the test needs 3";
    write("2");
    pcap_bridge_select(nic_file_load());
    EXPECT_EQ(pcap_bridge_selected_name(), devices[2].name);
    EXPECT_EQ(pcap_bridge_current_index(), 2);

    // Follows a valid selection, so -1 must also clear the name chosen above.
    write(std::string(1, '\0'));
    pcap_bridge_select(nic_file_load());
    EXPECT_EQ(pcap_bridge_selected_name(), "");
    EXPECT_EQ(pcap_bridge_current_index(), -1);

    // Valid indexes end at size - 1; with three devices this writes '3'.
    write(std::string(1, (char)('0' + devices.size())));  // one beyond the list
    pcap_bridge_select(nic_file_load());
    EXPECT_EQ(pcap_bridge_current_index(), -1);
}
