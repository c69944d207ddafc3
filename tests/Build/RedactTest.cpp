// Tests of credential redaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Zarn/Build/Package/Redact.hpp"

namespace {

using Zarn::Build::Package::redact_secrets;

// Both fields feed the test: expected is the wanted result and also a second input, so each row's
// expected text must come back unchanged when it is redacted again.
struct RedactCase {
    std::string input;
    std::string expected;
};

TEST(BuildRedact, Table) {
    // The rows fix where a credential ends. After "://" it runs to the last "@" before a slash,
    // space or quote, so "u:p@ss@h" keeps just "h", while "host/path@x" stays whole. A comma does
    // not end it there, yet it does end a Bearer token.
    const std::vector<RedactCase> cases = {
        {"", ""},
        {"plain text without secrets", "plain text without secrets"},
        {"git clone https://u:p@h/x.git", "git clone https://<redacted>@h/x.git"},
        {"Authorization: Bearer abc,def", "Authorization: Bearer <redacted>,def"},
        {"https://@h", "https://<redacted>@h"},
        {"Bearer ", "Bearer <redacted>"},
        {"Bearer \"tok\"", "Bearer <redacted>\"tok\""},
        {"http://host and a@b", "http://host and a@b"},
        {"http://host,a@b", "http://<redacted>@b"},
        {"http://host/path@x", "http://host/path@x"},
        {"https://u:p@ss@h/x.git", "https://<redacted>@h/x.git"},
        {"https://u:p@ss@h", "https://<redacted>@h"},
        {"see 'http://h' then a@b", "see 'http://h' then a@b"},
        {"x://", "x://"},
        {"bearer x", "bearer x"},
        {"Bearerx", "Bearerx"},
        {"a https://u:p@h/1 and ssh://me@g/2", "a https://<redacted>@h/1 and ssh://<redacted>@g/2"},
        {"Bearer a;Bearer b}c", "Bearer <redacted>;Bearer <redacted>}c"},
        {"{\"h\":\"Bearer t0k\"}", "{\"h\":\"Bearer <redacted>\"}"},
        {"curl -H 'Authorization: Bearer s3cr3t' https://u:pw@reg/x",
         "curl -H 'Authorization: Bearer <redacted>' https://<redacted>@reg/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_secrets(c.input), c.expected) << c.input;
        // A redacted text holds nothing more to redact.
        EXPECT_EQ(redact_secrets(c.expected), c.expected) << c.expected;
    }
}

TEST(BuildRedact, KeepsNonUtf8BytesAroundCredentials) {
    // The lone FF byte and the two-byte character must be copied through untouched. The three
    // bytes after "Bearer " are the token, so they vanish as a whole and leave no stray
    // continuation byte.
    const std::string input = "\xFF https://u:p@h \xC3\xA9 Bearer \xE2\x82\xAC";
    EXPECT_EQ(redact_secrets(input), "\xFF https://<redacted>@h \xC3\xA9 Bearer <redacted>");
}

}  // namespace
