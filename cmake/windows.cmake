# The dependencies of the Windows build, from the folder scripts/windows-deps.sh
# prepared (K7_WIN_DEPS): static OpenSSL, SQLCipher and GoogleTest cross-built from
# Debian's sources, and links to Debian's header-only libraries. Each is given the
# target name its Linux counterpart has, so the modules' build files serve both.
if(NOT K7_WIN_DEPS OR NOT EXISTS ${K7_WIN_DEPS}/artefacts.sha256)
  message(FATAL_ERROR "K7_WIN_DEPS must name the folder scripts/windows-deps.sh printed")
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

set(OPENSSL_ROOT_DIR ${K7_WIN_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# Static libcrypto needs the Windows libraries it calls.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

add_library(k7_win_sqlcipher STATIC IMPORTED GLOBAL)
set_target_properties(k7_win_sqlcipher PROPERTIES
  IMPORTED_LOCATION ${K7_WIN_DEPS}/lib/libsqlcipher.a
  INTERFACE_INCLUDE_DIRECTORIES ${K7_WIN_DEPS}/include
  INTERFACE_COMPILE_DEFINITIONS SQLITE_HAS_CODEC
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
add_library(PkgConfig::SQLCIPHER ALIAS k7_win_sqlcipher)

# Header-only libraries, seen through a folder of links so that /usr/include (Linux's
# C library) stays out of the cross compiler's search.
add_library(k7_win_headers INTERFACE)
target_include_directories(k7_win_headers SYSTEM INTERFACE ${K7_WIN_DEPS}/headers)
add_library(fmt_header_only INTERFACE)
target_compile_definitions(fmt_header_only INTERFACE FMT_HEADER_ONLY)
target_link_libraries(fmt_header_only INTERFACE k7_win_headers)
add_library(fmt::fmt ALIAS fmt_header_only)
add_library(nlohmann_json::nlohmann_json ALIAS k7_win_headers)
add_library(CLI11::CLI11 ALIAS k7_win_headers)
add_library(k7_win_boost INTERFACE)
# Asio's sockets live in Winsock.
target_link_libraries(k7_win_boost INTERFACE k7_win_headers ws2_32 mswsock)
add_library(Boost::headers ALIAS k7_win_boost)

set(GTest_DIR ${K7_WIN_DEPS}/lib/cmake/GTest)
find_package(GTest CONFIG REQUIRED)
