// The page's one caller of backend commands (ui/api.js) against the command list: it calls
// exactly the declared commands, each with exactly the declared argument keys (a raw body
// where the list declares one).
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "dispatch/command_table.h"
#include "scratch_dir.h"

namespace {

using Keys = std::set<std::string>;

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

void skip_space(std::string_view text, std::size_t& i) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
}

// From just after an opening quote to just after its closing one.
void skip_string(std::string_view text, std::size_t& i, char quote) {
    while (i < text.size() && text[i] != quote) i += text[i] == '\\' ? 2 : 1;
    ++i;
}

// The keys of the object literal whose '{' is at `i`; `i` ends after its '}'. A key is
// the name before ':' or a shorthand name; values may nest calls, objects and strings.
Keys object_keys(std::string_view text, std::size_t& i) {
    Keys keys;
    ++i;  // '{'
    bool at_entry = true;
    int depth = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (depth == 0 && at_entry) {
            skip_space(text, i);
            if (text[i] == '}') break;
            std::size_t start = i;
            while (i < text.size() && ident_char(text[i])) ++i;
            keys.insert(std::string(text.substr(start, i - start)));
            at_entry = false;
            continue;
        }
        if (c == '\'' || c == '"' || c == '`') {
            ++i;
            skip_string(text, i, c);
            continue;
        }
        if (c == '(' || c == '{' || c == '[') ++depth;
        if (c == ')' || c == ']' || (c == '}' && depth > 0)) --depth;
        else if (c == '}') break;
        if (c == ',' && depth == 0) at_entry = true;
        ++i;
    }
    ++i;  // '}'
    return keys;
}

// Every `call('name' ...)` and `invoke('name' ...)` of the page with the keys it sends: none
// for a call without arguments, {""} for a raw body (an argument that is not an object).
std::map<std::string, std::vector<Keys>> page_calls(std::string_view text) {
    std::map<std::string, std::vector<Keys>> calls;
    for (std::string_view opener : {"call('", "invoke('"}) {
        for (std::size_t at = text.find(opener); at != std::string_view::npos; at = text.find(opener, at + 1)) {
            if (at > 0 && ident_char(text[at - 1])) continue;  // e.g. a method named recall(
            std::size_t i = at + opener.size();
            const std::size_t end = text.find('\'', i);
            const std::string name(text.substr(i, end - i));
            i = end + 1;
            skip_space(text, i);
            Keys keys;
            if (text[i] == ',') {
                ++i;
                skip_space(text, i);
                if (text[i] == '{') keys = object_keys(text, i);
                else keys = {""};
            }
            calls[name].push_back(std::move(keys));
        }
    }
    return calls;
}

// Every script of the page (and its document), by its path below ui/.
std::map<std::string, std::string> page_files() {
    const std::filesystem::path ui = std::filesystem::path(VELMORA_SOURCE_DIR) / "ui";
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ui)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".js" && ext != ".mjs" && ext != ".html")) continue;
        files[entry.path().lexically_relative(ui).generic_string()] = velmora::testing::read_file(entry.path());
    }
    return files;
}

TEST(PageApi, CallsExactlyTheDeclaredCommandsWithTheirKeys) {
    const std::string api = velmora::testing::read_file(std::string(VELMORA_SOURCE_DIR) + "/ui/api.js");
    ASSERT_FALSE(api.empty());
    const auto calls = page_calls(api);

    std::set<std::string> declared;
    for (const auto& entry : velmora::app::command_table()) {
        const std::string name(entry.name);
        declared.insert(name);
        const Keys keys(entry.keys.begin(), entry.keys.end());
        auto it = calls.find(name);
        if (it == calls.end()) {
            ADD_FAILURE() << "ui/api.js never calls " << name;
            continue;
        }
        for (const auto& sent : it->second) EXPECT_EQ(sent, keys) << name;
    }
    for (const auto& [name, sent] : calls)
        EXPECT_TRUE(declared.contains(name)) << "ui/api.js calls " << name << ", which is not declared";
}

// The framework's global object is named by the bridge module alone, and only api.js and the
// translation module (whose read of the stored language comes before api.js can run) build on
// that module: no other part of the page reaches the backend or the framework but through api.js.
TEST(PageApi, OnlyApiAndTheTranslationModuleBuildOnTheBridge) {
    const auto files = page_files();
    ASSERT_TRUE(files.contains("bridge.js"));
    ASSERT_TRUE(files.contains("views/files.js"));
    std::set<std::string> naming;
    std::set<std::string> importing;
    for (const auto& [name, text] : files) {
        if (text.find("__VELMORA__") != std::string::npos) naming.insert(name);
        if (name != "bridge.js" && text.find("bridge.js") != std::string::npos) importing.insert(name);
    }
    EXPECT_EQ(naming, std::set<std::string>{"bridge.js"});
    EXPECT_EQ(importing, (std::set<std::string>{"api.js", "i18n.js"}));
}

// Outside api.js the page calls one command, the translation module's read of the stored
// language, and that one too with the keys the command list declares.
TEST(PageApi, TheOnlyCallOutsideApiIsTheLanguageRead) {
    std::map<std::string, Keys> declared;
    for (const auto& entry : velmora::app::command_table())
        declared[std::string(entry.name)] = Keys(entry.keys.begin(), entry.keys.end());
    std::map<std::string, std::set<std::string>> called;  // file -> commands
    for (const auto& [file, text] : page_files()) {
        if (file == "api.js") continue;
        for (const auto& [name, sent] : page_calls(text)) {
            called[file].insert(name);
            const auto it = declared.find(name);
            if (it == declared.end()) {
                ADD_FAILURE() << file << " calls " << name << ", which is not declared";
                continue;
            }
            for (const auto& keys : sent) EXPECT_EQ(keys, it->second) << file << ": " << name;
        }
    }
    EXPECT_EQ(called, (std::map<std::string, std::set<std::string>>{{"i18n.js", {"store_load"}}}));
}

// The reader itself: nested values, strings with commas, shorthand keys, raw bodies.
TEST(PageApi, TheReaderFindsEveryKeyOfACall) {
    const auto calls = page_calls(
        "a: () => call('one'),\n"
        "b: (x) => call('two', { id, text: 'a, b', ch: chan(x, (m) => { if (m) f({ q: 1 }); }), n }),\n"
        "c: (s) => call('three', s.buffer, { headers: { model: id } }),\n"
        "d: () => core().invoke('four', { cat, data: [1, 2] }).then(() => 0),\n");
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls.at("one").at(0), Keys{});
    EXPECT_EQ(calls.at("two").at(0), (Keys{"id", "text", "ch", "n"}));
    EXPECT_EQ(calls.at("three").at(0), Keys{""});
    EXPECT_EQ(calls.at("four").at(0), (Keys{"cat", "data"}));
}

}  // namespace
