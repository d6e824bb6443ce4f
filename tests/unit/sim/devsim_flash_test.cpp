// devsim-flash writes images whose files and parameter set the device's own
// routines read back; bad input leaves the image alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/params.h"
#include "hw/flash_fs.h"
#include "hw/param_block.h"
#include "kernel/heap.h"
#include "sim/flash_file.h"
#include "sim/sim_hooks.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the image tool as a separate process and checks its exit status, its messages and the image
// it leaves behind. The tests share a fixture that gives each one a fresh temporary directory
// holding the image, the input files and the captured output. To see the image as the device does,
// a test erases the global sim_flash, loads the image into it and then calls the file system and
// parameter routines, which work on that memory. Each run overwrites the captured output of the
// one before, so messages have to be checked before the next run.
class DevsimFlash : public ::testing::Test {
protected:
    // Declared before directory because members are initialised in declaration order and directory
    // takes its value from temp.path().
    TempDir temp{"flash-tool"};
    std::string directory = temp.path();
    std::string image;

    void SetUp() override
    {
        // Only the name is set here. The image does not exist until a successful command creates
        // it, and some tests rely on starting without one.
        image = directory + "/FLASH_NE64.ini";
    }

    std::string path(const char *name) { return directory + "/" + name; }

    std::string read_text(const std::string &file)
    {
        std::vector<uint8_t> bytes = read_file(file);
        return std::string(bytes.begin(), bytes.end());
    }

    // Runs the tool on the image; answers its exit status. Its output goes
    // to out and err in the directory.
    int tool(const std::string &arguments)
    {
        // The arguments go to the shell unquoted, so callers quote their own paths and may add a
        // redirection such as <'file' to feed standard input. Both output files are truncated on
        // each run.
        std::string command = std::string(DEVSIM_FLASH_PROGRAM) + " '" + image + "' " + arguments +
                              " >'" + path("out") + "' 2>'" + path("err") + "'";
        int status = system(command.c_str());
        // system returns a wait status, not the exit code. A tool killed by a signal gives -1,
        // which matches neither the 0 nor the 2 that the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Makes test data that shows up shifted or misplaced bytes. The cast wraps at 256, and as 7 is odd
// the values repeat only after 256 bytes: seed 1 gives 1, 8, 15 and so on.
std::vector<uint8_t> pattern(size_t length, uint8_t seed)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; i++)
        bytes[i] = (uint8_t)(seed + i * 7);
    return bytes;
}

// Reads a file through the device's own routines, from whatever sim_flash holds at that moment, so
// the image must be loaded first. The length comes from the stored file; a name with no file is
// expected to give an empty vector.
std::vector<uint8_t> device_file(char name)
{
    uint16_t file = fs_file_address(name);
    std::vector<uint8_t> bytes(fs_file_length(file));
    fs_read(file, 0, bytes.data(), (uint16_t)bytes.size());
    return bytes;
}

}  // namespace

