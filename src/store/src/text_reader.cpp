// Reads "store.json" straight into the records, byte by byte, so that every fault is
// reported with the reader's own message and the line and column where it stood. A
// generic JSON parser cannot give these positions: a missing field is only known after
// the closing brace, a duplicate right after its key.
//
// Positions: an error "at" the current byte counts the byte being looked at (peek), an
// error raised after consuming counts only what was consumed. Errors raised by the record
// rules (missing field, invalid value, ...) take the position of the innermost value being
// read when they leave it.
#include <array>
#include <optional>
#include <span>
#include <string>

#include "json_cursor.h"
#include "velmora/store/store.h"

namespace velmora::store {
namespace {

using namespace detail;

// Parses store text by recursive descent, from read_document through read_store down to hosts,
// tunnels and settings. read_list and read_record hold the shared syntax rules, while each record
// method supplies a key table and a callback that reads the value of one key. The state they share
// is the inherited cursor, so a callback has to consume exactly one value before the loop looks
// for the next comma or bracket. Faults travel as thrown ReadError, receive a position on leaving
// a list or record, and become a returned error in read_store_text.
class TextReader : public Cursor {
public:
    explicit TextReader(std::string_view text) : Cursor(text) {}

    Store read_document() {
        Store store = read_store();
        // Only whitespace may follow the store, so `{} x` fails although the object itself was
        // complete.
        if (skip_ws()) throw peek_error("trailing characters");
        return store;
    }

private:
    // ---- lists and records ----------------------------------------------------------------

    // Before each element: false at the closing bracket, true when an element follows.
    bool next_element(bool& first) {
        auto c = skip_ws();
        if (!c) throw peek_error("EOF while parsing a list");
        // The bracket is left unread for end_list, which consumes it.
        if (*c == ']') return false;
        // A comma counts as a separator only after the first element. In `[1,]` the comma is eaten
        // and the bracket behind it gives the trailing comma error, while in `[,1]` the comma is
        // left for the element reader to meet as a value.
        if (*c == ',' && !first) {
            eat();
            c = skip_ws();
        } else if (first) {
            first = false;
        } else {
            throw peek_error("expected `,` or `]`");
        }
        if (!c) throw peek_error("EOF while parsing a value");
        if (*c == ']') throw peek_error("trailing comma");
        return true;
    }

    // Before each key: the key, or nothing at the closing brace.
    std::optional<std::string> next_key(bool& first) {
        auto c = skip_ws();
        if (!c) throw peek_error("EOF while parsing an object");
        // As in next_element, the closing brace stays unread, so end_object must run afterwards.
        if (*c == '}') return std::nullopt;
        if (*c == ',' && !first) {
            eat();
            c = skip_ws();
        } else if (first) {
            first = false;
        } else {
            throw peek_error("expected `,` or `}`");
        }
        if (!c) throw peek_error("EOF while parsing a value");
        if (*c == '}') throw peek_error("trailing comma");
        if (*c != '"') throw peek_error("key must be a string");
        eat();
        std::string key;
        parse_string_body(&key);
        return key;
    }

    // Kept apart from next_key so that read_record can reject a duplicate key before the cursor
    // moves on to the colon.
    void object_colon() {
        auto c = skip_ws();
        if (!c) throw peek_error("EOF while parsing an object");
        if (*c != ':') throw peek_error("expected `:`");
        eat();
    }

    void end_list() {
        auto c = skip_ws();
        if (!c) throw peek_error("EOF while parsing a list");
        if (*c == ']') {
            eat();
            return;
        }
        // After a body without error, a comma can stand here only when an array-form record has
        // filled all its keys, because read_record then stops without calling next_element. A
        // seventh tunnel element therefore gives "trailing characters", and a comma followed
        // directly by the bracket gives "trailing comma".
        if (*c == ',') {
            eat();
            auto d = skip_ws();
            if (d && *d == ']') throw peek_error("trailing comma");
        }
        throw peek_error("trailing characters");
    }

