# Writes page_tabs.hpp: the tabs the window's panels register in the page's registry (a `views`
# entry `["tab", "<key>", ...]` in PANELS_DIR/*.js), in the order of those files, from
# TEMPLATE. The file is rewritten only when the list changes.
#   cmake -DPANELS_DIR=<dir> -DTEMPLATE=<page_tabs.hpp.in> -DOUTPUT=<page_tabs.hpp> -P page_tabs.cmake
file(GLOB panels "${PANELS_DIR}/*.js")
set(tabs "")
foreach(panel IN LISTS panels)
  file(READ "${panel}" panel_text)
  # Brackets and semicolons mean something to a CMake list: they are swapped out before the
  # text is cut into entries.
  string(REPLACE "[" "<bracket>" panel_text "${panel_text}")
  string(REPLACE "]" "</bracket>" panel_text "${panel_text}")
  string(REPLACE ";" "," panel_text "${panel_text}")
  string(REGEX MATCHALL "<bracket>\"tab\", \"[a-z0-9_-]+\"" entries "${panel_text}")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^<bracket>\"tab\", \"([a-z0-9_-]+)\"$" "\\1" key "${entry}")
    list(APPEND tabs "\"${key}\"")
  endforeach()
endforeach()
list(LENGTH tabs ZORV_PAGE_TAB_COUNT)
if(ZORV_PAGE_TAB_COUNT EQUAL 0)
  message(FATAL_ERROR "no panel in ${PANELS_DIR} registers a tab")
endif()
list(JOIN tabs ", " ZORV_PAGE_TAB_LIST)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