TEST_F(DevsimFlash, TheDeviceReadsWhatTheToolWrote)
{
    std::string page = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>devsim</html>";
    write_file(path("index.htm"), std::vector<uint8_t>(page.begin(), page.end()));
    write_file(path("logo.gif"), pattern(1000, 1));
    // 509 bytes is the largest content that fits under T: with 3 bytes of overhead it fills one
    // 512-byte granule. The refusal test uses 510 for the other side of this limit.
    write_file(path("notes"), pattern(509, 2));

    ASSERT_EQ(tool("put 0 '" + path("index.htm") + "'"), 0) << read_text(path("err"));
    ASSERT_EQ(tool("put 1 '" + path("logo.gif") + "'"), 0) << read_text(path("err"));
    ASSERT_EQ(tool("put T '" + path("notes") + "' --type txt"), 0) << read_text(path("err"));
    // Stored and removed again, so that the listing and the device's search below can show that a
    // removed file is gone.
    ASSERT_EQ(tool("put 9 '" + path("notes") + "'"), 0) << read_text(path("err"));
    ASSERT_EQ(tool("rm 9"), 0) << read_text(path("err"));
    // Gives one option as --gw=value and the others as separate words, so both forms are covered.
    // Mask and DNS server are left out on purpose and are compared with the factory values below.
    ASSERT_EQ(tool("params --mac 02-00-00-00-00-01 --ip 10.0.2.15 --gw=10.0.2.2"), 0)
        << read_text(path("err"));
    ASSERT_EQ(tool("ls"), 0);
    // The page is 63 bytes: 44 for the header with its blank line and 19 for the body. The types
    // of 0 and 1 follow from the file extensions, while T has its type from --type because notes
    // has no extension.
    EXPECT_EQ(read_text(path("out")), "0 HTM    63\n1 GIF  1000\nT TXT   509\n");
    ASSERT_EQ(tool("get 1 '" + path("copy") + "'"), 0);
    EXPECT_EQ(read_file(path("copy")), pattern(1000, 1));
    ASSERT_EQ(tool("show"), 0);
    EXPECT_NE(read_text(path("out")).find("02-00-00-00-00-01"), std::string::npos);
    EXPECT_EQ(read_file(image).size(), 16384u);

    // Erasing first makes sure that what the device routines find came from the image and not from
    // earlier contents of this global array.
    memset(sim_flash, 0xFF, sizeof sim_flash);
    ASSERT_EQ(flash_image_read(image), 16384);
    EXPECT_EQ(device_file('0'), std::vector<uint8_t>(page.begin(), page.end()));
    EXPECT_EQ(device_file('1'), pattern(1000, 1));
    EXPECT_EQ(device_file('T'), pattern(509, 2));
    EXPECT_TRUE(device_file('9').empty());
    uint16_t length;
    uint8_t type;
    // The search starts from file 1 and must pass over the removed 9 to reach T. T is 28 names
    // after 1, and 28 granules of 512 bytes are 0x3800, so 0x8600 leads to 0xBE00.
    EXPECT_EQ(fs_find_next(0x8600, &length, &type), 0xBE00);
    EXPECT_EQ(type, 6);  // TXT

    NetParameters net;
    ASSERT_EQ(param_read(PARAM_OFFSET_NET, &net, sizeof net), 0);
    // The set is stored as the permanent one only: asking for the temporary one must fail, even
    // for a single byte.
    EXPECT_EQ(param_read(PARAM_OFFSET_NET | PARAM_TEMPORARY, &net, 1), -1);
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    const uint8_t ip[4] = {10, 0, 2, 15}, gateway[4] = {10, 0, 2, 2};
    EXPECT_EQ(memcmp(net.mac, mac, 6), 0);
    EXPECT_EQ(memcmp(net.ip, ip, 4), 0);
    EXPECT_EQ(memcmp(net.gateway, gateway, 4), 0);
    // Fields that no option named keep their factory values, since there was no earlier set to
    // edit.
    EXPECT_EQ(memcmp(net.mask, factory_net_params.mask, 4), 0);
    EXPECT_EQ(memcmp(net.dns_server, factory_net_params.dns_server, 4), 0);
    // The heap has to be set up before the application parameters are allocated from it, and they
    // must be allocated before the load can fill them.
    heap_init(heap_config, heap_area);
    app_params_allocate();
    // Only network options were given, yet the application record must load too: the tool writes a
    // complete set, with factory values for what was not changed.
    EXPECT_EQ(app_params_load(0), 0);
    EXPECT_EQ(memcmp(app_params, &factory_app_params, sizeof factory_app_params), 0);
}

