# Packages made with CPack from the install rules: the Debian package (DEB) and the tarball
# (TGZ). scripts/package builds them, with the MCP bundle, from a Release build.

set(SORVANE_PACKAGE_MAINTAINER "sorvane maintainers <maintainers@sorvane.example>"
    CACHE STRING "Maintainer named in the Debian package and its changelog.")

# Files that only the Debian package carries: the machine-readable copyright file and the
# changelog that Debian Policy asks for. They belong to their own component, left out of a
# plain `cmake --install` and of the tarball.
if(UNIX)
  configure_file(packaging/debian/changelog.in packaging/debian/changelog @ONLY)
  execute_process(
    COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/packaging/debian/changelog
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/debian/changelog.gz
    COMMAND_ERROR_IS_FATAL ANY)
  install(FILES packaging/debian/copyright ${PROJECT_BINARY_DIR}/packaging/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME sorvane)
set(CPACK_PACKAGE_VENDOR "The sorvane authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP server that asks a vision model about images")
set(CPACK_PACKAGE_DESCRIPTION
    "sorvane is a Model Context Protocol (MCP) server. An MCP client starts it
as a child process and speaks JSON-RPC 2.0 with it over standard input and
output. Its one tool, chat_to_image, takes a prompt and a list of images
(local files or http/https URLs), sends them in one request to an
OpenAI-compatible chat-completions service with a vision model, and returns
the model's answer.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_FILE_NAME sorvane-${PROJECT_VERSION}-linux-x86_64)
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 0)

set(CPACK_DEBIAN_PACKAGE_NAME sorvane)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SORVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps finds the libraries the binary links; libcurl and libidn2 are opened with dlopen
# on first use (sonames libcurl.so.4 and libidn2.so.0, which libcurl4 and libidn2-0 ship), so
# they are named here. 7.88 brings CURLU_PUNYCODE, the newest libcurl feature in use. The TLS
# trust store comes from ca-certificates.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88.0), libidn2-0 (>= 2.2.0)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

# The component list differs by generator: only the Debian package takes the debian component.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack-generator.cmake)

include(CPack)

# The MCP bundle's manifest, with the project version; scripts/package packs the bundle.
configure_file(packaging/mcpb/manifest.json.in packaging/mcpb/manifest.json @ONLY)
