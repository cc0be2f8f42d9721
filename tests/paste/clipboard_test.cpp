// The clipboard readers against a real X clipboard: another program (xclip) owns the
// CLIPBOARD selection on a private Xvfb, as a file manager or a screenshot tool would.
#include <gtest/gtest.h>  // ahead of GTK and Xlib

#include <gtk/gtk.h>
#include <pwd.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <velmora/paste/clipboard_readers.h>
#include <velmora/platform/clipboard.h>

#include "png_check.h"
#include "scratch_dir.h"
#include "sshd_fixture.h"
#include "velmora_process.h"
#include "window_test_env.h"

extern char** environ;

namespace velmora::paste {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// xclip serving one target of the CLIPBOARD selection until it is stopped.
class ClipboardOwner {
public:
    ClipboardOwner(const std::string& target, const fs::path& content) {
        std::vector<std::string> args{"xclip", "-quiet", "-selection", "clipboard",
                                      "-t",    target,   "-i",         content.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // -quiet keeps it in the foreground, where it reports each request; those lines go.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (::posix_spawnp(&pid_, "xclip", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ClipboardOwner() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// Runs the GTK main context until `done` holds (a guard, not a measurement).
template <typename Pred>
bool pump_until(Pred done, std::chrono::milliseconds guard = 20s) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::vector<fs::path> files_now() {
    std::optional<std::vector<fs::path>> answer;
    platform::request_clipboard_files([&](std::vector<fs::path> paths) { answer = std::move(paths); });
    EXPECT_TRUE(pump_until([&] { return answer.has_value(); }));
    return answer.value_or(std::vector<fs::path>{});
}

ErrorOr<platform::ClipboardImage> image_now() {
    std::optional<ErrorOr<platform::ClipboardImage>> answer;
    platform::request_clipboard_image([&](ErrorOr<platform::ClipboardImage> image) { answer = std::move(image); });
    EXPECT_TRUE(pump_until([&] { return answer.has_value(); }));
    return answer.value_or(fail("no answer"));
}

// The owner serves the selection a moment after it starts; ask until `ready` holds.
template <typename Read, typename Ready>
auto read_when_served(Read read, Ready ready) {
    auto value = read();
    for (int i = 0; i < 100 && !ready(value); ++i) {
        std::this_thread::sleep_for(50ms);
        value = read();
    }
    return value;
}

class Clipboard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(velmora::test::start_private_xvfb());
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    velmora::testing::ScratchDir scratch{"velmora-clipboard"};

    fs::path write(const std::string& name, const std::string& bytes) {
        const auto p = scratch.path() / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

// An RGBA image with transparent and half-transparent pixels, as a PNG written by libpng's
// own simple writer (not by the encoder under test).
std::pair<platform::ClipboardImage, std::string> screenshot() {
    platform::ClipboardImage image{23, 11, {}};
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t alpha = x < 5 ? 0 : (x < 10 ? 128 : 255);
            image.rgba.insert(image.rgba.end(), {std::uint8_t(x * 11), std::uint8_t(y * 23), 200, alpha});
        }
    png_image info{};
    info.version = PNG_IMAGE_VERSION;
    info.width = image.width;
    info.height = image.height;
    info.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&info, nullptr, &size, 0, image.rgba.data(), 0, nullptr);
    std::string png(size, '\0');
    png_image_write_to_memory(&info, png.data(), &size, 0, image.rgba.data(), 0, nullptr);
    png.resize(size);
    return {image, png};
}

TEST_F(Clipboard, AFileListIsReadInOrderWithOnlyLocalFiles) {
    const auto list = write("list",
                            "file:///srv/b%20c.txt\r\nhttp://example.com/a\r\nfile:///srv/a.txt\r\n"
                            "file://elsewhere/x\r\nfile:///srv/%C3%BC.png\r\n");
    ClipboardOwner owner("text/uri-list", list);
    ASSERT_TRUE(owner.started());
    auto paths = read_when_served(files_now, [](const auto& v) { return !v.empty(); });
    EXPECT_EQ(paths, (std::vector<fs::path>{"/srv/b c.txt", "/srv/a.txt", "/srv/\xC3\xBC.png"}));
    // The same list through the reader the command runs.
    auto through = read_clipboard_files(files_now);
    EXPECT_EQ(through, paths);
    // A file list is no image.
    EXPECT_FALSE(image_now());
}

TEST_F(Clipboard, TextIsNeitherAFileListNorAnImage) {
    // xclip hands its one content out for whatever target is asked for, so the text is one
    // that is neither a URI list nor an image in any format.
    ClipboardOwner owner("UTF8_STRING", write("text", "just some words\n"));
    ASSERT_TRUE(owner.started());
    // Wait until the text is served, then look for files and an image.
    std::optional<std::string> text;
    for (int i = 0; i < 100 && !text; ++i) {
        gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (t) text = t;
        g_free(t);
        if (!text) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(text);
    EXPECT_TRUE(files_now().empty());
    EXPECT_FALSE(image_now());
    auto png = read_clipboard_png(image_now);
    ASSERT_TRUE(png);
    EXPECT_FALSE(*png);
}

TEST_F(Clipboard, AnImageBecomesAPngWithTheSamePixelsAndAlpha) {
    auto [image, source] = screenshot();
    ClipboardOwner owner("image/png", write("shot.png", source));
    ASSERT_TRUE(owner.started());
    auto read = read_when_served(image_now, [](const auto& v) { return v.has_value(); });
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->width, image.width);
    EXPECT_EQ(read->height, image.height);
    EXPECT_EQ(read->rgba, image.rgba);

    auto png = read_clipboard_png(image_now);
    ASSERT_TRUE(png) << png.error().message;
    ASSERT_TRUE(*png);
    auto layout = testing::png_layout(**png);
    ASSERT_TRUE(layout);
    EXPECT_EQ(testing::folded(layout->chunks), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_EQ(layout->colour_type, 6);
    EXPECT_EQ(layout->bit_depth, 8);
    EXPECT_EQ(layout->width, image.width);
    EXPECT_EQ(layout->height, image.height);
    auto pixels = testing::decode_rgba(**png);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(*pixels, image.rgba);
}

// The program's own command under its loopback host: the first clipboard read opens the
// display there.
TEST_F(Clipboard, TheProgramListsTheCopiedFiles) {
    const auto list = write("list", "file:///srv/one\nfile:///srv/two%20x\n");
    ClipboardOwner owner("text/uri-list", list);
    ASSERT_TRUE(owner.started());
    ASSERT_FALSE(read_when_served(files_now, [](const auto& v) { return !v.empty(); }).empty());
    auto app = velmora::testing::VelmoraProcess::start();
    ASSERT_TRUE(app) << velmora::testing::VelmoraProcess::last_error();
    auto files = app->call("clipboard_files");
    ASSERT_TRUE(files.ok) << files.value;
    EXPECT_EQ(files.value, nlohmann::json::array({"/srv/one", "/srv/two x"}));
    // A path that is not UTF-8 cannot be sent: the JSON writer's text instead of a list.
    {
        ClipboardOwner bytes("text/uri-list", write("bad", "file:///srv/ok\nfile:///srv/%FF\n"));
        ASSERT_TRUE(bytes.started());
        ASSERT_EQ(read_when_served(files_now, [](const auto& v) { return v.size() == 2 && v[0] == "/srv/ok"; }).size(),
                  2u);
        auto bad = app->call("clipboard_files");
        EXPECT_FALSE(bad.ok);
        EXPECT_NE(bad.value.get<std::string>().find("invalid UTF-8 byte"), std::string::npos) << bad.value;
    }
    ClipboardOwner again("text/uri-list", list);
    ASSERT_TRUE(again.started());
    ASSERT_EQ(read_when_served(files_now, [](const auto& v) { return v.size() == 2 && v[0] == "/srv/one"; }).size(),
              2u);
    // No image on the clipboard: paste_image answers null before it looks at the connection.
    auto none = app->call(
        "paste_image",
        {{"id", 0}, {"transfer", 1}, {"dir", "~"}, {"name", "bild.png"}, {"onProgress", "__channel__:1"}});
    ASSERT_TRUE(none.ok) << none.value;
    EXPECT_EQ(none.value, nullptr);
}

// The image on the clipboard pasted into a remote folder by the program: a PNG of the same
// pixels and alpha on the server, under the name the page chose, and a second paste gets
// the next free name.
TEST_F(Clipboard, TheProgramPastesTheImageIntoARemoteFolder) {
    using velmora::testing::SshdServer;
    auto sshd = SshdServer::start();
    ASSERT_TRUE(sshd) << SshdServer::last_error();
    const auto key = sshd->make_client_key("id_clip", "");
    const auto ssh_dir = sshd->dir() / "client-ssh";
    fs::create_directories(ssh_dir);
    fs::permissions(scratch.path(), fs::perms(0755));
    const auto remote = fs::canonical(scratch.path()) / "remote";
    fs::create_directory(remote);
    auto* pw = ::getpwnam(SshdServer::key_user().c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(remote.c_str(), pw->pw_uid, pw->pw_gid), 0);

    auto [image, source] = screenshot();
    ClipboardOwner owner("image/png", write("shot.png", source));
    ASSERT_TRUE(owner.started());
    ASSERT_TRUE(read_when_served(image_now, [](const auto& v) { return v.has_value(); }));

    velmora::testing::VelmoraProcess::Options options;
    options.env = {{"VELMORA_SSH_DIR", ssh_dir.string()}};
    auto app = velmora::testing::VelmoraProcess::start(std::move(options));
    ASSERT_TRUE(app) << velmora::testing::VelmoraProcess::last_error();
    const nlohmann::json args = {
        {"id", 0}, {"transfer", 1}, {"dir", remote.string()}, {"name", "bild-1.png"}, {"onProgress", "__channel__:1"}};
    // An image but no connection: the lookup's text.
    EXPECT_EQ(app->call("paste_image", args).value, "Die Verbindung besteht nicht mehr.");

    nlohmann::json host = {{"name", "fixture"},
                           {"address", "127.0.0.1"},
                           {"port", sshd->port()},
                           {"user", SshdServer::key_user()},
                           {"key_path", key.string()}};
    auto connected = app->call("ssh_connect", {{"host", host},
                                               {"remember", false},
                                               {"cols", 80},
                                               {"rows", 24},
                                               {"onData", "__channel__:9"},
                                               {"trust", sshd->host_fingerprint()}});
    ASSERT_TRUE(connected.ok) << connected.value;
    auto with_id = args;
    with_id["id"] = connected.value;
    auto first = app->call("paste_image", with_id);
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value, (remote / "bild-1.png").string());
    with_id["transfer"] = 2;
    auto second = app->call("paste_image", with_id);
    ASSERT_TRUE(second.ok) << second.value;
    EXPECT_EQ(second.value, (remote / "bild-1-2.png").string());

    const std::string png = velmora::testing::read_file(remote / "bild-1.png");
    auto layout = testing::png_layout(png);
    ASSERT_TRUE(layout);
    EXPECT_EQ(testing::folded(layout->chunks), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_EQ(layout->colour_type, 6);
    auto pixels = testing::decode_rgba(png);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(*pixels, image.rgba);
    EXPECT_EQ(velmora::testing::read_file(remote / "bild-1-2.png"), png);
}

}  // namespace
}  // namespace velmora::paste