TEST_F(DevsimFlash, ParamsEditsTheValidSetOrStartsFromTheFactory)
{
    NetParameters net;
    // Reloads the image into erased flash and refills net, so it has to be called after each edit
    // and before net is looked at. The result is true only if the device accepts the stored set.
    auto stored = [&]() {
        memset(sim_flash, 0xFF, sizeof sim_flash);
        flash_image_read(image);
        return param_read(PARAM_OFFSET_NET, &net, sizeof net) == 0;
    };
    ASSERT_EQ(tool("params --ip 10.0.0.1 --mac 02-00-00-00-00-05"), 0);
    // A second run with a different option, which has to start from the set stored by the first
    // run and not from the factory records.
    ASSERT_EQ(tool("params --dns 10.0.0.53"), 0);
    ASSERT_TRUE(stored());
    EXPECT_EQ(net.ip[0], 10);  // the earlier edit stays
    EXPECT_EQ(net.mac[5], 5);
    EXPECT_EQ(net.dns_server[3], 53);
    // With --factory the stored set is dropped as the starting point, so the address and MAC given
    // earlier must disappear.
    ASSERT_EQ(tool("params --factory --dns 10.0.0.54"), 0);
    ASSERT_TRUE(stored());
    EXPECT_EQ(net.ip[0], 192);  // the factory records with the one change
    EXPECT_EQ(net.mac[5], 0);
    EXPECT_EQ(net.dns_server[3], 54);
}

// The device's readers take more than an address (what follows it, any
// separator below "0", the low byte of a larger number); an argument must be
// the address alone.
TEST_F(DevsimFlash, AnAddressArgumentIsTheAddressAlone)
{
    struct {
        const char *option, *value;
        std::vector<uint8_t> stored;  // empty: refused
    } cases[] = {
        {"--mac", "2:a:B:0:00:fe", {0x02, 0x0A, 0x0B, 0x00, 0x00, 0xFE}},
        {"--mac", "02-00-00-00-00-01-", {}},
        {"--mac", "02-00-00-00-00-01-02", {}},
        {"--mac", "02-00-00-00-00-01 ", {}},
        {"--mac", "02.00.00.00.00.01", {}},
        {"--mac", "02-00-00-00-00-0g", {}},
        {"--mac", "-02-00-00-00-00-01", {}},
        {"--dns", "001.02.3.255", {1, 2, 3, 255}},
        {"--dns", "1.2.3.4.", {}},
        {"--dns", "1.2.3.4.5", {}},
        {"--dns", "1.2.3.4x", {}},
        {"--dns", "1.2.3,4", {}},
        {"--dns", "1..2.3", {}},
        {"--dns", "300.1.1.1", {}},
        {"--dns", "1.2.3.256", {}},
    };
    // The image is kept between cases, so each accepted address is written over the set left by
    // the previous one.
    for (const auto &c : cases) {
        int status = tool(std::string("params ") + c.option + " '" + c.value + "'");
        if (c.stored.empty()) {
            EXPECT_EQ(status, 2) << c.value;
            EXPECT_NE(read_text(path("err")).find("malformed address"), std::string::npos)
                << c.value << ": " << read_text(path("err"));
            continue;
        }
        ASSERT_EQ(status, 0) << c.value << ": " << read_text(path("err"));
        memset(sim_flash, 0xFF, sizeof sim_flash);
        ASSERT_EQ(flash_image_read(image), 16384);
        NetParameters net;
        ASSERT_EQ(param_read(PARAM_OFFSET_NET, &net, sizeof net), 0);
        // The third character tells the options apart: m in --mac, d in --dns. The length of the
        // expected bytes, 6 or 4, then decides how much of the field is compared.
        const uint8_t *field = c.option[2] == 'm' ? net.mac : net.dns_server;
        EXPECT_EQ(std::vector<uint8_t>(field, field + c.stored.size()), c.stored) << c.value;
    }
}

