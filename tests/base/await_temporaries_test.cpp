// The await rule of velmora/base/deadline.h, shown on the compiler that builds us.
//
// g++ 12 destroys the members of an aggregate temporary (a closure with captures, also one
// turned into a std::function on the way, a struct without constructors initialised with
// braces, or such a struct as a default argument `= {}`) twice when the temporary is made in a full-expression that
// contains co_await: once with the whole object, once more member by member. The forms the rule prescribes are run here
// and must destroy every object exactly once; the faulty form is undefined behaviour, so it runs in a program of its
// own (await_temporary_probe), whose count this test checks, and, in the sanitizer build, whose double free
// AddressSanitizer must report.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "await_lives.h"

namespace velmora {
namespace {

using namespace await_lives;

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
constexpr bool kCompilerHasTheFault = true;
#else
constexpr bool kCompilerHasTheFault = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// The prescribed forms, each with a value that has a destructor: the aggregate is named
// before the statement that awaits, or what is made inside the awaiting statement is not
// an aggregate.
template <typename V>
asio::awaitable<void> closure_named_first() {
    V value = sample<V>();
    auto fn = [value] { return static_cast<int>(sizeof value); };
    auto same = fn;
    int r = co_await take_callable(std::move(fn));
    // Turned into a std::function parameter: the std::function is a temporary of the
    // awaiting statement, the closure is not.
    r += co_await take_function(std::move(same));
    (void)r;
}

template <typename V>
asio::awaitable<void> struct_named_first() {
    Box<V> box{sample<V>()};
    int r = co_await take_box(std::move(box));
    (void)r;
}

template <typename V>
asio::awaitable<void> default_argument_given_named() {
    Box<V> box;
    int r = co_await take_default_box<V>(1, std::move(box));
    (void)r;
}

template <typename V>
asio::awaitable<void> awaitable_named_first() {
    // The aggregate is a temporary, but of a statement without co_await.
    V value = sample<V>();
    auto op = take_box(Box<V>{value});
    int r = co_await std::move(op);
    (void)r;
}

template <typename V>
asio::awaitable<void> class_temporaries_in_the_await() {
    // Temporaries of classes with constructors (the value itself, a call's result, the
    // awaitable) need no name.
    int r = co_await take_value(sample<V>());
    r += co_await take_box(make_box<V>());
    (void)r;
}

template <typename V>
std::array<std::pair<const char*, asio::awaitable<void> (*)()>, 5> safe_forms() {
    return {{{"closure named first", &closure_named_first<V>},
             {"struct named first", &struct_named_first<V>},
             {"default argument given named", &default_argument_given_named<V>},
             {"awaitable named first", &awaitable_named_first<V>},
             {"class temporaries in the await", &class_temporaries_in_the_await<V>}}};
}

TEST(AwaitTemporaries, ThePrescribedFormsDestroyEveryObjectOnce) {
    for (const auto& [name, form] : safe_forms<Tracked>()) {
        reset();
        run_to_end(form());
        EXPECT_EQ(count.destroyed_dead, 0) << name;
        EXPECT_EQ(count.destroyed, count.constructed) << name;
        EXPECT_TRUE(alive.empty()) << name;
    }
    // With heap strings inside: a second destruction would be a double free, which the
    // sanitizer build reports and stops on.
    for (const auto& [name, form] : safe_forms<std::string>()) {
        SCOPED_TRACE(name);
        run_to_end(form());
    }
}

struct ProbeRun {
    int status = -1;     // exit status, or -1 when it did not exit normally (killed, aborted)
    std::string output;  // standard output and error
};

ProbeRun probe(const std::string& mode, const std::string& form) {
    // The sanitizer's report goes to the probe's standard error, read here, not into the
    // report files of the sanitizer run (scripts/sanitize.sh), where it would fail the run.
    const std::string command = "ASAN_OPTIONS=\"$ASAN_OPTIONS:log_path=stderr\" " + std::string(VELMORA_AWAIT_PROBE) +
                                " " + mode + " " + form + " 2>&1";
    ProbeRun run;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return run;
    std::array<char, 4096> chunk;
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), p)) run.output.append(chunk.data(), n);
    const int w = ::pclose(p);
    if (w != -1 && WIFEXITED(w)) run.status = WEXITSTATUS(w);
    return run;
}

constexpr const char* kFaultyForms[] = {"lambda", "function", "braces", "default"};

TEST(AwaitTemporaries, TheFaultyFormDestroysTheTemporaryTwiceOnGcc12) {
    // With the fault the value inside the temporary is destroyed once more after it is
    // dead: one destruction more than constructions. (How many copies are made on the way
    // is the compiler's choice and not checked.)
    const int extra = kCompilerHasTheFault ? 1 : 0;
    for (const char* form : kFaultyForms) {
        const ProbeRun run = probe("count", form);
        ASSERT_EQ(run.status, 0) << form << ": " << run.output;
        Count c;
        ASSERT_EQ(std::sscanf(run.output.c_str(), "constructed=%d destroyed=%d destroyed_dead=%d", &c.constructed,
                              &c.destroyed, &c.destroyed_dead),
                  3)
            << form << ": " << run.output;
        EXPECT_EQ(c.destroyed_dead, extra) << form << ": " << run.output;
        EXPECT_EQ(c.destroyed - c.constructed, extra) << form << ": " << run.output;
    }
}

TEST(AwaitTemporaries, TheSanitizerReportsTheFaultyFormAsADoubleFree) {
    if (!kAddressSanitizer) GTEST_SKIP() << "the double free is only caught in the sanitizer build";
    for (const char* form : kFaultyForms) {
        const ProbeRun run = probe("heap", form);
        if (kCompilerHasTheFault) {
            EXPECT_NE(run.status, 0) << form;
            EXPECT_NE(run.output.find("AddressSanitizer: attempting double-free"), std::string::npos)
                << form << ": " << run.output;
        } else {
            EXPECT_EQ(run.status, 0) << form << ": " << run.output;
        }
    }
}

}  // namespace
}  // namespace velmora
