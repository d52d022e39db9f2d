# The Kb4n frame key of the peripherals is a build setting, never a source constant.
# The development key below is the one the simulated peripherals use; a production
# build must pass the peripherals' own key with -DTORVI_KB4N_KEY=<32 hex digits>.
set(TORVI_DEV_KB4N_KEY "0123456789ABCDEFFEDCBA9876543210")
set(TORVI_KB4N_KEY "" CACHE STRING "Kb4n frame key of the peripherals: 16 bytes as 32 hex digits")
if(TORVI_KB4N_KEY STREQUAL "")
  set(TORVI_KB4N_KEY_EFFECTIVE ${TORVI_DEV_KB4N_KEY})
  message(WARNING "TORVI_KB4N_KEY is not set: using the development key ${TORVI_DEV_KB4N_KEY}. "
                  "A production build must supply the peripherals' key with -DTORVI_KB4N_KEY=<32 hex digits>.")
else()
  set(TORVI_KB4N_KEY_EFFECTIVE ${TORVI_KB4N_KEY})
endif()
if(NOT TORVI_KB4N_KEY_EFFECTIVE MATCHES "^[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]$")
  message(FATAL_ERROR "TORVI_KB4N_KEY must be exactly 32 hexadecimal digits")
endif()
# KEY_BYTES becomes "0x01, 0x23, ..." for the generated header.
string(REGEX REPLACE "([0-9A-Fa-f][0-9A-Fa-f])" "0x\\1, " TORVI_KB4N_KEY_BYTES ${TORVI_KB4N_KEY_EFFECTIVE})
configure_file(${CMAKE_CURRENT_LIST_DIR}/kb4n_key.h.in ${CMAKE_BINARY_DIR}/generated/kb4n_key.h @ONLY)