TEST_F(DevsimFlash, BadInputIsRefusedAndTheImageLeftAlone)
{
    write_file(path("small"), pattern(100, 1));
    // One byte more than T can hold: 510 and 3 bytes of overhead make 513, and T is the last name,
    // so there is no further granule to run into.
    write_file(path("large"), pattern(510, 1));
    write_file(path("empty"), {});
    // Puts one file in the image first, so that an unwanted change to existing contents would show
    // in the comparison.
    ASSERT_EQ(tool("put A '" + path("small") + "'"), 0);
    std::vector<uint8_t> before = read_file(image);
    // Each message is looked for as a part of the error output. The MAC cases also cover mixed
    // separators and an address whose first byte has its lowest bit set, which marks a group
    // address and cannot belong to a single device.
    struct {
        std::string arguments;
        const char *message;
    } cases[] = {
        {"put '' '" + path("small") + "'", "empty file name"},
        {"put AB '" + path("small") + "'", "invalid file name"},
        {"put % '" + path("small") + "'", "invalid file name"},
        {"put T '" + path("large") + "'", "does not fit"},
        {"put 0 '" + path("empty") + "'", "empty"},
        {"put 0 '" + path("none") + "'", "cannot read"},
        {"put 0 '" + path("small") + "' --type XYZ", "unknown --type"},
        {"put 0", "put needs a NAME and a FILE"},
        {"rm", "rm needs a NAME"},
        {"get Z '" + path("copy") + "'", "no file Z"},
        {"rm Z", "no file Z"},
        {"params --ip 1.2.3", "malformed address for --ip"},
        {"params --mask 255.255.255.256", "malformed address for --mask"},
        {"params --mac 02-00-00-00-00", "malformed address for --mac"},
        {"params --mac 02-00:00-00-00-01", "malformed address for --mac"},
        {"params --mac 01-00-5E-00-00-01", "group address"},
        {"params --gw", "--gw needs a value"},
        {"params --bogus 1", "unknown argument --bogus"},
        {"format", "unknown command format"},
        {"ls extra", "unexpected argument extra"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tool(c.arguments), 2) << c.arguments;
        EXPECT_NE(read_text(path("err")).find(c.message), std::string::npos)
            << c.arguments << ": " << read_text(path("err"));
        // Compared after every case, so a failure points at the command that changed the image.
        EXPECT_EQ(read_file(image), before) << c.arguments;
    }
    // A refused get must not leave an output file behind, not even an empty one.
    EXPECT_EQ(access(path("copy").c_str(), F_OK), -1);

    // An image must be exactly 16384 bytes. An existing file of another size, including an empty
    // one, is refused and kept as it is, not padded, cut or treated as missing.
    for (size_t size : {0, 100, 16385}) {
        std::vector<uint8_t> wrong = pattern(size, 3);
        write_file(image, wrong);
        EXPECT_EQ(tool("ls"), 2) << size;
        EXPECT_NE(read_text(path("err")).find("16384 bytes"), std::string::npos) << size;
        EXPECT_EQ(read_file(image), wrong) << size;
    }

    unlink(image.c_str());
    EXPECT_EQ(tool("rm 0"), 2);
    EXPECT_EQ(access(image.c_str(), F_OK), -1);  // a failed command creates nothing
    // Unlike the failed rm, a successful ls on a missing image creates it, filled with 0xFF as
    // erased flash is.
    EXPECT_EQ(tool("ls"), 0);
    EXPECT_EQ(read_file(image), std::vector<uint8_t>(16384, 0xFF));  // created erased
}

