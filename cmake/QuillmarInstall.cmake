# What `cmake --install build --prefix P` puts in P:
#   bin/quillmar, bin/quillmar-costs
#   lib/libquillmar.so* and include/quillmar/ (the C++ API, with version.h)
#   lib/cmake/Quillmar/ (find_package(Quillmar) and the target Quillmar::quillmar)
#   lib/quillmar/libquillmar_image.so (found from bin/ as ../lib/quillmar/)
#   lib/pkgconfig/quillmar.pc (pkg-config --cflags --libs quillmar)
#   lib/python3/dist-packages/quillmar/ (the Python package)
#   share/man/man1/quillmar.1, quillmar-costs.1 (the manual pages)
#   share/doc/quillmar/README.md, LICENSE, CHANGELOG.md
# Nothing installed refers to the build folder: every installed executable
# and module finds libquillmar.so through a run path relative to $ORIGIN,
# so the tree works wherever it is moved or copied.
#
# The image module and the Python package are optional parts: a build that
# made only the tools (scripts/demo.sh) installs without them, with a note.
include(CMakePackageConfigHelpers)

file(RELATIVE_PATH bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(quillmar quillmar-costs PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
set_target_properties(quillmar_image PROPERTIES INSTALL_RPATH "$ORIGIN/../../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS quillmar quillmar-costs RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quillmar_image LIBRARY DESTINATION lib/quillmar OPTIONAL)

# Says which optional part was not built, and how to build everything.
function(quillmar_install_note target what)
  install(CODE "if(NOT EXISTS \"$<TARGET_FILE:${target}>\")
  message(STATUS \"Not installing ${what}: it was not built (cmake --build build builds everything)\")
endif()")
endfunction()
quillmar_install_note(quillmar_image "the image module lib/quillmar/libquillmar_image.so")
# quillmar-costs links the internal targets, not libquillmar.so (one worker
# pool in the process), but the installed tree holds the library beside the
# tools: building the tools builds it too, so that an install right after
# scripts/demo.sh has it. An order only; the tool does not need it to run.
add_dependencies(quillmar-costs quillmar_lib)
install(TARGETS quillmar_lib EXPORT QuillmarTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/library/include/quillmar DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${QUILLMAR_GENERATED_INCLUDE_DIR}/quillmar/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillmar)

# pkg-config: g++ app.cpp $(pkg-config --cflags --libs quillmar)
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pc_to_prefix /${pc_dir} /)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quillmar.pc.in ${PROJECT_BINARY_DIR}/quillmar.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quillmar.pc DESTINATION ${pc_dir})

set(QUILLMAR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quillmar)
install(EXPORT QuillmarTargets NAMESPACE Quillmar:: DESTINATION ${QUILLMAR_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuillmarConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuillmarConfig.cmake INSTALL_DESTINATION ${QUILLMAR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuillmarConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuillmarConfig.cmake ${PROJECT_BINARY_DIR}/QuillmarConfigVersion.cmake
  DESTINATION ${QUILLMAR_CMAKE_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/doc/man/quillmar.1 ${PROJECT_SOURCE_DIR}/doc/man/quillmar-costs.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
