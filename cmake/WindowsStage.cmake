# build-win/stage: the three programs with the DLLs and Qt plugins they need, laid
# out as the installed program folder (what the installer packs). Made at every
# build in which one of the programs changed.
set(TONVALE_STAGE_DIR ${CMAKE_BINARY_DIR}/stage CACHE INTERNAL "")
set(stamp ${CMAKE_BINARY_DIR}/stage.stamp)
add_custom_command(OUTPUT ${stamp}
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/stage-windows.sh ${TONVALE_STAGE_DIR} ${TONVALE_SDK_PREFIX}
    $<TARGET_FILE:Tonvale> $<TARGET_FILE:Tonvale_Launcher> $<TARGET_FILE:Update>
  COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
  DEPENDS Tonvale Tonvale_Launcher Update ${CMAKE_SOURCE_DIR}/scripts/stage-windows.sh
  COMMENT "Staging the Windows programs with their DLLs and plugins in ${TONVALE_STAGE_DIR}"
  VERBATIM)
add_custom_target(windows_stage ALL DEPENDS ${stamp})
