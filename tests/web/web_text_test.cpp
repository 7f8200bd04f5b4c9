/*
 * Checks the text helpers of the web pages (escaping, form, cookie and header parsing, download
 * names, form token and origin checks) and the keystream used for browser downloads. Most tests
 * run a table of inputs through one function and print the failing row. The keystream test instead
 * encrypts the same bytes with the clients' PayloadEncrypt and with PayloadKeystream, and expects
 * equal results.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "model/job.h"
#include "codec/payload_keystream.h"
#include "server/webapp/router_reader.h"
#include "server/webapp/web_text.h"
#include "transfer/cipher.h"

TEST(WebText, EscapesEveryMarkupCharacterAndDropsControls) {
  EXPECT_EQ(WebHtmlEscape("<script>alert('x')</script> & \"q\""),
            "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;");
  // The literal is split after \x01 because the b would otherwise be read as a further hex digit.
  // Of the six bytes only 0x01 is dropped; the newline and 0x7f stay, which leaves five.
  EXPECT_EQ(WebHtmlEscape(std::string("a\x01" "b\nc\x7f", 6)), std::string("ab\nc\x7f", 5));
  EXPECT_EQ(WebHtmlEscape("\xc3\xa4"), "\xc3\xa4");  // UTF-8 stays
}

// An incomplete or non-hex escape stays as written, the first of two equal names wins, and a name
// without an equals sign has an empty value.
TEST(WebText, ParsesFormsAndCookies) {
  struct Case {
    const char* body;
    const char* name;
    const char* value;
  } cases[] = {
      {"email=bob%40example.org&password=a+b%26c", "email", "bob@example.org"},
      {"email=bob%40example.org&password=a+b%26c", "password", "a b&c"},
      {"x=%4&y=%zz", "x", "%4"},
      {"x=%4&y=%zz", "y", "%zz"},
      {"a=1&a=2", "a", "1"},
      {"flag&b=", "flag", ""},
  };
  for (const Case& c : cases) {
    auto form = WebParseForm(c.body);
    EXPECT_EQ(form[c.name], c.value) << c.body;
  }
  EXPECT_EQ(WebCookieValue("a=1; cl_session=abc; b=2", "cl_session"), "abc");
  // The cookie name must match as a whole, not as the tail of a longer name.
  EXPECT_EQ(WebCookieValue("xcl_session=abc", "cl_session"), "");
  EXPECT_EQ(WebHeaderValue("GET / HTTP/1.1\r\ncookie:  v=1 \r\nHost: h\r\n", "Cookie"), "v=1");
  EXPECT_EQ(WebHeaderValue("GET / HTTP/1.1\r\nHost: h\r\n", "Cookie"), "");
}

// The plain filename gets one underscore per replaced byte, so the two UTF-8 bytes of one letter
// give two, while filename* keeps them percent-encoded. Folders are cut off at either kind of
// slash; if nothing is left, as with "dir/", the name becomes "download". CR and LF must not
// survive, or the name could start a header line of its own.
TEST(WebText, DownloadNamesAreSafeForTheSaveDialog) {
  struct Case {
    const char* name;
    const char* header;
  } cases[] = {
      {"report.pdf", "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf"},
      {"plan \xc3\xa4.bin", "attachment; filename=\"plan __.bin\"; filename*=UTF-8''plan%20%C3%A4.bin"},
      {"..\\..\\evil\".txt", "attachment; filename=\"evil_.txt\"; filename*=UTF-8''evil%22.txt"},
      {"a\r\nSet-Cookie: x", "attachment; filename=\"a__Set-Cookie_ x\"; filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x"},
      {"dir/", "attachment; filename=\"download\"; filename*=UTF-8''download"},
  };
  for (const Case& c : cases) EXPECT_EQ(WebContentDisposition(c.name), c.header) << c.name;
}

// The page's keystream must be the clients' for every start position, or a browser download
// would differ from the CLI's.
TEST(WebKeystream, MatchesTheClientsCipherAtEveryPosition) {
  const std::string key = "MDEyMzQ1Njc4OWFiY2RlZg==";  // "0123456789abcdef"
  std::vector<unsigned char> plain(5000);
  std::mt19937 rng(7);
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  for (auto& b : plain) b = static_cast<unsigned char>(rng());
  for (int32_t start : {0, 1, 15, 16, 17, 4095, 76032}) {
    Job job;
    job.encalg = 1;
    job.enckey = key;
    job.fileOffset = start;
    // Both ciphers work in place, so each gets its own copy of plain.
    std::vector<unsigned char> theirs = plain;
    ASSERT_EQ(PayloadEncrypt(&job, theirs.data(), theirs.size()), 0);
    FreeCipherState(&job);
    std::vector<unsigned char> mine = plain;
    PayloadKeystream ks;
    ASSERT_TRUE(ks.Start(key, start));
    ASSERT_TRUE(ks.Apply(mine.data(), 1000));
    // The second call must carry on at start + 1000. As 1000 is 62 * 16 + 8, the cut does not fall
    // on a multiple of 16.
    ASSERT_TRUE(ks.Apply(mine.data() + 1000, mine.size() - 1000));
    EXPECT_EQ(mine, theirs) << start;
  }
  PayloadKeystream bad;
  EXPECT_FALSE(bad.Start("AAAAAAAAAAAAAAAAAAAAAA==", 0));  // all zero
  EXPECT_FALSE(bad.Start("c2hvcnQ=", 0));                  // 5 bytes
  EXPECT_FALSE(bad.Start("", 0));
}

// Equality alone is not enough: two empty strings are equal, yet must not match.
TEST(WebText, FormTokenMatchesOnlyItself) {
  const std::string t = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string given, expected;
    bool ok;
  } cases[] = {
      {t, t, true},
      {t.substr(0, 31), t, false},           // one byte short
      {t + "0", t, false},                   // one byte more
      {"1" + t.substr(1), t, false},         // first byte differs
      {t.substr(0, 31) + "0", t, false},     // last byte differs
      {"", t, false},                        // no field
      {"", "", false},                       // no cookie and no field
      {t, "", false},                        // a field without its cookie
  };
  for (const Case& c : cases) EXPECT_EQ(WebTokenMatches(c.given, c.expected), c.ok) << c.given << " / " << c.expected;
}

// The scheme must be https, the host is compared without regard to case, and the port must agree
// as written. The whole host has to match, so the right name as a mere prefix or inside a path is
// refused.
TEST(WebText, OriginMustBeThePageItself) {
  struct Case {
    const char* origin;
    const char* host;
    bool ok;
  } cases[] = {
      {"https://127.0.0.1:8443", "127.0.0.1:8443", true},
      {"https://Mail.Example.net", "mail.example.net", true},
      {"", "mail.example.net", true},  // no Origin: the form's token decides
      {"null", "mail.example.net", false},
      {"http://mail.example.net", "mail.example.net", false},
      {"https://mail.example.net:444", "mail.example.net", false},
      {"https://mail.example.net", "mail.example.net:444", false},
      {"https://evil.example", "mail.example.net", false},
      {"https://mail.example.net.evil.example", "mail.example.net", false},
      {"https://evil.example/https://mail.example.net", "mail.example.net", false},
      {"https://mail.example.net", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WebOriginAllowed(c.origin, c.host), c.ok) << c.origin << " -> " << c.host;
}
