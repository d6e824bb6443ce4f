// The flash image file: loading at start, saving at the end.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/start.h"
#include "sim/files.h"
#include "sim/flash_file.h"
#include "sim/project_text.h"
#include "sim/sim_event.h"
#include "sim/sim_hooks.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

// Checks how the emulated array sim_flash and its image file exchange the 16 KiB window at 0x8000
// to 0xBFFF. The fixture gives each test its own directory and an erased array. Tests then load or
// save directly, through a model reset, or through a whole device start and exit, and compare
// window() with the bytes of the file. The array and the simulator's directory are global, so
// SetUp sets both before a test touches the image.
std::vector<uint8_t> random_bytes(size_t size, unsigned seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of this kind of generator repeat after short
        // periods. The same seed gives the same bytes on every run.
        bytes[i] = (uint8_t)(seed >> 16);
    }
    return bytes;
}

std::vector<uint8_t> window()
{
    return std::vector<uint8_t>(sim_flash + 0x8000, sim_flash + 0xC000);
}

class FlashFile : public ::testing::Test {
protected:
    TempDir temp{"flash-file"};
    // Initialised from temp, so it must stay declared after it: members are built in declaration
    // order.
    std::string directory = temp.path();
    std::string image;

    void SetUp() override
    {
        image = directory + "/FLASH_NE64.ini";
        sim_set_directory(directory);
        memset(sim_flash, 0xFF, sizeof sim_flash);
    }

    // Skips names that start with a dot, which covers "." and "..". readdir promises no order, so
    // a caller expecting several names would have to sort them.
    std::vector<std::string> directory_entries()
    {
        std::vector<std::string> names;
        DIR *dir = opendir(directory.c_str());
        while (struct dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        closedir(dir);
        return names;
    }
    void start_device()
    {
        char project[PROJECT_TEXT_SIZE] = "PROJECT";
        sim_firmware_attach(&app_firmware);
        SimEventData start = {{nullptr, project, nullptr}};
        // A fatal failure here leaves only this helper; the calling test goes on.
        ASSERT_EQ(sim_event(SIM_START, &start), 0);
    }
    void exit_device()
    {
        SimEventData none = {{nullptr, nullptr, nullptr}};
        ASSERT_EQ(sim_event(SIM_EXIT, &none), 0);
    }
};

}  // namespace

TEST_F(FlashFile, LoadTakesWhatTheFileHoldsAndNoMore)
{
    struct {
        const char *what;
        long size;  // -1: no file
    } cases[] = {
        {"missing", -1}, {"empty", 0}, {"short", 100}, {"odd", 16383}, {"exact", 16384},
        {"oversized", 20000},
    };
    for (const auto &c : cases) {
        memset(sim_flash, 0xFF, sizeof sim_flash);
        // Marks the bytes on either side of the window with a value that differs from erased
        // flash, so a load that strays or erases too much shows.
        sim_flash[0x7FFF] = sim_flash[0xC000] = 0x00;
        unlink(image.c_str());
        std::vector<uint8_t> content = random_bytes(c.size < 0 ? 0 : (size_t)c.size, 7);
        if (c.size >= 0)
            write_file(image, content);
        // The answer is the file's size, not the bytes taken: 20000 for the oversized file, of
        // which 16384 reach the window.
        EXPECT_EQ(flash_image_read(image), c.size) << c.what;
        std::vector<uint8_t> expected(0x4000, 0xFF);
        std::copy(content.begin(), content.begin() + std::min<size_t>(content.size(), 0x4000),
                  expected.begin());
        EXPECT_EQ(window(), expected) << c.what;
        EXPECT_EQ(sim_flash[0x7FFF], 0x00) << c.what;
        EXPECT_EQ(sim_flash[0xC000], 0x00) << c.what;
    }
}

TEST_F(FlashFile, TheModelLoadsTheImageAtReset)
{
    std::vector<uint8_t> content = random_bytes(0x4000, 3);
    write_file(image, content);
    sim_flash[0x7FFF] = 0x00;
    sim_init_peripherals(SIM_PORTS_ALL_HIGH);
    EXPECT_EQ(window(), content);
    EXPECT_EQ(sim_flash[0x7FFF], 0xFF);  // the rest of the array starts erased
}

TEST_F(FlashFile, SaveWritesTheWindowAlone)
{
    std::vector<uint8_t> content = random_bytes(0x4000, 5);
    std::copy(content.begin(), content.end(), sim_flash + 0x8000);
    sim_flash[0x7FFF] = 0x12;
    sim_flash[0xC000] = 0x34;
    flash_file_save();
    EXPECT_EQ(read_file(image), content);
    struct stat status;
    ASSERT_EQ(stat(image.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600);
    // A single entry also shows that saving leaves no temporary file behind.
    EXPECT_EQ(directory_entries(), std::vector<std::string>{"FLASH_NE64.ini"});
}

TEST_F(FlashFile, ADeviceRunLeavesItsImageByteIdentical)
{
    std::vector<uint8_t> content = random_bytes(0x4000, 11);
    write_file(image, content);
    start_device();
    EXPECT_EQ(window(), content);
    exit_device();
    EXPECT_EQ(read_file(image), content);
}

TEST_F(FlashFile, AFirstRunLeavesAnErasedImage)
{
    start_device();
    exit_device();
    EXPECT_EQ(read_file(image), std::vector<uint8_t>(0x4000, 0xFF));
}

TEST_F(FlashFile, SavingReplacesTheFileALinkPointsTo)
{
    std::string target = directory + "/image.bin";
    write_file(target, {1, 2, 3});
    // The relative target is resolved from the link's own directory, not from the working
    // directory.
    ASSERT_EQ(symlink("image.bin", image.c_str()), 0);
    flash_file_save();
    struct stat status;
    // lstat describes the link itself; stat would follow it and hide a link replaced by a plain
    // file.
    ASSERT_EQ(lstat(image.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(read_file(target), window());
}

TEST_F(FlashFile, AFailedSaveSaysSoAndKeepsTheOldImage)
{
    std::vector<uint8_t> old = random_bytes(0x4000, 13);
    write_file(image, old);
    // Writes beyond 4 KiB fail, whoever runs the test.
    struct rlimit saved, small = {4096, 4096};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit drops, since an unprivileged process could not raise the hard limit
    // again.
    small.rlim_max = saved.rlim_max;
    // By default this signal ends the process; ignored, the oversized write returns an error that
    // the save can report.
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStderr();
    bool answered = flash_file_save();
    std::string message = testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(answered);
    EXPECT_NE(message.find("not saved"), std::string::npos) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_EQ(read_file(image), old);
    EXPECT_EQ(directory_entries(), std::vector<std::string>{"FLASH_NE64.ini"});

    sim_set_directory(directory + "/missing");
    testing::internal::CaptureStderr();
    flash_file_save();
    message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find(directory + "/missing/FLASH_NE64.ini"), std::string::npos) << message;
}
