#include <gtest/gtest.h>

#include "platform_test_util.h"
#include "velmora/base/hex.h"
#include "velmora/platform/file_digest.h"

namespace velmora::platform {
namespace {

using test::ScratchDir;
using test::spill;

// The FIPS 180-2 test vectors; the million bytes span several read chunks.
TEST(FileDigest, Sha256OfTheWholeContent) {
    ScratchDir scratch;
    struct Case {
        std::string content, digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        const auto file = scratch.path() / "content";
        spill(file, c.content);
        auto digest = sha256_file(file);
        ASSERT_TRUE(digest) << c.content.size();
        EXPECT_EQ(hex_lower(*digest), c.digest) << c.content.size();
    }
}

TEST(FileDigest, FailuresCarryTheirErrno) {
    ScratchDir scratch;
    EXPECT_EQ(sha256_file(scratch.path() / "missing").error(), ENOENT);
    EXPECT_EQ(sha256_file(scratch.path()).error(), EISDIR);
    spill(scratch.path() / "file", "x");
    EXPECT_EQ(sha256_file(scratch.path() / "file" / "below").error(), ENOTDIR);
}

}  // namespace
}  // namespace velmora::platform