    // A body that ends normally has already seen the closing brace, so the other branches are
    // reached only after a body error. Their own errors are then dropped by with_close, but the
    // whitespace skipped here still moves the cursor.
    void end_object() {
        auto c = skip_ws();
        if (!c) throw peek_error("EOF while parsing an object");
        if (*c == '}') {
            eat();
            return;
        }
        if (*c == ',') throw peek_error("trailing comma");
        throw peek_error("trailing characters");
    }

    // Runs `body`, then the closing check; a body error wins, but the closing check still
    // moves the position that an unplaced body error is given.
    template <typename Body>
    void with_close(Body body, void (TextReader::*close)()) {
        // The body error is held back, not thrown at once, so that the closing check can run
        // first. For a missing field the cursor stands before the brace; end_object eats it, and
        // the error is placed after it. For a duplicate key the next byte is normally the colon,
        // which end_object does not consume, so the position stays at the key.
        std::optional<ReadError> body_error;
        try {
            body();
        } catch (ReadError& e) {
            body_error = std::move(e);
        }
        std::optional<ReadError> close_error;
        try {
            (this->*close)();
        } catch (ReadError& e) {
            close_error = std::move(e);
        }
        if (body_error) throw *body_error;
        if (close_error) throw *close_error;
    }

    // Reads a list by calling `read_one` once per element. An empty `[]` gives an empty vector,
    // and one failing element discards the whole list.
    template <typename T, typename ReadOne>
    std::vector<T> read_list(ReadOne read_one) {
        auto c = skip_ws();
        if (!c) throw peek_error("EOF while parsing a value");
        std::vector<T> out;
        try {
            if (*c != '[') throw invalid_type_here("a sequence");
            eat();
            with_close(
                [&] {
                    bool first = true;
                    while (next_element(first)) out.push_back(read_one());
                },
                &TextReader::end_list);
        } catch (ReadError& e) {
            // Runs after with_close has moved the cursor, which is why the closing check affects
            // the position of an error that has none yet.
            fix_position(e);
            throw;
        }
        return out;
    }

    // A record in object or array form. `keys` in declaration order; the first `required`
    // are required; `read_field(i)` reads the value of key i.
    template <typename ReadField>
    void read_record(std::string_view expected, std::span<const std::string_view> keys, std::size_t required,
                     std::string_view length_expectation, ReadField read_field) {
        auto c = skip_ws();
        if (!c) throw peek_error("EOF while parsing a value");
        try {
            if (*c == '[') {
                eat();
                with_close(
                    [&] {
                        bool first = true;
                        // Array form maps elements to keys by place alone. A host with three
                        // elements stops at k = 3, below the five required, and fails with length
                        // 3; with five elements it stops at k = 5 and the tunnels keep their
                        // default.
                        for (std::size_t k = 0; k < keys.size(); ++k) {
                            if (!next_element(first)) {
                                if (k < required) throw plain(invalid_length(k, length_expectation));
                                return;
                            }
                            read_field(k);
                        }
                    },
                    &TextReader::end_list);
            } else if (*c == '{') {
                eat();
                with_close(
                    [&] {
                        // Indexed by key number, so a record may have at most eight keys unless
                        // this array grows with it.
                        std::array<bool, 8> seen{};
                        bool first = true;
                        while (auto key = next_key(first)) {
                            std::size_t k = 0;
                            while (k < keys.size() && keys[k] != *key) ++k;
                            // The value of an unknown key is skipped and not kept, and such keys
                            // are not checked for duplicates. This lets an object with additional
                            // keys be read to its end, so load_store can still look at its
                            // version.
                            if (k == keys.size()) {
                                object_colon();
                                ignore_value();
                                continue;
                            }
                            // Checked before the colon and value are read, so the second value is
                            // never decoded and the error stands right after the repeated key.
                            if (seen[k]) throw plain(fill("duplicate field `{}`", keys[k]));
                            object_colon();
                            read_field(k);
                            seen[k] = true;
                        }
                        // Required keys must come first in `keys`, because only that leading part
                        // is tested. Optional keys that were absent leave the record's defaults in
                        // place.
                        for (std::size_t k = 0; k < required; ++k) {
                            if (!seen[k]) throw plain(fill("missing field `{}`", keys[k]));
                        }
                    },
                    &TextReader::end_object);
            } else {
                throw invalid_type_here(expected);
            }
        } catch (ReadError& e) {
            fix_position(e);
            throw;
        }
    }

