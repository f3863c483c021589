# The Windows zip: vdiskd.exe, the sample vdiskd.toml (it sets no key), INSTALL.txt with the
# service registration, LICENSE.txt (vdiskd's own licence, Apache-2.0) and THIRD-PARTY-NOTICES.txt
# with the licences of the libraries and the runtime inside vdiskd.exe (made by
# scripts/build-windows), in one folder. Built with the executable.

set(VDISKD_ZIP_NAME vdiskd-${PROJECT_VERSION}-windows-x64)
set(VDISKD_PACKAGING ${CMAKE_CURRENT_LIST_DIR})
set(stage ${CMAKE_CURRENT_BINARY_DIR}/zip/${VDISKD_ZIP_NAME})
set(zip ${CMAKE_CURRENT_BINARY_DIR}/${VDISKD_ZIP_NAME}.zip)
set(notices ${VDISKD_WINDOWS_DEPS}/THIRD-PARTY-NOTICES.txt)
set(licence ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/zip)
add_custom_command(OUTPUT ${zip}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
  COMMAND ${CMAKE_STRIP} -o ${stage}/vdiskd.exe $<TARGET_FILE:vdiskd>
  COMMAND ${CMAKE_COMMAND} -E copy ${VDISKD_PACKAGING}/vdiskd.toml ${VDISKD_PACKAGING}/windows/INSTALL.txt ${notices} ${stage}
  COMMAND ${CMAKE_COMMAND} -E copy ${licence} ${stage}/LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -E rm -f ${zip}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip ${VDISKD_ZIP_NAME}
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/zip
  DEPENDS vdiskd ${VDISKD_PACKAGING}/vdiskd.toml ${VDISKD_PACKAGING}/windows/INSTALL.txt ${notices} ${licence}
  VERBATIM)
add_custom_target(windows_zip ALL DEPENDS ${zip})
