// Writes the synthetic model for the page's end-to-end tests, which run in node and cannot
// make one themselves: `velmora_synthetic_model <file> <bytes>` writes the small model that
// says " Hallo Welt", its vocabulary padded so that the file has exactly <bytes> bytes (the
// catalogue size of the model it stands in for). Exit status 0 on success.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "synthetic_model.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velmora_synthetic_model <file> <bytes>\n");
        return 2;
    }
    const auto bytes = std::strtoull(argv[2], nullptr, 10);
    using namespace velmora::test;
    if (!write_synthetic_model(argv[1], ModelDims{}, Script{}, bytes)) {
        std::fprintf(stderr, "could not write %s with %s bytes\n", argv[1], argv[2]);
        return 1;
    }
    return 0;
}
