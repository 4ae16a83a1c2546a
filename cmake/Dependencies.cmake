# Every dependency is a Debian package installed by scripts/setup-deps.
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET
  xcb xcb-shm xcb-damage xcb-xfixes xcb-randr xcb-xtest xcb-xkb xkbcommon xkbcommon-x11)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)

# libyuv ships neither a pkg-config nor a CMake file.
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(ovane_libyuv INTERFACE)
target_include_directories(ovane_libyuv SYSTEM INTERFACE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(ovane_libyuv INTERFACE ${LIBYUV_LIBRARY})

# Decoding in tests, benchmarks and the development viewer (never in the agent).
pkg_check_modules(AV REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)

# The GNOME Wayland backend (the compositor's remote-desktop service over sd-bus, PipeWire for
# the picture); built when both are present.
pkg_check_modules(SYSTEMD IMPORTED_TARGET libsystemd)
pkg_check_modules(PIPEWIRE IMPORTED_TARGET libpipewire-0.3)
if(SYSTEMD_FOUND AND PIPEWIRE_FOUND)
  set(OVANE_WITH_GNOME ON)
else()
  set(OVANE_WITH_GNOME OFF)
  message(STATUS "GNOME Wayland backend left out (libsystemd-dev, libpipewire-0.3-dev)")
endif()
