# The Debian package of the program: the executable, its icons and a desktop entry.

include(GNUInstallDirs)

install(TARGETS velkor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/velkor.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 32x32 128x128)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME velkor.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/128x128@2x.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME velkor.png)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Orbelint")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Connect to your Nao Robot")
set(CPACK_PACKAGE_CONTACT "Orbelint")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_INSTALL_DIRECTORY velkor)
include(CPack)