// A put that would reach other files names them with their granules and
// stores nothing; --force (or --replace) overwrites them whole.
TEST_F(DevsimFlash, PutOverOtherFilesIsRefusedUnlessForced)
{
    write_file(path("one"), pattern(100, 1));
    // A file takes its content and 3 bytes of overhead, rounded up to granules of 512: 1103 bytes
    // need 3 granules, and the 2003 bytes of big need 4.
    write_file(path("three"), pattern(1100, 2));  // granules 3-5
    write_file(path("big"), pattern(2000, 3));    // granules 2-5 when put as 2
    // Every case starts with files 1, 3 and 6, in granules 1, 3-5 and 6. Overwriting any part of a
    // file removes all of it: a forced put to 4 leaves 1, 4 and 6, although granule 3 itself is
    // not needed. Replacing the file of the same name needs no flag.
    struct {
        const char *what, *name, *file, *flag;
        int status;
        const char *message;  // in stderr
        const char *listed;   // the names ls lists afterwards
    } cases[] = {
        {"reaching a later file", "2", "big", "", 2,
         "big (2000 bytes stored, granules 2-5) would overwrite file 3 (granules 3-5): nothing is "
         "stored; remove it first, or give --force",
         "136"},
        {"starting inside a file", "4", "one", "", 2,
         "would overwrite file 3 (granules 3-5)", "136"},
        {"reaching two files", "0", "big", "", 2,
         "would overwrite file 1 (granule 1) and file 3 (granules 3-5)", "136"},
        {"forced", "2", "big", "--force", 0, "file 3 (granules 3-5) is overwritten", "126"},
        {"replace is force", "4", "one", "--replace", 0, "file 3 (granules 3-5) is overwritten",
         "146"},
        {"its own old version only", "3", "one", "", 0, "file 3 is replaced", "136"},
    };
    for (const auto &c : cases) {
        // Starts from no image, since a forced case would otherwise change the layout that the
        // next one depends on.
        unlink(image.c_str());
        ASSERT_EQ(tool("put 1 '" + path("one") + "'"), 0);
        ASSERT_EQ(tool("put 3 '" + path("three") + "'"), 0);
        ASSERT_EQ(tool("put 6 '" + path("one") + "'"), 0);
        std::vector<uint8_t> before = read_file(image);
        EXPECT_EQ(tool(std::string("put ") + c.name + " '" + path(c.file) + "' " + c.flag),
                  c.status)
            << c.what;
        // Has to come before the ls below, which overwrites the captured error output.
        EXPECT_NE(read_text(path("err")).find(c.message), std::string::npos)
            << c.what << ": " << read_text(path("err"));
        if (c.status != 0) {
            EXPECT_EQ(read_file(image), before) << c.what;
        }
        ASSERT_EQ(tool("ls"), 0);
        std::string listing = read_text(path("out")), listed;
        // Steps from one line start to the next, so three lines beginning with 1, 3 and 6 give
        // "136". Each line must end in a newline: the last one brings at to the size and ends the
        // loop, whereas npos + 1 would wrap to 0.
        for (size_t at = 0; at < listing.size(); at = listing.find('\n', at) + 1)
            listed += listing[at];  // the name that begins each line
        EXPECT_EQ(listed, c.listed) << c.what;
    }
    // What was forced in reads back whole.
    unlink(image.c_str());
    ASSERT_EQ(tool("put 3 '" + path("three") + "'"), 0);
    // The forced file covers all the granules of file 3, so reading it back would show any remains
    // of the old one.
    ASSERT_EQ(tool("put 2 '" + path("big") + "' --force"), 0);
    ASSERT_EQ(tool("get 2 '" + path("copy") + "'"), 0);
    EXPECT_EQ(read_file(path("copy")), pattern(2000, 3));
}

// U to z share the granule of T: put says under which name the file is kept.
TEST_F(DevsimFlash, PutOfANameBeyondTSaysItIsStoredAsT)
{
    write_file(path("notes"), pattern(10, 1));
    // Both names lead to the same place, so the second put replaces what the first one stored.
    for (const char *name : {"U", "z"}) {
        ASSERT_EQ(tool(std::string("put ") + name + " '" + path("notes") + "'"), 0);
        EXPECT_NE(read_text(path("err")).find(std::string(name) + " is stored as file T"),
                  std::string::npos)
            << read_text(path("err"));
    }
    // The error output is still that of the put to z, which found the file stored under U.
    EXPECT_NE(read_text(path("err")).find("file T is replaced"), std::string::npos);
    ASSERT_EQ(tool("put T '" + path("notes") + "'"), 0);
    // The note about the name is given only when the name was changed, so a put to T itself must
    // not print it.
    EXPECT_EQ(read_text(path("err")).find("stored as"), std::string::npos);
    ASSERT_EQ(tool("ls"), 0);
    EXPECT_EQ(read_text(path("out")), "T ???    10\n");
}

