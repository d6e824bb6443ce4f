// The flash file system, seen in the flash array.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/flash_fs.h"
#include "sim/sim_hooks.h"

namespace {

// Two different seeds give different bytes at every position, so a file that picked up bytes of
// another one fails the comparison.
std::vector<uint8_t> pattern(size_t length, uint8_t seed)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; i++)
        bytes[i] = (uint8_t)(seed + i * 13);
    return bytes;
}

// Writes a whole file in one piece; answers the stored length.
uint16_t store(char name, const std::vector<uint8_t> &data, uint8_t type = 0)
{
    uint16_t file = fs_file_address(name);
    fs_write(file, data.data(), (uint16_t)data.size());
    // The stored length has to come from fs_close: fs_write may still hold back one byte, and the
    // file is not listed until the close.
    return fs_close(file, &type);
}

std::vector<uint8_t> content(char name)
{
    uint16_t file = fs_file_address(name);
    std::vector<uint8_t> bytes(fs_file_length(file));
    fs_read(file, 0, bytes.data(), (uint16_t)bytes.size());
    return bytes;
}

class FlashFs : public ::testing::Test {
protected:
    // 0xFF is the erased state. Only the array is reset here; which file is open is remembered by
    // the file system between calls.
    void SetUp() override { memset(sim_flash, 0xFF, sizeof sim_flash); }
};

}  // namespace

TEST_F(FlashFs, NamesAndGranules)
{
    // Granules of 512 bytes are counted from 0x8400: '9' lies at 0x8400 + 9 * 512 = 0x9600. The
    // characters between '9' and 'A' have no granule of their own, so 'A' is granule 10 at 0x9800
    // and 'T' is the last, granule 29. (char)0xFF has to count as greater than 'T' even where char
    // is signed.
    struct {
        char name;
        uint16_t address;
        char granule_char;
    } cases[] = {
        {'0', 0x8400, '0'}, {'9', 0x9600, '9'}, {'A', 0x9800, 'A'}, {'S', 0xBC00, 'S'},
        {'T', 0xBE00, 'T'}, {'U', 0xBE00, 'T'}, {'Z', 0xBE00, 'T'}, {'a', 0xBE00, 'T'},
        {'z', 0xBE00, 'T'}, {(char)0xFF, 0xBE00, 'T'},
        // Below "0" the address would fall into the parameter blocks.
        {'/', 0x8400, '0'}, {' ', 0x8400, '0'}, {'\0', 0x8400, '0'},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(fs_file_address(c.name), c.address) << (int)c.name;
        EXPECT_EQ(fs_file_offset(c.name), c.address - 0x8400) << (int)c.name;
        EXPECT_EQ(fs_granule_char(c.address), c.granule_char) << (int)c.name;
        EXPECT_EQ(fs_granule_char((uint16_t)(c.address + 511)), c.granule_char) << (int)c.name;
    }
}

TEST_F(FlashFs, AFileTakesItsLengthPlusTheHeaderInGranules)
{
    // File "1" right behind "0" has a granule of its own only when "0"
    // fits in one.
    struct {
        uint16_t length;
        uint16_t next_granule;
    } cases[] = {{1, 0x8600}, {509, 0x8600}, {510, 0x8800}, {1021, 0x8800}, {1022, 0x8A00}};
    for (const auto &c : cases) {
        memset(sim_flash, 0xFF, sizeof sim_flash);
        ASSERT_EQ(store('0', pattern(c.length, 2)), c.length);
        EXPECT_EQ(content('0'), pattern(c.length, 2)) << c.length;
        EXPECT_EQ(store('1', pattern(10, 1)) != 0, c.next_granule == 0x8600) << c.length;
        EXPECT_EQ(content('0'), pattern(c.length, 2)) << c.length;
        // Listing goes from "0" straight to the granule after its span.
        uint16_t length;
        uint8_t type;
        memset(&sim_flash[c.next_granule], 0, 2);  // a header of length 512 there
        EXPECT_EQ(fs_find_next(0x8400, &length, &type), c.next_granule) << c.length;
    }
}

