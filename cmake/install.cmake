# What "cmake --install" puts in place: the programs, their man pages (made from their --help at
# build time by help2man, with the sections of packaging/man/*.h2m), the systemd unit, user,
# tmpfiles entries and default settings of cargolane-server, and bash completion. The desktop
# client's program, menu entry, metainfo and icons are ui/'s own rules.
include(GNUInstallDirs)

foreach(program cargolane-cli cargolane-server)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Where the unit goes: lib/systemd/system under the prefix, or an absolute directory (Debian 12
# packages use /lib/systemd/system).
set(CARGOLANE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "directory of the systemd unit")

# Man pages: the programs' own help, so they never drift from it, and the sections help cannot
# hold (files, exit status, environment, examples). The service is an administrator's program:
# section 8.
find_program(HELP2MAN help2man)
set(man_pages)
set(man_names_cargolane "the Cargolane desktop client: send and receive very large files and folders")
set(man_names_cargolane-cli "send and receive files through a Cargolane service from the command line")
set(man_names_cargolane-server "the Cargolane service: control server, data routers and web host")
set(man_section_cargolane 1)
set(man_section_cargolane-cli 1)
set(man_section_cargolane-server 8)
if(HELP2MAN)
  foreach(program cargolane cargolane-cli cargolane-server)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(section ${man_section_${program}})
    set(include_file ${CMAKE_SOURCE_DIR}/packaging/man/${program}.h2m)
    set(page ${CMAKE_BINARY_DIR}/man/${program}.${section})
    add_custom_command(
      OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
              ${HELP2MAN} --no-info --section=${section} "--name=${man_names_${program}}"
              --include=${include_file} --output=${page} $<TARGET_FILE:${program}>
      DEPENDS ${program} ${include_file}
      COMMENT "Making the man page of ${program}"
      VERBATIM)
    list(APPEND man_pages ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${man_pages})
else()
  message(STATUS "help2man not found: no man pages (scripts/setup.sh installs it)")
endif()

# The settings file the unit names: /etc/cargolane for the prefix /usr, else etc/cargolane under
# the prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}" OR
   NOT CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}")
  set(cargolane_conf_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/cargolane)
  set(cargolane_conf_follows_prefix FALSE)
else()
  set(cargolane_conf_dir ${CMAKE_INSTALL_SYSCONFDIR}/cargolane)
  set(cargolane_conf_follows_prefix TRUE)
endif()
install(FILES packaging/cargolane-server.conf DESTINATION ${cargolane_conf_dir})

# The service's unit names the installed program and settings file.
set(CARGOLANE_INSTALL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(CARGOLANE_CONFIG_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/cargolane/cargolane-server.conf)
configure_file(${CMAKE_SOURCE_DIR}/packaging/cargolane-server.service.in
               ${CMAKE_BINARY_DIR}/packaging/cargolane-server.service @ONLY)
if(IS_ABSOLUTE "${CARGOLANE_SYSTEMD_UNIT_DIR}")
  set(unit_dir_code "${CARGOLANE_SYSTEMD_UNIT_DIR}")
else()
  set(unit_dir_code "\${CMAKE_INSTALL_PREFIX}/${CARGOLANE_SYSTEMD_UNIT_DIR}")
endif()
set(conf_replace_code "")
if(cargolane_conf_follows_prefix)
  set(conf_replace_code "string(REPLACE \"${CARGOLANE_CONFIG_FILE}\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}/cargolane/cargolane-server.conf\" unit \"\${unit}\")")
endif()
install(CODE "
  # The unit names the program and settings where this install puts them, also under another
  # --prefix. It is written straight into its place: installs into several prefixes at once share
  # no file.
  file(READ \"${CMAKE_BINARY_DIR}/packaging/cargolane-server.service\" unit)
  string(REPLACE \"${CMAKE_INSTALL_FULL_BINDIR}/\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\" unit \"\${unit}\")
  ${conf_replace_code}
  set(unit_dir \"\$ENV{DESTDIR}${unit_dir_code}\")
  set(unit_path \"\${unit_dir}/cargolane-server.service\")
  message(STATUS \"Installing: \${unit_path}\")
  file(MAKE_DIRECTORY \"\${unit_dir}\")
  file(WRITE \"\${unit_path}\" \"\${unit}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit_path}\")
")
install(FILES packaging/cargolane.sysusers DESTINATION lib/sysusers.d RENAME cargolane.conf)
configure_file(${CMAKE_SOURCE_DIR}/packaging/cargolane.tmpfiles.in ${CMAKE_BINARY_DIR}/packaging/cargolane.tmpfiles @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/cargolane.tmpfiles DESTINATION lib/tmpfiles.d RENAME cargolane.conf)
foreach(program cargolane-cli cargolane-server)
  install(FILES packaging/cargolane.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${program})
endforeach()
