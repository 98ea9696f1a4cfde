# Writes page_tabs.hpp: the window's navigation tabs, in the order the page shows them, from
# TEMPLATE. The navigation bar of the page's markup (the `data-tab` keys of the buttons inside
# `<nav class="nav-tabs" ...>` in PAGE_HTML) is the one declared order: the page reads the same
# buttons for the tabs it navigates to and names. The file is rewritten only when the list changes.
#   cmake -DPAGE_HTML=<index.html> -DTEMPLATE=<page_tabs.hpp.in> -DOUTPUT=<page_tabs.hpp> -P page_tabs.cmake
file(READ "${PAGE_HTML}" page_text)
# Brackets and semicolons mean something to a CMake list: they are swapped out before the
# text is cut into entries.
string(REPLACE "[" "<bracket>" page_text "${page_text}")
string(REPLACE "]" "</bracket>" page_text "${page_text}")
string(REPLACE ";" "," page_text "${page_text}")
string(FIND "${page_text}" "<nav class=\"nav-tabs\"" nav_begin)
if(nav_begin EQUAL -1)
  message(FATAL_ERROR "${PAGE_HTML} has no <nav class=\"nav-tabs\"> bar")
endif()
string(SUBSTRING "${page_text}" ${nav_begin} -1 nav_text)
string(FIND "${nav_text}" "</nav>" nav_end)
if(nav_end EQUAL -1)
  message(FATAL_ERROR "the navigation bar of ${PAGE_HTML} is not closed")
endif()
string(SUBSTRING "${nav_text}" 0 ${nav_end} nav_text)
string(REGEX MATCHALL "data-tab=\"[a-z0-9_-]+\"" entries "${nav_text}")
set(keys "")
set(tabs "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^data-tab=\"([a-z0-9_-]+)\"$" "\\1" key "${entry}")
  list(FIND keys "${key}" seen)
  if(NOT seen EQUAL -1)
    message(FATAL_ERROR "the navigation bar of ${PAGE_HTML} lists the tab ${key} twice")
  endif()
  list(APPEND keys "${key}")
  list(APPEND tabs "\"${key}\"")
endforeach()
list(LENGTH tabs ZORV_PAGE_TAB_COUNT)
if(ZORV_PAGE_TAB_COUNT EQUAL 0)
  message(FATAL_ERROR "the navigation bar of ${PAGE_HTML} lists no tab")
endif()
list(JOIN tabs ", " ZORV_PAGE_TAB_LIST)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
