# Install rules (cmake --install) and the Debian package (cpack -G DEB, see scripts/package).
#
#   bin/quillmark, bin/quillmark-cli
#   share/applications/quillmark.desktop
#   share/icons/hicolor/scalable/apps/quillmark.svg
#   share/mime/packages/quillmark.xml          (a type for DCX, missing from shared-mime-info)
#   share/man/man1/quillmark.1, quillmark-cli.1
#   share/doc/quillmark/README.md, copyright
include(GNUInstallDirs)

set(QM_DESKTOP_DIR ${CMAKE_CURRENT_SOURCE_DIR}/resources/desktop)
set(QM_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillmark)

# The window reports the project version with --version.
if(TARGET quillmark)
  target_compile_definitions(quillmark PRIVATE QM_VERSION="${PROJECT_VERSION}")
endif()

foreach(program quillmark quillmark-cli)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(TARGET quillmark)
  install(FILES ${QM_DESKTOP_DIR}/quillmark.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
  install(FILES ${QM_DESKTOP_DIR}/quillmark.svg
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
  install(FILES ${QM_DESKTOP_DIR}/quillmark-mime.xml DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/mime/packages
          RENAME quillmark.xml)
  install(FILES ${QM_DESKTOP_DIR}/quillmark.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
if(TARGET quillmark-cli)
  install(FILES ${QM_DESKTOP_DIR}/quillmark-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${QM_DESKTOP_DIR}/copyright DESTINATION ${QM_DOC_DIR})

# ---------------------------------------------------------------- Debian package
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillmark")
set(CPACK_PACKAGE_CONTACT "Quillmark developers <quillmark@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "batch tool for raster images, with a window and a command line")
set(CPACK_PACKAGE_DESCRIPTION
    "Quillmark opens a folder of photos or scans as checkable thumbnails, applies a negative\n"
    "or a grey conversion to every checked image at once and saves them back, or one by one\n"
    "under another name and format. quillmark-cli does the same batch work from a terminal\n"
    "or a script. It reads BMP, JPEG, PNG, GIF, TIFF, PCX/DCX, Targa, PBM/PGM/PPM, WBMP and\n"
    "ICO/CUR, and writes them and PostScript.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # quillmark_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps (package dpkg-dev) run on the programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The icon theme the icon goes into, and the MIME database that takes the DCX type.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "hicolor-icon-theme, shared-mime-info")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
