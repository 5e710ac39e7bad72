# tolvane_embed_lua(<header> <namespace> <file.lua>...) writes <header> at
# build time: one `inline constexpr char <name>[]` per file, holding the
# file's text, named after the file without .lua. Programs that run Lua
# helpers of the tree (the fuzz targets) carry them this way and need no
# path to the source tree when they run.
include_guard(GLOBAL)

set(TOLVANE_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/tolvane_embed.cmake")

function(tolvane_embed_lua header namespace)
  add_custom_command(
    OUTPUT "${header}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${header}" "-DNAMESPACE=${namespace}" "-DINPUTS=${ARGN}"
            -P "${TOLVANE_EMBED_SCRIPT}"
    DEPENDS ${ARGN} "${TOLVANE_EMBED_SCRIPT}"
    COMMENT "Embedding Lua helpers in ${header}"
    VERBATIM)
endfunction()
