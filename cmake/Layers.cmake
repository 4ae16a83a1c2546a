# The layers of the VazodiZovo library, lowest first: one row per directory of core/, naming the
# layers it links. PUBLIC: its headers include that layer's headers; PRIVATE: only its sources
# do. A layer only names layers above it in this table, so the order is the table's and there
# is no cycle. core/CMakeLists.txt builds one static library per row from it, and the test
# layers.includes (cmake/CheckLayers.cmake) reads every #include "core/…" in core/, app/ and
# tools/ against it: a file of a layer may include its own layer and what its target sees (the
# layers of its row and, through them, their PUBLIC layers); app/ and tools/ sit above every
# layer; core/ includes nothing from app/ or tools/.
set(OVANE_LAYER_TABLE
  "support"
  "protocol PUBLIC support"
  "crypto   PUBLIC support protocol"
  "tunnel   PUBLIC support protocol crypto"
  "media    PUBLIC support protocol"
  "input    PUBLIC support PRIVATE protocol"
  "identity PUBLIC support protocol crypto tunnel"
  "runtime  PUBLIC support protocol tunnel media input PRIVATE crypto identity")

# Edges against the table that are still being taken out, as "file layer": that file alone may
# include that layer, and its layer's target links it PRIVATE. None today.
set(OVANE_LAYER_EXCEPTIONS)

# Reads the table into OVANE_LAYERS (in order) and, per layer, OVANE_LAYER_<name>_PUBLIC and
# OVANE_LAYER_<name>_PRIVATE. Fails on a row that names an unknown or later layer.
function(ovane_read_layer_table)
  set(layers "")
  foreach(row IN LISTS OVANE_LAYER_TABLE)
    string(REGEX REPLACE "[ \t]+" ";" words "${row}")
    list(POP_FRONT words name)
    set(public "")
    set(private "")
    set(mode "")
    foreach(word IN LISTS words)
      if(word STREQUAL "PUBLIC" OR word STREQUAL "PRIVATE")
        set(mode ${word})
      elseif(mode STREQUAL "")
        message(FATAL_ERROR "Layer table, row '${row}': PUBLIC or PRIVATE before '${word}'")
      elseif(NOT word IN_LIST layers)
        message(FATAL_ERROR "Layer table, row '${row}': '${word}' is not a layer above it")
      elseif(mode STREQUAL "PUBLIC")
        list(APPEND public ${word})
      else()
        list(APPEND private ${word})
      endif()
    endforeach()
    if(name IN_LIST layers)
      message(FATAL_ERROR "Layer table: '${name}' has two rows")
    endif()
    list(APPEND layers ${name})
    set(OVANE_LAYER_${name}_PUBLIC "${public}" PARENT_SCOPE)
    set(OVANE_LAYER_${name}_PRIVATE "${private}" PARENT_SCOPE)
  endforeach()
  set(OVANE_LAYERS "${layers}" PARENT_SCOPE)
endfunction()
