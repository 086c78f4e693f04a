# Every dependency comes from Debian's packages (scripts/install-deps), or vcpkg on Windows
# (vcpkg.json, the "windows-vcpkg" preset of CMakePresets.json; that build is not tested here).
# Where the two ship different CMake support, the vcpkg form is tried first.
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)

# libidn2: the URL Standard's domain-to-ASCII (UTS #46) for host names that are not ASCII.
find_path(IDN2_INCLUDE_DIR idn2.h REQUIRED)
find_library(IDN2_LIBRARY NAMES idn2 libidn2 REQUIRED)
add_library(idn2::idn2 INTERFACE IMPORTED)
target_include_directories(idn2::idn2 INTERFACE ${IDN2_INCLUDE_DIR})
target_link_libraries(idn2::idn2 INTERFACE ${IDN2_LIBRARY})

# Debian's standalone Asio ships no CMake package; vcpkg's names its target asio::asio too, so
# the header is looked up the same way for both and the target made here.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio::asio INTERFACE IMPORTED)
target_include_directories(asio::asio INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(asio::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio::asio INTERFACE Threads::Threads)
if(WIN32)
  target_compile_definitions(asio::asio INTERFACE _WIN32_WINNT=0x0A00)  # Windows 10
  target_link_libraries(asio::asio INTERFACE ws2_32 mswsock)
endif()

if(SORVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

if(SORVANE_BUILD_TESTS OR SORVANE_BUILD_BENCH)
  find_package(OpenSSL REQUIRED)
  # cpp-httplib serves the loopback test servers. vcpkg's is header-only with a CMake package.
  # Debian ships it split: the header declares, libcpp-httplib.so defines, built with the
  # options below (its cpp-httplib.pc), which must match.
  find_package(httplib CONFIG QUIET)
  if(httplib_FOUND)
    target_compile_definitions(httplib::httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
    target_link_libraries(httplib::httplib INTERFACE OpenSSL::SSL OpenSSL::Crypto)
  else()
    find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
    find_library(HTTPLIB_LIBRARY cpp-httplib REQUIRED)
    add_library(httplib::httplib INTERFACE IMPORTED)
    target_include_directories(httplib::httplib INTERFACE ${HTTPLIB_INCLUDE_DIR})
    target_compile_definitions(httplib::httplib INTERFACE
      CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
    target_link_libraries(httplib::httplib INTERFACE
      ${HTTPLIB_LIBRARY} OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  endif()
endif()
