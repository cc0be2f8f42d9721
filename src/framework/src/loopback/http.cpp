/*
 * Turns the text of a request head into a Request and a Response back into bytes. parse_head works
 * front to back: request line, path and query, headers, then the rules on body length and
 * connection reuse that depend on the collected headers. The first error ends it, leaving the
 * Request partly filled, so its fields count only when no error is returned. Reading the body is
 * left to the caller, guided by content_length.
 */
#include "http.h"

#include <algorithm>
#include <charconv>

namespace velmora::framework::loopback {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 426: return "Upgrade Required";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

const std::string* Request::header(const std::string& name) const {
    // Names are stored in lower case, so the lookup must use lower case too. The pointer leads
    // into the map and lasts no longer than the entry.
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must exist: "%4" fails here, while "a%2Fb" becomes "a/b".
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex_value(text[i + 1]);
        int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        // Skipping the digits means one round of decoding only: "%2541" gives "%41", not "A".
        i += 2;
    }
    return out;
}

std::optional<HeadError> parse_head(std::string_view head, Request& out) {
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    // A single space means one of the three parts is missing, as in "GET /x".
    if (sp1 == std::string_view::npos || sp2 == sp1) return HeadError{400, "malformed request line"};
    out.method = std::string(request_line.substr(0, sp1));
    std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = request_line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return HeadError{400, "unsupported HTTP version"};
    if (target.empty() || target.front() != '/') return HeadError{400, "malformed request target"};
    // The split comes before decoding, so an encoded "%3F" stays part of the path and does not
    // start a query.
    auto qmark = target.find('?');
    out.raw_path = std::string(target.substr(0, qmark));
    auto path = percent_decode(out.raw_path);
    if (!path) return HeadError{400, "malformed request target"};
    out.path = std::move(*path);
    if (qmark != std::string_view::npos) {
        std::string_view query = target.substr(qmark + 1);
        while (!query.empty()) {
            auto amp = query.find('&');
            std::string_view pair = query.substr(0, amp);
            auto eq = pair.find('=');
            auto key = percent_decode(pair.substr(0, eq));
            auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
            if (!key || !value) return HeadError{400, "malformed query"};
            // The first value wins: "a=1&a=2" keeps "1". A key without "=" gets an empty value.
            out.query.try_emplace(std::move(*key), std::move(*value));
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        // May step past the end after the last line, which the loop condition allows for.
        pos = end + 2;
        if (line.empty()) continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return HeadError{400, "malformed header"};
        std::string name = lower(line.substr(0, colon));
        std::string value(trim(line.substr(colon + 1)));
        auto [it, inserted] = out.headers.try_emplace(name, value);
        if (!inserted) {
            // These must have one value; joining two lengths of 5 would give "5, 5". Other repeats
            // are joined, so "a" and "b" become "a, b".
            if (name == "content-length" || name == "host" || name == "authorization") {
                return HeadError{400, "repeated " + name + " header"};
            }
            it->second += ", " + value;
        }
    }
    if (out.header("transfer-encoding")) return HeadError{411, "chunked bodies are not accepted"};
    if (const auto* length = out.header("content-length")) {
        std::size_t n = 0;
        auto [ptr, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
        // The whole value must be digits: "12x" stops before the end, "-1" does not parse, and a
        // number too large for size_t sets an error, so it gets 400 rather than 413.
        if (length->empty() || ec != std::errc() || ptr != length->data() + length->size()) {
            return HeadError{400, "malformed Content-Length"};
        }
        // Checked on the announced length, so an oversized body is refused before it is read.
        if (n > kMaxBodyBytes) return HeadError{413, "request body too large"};
        out.content_length = n;
    }
    std::string connection = out.header("connection") ? lower(*out.header("connection")) : "";
    // HTTP/1.1 keeps the connection unless told to close; HTTP/1.0 closes it unless asked to keep
    // it.
    out.keep_alive = version == "HTTP/1.1" ? connection.find("close") == std::string::npos
                                           : connection.find("keep-alive") != std::string::npos;
    return std::nullopt;
}

std::string Response::serialize() const {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : headers) {
        out += name + ": " + value + "\r\n";
        if (name == "Content-Length") has_length = true;
    }
    // Without a length the client could not tell where the body ends on a kept connection. A 101
    // has none because the protocol changes after its head. A length set by the caller is
    // recognised only in this exact spelling.
    if (!has_length && status != 101) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    return out;
}

Response text_response(int status, std::string body) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.headers.emplace_back("Cache-Control", "no-store");
    r.body = std::move(body);
    return r;
}

}  // namespace velmora::framework::loopback