TEST_F(FlashFs, WritingInPiecesKeepsTheDataContiguous)
{
    const uint8_t data[] = {'a', 'b', 'c', 'd', 'e'};
    uint16_t file = fs_file_address('3');
    // Data starts at offset 3, beside the type byte, so 'a' ends a flash word and 'b' begins the
    // next. The result counts the bytes up to the last complete word: 1 after two bytes, 3 after
    // four, 5 after five.
    EXPECT_EQ(fs_write(file, data, 2), 1);  // the second byte waits for a partner
    EXPECT_EQ(fs_write(file, data + 2, 2), 3);
    EXPECT_EQ(fs_write(file, nullptr, 0), 3);
    EXPECT_EQ(fs_write(file, data + 4, 1), 5);
    EXPECT_EQ(fs_file_length(file), 0);  // not listed before it is closed
    uint8_t type = 6;
    EXPECT_EQ(fs_close(file, &type), 5);
    const uint8_t expected[] = {0x05, 0x00, 6, 'a', 'b', 'c', 'd', 'e', 0xFF};
    EXPECT_EQ(memcmp(&sim_flash[file], expected, sizeof expected), 0);
    EXPECT_EQ(fs_close(file, &type), 0);  // nothing open any more
}

TEST_F(FlashFs, AnOddLastByteIsProgrammedAtClose)
{
    // Four bytes from offset 3 end at offset 6, the first half of a word. The close programs it
    // and leaves its partner at offset 7 at 0xFF.
    EXPECT_EQ(store('0', pattern(4, 9)), 4);
    EXPECT_EQ(content('0'), pattern(4, 9));
    EXPECT_EQ(sim_flash[0x8400 + 3 + 4], 0xFF);
}

TEST_F(FlashFs, HeaderLengths)
{
    // An erased length word means no file, and 0 counts as 512. The length is then cut to what
    // fits between the header and 0xC000: 512 - 3 = 509 at 0xBE00, 1024 - 3 = 1021 at 0xBC00.
    struct {
        uint16_t address;
        uint16_t stored;
        uint16_t length;
    } cases[] = {
        {0x8400, 0xFFFF, 0},   {0x8400, 0x0000, 512}, {0x8400, 0x0123, 0x0123},
        {0xBE00, 0x0000, 509}, {0xBE00, 0x1000, 509}, {0xBC00, 0x4000, 1021},
    };
    for (const auto &c : cases) {
        sim_flash[c.address] = (uint8_t)c.stored;
        sim_flash[c.address + 1] = (uint8_t)(c.stored >> 8);
        EXPECT_EQ(fs_file_length(c.address), c.length) << std::hex << c.address << " " << c.stored;
    }
}

TEST_F(FlashFs, ReadStopsAtTheEndOfTheFile)
{
    store('B', pattern(100, 3));
    uint16_t file = fs_file_address('B');
    uint8_t bytes[200];
    EXPECT_EQ(fs_read(file, 0, bytes, 10), 10);
    EXPECT_EQ(fs_read(file, 95, bytes, 10), 5);
    EXPECT_EQ(bytes[4], pattern(100, 3)[99]);
    EXPECT_EQ(fs_read(file, 100, bytes, 10), 0);
    EXPECT_EQ(fs_read(file, 150, bytes, 10), 0);
    EXPECT_EQ(fs_read(fs_file_address('C'), 0, bytes, 10), 0);
}

TEST_F(FlashFs, FindNextListsFilesWithLengthAndType)
{
    uint16_t length = 1;
    uint8_t type = 0;
    // Address 0 starts the search at the first granule, and a result of 0 ends the listing. The
    // length is cleared then, as the preset 1 shows.
    EXPECT_EQ(fs_find_next(0, &length, &type), 0);
    EXPECT_EQ(length, 0);
    store('2', pattern(700, 1), 1);
    store('T', pattern(20, 2), 6);
    EXPECT_EQ(fs_find_next(0, &length, &type), 0x8800);
    EXPECT_EQ(length, 700);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(fs_find_next(0x8800, &length, &type), 0xBE00);
    EXPECT_EQ(length, 20);
    EXPECT_EQ(type, 6);
    EXPECT_EQ(fs_find_next(0xBE00, &length, &type), 0);
}

