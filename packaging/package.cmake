# package.cmake - what the Debian package adds to the programs: the
# configuration, the systemd units, the logrotate file and the maintainer
# scripts that make the torvane user and its folders.
#
# These files belong to the package only: they sit in the component
# "system", which `cmake --install` leaves out (it would overwrite an
# existing /etc/torvane/config.xml), and which the package takes in.

# The units the package installs and its maintainer scripts stop, register
# and purge; a new unit is a file in packaging/systemd and a name here.
set(TORVANE_SYSTEMD_UNITS torvane-collect.service torvane-collect.timer torvane-idle.service
  torvane-lmtp.service)
# The units that keep running: an upgrade restarts those that run, so that
# they run the new program.
set(TORVANE_SYSTEMD_DAEMONS torvane-idle.service torvane-lmtp.service)
# The comment of the user the package makes: purge removes only that user.
set(TORVANE_USER_COMMENT "torvane mail intake")

set(torvane_units)
foreach(unit IN LISTS TORVANE_SYSTEMD_UNITS)
  list(APPEND torvane_units ${CMAKE_CURRENT_LIST_DIR}/systemd/${unit})
endforeach()
# Debian's place for a package's units (systemd reads /lib/systemd/system
# too, which merged /usr makes the same folder).
install(FILES ${torvane_units} DESTINATION /usr/lib/systemd/system
        COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/logrotate/torvane DESTINATION /etc/logrotate.d
        COMPONENT system EXCLUDE_FROM_ALL)
# The configuration: the example, which already names /var/spool/torvane as
# tmp_dir. Never readable by others, not even before postinst gives it to
# the torvane group.
install(FILES ${PROJECT_SOURCE_DIR}/examples/config.xml DESTINATION /etc/torvane
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
        COMPONENT system EXCLUDE_FROM_ALL)

list(JOIN TORVANE_SYSTEMD_UNITS " " TORVANE_SYSTEMD_UNITS)
list(JOIN TORVANE_SYSTEMD_DAEMONS " " TORVANE_SYSTEMD_DAEMONS)
set(torvane_control ${PROJECT_BINARY_DIR}/debian-control)
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${script}.in ${torvane_control}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/conffiles ${torvane_control}/conffiles COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${torvane_control}/conffiles ${torvane_control}/postinst ${torvane_control}/prerm
    ${torvane_control}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# One package holding every component, the system files among them.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified system)
