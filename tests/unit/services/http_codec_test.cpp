// The text codecs: Base64 both ways, the login check and URL decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "services/http.h"

// Neither function takes a length. The encoder reads up to '&' and the decoder up to CR, so both
// inputs get a terminator and, for the encoder, trailing text that must stay out of the result.
TEST(HttpCodec, Base64BothWays)
{
    struct {
        std::string plain, encoded;
    } cases[] = {
        {"", ""},
        {"A", "QQ=="},
        {"AD", "QUQ="},
        {"ADMIN:pLomvin", "QURNSU46cExvbXZpbg=="},
        {"Kesh molt", "S2VzaCBtb2x0"},  // a space belongs to the text
        {"50%!", "NTAlIQ=="},
    };
    for (const auto &c : cases) {
        char out[64] = {};
        std::string input = c.plain + "&rest";
        EXPECT_EQ(b64_encode((const uint8_t *)input.data(), out), c.encoded.size()) << c.plain;
        EXPECT_EQ(std::string(out), c.encoded);

        uint8_t buffer[64];
        std::string text = c.encoded + "\r";
        memcpy(buffer, text.data(), text.size());
        // Decoding in place works because four characters yield at most three bytes, so writing
        // never overtakes reading.
        uint16_t n = b64_decode(buffer, buffer);  // in place
        EXPECT_EQ(n, c.plain.size());
        // The decoder puts '&' behind the data without counting it, hence n + 1.
        EXPECT_EQ(std::string((char *)buffer, n + 1), c.plain + "&");
    }
    // Characters outside the alphabet are skipped; the end comes at the CR.
    uint8_t noisy[] = "QU R*O\rQUQ=";
    // Without the skipped characters "QURO" remains: the values 16, 20, 17 and 14 give the bytes
    // 65, 68 and 78, "ADN".
    EXPECT_EQ(b64_decode(noisy, noisy), 3);
    EXPECT_EQ(std::string((char *)noisy, 4), "ADN&");
}

TEST(HttpCodec, StoredFieldsCompareExactlyToTheirEnd)
{
    // A stored field ends at '&', at a NUL or after eight bytes. The 'x' bytes behind the end must
    // not take part in the comparison.
    const char short_field[8] = {'a', 'b', 'c', '&', 'x', 'x', 'x', 'x'};
    const char zero_field[8] = {'a', 'b', 'c', 0, 'x', 'x', 'x', 'x'};
    const char full[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    EXPECT_TRUE(param_field_equal(short_field, "abc&"));
    EXPECT_TRUE(param_field_equal(zero_field, "abc&"));
    EXPECT_FALSE(param_field_equal(short_field, "abcd&"));
    EXPECT_FALSE(param_field_equal(short_field, "ab&"));
    EXPECT_FALSE(param_field_equal(short_field, "ABC&"));
    EXPECT_TRUE(param_field_equal(full, "12345678&"));
    EXPECT_FALSE(param_field_equal(full, "123456789&"));
    EXPECT_FALSE(param_field_equal(full, "1234567&"));
}

TEST(HttpCodec, CredentialsAgainstTheStoredLogin)
{
    char user[8] = {'A', 'D', 'M', 'I', 'N', '&', ' ', ' '};
    char password[8] = {'p', 'w', '&', ' ', ' ', ' ', ' ', ' '};
    EXPECT_EQ(check_credentials((char *)"ADMIN:pw&", CRED_USER | CRED_PASSWORD), -1);  // no login
    http_set_login(user, password);
    // CRED_SPLIT expects a separator between name and password, ':' or, with CRED_CR, a CR.
    // Without CRED_PASSWORD the wrong "px" passes, as only the name is compared.
    struct {
        std::string text;
        uint8_t mode;
        int8_t result;
    } cases[] = {
        {"ADMIN:pw&", CRED_USER | CRED_PASSWORD | CRED_SPLIT, 0},
        {"ADMIN:px&", CRED_USER | CRED_PASSWORD | CRED_SPLIT, -1},
        {"ADMIN:px&", CRED_USER | CRED_SPLIT, 0},
        {"ADMIN pw&", CRED_USER | CRED_PASSWORD | CRED_SPLIT, -1},  // no separator
        {"ADMIN\rpw\r\n", CRED_USER | CRED_PASSWORD | CRED_SPLIT | CRED_CR, 0},
        {"pw\r\n", CRED_PASSWORD | CRED_CR, 0},
        {"ADMIN&", CRED_USER, 0},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        EXPECT_EQ(check_credentials(text.data(), c.mode), c.result) << c.text;
    }
}

TEST(HttpCodec, UrlDecodingEndsAtTheValuesEnd)
{
    // A plain '&' or space ends the value, but "%26" decodes to '&' and the value goes on. An
    // escape without two hex digits is copied as it stands.
    struct {
        std::string input, output;
    } cases[] = {
        {"a+b&c", "a b"},
        {"%41%2f%2F x", "A//"},
        {"%4", "%4"},
        {"%zz1", "%zz1"},
        {"My%20Name%26Co", "My Name&Co"},
        {"50%25!#$", "50%!#$"},
    };
    for (const auto &c : cases) {
        char out[32];
        char *end = url_decode(out, c.input.c_str(), sizeof out);
        EXPECT_EQ(std::string(out), c.output) << c.input;
        EXPECT_EQ(end, out + c.output.size() + 1);
    }
    // The size includes the NUL, so five bytes hold four characters.
    char small[5];
    url_decode(small, "abcdefgh", sizeof small);
    EXPECT_STREQ(small, "abcd");
}