TEST_F(FlashFs, TheAreaEndsAt0xBFFF)
{
    EXPECT_EQ(fs_write(fs_file_address('T'), pattern(510, 1).data(), 510), 0);
    for (int i = 0xBE00; i < 0xC000; i++)
        ASSERT_EQ(sim_flash[i], 0xFF) << i;
    EXPECT_EQ(store('T', pattern(509, 1)), 509);
    EXPECT_EQ(content('T'), pattern(509, 1));

    // A later piece that would leave the area is refused whole, and the
    // file is not stored.
    memset(sim_flash, 0xFF, sizeof sim_flash);
    uint16_t file = fs_file_address('S');
    std::vector<uint8_t> data = pattern(1000, 5);
    EXPECT_EQ(fs_write(file, data.data(), 1000), 999);  // one byte waits for a partner
    EXPECT_EQ(fs_write(file, data.data(), 22), 999);
    EXPECT_EQ(fs_write(file, data.data(), 21), 999);
    uint8_t type = 0;
    EXPECT_EQ(fs_close(file, &type), 0);
    EXPECT_EQ(fs_file_length(file), 0);
    for (int i = 0xBC00; i < 0xC000; i++)
        ASSERT_EQ(sim_flash[i], 0xFF) << i;
}

// The names of the stored files, as a listing shows them.
std::string listing()
{
    std::string names;
    uint16_t length;
    uint8_t type;
    for (uint16_t f = fs_find_next(0, &length, &type); f; f = fs_find_next(f, &length, &type))
        names += fs_granule_char(f);
    return names;
}

TEST_F(FlashFs, AWriteNeverReachesIntoAnotherFile)
{
    // "O" has granules O and P free up to "Q": 1,021 bytes at most.
    struct {
        const char *what;
        char name;
        uint16_t announced;  // 0: not known beforehand
        uint8_t opened;
        std::vector<uint16_t> pieces;
        bool stored;
        const char *listed;  // "O" still there: stored, or as it was
    } cases[] = {
        {"fits exactly", 'O', 0, FS_OPENED, {1021}, true, "AOQRT"},
        {"one piece too many", 'O', 0, FS_OPENED, {1022}, false, "AOQRT"},
        {"later pieces too many", 'O', 0, FS_OPENED, {600, 600}, false, "AQRT"},
        {"announced too long", 'O', 4000, FS_NO_ROOM, {}, false, "AOQRT"},
        {"announced and fits", 'O', 1000, FS_OPENED, {500, 500}, true, "AOQRT"},
        {"inside the span of another file", 'B', 0, FS_NO_ROOM, {}, false, "AOQRT"},
    };
    for (const auto &c : cases) {
        memset(sim_flash, 0xFF, sizeof sim_flash);
        store('A', pattern(700, 1));  // granules A and B
        store('O', pattern(5, 2));
        store('Q', pattern(300, 3));
        store('R', pattern(10, 4));
        store('T', pattern(20, 5));
        uint16_t file = fs_file_address(c.name);
        EXPECT_EQ(fs_open(file, c.announced), c.opened) << c.what;
        std::vector<uint8_t> data = pattern(4000, 6);
        uint16_t done = 0;
        for (uint16_t piece : c.pieces) {
            fs_write(file, data.data() + done, piece);
            done = (uint16_t)(done + piece);
        }
        uint8_t type = 0;
        EXPECT_EQ(fs_close(file, &type) != 0, c.stored) << c.what;
        EXPECT_EQ(content('A'), pattern(700, 1)) << c.what;
        EXPECT_EQ(content('Q'), pattern(300, 3)) << c.what;
        EXPECT_EQ(content('R'), pattern(10, 4)) << c.what;
        EXPECT_EQ(content('T'), pattern(20, 5)) << c.what;
        if (c.stored) {
            EXPECT_EQ(content('O'), std::vector<uint8_t>(data.begin(), data.begin() + done)) << c.what;
        } else if (strchr(c.listed, 'O')) {
            EXPECT_EQ(content('O'), pattern(5, 2)) << c.what;
        }
        EXPECT_EQ(listing(), c.listed) << c.what;
        // Nothing is left open.
        EXPECT_EQ(fs_open(fs_file_address('C'), 0), FS_OPENED) << c.what;
        fs_cancel(fs_file_address('C'));
    }
    EXPECT_EQ(fs_room(fs_file_address('O')), 1021);
    EXPECT_EQ(fs_room(fs_file_address('B')), 0);
    EXPECT_EQ(fs_room(fs_file_address('T')), 509);
}

