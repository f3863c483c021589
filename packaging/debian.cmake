# The Debian package: the executables, a configuration file that sets no key, a
# systemd unit that runs as its own system user, and the maintainer scripts.
# Built by scripts/package (cpack -G DEB).

install(TARGETS vdiskd RUNTIME DESTINATION bin)
# The backup client ships in the same package once its target exists.
if(TARGET vdiskd-backup)
  install(TARGETS vdiskd-backup RUNTIME DESTINATION bin)
endif()

set(VDISKD_PACKAGING ${CMAKE_CURRENT_LIST_DIR})
install(FILES ${VDISKD_PACKAGING}/vdiskd.toml DESTINATION /etc/vdiskd PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${VDISKD_PACKAGING}/debian/vdiskd.service DESTINATION /lib/systemd/system)
install(FILES ${VDISKD_PACKAGING}/debian/vdiskd.sysusers DESTINATION lib/sysusers.d RENAME vdiskd.conf)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION share/doc/vdiskd)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vdiskd)
set(CPACK_PACKAGE_CONTACT "vdiskd developers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP service that lets backup agents read VHD and VHDX virtual disks")
set(CPACK_PACKAGE_DESCRIPTION "vdiskd reports a virtual disk's size and parent, switches and queries its change\ntracking, lists the ranges changed since a change-tracking id, and serves the\nraw guest bytes of chosen ranges, to a remote backup agent that holds the key.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${VDISKD_PACKAGING}/debian/conffiles
  ${VDISKD_PACKAGING}/debian/postinst
  ${VDISKD_PACKAGING}/debian/prerm
  ${VDISKD_PACKAGING}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
