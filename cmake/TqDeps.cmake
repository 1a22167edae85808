# Third-party dependencies. System packages come from scripts/packages.txt; whisper.cpp and
# ONNX Runtime prefer a system install and fall back to the pinned builds in TARNQUILL_DEPS.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(GTKWEB REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(KEYBINDER IMPORTED_TARGET keybinder-3.0)
pkg_check_modules(LIBNOTIFY IMPORTED_TARGET libnotify)
pkg_check_modules(EBOOK IMPORTED_TARGET libebook-1.2)
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)

# whisper.cpp (+ ggml)
find_package(whisper QUIET)
if(NOT whisper_FOUND)
  set(_wh "${TARNQUILL_DEPS}/whisper-1.9.1/install")
  find_package(OpenMP REQUIRED)
  list(PREPEND CMAKE_PREFIX_PATH "${_wh}")
  find_package(whisper REQUIRED CONFIG)
endif()
if(NOT TARGET tq_whisper)
  add_library(tq_whisper INTERFACE)
  target_link_libraries(tq_whisper INTERFACE whisper)
endif()

# ONNX Runtime: the C API through an imported shared library.
find_library(ORT_LIB NAMES onnxruntime libonnxruntime.so.1
  HINTS "${TARNQUILL_DEPS}/onnxruntime-1.31.1/lib")
find_path(ORT_INCLUDE onnxruntime_c_api.h
  HINTS "${TARNQUILL_DEPS}/onnxruntime-1.31.1/include" PATH_SUFFIXES onnxruntime)
if(NOT ORT_LIB OR NOT ORT_INCLUDE)
  message(FATAL_ERROR "ONNX Runtime not found: run scripts/setup")
endif()
add_library(tq_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(tq_onnxruntime PROPERTIES IMPORTED_LOCATION "${ORT_LIB}"
  INTERFACE_INCLUDE_DIRECTORIES "${ORT_INCLUDE}")
get_filename_component(ORT_LIB_DIR "${ORT_LIB}" DIRECTORY)
set(CMAKE_BUILD_RPATH "${ORT_LIB_DIR}")
set(CMAKE_INSTALL_RPATH "${ORT_LIB_DIR}")