TEST_F(FlashFs, ACancelledWriteLeavesNoTraceAndTheNextStartsAfresh)
{
    store('5', pattern(10, 1));
    uint16_t file = fs_file_address('2');
    std::vector<uint8_t> cut = pattern(620, 0);
    cut[509] = 0x0D;  // the bytes at granule "3" would read as a header of 13
    cut[510] = 0x00;
    ASSERT_EQ(fs_open(file, 1210), FS_OPENED);
    fs_write(file, cut.data(), 620);
    // While it is written no header is read from its data.
    EXPECT_EQ(listing(), "5");
    uint16_t length;
    uint8_t type;
    EXPECT_EQ(fs_lookup('3', &length, &type), 0);
    fs_cancel(file);
    EXPECT_EQ(listing(), "5");
    for (int i = 0x8800; i < 0x8C00; i++)
        ASSERT_EQ(sim_flash[i], 0xFF) << i;
    EXPECT_EQ(store('2', pattern(100, 9)), 100);
    EXPECT_EQ(content('2'), pattern(100, 9));
    EXPECT_EQ(listing(), "25");
}

TEST_F(FlashFs, ASecondWriterIsRefusedWhileAWriteIsOpen)
{
    uint16_t first = fs_file_address('4');
    uint16_t second = fs_file_address('A');
    store('A', pattern(30, 7));
    ASSERT_EQ(fs_open(first, 0), FS_OPENED);
    fs_write(first, pattern(300, 1).data(), 248);
    EXPECT_EQ(fs_open(second, 0), FS_BUSY);
    EXPECT_EQ(fs_open(first, 0), FS_BUSY);
    EXPECT_EQ(fs_write(second, pattern(50, 2).data(), 50), 0);  // an implicit open is refused too
    uint8_t type = 0;
    EXPECT_EQ(fs_close(second, &type), 0);
    fs_cancel(second);  // not the open file: changes nothing
    fs_write(first, pattern(300, 1).data() + 248, 52);
    EXPECT_EQ(fs_close(first, &type), 300);
    EXPECT_EQ(content('4'), pattern(300, 1));
    EXPECT_EQ(content('A'), pattern(30, 7));
}

TEST_F(FlashFs, AWriteThatFailsIsNotReportedStored)
{
    // Bytes in a granule no file holds are erased before the write; a
    // word that still cannot be programmed fails the whole file.
    uint16_t file = fs_file_address('6');
    ASSERT_EQ(fs_open(file, 0), FS_OPENED);
    fs_write(file, pattern(100, 1).data(), 40);
    sim_flash[file + 3 + 40] = 0x00;  // programmed behind the write's back
    fs_write(file, pattern(100, 1).data() + 40, 60);
    uint8_t type = 0;
    EXPECT_EQ(fs_close(file, &type), 0);
    EXPECT_EQ(listing(), "");
}

TEST_F(FlashFs, LeftoversInAFreeGranuleDoNotSpoilAFile)
{
    // Bytes of a write that was never closed: no header, data behind it.
    memset(&sim_flash[0x8A03], 0x00, 600);
    // The length word is still erased, so the granule looks free, yet its programmed bytes could
    // not take new data without an erase.
    EXPECT_EQ(store('3', pattern(200, 7)), 200);
    EXPECT_EQ(content('3'), pattern(200, 7));
}

TEST_F(FlashFs, EraseRemovesAFile)
{
    store('A', pattern(600, 1));
    EXPECT_EQ(fs_erase(fs_file_address('A'), 600 + 3), 0);
    for (int i = 0x9800; i < 0x9C00; i++)
        ASSERT_EQ(sim_flash[i], 0xFF) << i;
    EXPECT_EQ(fs_erase(0xC000, 3), -1);
}

TEST_F(FlashFs, LookupFindsOnlyFilesThatStartOnTheirGranule)
{
    // "0" spans three granules: the granules of "1" and "2" hold its data.
    std::vector<uint8_t> data = pattern(1100, 7);
    // Data byte 509 lies at 0x8400 + 3 + 509 = 0x8600, where the granule of "1" begins. A lookup
    // that read this granule alone would report a file, so the span of the file in front has to be
    // taken into account.
    data[509] = 0x05;  // would read as a length of 5 at the granule of "1"
    data[510] = 0x00;
    ASSERT_EQ(store('0', data, 1), 1100);
    ASSERT_EQ(store('5', pattern(20, 3), 2), 20);

    uint16_t length = 1;
    uint8_t type = 0;
    EXPECT_EQ(fs_lookup('0', &length, &type), 0x8400);
    EXPECT_EQ(length, 1100);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(fs_lookup('5', &length, &type), fs_file_address('5'));
    EXPECT_EQ(length, 20);
    EXPECT_EQ(type, 2);
    for (char inside : {'1', '2', '3', 'T'}) {
        length = 1;
        EXPECT_EQ(fs_lookup(inside, &length, &type), 0) << inside;
        EXPECT_EQ(length, 0) << inside;
    }
}
