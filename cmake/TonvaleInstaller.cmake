# Self-extracting Linux installer of the three programs: build/installer/TonvaleSetup.run.
# It accepts "/VERYSILENT" and "/InstallPath=DIR" like the Windows installer the
# updater runs. Further files to ship can be appended to the global property
# TONVALE_INSTALLER_FILES.
if(NOT WIN32)
  set(TONVALE_INSTALLER ${CMAKE_BINARY_DIR}/installer/TonvaleSetup.run)
  get_property(extra_files GLOBAL PROPERTY TONVALE_INSTALLER_FILES)
  add_custom_command(OUTPUT ${TONVALE_INSTALLER}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/make-installer.sh ${TONVALE_INSTALLER}
      $<TARGET_FILE:Tonvale> $<TARGET_FILE:Tonvale_Launcher> $<TARGET_FILE:Update> ${extra_files}
    DEPENDS Tonvale Tonvale_Launcher Update ${extra_files}
      ${CMAKE_SOURCE_DIR}/scripts/installer-header.sh ${CMAKE_SOURCE_DIR}/scripts/make-installer.sh
    VERBATIM)
  add_custom_target(installer DEPENDS ${TONVALE_INSTALLER})
endif()