    Tunnel read_tunnel() {
        // The order here sets both the places in array form and the case numbers below, so a
        // change must be made to all of them together. No key is required, and `{}` gives a
        // default Tunnel.
        static constexpr std::array<std::string_view, 6> keys{"kind",        "name",        "listen_port",
                                                              "target_host", "target_port", "auto_start"};
        Tunnel t;
        read_record("struct Tunnel", keys, 0, "struct Tunnel with 6 elements", [&](std::size_t k) {
            switch (k) {
                case 0: t.kind = read_string(); break;
                case 1: t.name = read_string(); break;
                // The cast to 16 bits relies on read_unsigned keeping to the limit passed to it:
                // 65535 still fits, 65536 would wrap to 0.
                case 2: t.listen_port = static_cast<std::uint16_t>(read_unsigned(UINT16_MAX, "u16")); break;
                case 3: t.target_host = read_string(); break;
                case 4: t.target_port = static_cast<std::uint16_t>(read_unsigned(UINT16_MAX, "u16")); break;
                case 5: t.auto_start = read_bool(); break;
            }
        });
        return t;
    }

    Host read_host() {
        // The first five keys are required and `tunnels` is not, so it has to stay behind them.
        static constexpr std::array<std::string_view, 6> keys{"name", "address", "port", "user", "key_path", "tunnels"};
        Host h;
        read_record("struct Host", keys, 5, "struct Host with 6 elements", [&](std::size_t k) {
            switch (k) {
                case 0: h.name = read_string(); break;
                case 1: h.address = read_string(); break;
                case 2: h.port = static_cast<std::uint16_t>(read_unsigned(UINT16_MAX, "u16")); break;
                case 3: h.user = read_string(); break;
                case 4: h.key_path = read_string(); break;
                case 5: h.tunnels = read_list<Tunnel>([&] { return read_tunnel(); }); break;
            }
        });
        return h;
    }

    Settings read_settings() {
        // With no required keys, settings that lack an entry still load and keep the default for
        // it.
        static constexpr std::array<std::string_view, 6> keys{"scrollback",  "font_size",  "paste_dir",
                                                              "voice_model", "voice_lang", "language"};
        Settings st;
        read_record("struct Settings", keys, 0, "struct Settings with 6 elements", [&](std::size_t k) {
            switch (k) {
                case 0: st.scrollback = static_cast<std::uint32_t>(read_unsigned(UINT32_MAX, "u32")); break;
                case 1: st.font_size = static_cast<std::uint32_t>(read_unsigned(UINT32_MAX, "u32")); break;
                case 2: st.paste_dir = read_string(); break;
                case 3: st.voice_model = read_string(); break;
                case 4: st.voice_lang = read_string(); break;
                case 5: st.language = read_string(); break;
            }
        });
        return st;
    }

    Store read_store() {
        static constexpr std::array<std::string_view, 3> keys{"version", "hosts", "settings"};
        Store store;
        read_record("struct Store", keys, 0, "struct Store with 3 elements", [&](std::size_t k) {
            switch (k) {
                // Any 32-bit version is accepted here; load_store compares it with the current
                // version after the whole text has been read.
                case 0: store.version = static_cast<std::uint32_t>(read_unsigned(UINT32_MAX, "u32")); break;
                case 1: store.hosts = read_list<Host>([&] { return read_host(); }); break;
                case 2: store.settings = read_settings(); break;
            }
        });
        return store;
    }
};

}  // namespace

// Turns the reader's exceptions into an ErrorOr, so callers see a syntax or record fault as a
// returned message with its position appended. Only ReadError is caught; other exceptions pass
// through.
ErrorOr<Store> read_store_text(std::string_view text) {
    TextReader reader(text);
    try {
        return reader.read_document();
    } catch (ReadError& e) {
        return fail(e.message + reader.position_text(e.index.value_or(0)));
    }
}

}  // namespace velmora::store
