# The sources of Tolvane.so: the one list that the module, the C++ test host
# and the fuzz targets compile. Paths are relative to the root of the tree;
# TOLVANE_SOURCES holds them absolute, for projects that include this file
# from elsewhere (fuzz/).
set(TOLVANE_SOURCES
  module/tolvane.cpp
  common/c_stack.cpp
  blockstream/block_chain.cpp
  blockstream/block_encoder.cpp
  blockstream/block_decoder.cpp
  blockstream/block_stream.cpp
  blockstream/block_functions.cpp
  marshal/marshal_stream.cpp
  marshal/marshal_buffer.cpp
  marshal/marshal_encoder.cpp
  marshal/function_name.cpp
  marshal/chunk_check.cpp
  marshal/marshal_decoder.cpp
  marshal/marshal_functions.cpp
)
get_filename_component(TOLVANE_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
list(TRANSFORM TOLVANE_SOURCES PREPEND "${TOLVANE_SOURCE_ROOT}/")
