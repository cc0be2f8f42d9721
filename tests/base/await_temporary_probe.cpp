// Runs one await in the form g++ 12 compiles wrongly and reports what happened to the
// temporary, for await_temporaries_test.cpp. A program of its own because the form is
// undefined behaviour on that compiler: a destructor runs twice on one object.
//
//   await_temporary_probe count FORM   prints "constructed=N destroyed=M destroyed_dead=K"
//                                       for a Tracked value inside the temporary
//   await_temporary_probe heap FORM    the same form with a heap string inside; a second
//                                       destruction frees its buffer twice, which
//                                       AddressSanitizer reports and stops on
//
// FORM is one of
//   lambda   co_await take_callable([value] { ... })   a closure capturing the value
//   function co_await take_function([value] { ... })   the same closure, turned into the
//                                                       std::function parameter on the way
//   braces   co_await take_box(Box<V>{value})          a struct without constructors
//   default  co_await take_default_box<V>(1)           that struct as a default argument `= {}`
#include <cstdio>
#include <string>
#include <string_view>

#include "await_lives.h"

namespace {

using namespace velmora::await_lives;

template <typename V>
asio::awaitable<void> await_in_the_faulty_form(std::string_view form) {
    V value = sample<V>();
    if (form == "lambda") {
        int r = co_await take_callable([value] { return static_cast<int>(sizeof value); });
        (void)r;
    } else if (form == "function") {
        // The std::function has constructors, but the closure it is made from is still an
        // aggregate temporary of the awaiting statement.
        int r = co_await take_function([value] { return static_cast<int>(sizeof value); });
        (void)r;
    } else if (form == "braces") {
        int r = co_await take_box(Box<V>{value});
        (void)r;
    } else if (form == "default") {
        int r = co_await take_default_box<V>(1);
        (void)r;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s count|heap lambda|function|braces|default\n", argv[0]);
        return 2;
    }
    const std::string_view mode = argv[1];
    const std::string_view form = argv[2];
    if (form != "lambda" && form != "function" && form != "braces" && form != "default") return 2;
    if (mode == "count") {
        reset();
        run_to_end(await_in_the_faulty_form<Tracked>(form));
        std::printf("constructed=%d destroyed=%d destroyed_dead=%d\n", count.constructed, count.destroyed,
                    count.destroyed_dead);
        return 0;
    }
    if (mode == "heap") {
        run_to_end(await_in_the_faulty_form<std::string>(form));
        std::printf("ended\n");
        return 0;
    }
    return 2;
}
