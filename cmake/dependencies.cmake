# Every external library, found once. Targets link the imported targets, never raw flags.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
pkg_check_modules(TIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(OPENEXR REQUIRED IMPORTED_TARGET OpenEXR)
pkg_check_modules(PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo cairo)
pkg_check_modules(UMOCKDEV IMPORTED_TARGET umockdev-1.0)

# giflib ships no pkg-config file on Debian 12.
find_path(GIF_INCLUDE_DIR gif_lib.h REQUIRED)
find_library(GIF_LIBRARY gif REQUIRED)
add_library(norvo_giflib INTERFACE)
target_include_directories(norvo_giflib INTERFACE ${GIF_INCLUDE_DIR})
target_link_libraries(norvo_giflib INTERFACE ${GIF_LIBRARY})

# zint (barcodes and 2D codes for the virtual printer) ships no pkg-config file on Debian 12.
find_path(ZINT_INCLUDE_DIR zint.h REQUIRED)
find_library(ZINT_LIBRARY zint REQUIRED)
add_library(norvo_zint INTERFACE)
target_include_directories(norvo_zint INTERFACE ${ZINT_INCLUDE_DIR})
target_link_libraries(norvo_zint INTERFACE ${ZINT_LIBRARY})

# The CUPS client library (system printers): Debian 12's libcups2-dev ships no pkg-config file.
find_path(CUPS_INCLUDE_DIR cups/cups.h REQUIRED)
find_library(CUPS_LIBRARY cups REQUIRED)
add_library(norvo_cups INTERFACE)
target_include_directories(norvo_cups INTERFACE ${CUPS_INCLUDE_DIR})
target_link_libraries(norvo_cups INTERFACE ${CUPS_LIBRARY})

# qoi.h is a single header; its implementation is compiled in exactly one of our files.
find_path(QOI_INCLUDE_DIR qoi.h REQUIRED)

if(NORVO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(NORVO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
