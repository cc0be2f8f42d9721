// Error texts, quoting, progress and the pure steps of the folder listing.
#include <gtest/gtest.h>

#include <velmora/transfer/listing.h>
#include <velmora/sftp/file.h>
#include <velmora/transfer/failure.h>
#include <velmora/transfer/texts.h>

namespace velmora::transfer {
namespace {

using namespace velmora::sftp;

// Status codes 1 to 8 and 11 get a fixed text, and the server's own message is dropped: status 2
// with "whatever" gives the same sentence any other message would. Only the unknown code 42 passes
// the message on, as "42: odd", and with an empty message the colon goes too. SftpError::other
// maps known constants to German texts and lets an unknown string such as "something new" through
// unchanged, so changing a constant without its mapping would show the raw text to the user.
TEST(SftpTexts, ClientErrorsBecomeTheirTexts) {
    struct Case {
        SftpError error;
        std::string text;
    } cases[] = {
        {SftpError::timeout(), "Der Server antwortet nicht."},
        {SftpError::status(2, "whatever"), "Die Datei oder den Ordner gibt es nicht."},
        {SftpError::status(3, "x"), "Dafür fehlt dem Benutzer die Berechtigung."},
        {SftpError::status(4, "x"), "Der Server hat den Vorgang abgelehnt."},
        {SftpError::status(8, "no such op"), "Der Server unterstützt diesen Vorgang nicht."},
        {SftpError::status(1, "end"), "Der Server meldet ein unerwartetes Ende der Datei."},
        {SftpError::status(5, "m"), "Der Server hat eine Anfrage nicht verstanden."},
        {SftpError::status(6, ""), "Der Server hat keine Verbindung."},
        {SftpError::status(7, ""), "Die Verbindung zum Server ist abgerissen."},
        // Later protocol versions: "file already exists", and a code no version knows.
        {SftpError::status(11, "File already exists"), "Das gibt es auf dem Server schon."},
        {SftpError::status(42, "odd"), "Der Server meldet den Fehler 42: odd"},
        {SftpError::status(42, ""), "Der Server meldet den Fehler 42."},
        {SftpError::io("Broken pipe (os error 32)"),
         "Die Verbindung zum SFTP-Dienst ist gestört: Broken pipe (os error 32)"},
        {SftpError::limit(kHandleLimit),
         "Der Vorgang überschreitet eine Grenze des Servers: Auf dem Server sind zu viele Dateien zugleich offen."},
        {SftpError::unexpected(), "Der Server hat unpassend geantwortet."},
        {SftpError::other(kSessionClosed), "Die SFTP-Sitzung ist beendet."},
        {SftpError::other(kSenderDropped), "Die SFTP-Sitzung ist beendet."},
        {SftpError::other(kMalformed), "Der Server hat eine unlesbare Antwort geschickt."},
        // The client's own bound, in words that blame no one else and hold no English.
        {SftpError::too_large(kAnswerTooLarge),
         "Der Server hat eine Antwort geschickt, die größer ist, als Velmora annimmt."},
        {SftpError::other("something new"), "something new"},
        {SftpError::too_large(kTooManyEntries),
         "Der Ordner hat mehr als 1.000.000 Einträge. So große Ordner liest Velmora nicht."},
        {SftpError::cancelled(), "Abgebrochen."},
    };
    for (auto& c : cases) EXPECT_EQ(sftp_error_text(c.error), c.text);
}

// The kind is what callers can branch on and the text is what gets shown, so timeout and status 4
// have both checked.
TEST(SftpTexts, FileReaderAndWriterFailuresBecomeIoErrors) {
    EXPECT_EQ(io_error(SftpError::timeout()).kind, IoError::Kind::timed_out);
    EXPECT_EQ(io_error(SftpError::timeout()).text, "Der Server antwortet nicht.");
    EXPECT_EQ(io_error(SftpError::status(4, "x")).kind, IoError::Kind::other);
    EXPECT_EQ(io_error(SftpError::status(4, "x")).text, "Der Server hat den Vorgang abgelehnt.");
    EXPECT_EQ(io_error(SftpError::other(kSessionClosed)).text, "Die SFTP-Sitzung ist beendet.");
    EXPECT_EQ(io_error(SftpError::cancelled()).kind, IoError::Kind::interrupted);
    // SftpError::other also carries kSessionClosed, so the constant itself has to be recognised to
    // arrive at invalid_input.
    EXPECT_EQ(io_error(SftpError::other(kWriteTooSmall)).kind, IoError::Kind::invalid_input);
}

// A cancel stays a kind through failure_of, whether it starts as an SftpError or as an interrupted
// IoError, and becomes "Abgebrochen." only in error_of or in_words. Turning it into text earlier
// would leave is_cancelled() nothing to test.
TEST(SftpTexts, ACancelTravelsAsItsKindAndIsPutInWordsOnce) {
    EXPECT_TRUE(failure_of(SftpError::cancelled()).is_cancelled());
    EXPECT_TRUE(failure_of(IoError{IoError::Kind::interrupted, {}}).is_cancelled());
    EXPECT_EQ(error_of(Failure::cancelled()).message, "Abgebrochen.");
    EXPECT_FALSE(failure_of(SftpError::timeout()).is_cancelled());
    EXPECT_EQ(error_of(failure_of(SftpError::timeout())).message, "Der Server antwortet nicht.");
    // An IoError gains the prefix "Übertragung fehlgeschlagen: " on its way through failure_of,
    // while the SftpError timeout above keeps its bare sentence.
    EXPECT_EQ(error_of(failure_of(IoError{IoError::Kind::other, "kaputt"})).message,
              "Übertragung fehlgeschlagen: kaputt");
    // in_words converts only the error side of a result; a value passes through untouched, as the
    // 3 below shows.
    auto result = in_words(TransferResult<int>(cancelled_failure()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Abgebrochen.");
    EXPECT_EQ(*in_words(TransferResult<int>(3)), 3);
}

TEST(SftpTexts, TransferAndFileTexts) {
    // The interrupted kind decides alone, so the text "anything" is discarded and no prefix is
    // added.
    EXPECT_EQ(transfer_error_text({IoError::Kind::interrupted, "anything"}), "Abgebrochen.");
    EXPECT_EQ(transfer_error_text(io_error(SftpError::timeout())),
              "Übertragung fehlgeschlagen: Der Server antwortet nicht.");
    EXPECT_EQ(file_error_text("a/b.txt", "kaputt", false), "Fehler bei „a/b.txt“: kaputt");
    // With the last argument true, path and message are both dropped, so a cancel is never
    // reported as the fault of one file.
    EXPECT_EQ(file_error_text("a/b.txt", "kaputt", true), "Abgebrochen.");
}

TEST(SftpTexts, Quoting) {
    EXPECT_EQ(shell_quote("a b"), "'a b'");
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote is added and the string is reopened: it's becomes 'it'\''s'.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote(""), "''");
    // Between single quotes a POSIX shell expands neither $( ) nor backticks, and a newline stays
    // literal, so the input needs only the surrounding quotes.
    EXPECT_EQ(shell_quote("$(rm -rf /)`x`\n"), "'$(rm -rf /)`x`\n'");
    EXPECT_EQ(shell_quote_if_needed("/tmp/a-b_c.txt"), "/tmp/a-b_c.txt");
    // These four must be quoted: a leading "~" would be expanded by the shell, a space would split
    // the word, non-ASCII bytes are outside the plain set, and an empty argument would vanish.
    for (std::string q : {"~/x", "a b", "na\xC3\xAFve", ""}) EXPECT_EQ(shell_quote_if_needed(q), shell_quote(q)) << q;
}

// Keeps the JSON messages in order of arrival so a test can compare the whole sequence; byte
// messages are discarded.
class RecordingChannel : public Channel {
public:
    void send(const nlohmann::ordered_json& m) override { sent.push_back(m); }
    void send_bytes(std::span<const std::byte>) override {}
    std::vector<nlohmann::json> sent;
};

TEST(SftpTexts, ProgressSendsOnlyChanges) {
    auto ch = std::make_shared<RecordingChannel>();
    ProgressSink sink{ch};
    sink.report(0, 300);
    // 1 of 300 is still 0 percent, so nothing is sent after the first 0. 150 gives 50 and 300
    // gives 100; 400 of 300 is capped at 100, which is no change and stays silent.
    sink.report(1, 300);
    sink.report(150, 300);
    sink.report(300, 300);
    sink.report(400, 300);
    sink.report(~0ull, 3);  // saturates, never wraps
    EXPECT_EQ(nlohmann::json(ch->sent), nlohmann::json::parse("[0,50,100]"));
    ProgressSink empty{ch};
    empty.report(0, 0);
    EXPECT_EQ(ch->sent.back(), 100);
    // Comparing the dumped string pins key order and spacing as well as the two values.
    EXPECT_EQ((TransferSummary{3, 1}.to_json().dump()), R"({"files":3,"skipped":1})");
}

TEST(SftpListing, PathShapes) {
    // Depth counts non-empty segments, with the home folder as 1, so "~/src" is 2 and "/var/log/"
    // is 2. Only a single "/" is the root; "//" has depth 0 but is not. The extension is the part
    // from the last dot: at most 11 ASCII letters or digits may follow it, so ".b1234567890" is
    // kept and one character more gives none. A leading dot, as in ".bashrc", starts no extension.
    struct Case {
        std::optional<std::string> path;
        std::uint32_t depth;
        bool root, home;
        std::string ext;
    } cases[] = {
        {std::nullopt, 1, false, true, ""},
        {"~", 1, false, true, ""},
        {"~/", 1, false, true, ""},
        {"~/src", 2, false, true, ""},
        {".", 1, false, true, ""},
        {"/", 0, true, false, ""},
        {"//", 0, false, false, ""},
        {"/var/log/", 2, false, false, ""},
        {"", 0, false, false, ""},
        {"  /srv/archive.tar.gz\t", 2, false, false, ".gz"},
        {"/home/u/.bashrc", 3, false, false, ""},
        {"/x/name.with-dash", 2, false, false, ""},
        {"/x/x.verylongextension", 2, false, false, ""},
        {"/x/a.b1234567890", 2, false, false, ".b1234567890"},
        {"/x/a.b12345678901", 2, false, false, ""},
        {"\xE2\x80\x83/srv\xE3\x80\x80", 1, false, false, ""},  // Unicode spaces trimmed
    };
    for (const auto& c : cases) {
        auto s = path_shape(c.path);
        // Gives the null path a label of its own, so its failure can't be mistaken for that of the
        // empty path.
        const auto label = c.path.value_or("<null>");
        EXPECT_EQ(s.depth, c.depth) << label;
        EXPECT_EQ(s.is_root, c.root) << label;
        EXPECT_EQ(s.is_home, c.home) << label;
        EXPECT_EQ(s.ext, c.ext) << label;
    }
    // The keys are not in alphabetical order, so the result must come from a JSON type that keeps
    // insertion order.
    EXPECT_EQ(path_shape(std::nullopt).to_json().dump(), R"({"depth":1,"is_root":false,"is_home":true,"ext":""})");
}

TEST(SftpListing, RealpathArgumentsAndJoins) {
    EXPECT_EQ(realpath_argument(std::nullopt), ".");
    EXPECT_EQ(realpath_argument("~"), ".");
    // Only the prefix "~/" is cut off, which leaves an empty string here and "src" below. "~x"
    // lacks that prefix and is passed on as it stands, and ".." is left for the server to resolve.
    EXPECT_EQ(realpath_argument("~/"), "");
    EXPECT_EQ(realpath_argument("~/src"), "src");
    EXPECT_EQ(realpath_argument("~x"), "~x");
    EXPECT_EQ(realpath_argument(""), "");
    EXPECT_EQ(realpath_argument("/a/.."), "/a/..");
    // A base that already ends in "/" gets no second one, and an empty base gets none, which keeps
    // the result relative.
    EXPECT_EQ(join_remote("/", "x"), "/x");
    EXPECT_EQ(join_remote("/srv", "x"), "/srv/x");
    EXPECT_EQ(join_remote("", "x"), "x");
}

TEST(SftpListing, FoldersFirstThenUnicodeLowerCaseStable) {
    auto e = [](std::string name, bool dir) {
        FileEntry f;
        f.name = std::move(name);
        f.is_dir = dir;
        return f;
    };
    std::vector<FileEntry> entries{e("readme", false),
                                   e("b", false),
                                   e("README", false),
                                   e("Zeta", true),
                                   e("\xC3\x84"
                                     "pfel",
                                     false),
                                   e("apfel", false),
                                   e("\xC3\xA4rger", false),
                                   e("alpha", true),
                                   e("\xCE\xA3igma", false),
                                   e("\xCF\x83"
                                     "a",
                                     false)};
    // Comparing raw bytes would put "Zeta" before "alpha" and "Σigma" before "σa"; lower-casing
    // reverses both. "readme" and "README" become equal, so they keep their input order, which
    // requires a stable sort.
    sort_entries(entries);
    std::vector<std::string> names;
    for (auto& x : entries) names.push_back(x.name);
    // "Ä" lower-cases to "ä" (U+00E4), after every ASCII letter; "Σ" to "σ".
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", "apfel", "b", "readme", "README",
                                               "\xC3\x84"
                                               "pfel",
                                               "\xC3\xA4rger",
                                               "\xCF\x83"
                                               "a",
                                               "\xCE\xA3igma"}));
}

TEST(SftpListing, DiskSpaceSaturatesAndNeedsBlocks) {
    StatVfs v{};
    // Free space comes from bavail and the total from blocks, both times frsize: 10 * 4096 = 40960
    // and 1000 * 4096 = 4096000.
    v.frsize = 4096, v.blocks = 1000, v.bavail = 10;
    auto d = disk_space(v);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->free, 40960u);
    EXPECT_EQ(d->total, 4096000u);
    // Zero blocks means there is no usable answer, so the result is empty even though bavail is
    // still 10.
    v.blocks = 0;
    EXPECT_FALSE(disk_space(v));
    // frsize is still 4096, so both products exceed 64 bits. Wrapping would yield 2^64 - 4096; the
    // result must stop at the largest value instead.
    v.blocks = ~0ull, v.bavail = ~0ull;
    EXPECT_EQ(disk_space(v)->total, ~0ull);
    EXPECT_EQ(disk_space(v)->free, ~0ull);
}

}  // namespace
}  // namespace velmora::transfer
