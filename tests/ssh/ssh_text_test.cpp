/*
 * Pins the user-visible texts and small rules of the SSH layer that can be checked without a
 * server. Most tests pass literal input to a free function and compare the exact result, so a
 * changed word, separator or order fails. The flow, table and identity tests build small objects
 * in memory and drive them through a few states. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <velmora/ssh/channel_refusal.h>
#include <velmora/ssh/connect.h>
#include <velmora/ssh/connection_table.h>
#include "disconnect_reason.h"
#include "output_flow.h"

#include "connect_auth.h"
#include "velmora/base/utf8.h"

namespace velmora::ssh {
namespace {

// For a disconnect message the text after the code is shown, and the code's name stands in when
// that text is empty: "2:bad packet" gives "bad packet", while "11:" gives "(ByApplication)". An
// empty error and "Socket error: disconnected" share one text. Other socket errors lose their
// prefix and go in parentheses; anything else follows "Verbindungsfehler: ".
TEST(DisconnectReason, Texts) {
    struct Case {
        const char* error;
        const char* text;
    } cases[] = {
        {"Received SSH_MSG_DISCONNECT: 2:bad packet", "Der Server hat die Verbindung beendet: bad packet"},
        {"Received SSH_MSG_DISCONNECT: 11:", "Der Server hat die Verbindung beendet (ByApplication)"},
        {"Received SSH_MSG_DISCONNECT: 14:", "Der Server hat die Verbindung beendet (NoMoreAuthMethodsAvailable)"},
        {"Socket error: disconnected", "Der Server hat die Leitung ohne Meldung geschlossen"},
        {"", "Der Server hat die Leitung ohne Meldung geschlossen"},
        {"Socket error: Connection reset by peer", "Die Leitung ist abgerissen (Connection reset by peer)"},
        {"Packet corrupt", "Verbindungsfehler: Packet corrupt"},
    };
    for (auto& c : cases) EXPECT_EQ(disconnect_reason_text(c.error), c.text) << c.error;
}

// The number in parentheses decides the name, and the wording after it is dropped. A number
// without a name is shown itself, as with 77. Text that does not report a channel opening failure
// comes back unchanged, the empty string included.
TEST(ChannelRefusal, TheReasonIsNamedByItsCode) {
    struct Case {
        const char* libssh;
        const char* text;
    } cases[] = {
        {"Channel opening failure: channel 44 error (1) only one 'session' channel allowed",
         "Failed to open channel (AdministrativelyProhibited)"},
        {"Channel opening failure: channel 0 error (2) connect failed", "Failed to open channel (ConnectFailed)"},
        {"Channel opening failure: channel 3 error (3) unknown type", "Failed to open channel (UnknownChannelType)"},
        {"Channel opening failure: channel 7 error (4) ", "Failed to open channel (ResourceShortage)"},
        {"Channel opening failure: channel 7 error (77) odd", "Failed to open channel (77)"},
        {"Socket error: disconnected", "Socket error: disconnected"},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(channel_open_error_text(c.libssh), c.text) << c.libssh;
}

// A recorded algorithm moves to the front and the others keep their default order, with no name
// listed twice. With "ecdsa-sha2-nistp384" recorded, the third entry becomes the first and the
// list still has seven names.
TEST(HostKeyPreference, RecordedAlgorithmsComeFirst) {
    EXPECT_EQ(host_key_preference({}),
              "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
              "rsa-sha2-512,rsa-sha2-256,ssh-rsa");
    EXPECT_EQ(host_key_preference({"ecdsa-sha2-nistp384"}),
              "ecdsa-sha2-nistp384,ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp521,"
              "rsa-sha2-512,rsa-sha2-256,ssh-rsa");
    // A recorded RSA key must be presented again even by a server that no longer signs
    // with SHA-1, so the SHA-2 forms of RSA move forward with it.
    EXPECT_EQ(host_key_preference({"ssh-rsa"}),
              "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-ed25519,ecdsa-sha2-nistp256,"
              "ecdsa-sha2-nistp384,ecdsa-sha2-nistp521");
}

TEST(CheckAddress, RefusesSpacesCommasAndControls) {
    // The multi-byte cases are U+00A0, U+0085 and U+3000, so the check has to decode UTF-8 instead
    // of looking at ASCII spaces alone. The literals are split before "b" because b is a hex digit
    // and would otherwise become part of the \x escape.
    for (std::string bad : std::vector<std::string>{"a b", "a,b", "a\tb",
                                                    "a\xC2\xA0"
                                                    "b",
                                                    "a\x01"
                                                    "b",
                                                    "a\xC2\x85"
                                                    "b",
                                                    "a\xE3\x80\x80"
                                                    "b"})
        EXPECT_EQ(check_address(bad), "„" + bad + "“ ist keine gültige Server-Adresse.");
    // nullopt means no objection. An empty address and non-ASCII letters pass, so a caller cannot
    // rely on this check to catch a missing address.
    for (std::string good : std::vector<std::string>{"", "example.org", "127.0.0.1", "::1", "bücher.de"})
        EXPECT_EQ(check_address(good), std::nullopt) << good;
}

// Comparing the dumped string fixes the key order as well as the values. It also shows that just
// the fields belonging to the kind are written: host_changed carries no "wrong" and no "message".
TEST(ConnectErrorJson, KeysInByteOrder) {
    ConnectError changed;
    changed.kind = ConnectError::Kind::host_changed;
    changed.fingerprint = "SHA256:new";
    changed.old = {"SHA256:a", "SHA256:b"};
    EXPECT_EQ(changed.to_json().dump(),
              R"({"fingerprint":"SHA256:new","kind":"host_changed","old":["SHA256:a","SHA256:b"]})");
    ConnectError pass;
    pass.kind = ConnectError::Kind::need_passphrase;
    pass.wrong = true;
    EXPECT_EQ(pass.to_json().dump(), R"({"kind":"need_passphrase","wrong":true})");
    // The JSON kind stays need_passphrase after a wrong attempt and the flag carries the
    // difference; the log kind has a word of its own for it.
    EXPECT_EQ(pass.log_kind(), "wrong_passphrase");
    EXPECT_EQ(ConnectError::other("x").to_json().dump(), R"({"kind":"other","message":"x"})");
}

// The argument is a bit mask and holds no order, so the order of the names comes from the
// function. An empty mask gives a word, not an empty string.
TEST(MethodNames, ServerOrderOrNothing) {
    EXPECT_EQ(method_names(SSH_AUTH_METHOD_PUBLICKEY | SSH_AUTH_METHOD_INTERACTIVE), "publickey, keyboard-interactive");
    EXPECT_EQ(method_names(0), "nichts");
}

// Exactly kWindow unacknowledged is still allowed; one more is over.
TEST(OutputFlow, WindowIsExclusive) {
    OutputFlow flow;
    flow.sent = OutputFlow::kWindow;
    EXPECT_FALSE(flow.over_window());
    flow.sent = OutputFlow::kWindow + 1;
    EXPECT_TRUE(flow.over_window());
    // From kWindow + 1 sent, acknowledging 10 leaves kWindow - 9 open, which is back inside the
    // window and leaves a signal to take.
    flow.acknowledge(10);
    EXPECT_FALSE(flow.over_window());
    EXPECT_TRUE(flow.take_signal());
    EXPECT_FALSE(flow.take_signal());  // at most one signal is kept
    // An acknowledgement ahead of what was sent must count as nothing open; plain unsigned
    // subtraction would wrap to a huge number and look like a full window.
    flow.acked = flow.sent + 5;
    EXPECT_EQ(flow.unacked(), 0u);
}

// Taking an id only counts up from 1 and inserts nothing. Id 7 is used without having been handed
// out, so lookup depends on insert alone.
TEST(ConnectionTable, IdsAndGoneText) {
    ConnectionTable table;
    EXPECT_EQ(table.take_id(), 1u);
    EXPECT_EQ(table.take_id(), 2u);
    auto missing = connection_by_id(table, 7);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Die Verbindung besteht nicht mehr.");
    auto c = std::make_shared<Connection>();
    table.insert(7, c);
    EXPECT_EQ(*connection_by_id(table, 7), c);
    // The first remove hands back the stored connection; a second one for the same id gives a null
    // pointer.
    EXPECT_EQ(table.remove(7), c);
    EXPECT_EQ(table.remove(7), nullptr);
}

// Two connections reach the same server only when every part agrees; the text names the
// server the way its user typed it.
TEST(ServerIdentity, EveryPartCountsAndTheTextNamesTheServer) {
    const ServerIdentity a{"db.example.org", 22, "deploy", "SHA256:abc"};
    // The extra parentheses keep the macro from splitting the braced list at its commas. Each
    // EXPECT_NE below changes exactly one field, so a field left out of the comparison would be
    // noticed.
    EXPECT_EQ(a, (ServerIdentity{"db.example.org", 22, "deploy", "SHA256:abc"}));
    EXPECT_NE(a, (ServerIdentity{"db.example.com", 22, "deploy", "SHA256:abc"}));
    EXPECT_NE(a, (ServerIdentity{"db.example.org", 2222, "deploy", "SHA256:abc"}));
    EXPECT_NE(a, (ServerIdentity{"db.example.org", 22, "root", "SHA256:abc"}));
    EXPECT_NE(a, (ServerIdentity{"db.example.org", 22, "deploy", "SHA256:xyz"}));
    EXPECT_EQ(server_text(a), "deploy@db.example.org:22");
    // An IPv6 address gets brackets so that its colons cannot be confused with the one before the
    // port. The fingerprint does not appear in the text.
    EXPECT_EQ(server_text({"::1", 2222, "me", ""}), "me@[::1]:2222");
    EXPECT_EQ(Connection{}.server, ServerIdentity{});
}

TEST(TextUtil, LossyDecodeAndTrim) {
    // C3 opens a two-byte sequence that never finishes, and one U+FFFD replaces it.
    EXPECT_EQ(utf8::lossy("ab\xC3"), "ab\xEF\xBF\xBD");
    EXPECT_EQ(utf8::lossy("a\xFF"
                          "b"),
              "a\xEF\xBF\xBD"
              "b");
    // Two bytes of an unfinished three-byte sequence become one replacement character, not one for
    // each byte.
    EXPECT_EQ(utf8::lossy("\xE2\x82"), "\xEF\xBF\xBD");
    // U+3000 and U+00A0 are trimmed at the ends like ASCII blanks, while the space between x and y
    // stays.
    EXPECT_EQ(utf8::trim_space(" \t\xE3\x80\x80x y\n\xC2\xA0"), "x y");
    EXPECT_EQ(utf8::trim_space(" \n "), "");
    EXPECT_TRUE(utf8::valid("bücher"));
    EXPECT_FALSE(utf8::valid("\xC3"));
}

}  // namespace
}  // namespace velmora::ssh
