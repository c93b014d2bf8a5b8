# The connection key is derived at run time from two 16-byte constants. They are a build setting,
# shared by the client driver, the kernel extension and the simulated server box; change both sides
# together or the AES challenge fails.
set(TETHRA_CONNECTION_KEY_BLOCK "5a3c91e07b264fd8a1c3e95f0b72d4e6" CACHE STRING "Connection key: the 16-byte block (32 hex digits)")
set(TETHRA_CONNECTION_KEY_CIPHER "c7e219a4580d3bf66e9a04d1f8327c5b" CACHE STRING "Connection key: the 16-byte key that decrypts the block (32 hex digits)")

foreach(_v TETHRA_CONNECTION_KEY_BLOCK TETHRA_CONNECTION_KEY_CIPHER)
  if(NOT "${${_v}}" MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "${_v} must be 32 hex digits")
  endif()
  string(LENGTH "${${_v}}" _len)
  if(NOT _len EQUAL 32)
    message(FATAL_ERROR "${_v} must be 32 hex digits")
  endif()
endforeach()

# Turn the hex text into a comma-separated byte list for an initialiser.
function(_tethra_hex_to_bytes hex out)
  set(_bytes "")
  foreach(_i RANGE 0 30 2)
    string(SUBSTRING "${hex}" ${_i} 2 _b)
    list(APPEND _bytes "0x${_b}")
  endforeach()
  list(JOIN _bytes ", " _joined)
  set(${out} "${_joined}" PARENT_SCOPE)
endfunction()
_tethra_hex_to_bytes("${TETHRA_CONNECTION_KEY_BLOCK}" TETHRA_KEY_BLOCK_BYTES)
_tethra_hex_to_bytes("${TETHRA_CONNECTION_KEY_CIPHER}" TETHRA_KEY_CIPHER_BYTES)

configure_file(${PROJECT_SOURCE_DIR}/cmake/connection_key_setting.h.in
               ${PROJECT_BINARY_DIR}/generated/connection_key_setting.h @ONLY)
add_library(tethra_connection_key_setting INTERFACE)
target_include_directories(tethra_connection_key_setting INTERFACE ${PROJECT_BINARY_DIR}/generated)
