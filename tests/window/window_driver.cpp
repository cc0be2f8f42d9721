// A program over the framework for the window tests. It runs the window host with every
// plug-in and prints what the tests watch, one line each, to standard output:
//   SETUP <data folder>        the set-up hook ran
//   CALL <command>             the page called a command of the program
//   REPORT <name> <json>       the test page reported a result (command test_report)
//   SECOND_START <json>        a later start was handed over ({"args":[...],"cwd":...})
// With --test-page the window shows a small page of its own (test.html/test.js below) that
// exercises the bridge; without it, the program's real page.
#include <brotli/encode.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velmora/framework/app.h"
#include "velmora/framework/assets.h"
#include "velmora/framework/context.h"

namespace {

using namespace velmora;
using namespace velmora::framework;

// The paragraph's style attribute is what the inline_style report reads back: #fc0 arrives as
// rgb(255, 204, 0) if the page's policy lets inline styles apply.
const char* kTestHtml = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>test</title>
<style>body{background:#204060;color:#fff;font:20px sans-serif}</style>
<script src="test.js" type="module"></script></head>
<body><h1 data-drag-region style="height:200px;margin:0">Velmora window test</h1><p style="color:#fc0">inline style</p></body></html>
)HTML";

const char* kTestJs = R"JS(
const V = window.__VELMORA__;
const report = (name, value) => V.core.invoke('test_report', { name, value: value === undefined ? null : value });
const attempt = async (name, fn) => {
  try { await report(name, { ok: await fn() }); } catch (e) { await report(name, { err: String(e) }); }
};
(async () => {
  const got = [];
  await new Promise((resolve) => {
    const ch = new V.core.Channel((m) => {
      got.push(m instanceof Uint8Array ? { bytes: Array.from(m) } : m);
      if (got.length === 3) resolve();
    });
    V.core.invoke('test_stream', { onEvent: ch });
  });
  await report('stream', got);
  await attempt('raw', () => V.core.invoke('test_raw', new Uint8Array([1, 2, 3, 250]), { headers: { model: 'tiny' } }));
  await attempt('raw_big', async () => {
    const big = new Uint8Array(4 * 1024 * 1024);
    let sum = 0;
    for (let i = 0; i < big.length; i++) { big[i] = (i * 7) & 255; sum += big[i] * (i % 251 + 1); }
    const answer = await V.core.invoke('test_raw', big, { headers: { model: 'base' } });
    return { ...answer, expected: sum };
  });
  await attempt('fail', () => V.core.invoke('test_fail', {}));
  await attempt('unknown', () => V.core.invoke('no_such_command', {}));
  await attempt('clipboard', async () => { await V.clipboard.writeText('velmora clip ✓'); return V.clipboard.readText(); });
  await attempt('set_title', () => V.core.invoke('plugin:window|set_title', { label: 'main', value: 'x' }));
  await attempt('clear_clipboard', () => V.core.invoke('plugin:clipboard|clear', {}));
  await attempt('maximized', () => V.window.getCurrentWindow().isMaximized());
  await attempt('version', () => V.app.getVersion());
  document.addEventListener('securitypolicyviolation', (e) => report('csp', e.effectiveDirective));
  await attempt('fetch', async () => { await fetch('http://127.0.0.1:9/'); return 'allowed'; });
  await attempt('inline_script', async () => {
    const s = document.createElement('script');
    s.textContent = 'window.__inline_ran = true;';
    document.head.appendChild(s);
    return window.__inline_ran === true;
  });
  await attempt('inline_style', async () => getComputedStyle(document.querySelector('p')).color);
  await attempt('window_open', async () => window.open('velmora://localhost/test.html') === null);
  location.href = 'http://127.0.0.1:9/elsewhere';
  // Ctrl+S and Ctrl+O open the file dialogs on the test's demand.
  window.addEventListener('keydown', async (e) => {
    if (e.ctrlKey && e.key === 'u') {
      e.preventDefault();
      await attempt('update', async () => {
        const update = await V.updater.check();
        if (!update) return null;
        const seen = { started: null, received: 0, finished: false };
        const info = { version: update.version, currentVersion: update.currentVersion, body: update.body };
        try {
          await update.downloadAndInstall((ev) => {
            if (ev.event === 'Started') seen.started = ev.data.contentLength;
            if (ev.event === 'Progress') seen.received += ev.data.chunkLength;
            if (ev.event === 'Finished') seen.finished = true;
          });
          return { ...info, ...seen, installed: true };
        } catch (err) {
          return { ...info, ...seen, installed: String(err) };
        }
      });
      return;
    }
    if (!e.ctrlKey || (e.key !== 's' && e.key !== 'o')) return;
    e.preventDefault();
    const home = await V.path.homeDir();
    if (e.key === 's') await attempt('save', () => V.dialog.save({ title: 'Save test', defaultPath: home + '/report.txt' }));
    else await attempt('open', () => V.dialog.open({ title: 'Open test', multiple: true, defaultPath: home, filters: [{ name: 'Text', extensions: ['txt'] }] }));
  });
  window.addEventListener('keydown', (e) => {
    if (e.ctrlKey && !['Control', 'Shift', 'Alt'].includes(e.key)) report('key', { key: e.key, width: document.documentElement.clientWidth });
  });
  await V.window.getCurrentWindow().onDragDropEvent((e) => report('drag_' + e.payload.type, e.payload.paths));
  window.addEventListener('mousedown', (e) => report('mousedown', { detail: e.detail, target: e.target.tagName }));
  await report('width', document.documentElement.clientWidth);
  let first = true;
  await V.window.getCurrentWindow().onCloseRequested(async (e) => {
    const keep = first;
    first = false;
    if (keep) e.preventDefault();
    await report('close_requested', keep);
  });
  await V.window.getCurrentWindow().onFocusChanged((e) => report('focus', e.payload));
  await report('ready', true);
})();
)JS";

