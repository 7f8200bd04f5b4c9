# What "cmake --install" puts in place: both programs, their man pages (made from their --help
# at build time by help2man), the systemd unit and user of cargolane-server, and bash
# completion. The desktop client's program, menu entry and icons are ui/'s own rules.
include(GNUInstallDirs)

foreach(program cargolane-cli cargolane-server)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Man pages: the programs' own help, so they never drift from it.
find_program(HELP2MAN help2man)
set(man_pages)
set(man_names_cargolane-cli "send and receive files through a Cargolane service from the command line")
set(man_names_cargolane-server "the Cargolane service: control server, data routers and web host")
if(HELP2MAN)
  foreach(program cargolane-cli cargolane-server)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    add_custom_command(
      OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
              ${HELP2MAN} --no-info --section=1 "--name=${man_names_${program}}" --output=${page}
              $<TARGET_FILE:${program}>
      DEPENDS ${program}
      COMMENT "Making the man page of ${program}"
      VERBATIM)
    list(APPEND man_pages ${page})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: no man pages (scripts/setup.sh installs it)")
endif()

# The service's unit names the installed program.
set(CARGOLANE_INSTALL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
configure_file(${CMAKE_SOURCE_DIR}/packaging/cargolane-server.service.in
               ${CMAKE_BINARY_DIR}/packaging/cargolane-server.service @ONLY)
install(CODE "
  # The unit names the program where this install puts it, also under another --prefix. It is
  # written straight into its place: installs into several prefixes at once share no file.
  file(READ \"${CMAKE_BINARY_DIR}/packaging/cargolane-server.service\" unit)
  string(REPLACE \"${CMAKE_INSTALL_FULL_BINDIR}/\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\" unit \"\${unit}\")
  set(unit_path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/cargolane-server.service\")
  message(STATUS \"Installing: \${unit_path}\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  file(WRITE \"\${unit_path}\" \"\${unit}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit_path}\")
")
install(FILES packaging/cargolane.sysusers DESTINATION lib/sysusers.d RENAME cargolane.conf)
foreach(program cargolane-cli cargolane-server)
  install(FILES packaging/cargolane.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${program})
endforeach()