// The server sends stored bytes as they are: a web file without its header
// gets a warning, and --page stores it with the header site would give it.
TEST_F(DevsimFlash, PutOfAWebFileWarnsOrAddsTheHeader)
{
    // Holds what --page has to act on: a charset that must appear in the header, and a
    // double-brace tag that is stored as byte 0xA3 followed by its text, with the closing braces
    // dropped.
    const std::string page = "<meta charset=iso-8859-1><p>{{vN-}}</p>";
    write_file(path("page.htm"), std::vector<uint8_t>(page.begin(), page.end()));
    write_file(path("page.html"), std::vector<uint8_t>(page.begin(), page.end()));
    write_file(path("logo.png"), pattern(50, 1));
    // Single braces are ordinary text and must come through --page unchanged.
    write_file(path("style.css"), {'p', '{', '}'});
    write_file(path("data.bin"), pattern(50, 1));
    const std::string headed = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<p>x</p>";
    write_file(path("headed.htm"), std::vector<uint8_t>(headed.begin(), headed.end()));
    // The warning depends on the type and the content: data.bin is not a web type and headed.htm
    // already has its header, so neither is warned about. Input from standard input has no
    // extension, so there --type decides.
    struct {
        std::string arguments;
        bool warned;
        std::string stored;  // empty: the file as it is
    } cases[] = {
        {"put 0 '" + path("page.htm") + "'", true, ""},
        {"put 0 '" + path("page.html") + "'", true, ""},
        {"put 0 '" + path("logo.png") + "'", true, ""},
        {"put 0 '" + path("style.css") + "'", true, ""},
        {"put 0 - --type htm <'" + path("page.htm") + "'", true, ""},
        {"put 0 '" + path("data.bin") + "'", false, ""},
        {"put 0 '" + path("headed.htm") + "'", false, ""},
        {"put 0 '" + path("page.htm") + "' --page", false,
         "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=iso-8859-1\r\n\r\n"
         "<meta charset=iso-8859-1><p>\xA3vN-</p>"},
        {"put 0 '" + path("style.css") + "' --page", false,
         "HTTP/1.0 200 OK\r\nContent-Type: text/css\r\n\r\np{}"},
        {"put 0 '" + path("logo.png") + "' --page", false,
         "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\n\r\n"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(tool(c.arguments), 0) << c.arguments << ": " << read_text(path("err"));
        std::string err = read_text(path("err"));
        // Compares two truth values, so a warning that is missing and one that is not wanted both
        // fail.
        EXPECT_EQ(err.find("has no HTTP header") != std::string::npos, c.warned)
            << c.arguments << ": " << err;
        if (c.warned) {
            EXPECT_NE(err.find("put --page adds the header"), std::string::npos) << err;
        }
        if (c.stored.empty())
            continue;
        ASSERT_EQ(tool("get 0 '" + path("copy") + "'"), 0);
        std::string got = read_text(path("copy"));
        // Only the beginning is compared. For the image file the expected text is the header
        // alone, so its binary content is not checked here.
        EXPECT_EQ(got.substr(0, c.stored.size()), c.stored) << c.arguments;
    }
    std::vector<uint8_t> before = read_file(image);
    // Byte 0xA3 marks a tag in stored pages, so a source page that already contains it is refused
    // with its position, counted from 0: here offset 1, after the <.
    write_file(path("stray.htm"), {'<', 0xA3, '>'});
    EXPECT_EQ(tool("put 1 '" + path("stray.htm") + "' --page"), 2);
    EXPECT_NE(read_text(path("err")).find("byte 0xA3 at offset 1"), std::string::npos);
    // The option is a plain switch, so giving it a value is an error.
    EXPECT_EQ(tool("put 1 '" + path("page.htm") + "' --page=yes"), 2);
    // One comparison covers both refused puts, as neither may change the image.
    EXPECT_EQ(read_file(image), before);
}
