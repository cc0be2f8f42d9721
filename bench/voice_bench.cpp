// Transcription time: voice_transcribe through the served program (raw body over the
// loopback host, model already loaded) against whisper.cpp's own whisper-cli built from the
// same source, on the same synthetic model with the real "base" model's dimensions (same
// tensor shapes, scripted weights), the same samples (espeak-ng + sox) and the same thread
// count and decoding settings (greedy, best-of 1, no flash attention, non-speech tokens
// suppressed). The reference's figure is its own printed compute time (total minus load).
//   build*/bench/bench_voice [runs=3]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "speech.h"
#include "synthetic_model.h"
#include "velmora_process.h"
#include "velmora/voice/catalogue.h"
#include "velmora/voice/transcribe.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs a command line and returns its standard error and output together.
std::string run_capture(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        status = -1;
        return out;
    }
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    status = ::pclose(pipe);
    return out;
}

double timing(const std::string& log, const std::string& what) {
    std::smatch m;
    if (std::regex_search(log, m, std::regex(what + R"( time = +([0-9.]+) ms)"))) return std::stod(m[1]);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    testing::ScratchDir dir("velmora-bench-voice");
    const auto data = dir.path() / "data";
    const auto& base = voice::kModelCatalogue[0];
    const auto model = data / "models" / std::string(base.file);
    std::filesystem::create_directories(model.parent_path());

    const auto dims = test::base_dims();
    // Not a distilled layout: timestamps stay on, so the script starts with "<|0.00|>".
    test::Script script;
    script.first_position = 2;
    script.tokens = {test::kTimestampBegin, test::kScriptFirstToken, test::kScriptFirstToken + 1};
    if (!test::write_synthetic_model(model, dims, script, base.bytes)) {
        std::fprintf(stderr, "could not write the synthetic model at the catalogue size\n");
        return 1;
    }
    std::printf("model: synthetic, %llu bytes, %s\n", static_cast<unsigned long long>(base.bytes),
                test::describe(dims).c_str());

    const std::string text = "Hallo Welt, das ist ein Test der Spracherkennung mit einem längeren Satz.";
    const std::string bytes = test::spoken_bytes(dir.path(), text);
    if (bytes.empty()) {
        std::fprintf(stderr, "espeak-ng or sox failed\n");
        return 1;
    }
    const auto wav = dir.path() / "speech16k.wav";
    int status = 0;
    run_capture("sox '" + (dir.path() / "speech.wav").string() + "' -r 16000 -c 1 -b 16 '" + wav.string() + "'",
                status);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    const unsigned threads = voice::recognition_threads(online > 0 ? static_cast<unsigned>(online) : 0);
    std::printf("samples: %zu (%.2f s), threads: %u, runs: %d\n", bytes.size() / 4,
                static_cast<double>(bytes.size() / 4) / 16000.0, threads, runs);

    // The served program.
    testing::VelmoraProcess::Options options;
    options.env["VELMORA_DATA_DIR"] = data.string();
    auto app = testing::VelmoraProcess::start(options);
    if (!app) {
        std::fprintf(stderr, "the program did not start: %s\n", testing::VelmoraProcess::last_error().c_str());
        return 1;
    }
    const std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", "application/octet-stream"}, {"model", "base"}, {"lang", "de"}};
    auto warm = app->call_raw("voice_transcribe", bytes, headers, std::chrono::minutes(5));
    if (!warm.ok) {
        std::fprintf(stderr, "voice_transcribe failed: %s\n", warm.value.dump().c_str());
        return 1;
    }
    std::vector<double> ours;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        auto r = app->call_raw("voice_transcribe", bytes, headers, std::chrono::minutes(5));
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!r.ok) {
            std::fprintf(stderr, "voice_transcribe failed: %s\n", r.value.dump().c_str());
            return 1;
        }
    }
    std::printf("velmora text: %s\n", warm.value.dump().c_str());
    app->stop();

    // The reference: whisper-cli from the same source tree.
    const auto cli = testing::VelmoraProcess::built("bin/whisper-cli");
    std::vector<double> reference;
    std::string cli_text;
    for (int i = 0; i < runs; ++i) {
        const std::string command = "'" + cli.string() + "' -m '" + model.string() + "' -f '" + wav.string() + "' -t " +
                                    std::to_string(threads) + " -l de -bo 1 -bs 1 -nfa -sns";
        const std::string log = run_capture(command, status);
        const double total = timing(log, "total");
        const double load = timing(log, "load");
        if (status != 0 || total < 0 || load < 0) {
            std::fprintf(stderr, "whisper-cli failed (%d):\n%s\n", status, log.c_str());
            return 1;
        }
        reference.push_back(total - load);
        if (i == 0) {
            std::smatch m;
            if (std::regex_search(log, m, std::regex(R"(\]\s+(.*))"))) cli_text = m[1];
        }
    }
    std::printf("whisper-cli text: %s\n", cli_text.c_str());
    const double a = median(ours);
    const double b = median(reference);
    std::printf("voice_transcribe (served, raw body): %.1f ms median\n", a);
    std::printf("whisper-cli (compute, without load): %.1f ms median\n", b);
    std::printf("ratio velmora / whisper-cli: %.3f (target <= 1.05)\n", a / b);
    return 0;
}