std::string brotli(const std::string& in) {
    std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 64, '\0');
    // The encoder reads this as the capacity of the buffer and overwrites it with the length it
    // produced, so it has to start at the full size and the buffer is cut to it afterwards.
    size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                          reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// Holds the compressed test page in the form the window host takes its assets. The entries in
// `files` point into `html` and `js`, so those strings must neither change nor move once the
// constructor has run, and the object should not be copied.
struct TestAssets {
    std::string html = brotli(kTestHtml), js = brotli(kTestJs);
    std::vector<Asset> files;
    AssetTable table;
    TestAssets() {
        // Each entry carries the compressed bytes together with the length of the text before
        // compression, which is why strlen is taken of the source and not of `html` or `js`.
        files = {{"/test.html",
                  "text/html",
                  {reinterpret_cast<const uint8_t*>(html.data()), html.size()},
                  std::strlen(kTestHtml)},
                 {"/test.js",
                  "text/javascript",
                  {reinterpret_cast<const uint8_t*>(js.data()), js.size()},
                  std::strlen(kTestJs)}};
        table.files = files;
    }
};

// Flushes after each line because standard output is fully buffered when it goes to a pipe, and a
// test waiting for a line would not see it in time.
void line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Answers the commands of the test program. True means the call was resolved or rejected here,
// once; false leaves it unanswered for the caller. The CALL line is printed before the command is
// looked at, so unknown commands show up as well.
bool handle(Invocation& call) {
    line("CALL " + call.command);
    // Null when the page sent raw bytes. The branches that need JSON arguments are then skipped,
    // and such a call ends in the final false.
    const auto* args = std::get_if<nlohmann::json>(&call.payload);
    // A fixed store without hosts. The test page never asks for it.
    if (call.command == "store_load") {
        call.reply.resolve({{"version", 1},
                            {"hosts", nlohmann::json::array()},
                            {"settings",
                             {{"scrollback", 10000},
                              {"font_size", 14},
                              {"paste_dir", "~/velmora-paste"},
                              {"voice_model", ""},
                              {"voice_lang", ""},
                              {"language", "en"}}}});
        return true;
    }
    if (call.command == "test_report" && args) {
        // Looking up a key in a const json requires that the key exists; the page's `report`
        // always sends `value`, turning undefined into null. dump() without an indent escapes line
        // breaks, so the report stays on one line.
        line("REPORT " + args->value("name", std::string()) + " " + (*args)["value"].dump());
        call.reply.resolve(nullptr);
        return true;
    }
    if (call.command == "test_stream" && args) {
        auto channel = call.channel((*args)["onEvent"]);
        if (!channel) {
            call.reply.reject(channel.error().message);
            return true;
        }
        (*channel)->send({{"n", 1}});
        // The second of three messages of different kinds: an object, raw bytes and a string. The
        // page waits for the third message and not for the reply, so losing one would hold up all
        // its later reports.
        const std::byte bytes[] = {std::byte{0}, std::byte{27}, std::byte{255}};
        (*channel)->send_bytes(bytes);
        (*channel)->send("drei");
        call.reply.resolve(nullptr);
        return true;
    }
    if (call.command == "test_raw") {
        const auto* raw = std::get_if<RawBody>(&call.payload);
        if (!raw) {
            call.reply.reject("expected a raw body");
            return true;
        }
        auto model = raw->headers.find("model");
        nlohmann::json answer = {{"model", model == raw->headers.end() ? "" : model->second}};
        // Short bodies come back byte by byte, so the page's 1, 2, 3, 250 can be compared
        // directly. The 4 MiB body is answered with its size and a checksum instead.
        if (raw->bytes.size() <= 16) {
            nlohmann::json bytes = nlohmann::json::array();
            for (auto b : raw->bytes) bytes.push_back(static_cast<int>(b));
            answer["bytes"] = bytes;
        } else {
            // This must match the sum in the test page, which weights each byte by its position so
            // that exchanged bytes show up. The first three bytes 0, 7 and 14 give 0*1 + 7*2 +
            // 14*3 = 56. Over 4 MiB the total can pass 32 bits, hence the 64-bit type.
            std::uint64_t sum = 0;
            for (std::size_t i = 0; i < raw->bytes.size(); ++i)
                sum += static_cast<std::uint64_t>(raw->bytes[i]) * (i % 251 + 1);
            answer["size"] = raw->bytes.size();
            answer["sum"] = sum;
        }
        call.reply.resolve(answer);
        return true;
    }
    if (call.command == "test_fail") {
        call.reply.reject("Das ging schief.");
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    bool test_page = argc > 1 && std::strcmp(argv[1], "--test-page") == 0;
    // Static, so that the table and the bytes behind it outlive the app, which is given only a
    // pointer to the table.
    static TestAssets test_assets;
    AppBuilder builder;
    // Only the presence of the variable counts: setting it to 0 also turns off the single-instance
    // rule.
    if (!std::getenv("VELMORA_MULTI_INSTANCE")) {
        builder.single_instance([](AppHandle& app, std::vector<std::string> args, std::string cwd) {
            line("SECOND_START " + nlohmann::json({{"args", args}, {"cwd", cwd}}).dump());
            // The window may be gone by then, so the pointer is tested. The start has already been
            // printed, and failing to raise the window does not matter.
            if (auto* w = app.window("main")) {
                (void)w->unminimize();
                (void)w->set_focus();
            }
        });
    }
    builder.dialog().clipboard().updater().window_state(".window-state.json", velmora::framework::kWholeWindowState);
    builder.setup([](AppHandle& app) -> ErrorOr<void> {
        // Without a data folder the line is still printed, with nothing after SETUP, and the
        // set-up counts as successful.
        auto dir = app.app_data_dir();
        line("SETUP " + (dir ? dir->string() : std::string()));
        return {};
    });
    builder.invoke_handler(handle);
    AppContext context = generate_context(embedded_assets());
    // The overrides come after generate_context, whose values they replace, and before build,
    // which takes the context over. The endpoint replaces the whole list, so no built-in address
    // is asked.
    if (const char* endpoint = std::getenv("VELMORA_TEST_UPDATE_ENDPOINT")) context.updater.endpoints = {endpoint};
    if (const char* pubkey = std::getenv("VELMORA_TEST_UPDATE_PUBKEY")) context.updater.pubkey = pubkey;
    if (const char* id = std::getenv("VELMORA_TEST_IDENTIFIER")) context.identifier = id;
    if (test_page) {
        context.assets = &test_assets.table;
        // Relies on the generated context having at least one window.
        context.windows.front().url = "test.html";
    }
    auto app = std::move(builder).build(std::move(context));
    if (!app) {
        // Goes to standard error, so standard output carries nothing but the lines the tests read.
        std::fprintf(stderr, "Fenster konnte nicht starten: %s\n", app.error().message.c_str());
        return 101;
    }
    return app->run();
}
