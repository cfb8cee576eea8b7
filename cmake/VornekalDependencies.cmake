# Every third-party dependency comes from a Debian package (installed by scripts/setup).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Protobuf REQUIRED)
# gRPC's package creates the re2::re2 target it links only while re2_FOUND is unset, and
# pkg_check_modules(re2) caches that variable: on a second configure the target would be missing.
pkg_check_modules(re2 REQUIRED IMPORTED_TARGET re2)
if(NOT TARGET re2::re2)
  add_library(re2::re2 INTERFACE IMPORTED)
  target_link_libraries(re2::re2 INTERFACE PkgConfig::re2)
endif()
find_package(gRPC CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(libsodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(brotli REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(cares REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(uuid REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(icu REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(gtk REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(webkit REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# GModule's flags export every symbol of the executable, for programs that look their own
# functions up by name (GtkBuilder's signal connection); nothing here does. Exported, the
# application's eight thousand symbols would be in every library's symbol lookup at start and
# their names resident in memory.
foreach(target PkgConfig::gtk PkgConfig::webkit)
  get_target_property(options ${target} INTERFACE_LINK_OPTIONS)
  if(options)
    list(REMOVE_ITEM options "-Wl,--export-dynamic")
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_OPTIONS "${options}")
  endif()
endforeach()
# WebKit loads a speech voice (flite's "cmu_time_awb") whose data holds some thirty thousand
# references to its own symbols. The loader looks each up from the head of the process's library
# list, which gRPC, OpenSSL and the rest make long: a fifth of the time from exec to main. Named
# first among an executable's libraries, the voice answers each lookup at once.
find_library(VK_WEBKIT_SPEECH_VOICE NAMES libflite_cmu_time_awb.so.1)
if(VK_WEBKIT_SPEECH_VOICE)
  set_property(TARGET PkgConfig::webkit APPEND PROPERTY INTERFACE_LINK_OPTIONS
               "LINKER:--push-state,--no-as-needed" "${VK_WEBKIT_SPEECH_VOICE}" "LINKER:--pop-state")
endif()

# Standalone Asio is header-only.
if(NOT TARGET asio::asio)
  add_library(asio::asio INTERFACE IMPORTED)
  # Asio picks aligned_alloc/free or operator new/delete for its recycled frames by a macro of
  # the standard library that is only defined when a standard header came first, so translation
  # units could disagree and free with one what the other allocated. One choice for all.
  target_compile_definitions(asio::asio INTERFACE ASIO_NO_DEPRECATED ASIO_STANDALONE ASIO_DISABLE_STD_ALIGNED_ALLOC)
  target_link_libraries(asio::asio INTERFACE Threads::Threads)
  # Asio looks for clang's coroutines only beside libc++; with libstdc++ it must be told.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_definitions(asio::asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
  endif()
endif()
