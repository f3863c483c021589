# The Debian package: the executables and their manual pages, a configuration file that sets no
# key, a systemd unit that runs as its own system user, the maintainer scripts, and the files
# Debian asks of every package (copyright, changelog.Debian.gz, the lintian overrides).
# Built by scripts/package (cpack -G DEB, with VDISKD_MAN_PAGES=ON).

install(TARGETS vdiskd RUNTIME DESTINATION bin)
# The backup client ships in the same package once its target exists.
if(TARGET vdiskd-backup)
  install(TARGETS vdiskd-backup RUNTIME DESTINATION bin)
endif()

set(VDISKD_PACKAGING ${CMAKE_CURRENT_LIST_DIR})
set(VDISKD_MAINTAINER "vdiskd maintainers <maintainers@users.noreply.c-seed-85cb5d2f.example>" CACHE STRING
    "The package's Maintainer and the signature of its changelog: the project's address")
set(VDISKD_PACKAGE_RELEASE 1 CACHE STRING "The Debian revision after the project's version")
set(VDISKD_DEBIAN_VERSION ${PROJECT_VERSION}-${VDISKD_PACKAGE_RELEASE})
set(doc share/doc/vdiskd)
set(generated ${CMAKE_CURRENT_BINARY_DIR}/debian)

install(FILES ${VDISKD_PACKAGING}/vdiskd.toml DESTINATION /etc/vdiskd PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${VDISKD_PACKAGING}/debian/vdiskd.service DESTINATION /lib/systemd/system)
install(FILES ${VDISKD_PACKAGING}/debian/vdiskd.sysusers DESTINATION lib/sysusers.d RENAME vdiskd.conf)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${VDISKD_PACKAGING}/debian/copyright DESTINATION ${doc})
install(FILES ${VDISKD_PACKAGING}/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME vdiskd)

# changelog.Debian.gz: its entry names the package's version and maintainer; SOURCE_DATE_EPOCH,
# when set, fixes its date.
string(TIMESTAMP VDISKD_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${VDISKD_PACKAGING}/debian/changelog.in ${generated}/changelog.Debian @ONLY)
find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${generated}/changelog.Debian.gz
  COMMAND ${GZIP} -9nkf ${generated}/changelog.Debian
  DEPENDS ${generated}/changelog.Debian
  VERBATIM)
set(package_files ${generated}/changelog.Debian.gz)
install(FILES ${generated}/changelog.Debian.gz DESTINATION ${doc})

# The manual pages are made by help2man from the built programs' own --help and --version, so
# they say what the programs say; a .h2m file beside the unit adds what only the package knows.
option(VDISKD_MAN_PAGES "Make and install the manual pages (help2man)" OFF)
if(VDISKD_MAN_PAGES)
  find_program(HELP2MAN help2man REQUIRED)
  function(vdiskd_man_page program section summary)
    set(page ${generated}/${program}.${section})
    set(include ${VDISKD_PACKAGING}/debian/${program}.h2m)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${HELP2MAN} --no-info --section=${section} --name=${summary} --include=${include}
              --output=${page} $<TARGET_FILE:${program}>
      COMMAND ${GZIP} -9nf ${page}
      DEPENDS ${program} ${include}
      VERBATIM)
    set(package_files ${package_files} ${page}.gz PARENT_SCOPE)
    install(FILES ${page}.gz DESTINATION share/man/man${section})
  endfunction()
  vdiskd_man_page(vdiskd 8 "serve this host's virtual disks (VHD, VHDX) to backup agents over HTTP")
  if(TARGET vdiskd-backup)
    vdiskd_man_page(vdiskd-backup 1 "back up disks that vdiskd serves into a repository of checksummed chunks")
  endif()
endif()
add_custom_target(vdiskd_package_files ALL DEPENDS ${package_files})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vdiskd)
set(CPACK_PACKAGE_CONTACT ${VDISKD_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VDISKD_PACKAGE_RELEASE})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP service that lets backup agents read VHD and VHDX virtual disks")
# Lines of at most 79 columns: the control file indents each by one.
set(CPACK_PACKAGE_DESCRIPTION [[
vdiskd reports a virtual disk's size and parent, switches and queries its
change tracking, lists the ranges changed since a change-tracking id, and
serves the raw guest bytes of chosen ranges, to a remote backup agent that
holds the key. It runs as a systemd service under a system user of its own.

vdiskd-backup, its client, copies a disk that vdiskd serves into a local raw
image: all of it the first time, afterwards only the ranges that changed.]])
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
