// The table of the backend's user-facing texts: values go into their slots, every declared text
// has its English and Russian entry in the page's dictionaries with the same slots, and no
// German text is formed anywhere in the sources outside the table.
#include <velmora/base/texts.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace texts = velmora::texts;

namespace {

const fs::path kRoot = VELMORA_SOURCE_DIR;

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The `backend` table of a dictionary: one entry per line, key and translation in single quotes.
std::map<std::string, std::string> backend_table(const fs::path& file) {
    std::map<std::string, std::string> table;
    std::istringstream lines(read(file));
    bool inside = false;
    const std::regex entry(R"(^    '([^']*)': '([^']*)',$)");
    for (std::string line; std::getline(lines, line);) {
        if (line == "  backend: {") inside = true;
        else if (inside && line == "  },") break;
        std::smatch m;
        if (inside && std::regex_match(line, m, entry)) table[m[1]] = m[2];
    }
    return table;
}

std::set<std::string> slots(const std::string& text) {
    std::set<std::string> out;
    const std::regex slot(R"(\{\d\})");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), slot); it != std::sregex_iterator(); ++it)
        out.insert(it->str());
    return out;
}

}  // namespace

TEST(Texts, ValuesGoIntoTheirSlotsAsTheyAre) {
    EXPECT_EQ(texts::kCancelled(), "Abgebrochen.");
    EXPECT_EQ(texts::kKeyFileUnreadable("/k/id", "Schlüssel ist verschlüsselt"),
              "Schlüsseldatei /k/id nicht lesbar: Schlüssel ist verschlüsselt");
    EXPECT_EQ(texts::kPortRefused("web", 2222),
              "web nimmt auf Port 2222 keine Verbindung an. Läuft dort ein SSH-Server?");
    // A value that holds a slot of its own is not filled again.
    EXPECT_EQ(texts::kFailedAt("{1}", "x"), "Fehler bei „{1}“: x");
    EXPECT_EQ(texts::kTransferFailed(std::string()), "Übertragung fehlgeschlagen: ");
    static_assert(texts::slot_count("a {0} b {1} {0}") == 2);
    static_assert(texts::slot_count("{12}") == 0);
    static_assert(texts::kUnreadable.de == "{0} nicht lesbar: {1}");
}

TEST(Texts, EveryDeclaredTextHasEnglishAndRussianWithTheSameSlots) {
    const auto en = backend_table(kRoot / "ui/lang/en.js");
    const auto ru = backend_table(kRoot / "ui/lang/ru.js");
    ASSERT_GT(en.size(), 100u);
    ASSERT_EQ(en.size(), ru.size());
    std::set<std::string_view> names;
    std::set<std::string_view> germans;
    for (const auto& text : texts::kAll) {
        EXPECT_TRUE(names.insert(text.name).second) << text.name << " is declared twice";
        EXPECT_TRUE(germans.insert(text.de).second) << text.de << " is declared twice";
        const std::string de(text.de);
        std::set<std::string> want;
        for (std::size_t i = 0; i < text.slots; ++i) want.insert("{" + std::to_string(i) + "}");
        EXPECT_EQ(slots(de), want) << de;
        for (const auto* table : {&en, &ru}) {
            const auto found = table->find(de);
            if (found == table->end()) {
                ADD_FAILURE() << text.name << " \"" << de << "\" has no entry in " << (table == &en ? "en" : "ru");
                continue;
            }
            EXPECT_EQ(slots(found->second), want) << de << " -> " << found->second;
            EXPECT_NE(found->second, de) << de << " is not translated";
        }
    }
}

// German wording in a string literal: umlauts, German quotes, or German function words. The
// table, the recogniser's list of words it must not make up, and the lines printed for a person
// at a terminal when the window cannot start are the only places allowed to hold it.
TEST(Texts, NoGermanTextIsFormedOutsideTheTable) {
    const std::regex literal(R"("(?:[^"\\\n]|\\.)*")");
    const std::regex german(
        R"((?:ä|ö|ü|Ä|Ö|Ü|ß|„|“)|\b(?:nicht|kein|keine|ist|wird|lässt|gibt|fehlgeschlagen|Verbindung|Datei|Ordner|Schlüssel|unbekannt|unbekannte|ungültig|Zeile|beschädigt)\b)");
    const std::set<std::string> allowed = {
        "src/base/include/velmora/base/texts.h",
        "src/voice/src/transcribe.cpp",
    };
    // A value of a log record, not a text for the user.
    const std::set<std::string> allowed_literals = {"src/log/src/fatal.cpp: \"unbekannt\""};
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(kRoot / "src")) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        const std::string rel = fs::relative(entry.path(), kRoot).string();
        if (allowed.contains(rel)) continue;
        std::istringstream lines(read(entry.path()));
        int number = 0;
        for (std::string line; std::getline(lines, line);) {
            ++number;
            const auto code = line.substr(0, line.find("//"));
            if (line.find("fprintf(stderr") != std::string::npos) continue;
            for (auto it = std::sregex_iterator(code.begin(), code.end(), literal); it != std::sregex_iterator();
                 ++it) {
                if (std::regex_search(it->str(), german) && !allowed_literals.contains(rel + ": " + it->str()))
                    found.push_back(rel + ":" + std::to_string(number) + ": " + it->str());
            }
        }
    }
    EXPECT_TRUE(found.empty()) << [&] {
        std::string all;
        for (const auto& f : found) all += f + "\n";
        return all;
    }();
}
