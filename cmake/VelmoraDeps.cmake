# System libraries from Debian 12, imported once for all targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)

# Asio is header-only in Debian (libasio-dev), used without Boost.
#
# ASIO_HAS_STD_ALIGNED_ALLOC: Asio 1.22 decides between aligned_alloc/free and operator
# new/delete for the blocks it recycles by testing a macro of libstdc++'s configuration
# header, which is not yet included when an Asio header comes first in a file. Files then
# disagree, the linker keeps one copy of each inline function, and blocks allocated one
# way are freed the other (AddressSanitizer: alloc-dealloc-mismatch). Said once for every
# file, all of them use aligned_alloc and free.
add_library(velmora_asio INTERFACE)
target_compile_definitions(velmora_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(velmora_asio INTERFACE Threads::Threads)
