# Run by `cmake --install`: tells the desktop about the window program's entry, so that tolva:
# links open in it (the entry database for every user, xdg-mime's default for the installing
# one). Skipped when staging into DESTDIR, where a package's own triggers do it; a missing tool
# only leaves a note.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
set(apps "${CMAKE_INSTALL_PREFIX}/${TOLVA_DATADIR}/applications")
find_program(update_desktop_database update-desktop-database)
if(update_desktop_database)
  execute_process(COMMAND "${update_desktop_database}" "${apps}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(STATUS "update-desktop-database ${apps} failed (${rc})")
  endif()
else()
  message(STATUS "No update-desktop-database: ${apps} is not indexed")
endif()
find_program(xdg_mime xdg-mime)
if(xdg_mime)
  execute_process(COMMAND "${xdg_mime}" default tolva-app.desktop x-scheme-handler/tolva
                  RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    message(STATUS "Registered tolva-app.desktop for tolva: links")
  else()
    message(STATUS "xdg-mime default tolva-app.desktop x-scheme-handler/tolva failed (${rc})")
  endif()
else()
  message(STATUS "No xdg-mime: tolva: links are not registered")
endif()
